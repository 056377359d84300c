#include "server/InboxApi.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/PushServer.h"
#include "server/inbox/InboxSite.h"

namespace {

constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::size_t kMaxReasonBytes = 64;
constexpr std::int64_t kMaxRejectionCount = 1000000;
constexpr std::int64_t kMaxListed = 10000;

using nlohmann::json;

void send(evhttp_request* request, int status, const json& body) {
  std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", "application/json; charset=utf-8");
  evhttp_add_header(headers, "Cache-Control", "no-store");
  evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
  evbuffer* buffer = evbuffer_new();
  evbuffer_add(buffer, text.data(), text.size());
  evhttp_send_reply(request, status, nullptr, buffer);
  evbuffer_free(buffer);
}

void sendError(evhttp_request* request, int status, const std::string& message) {
  send(request, status, {{"error", message}});
}

}  // namespace

std::vector<std::string> inboxPathParts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    char* decoded = evhttp_uridecode(part.c_str(), 0, nullptr);
    parts.push_back(decoded ? decoded : part);
    std::free(decoded);
    start = end + 1;
  }
  while (!parts.empty() && parts.back().empty())
    parts.pop_back();
  return parts;
}

namespace {

std::map<std::string, std::string> queryOf(const evhttp_uri* uri) {
  std::map<std::string, std::string> values;
  const char* query = evhttp_uri_get_query(uri);
  if (!query)
    return values;
  evkeyvalq pairs;
  if (evhttp_parse_query_str(query, &pairs) != 0)
    return values;
  for (evkeyval* pair = pairs.tqh_first; pair; pair = pair->next.tqe_next)
    values[pair->key] = pair->value;
  evhttp_clear_headers(&pairs);
  return values;
}

std::string bodyOf(evhttp_request* request) {
  evbuffer* input = evhttp_request_get_input_buffer(request);
  std::string body(evbuffer_get_length(input), '\0');
  evbuffer_copyout(input, body.data(), body.size());
  return body;
}

std::string lowercase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool constantTimeEquals(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(given[i % (given.size() + 1)] ^ expected[i]);
  return difference == 0;
}

bool isKnownStatus(const std::string& status) {
  for (const char* known :
       {"pending", "shown", "not-displayed", "replaced", "expired", "rejected"}) {
    if (status == known)
      return true;
  }
  return false;
}

// A file name the attachment store may hold: no folder part, no hidden
// name, nothing but letters, digits, '.', '-' and '_'.
bool isStoreFileName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 255)
    return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  }
  return true;
}

std::string contentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> types{
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},       {".heic", "image/heic"}, {".webp", "image/webp"},
      {".mp3", "audio/mpeg"},      {".m4a", "audio/mp4"},   {".aiff", "audio/aiff"},
      {".wav", "audio/wav"},       {".mp4", "video/mp4"},   {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"}, {".mpg", "video/mpeg"},  {".avi", "video/avi"}};
  std::string extension = lowercase(std::filesystem::path(name).extension().string());
  auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

bool isDeviceToken(const std::string& token) {
  if (token.empty() || token.size() % 2 != 0 || token.size() > 1024)
    return false;
  for (char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

std::unique_ptr<InboxApi> InboxApi::create(event_base* base,
                                           PushServer& server,
                                           const std::string& address,
                                           std::uint16_t port,
                                           std::string* error) {
  evhttp* http = evhttp_new(base);
  if (!http) {
    *error = "cannot set up the inbox's HTTP server";
    return nullptr;
  }
  std::unique_ptr<InboxApi> api(new InboxApi(server, http));
  api->site_ = std::make_unique<InboxSite>(base, server);
  evhttp_set_allowed_methods(
      http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST | EVHTTP_REQ_DELETE);
  evhttp_set_max_body_size(http, kMaxBodyBytes);
  evhttp_set_max_headers_size(http, 16 * 1024);
  evhttp_set_timeout(http, 60);
  evhttp_set_gencb(http, &InboxApi::onRequest, api.get());
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, address.c_str(), port);
  if (!bound) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) +
             " for the inbox (the address is not this machine's, or the port is taken)";
    return nullptr;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&local),
                    &length) == 0) {
    if (local.ss_family == AF_INET)
      api->port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
      api->port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return api;
}

InboxApi::InboxApi(PushServer& server, evhttp* http) : server_(server), http_(http) {}

InboxApi::~InboxApi() {
  evhttp_free(http_);
}

void InboxApi::onRequest(evhttp_request* request, void* self) {
  static_cast<InboxApi*>(self)->handle(request);
}

void InboxApi::handle(evhttp_request* request) {
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
  const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
  std::string path = rawPath && *rawPath ? rawPath : "/";
  auto parts = inboxPathParts(path);
  evhttp_cmd_type method = evhttp_request_get_command(request);
  bool get = method == EVHTTP_REQ_GET || method == EVHTTP_REQ_HEAD;
  bool post = method == EVHTTP_REQ_POST;
  bool del = method == EVHTTP_REQ_DELETE;
  auto methodNotAllowed = [&](const char* allowed) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Allow", allowed);
    sendError(request, 405, "method not allowed here; use " + std::string(allowed));
  };
  PushLog& log = server_.log();

  InboxSite::addSecurityHeaders(request);
  if (!bearerToken_.empty()) {
    const char* given =
        evhttp_find_header(evhttp_request_get_input_headers(request), "Authorization");
    if (!given || !constantTimeEquals(given, "Bearer " + bearerToken_)) {
      evhttp_add_header(evhttp_request_get_output_headers(request), "WWW-Authenticate",
                        "Bearer realm=\"inbox\"");
      sendError(request, 401, "the inbox needs \"Authorization: Bearer TOKEN\" (--inbox-token)");
      return;
    }
  }
  if (site_->handle(request, parts))
    return;
  if (parts.size() < 2 || parts[0] != "api") {
    sendError(request, 404, "no such resource: the API is under /api/ (see docs/server.md)");
    return;
  }

  if (parts[1] == "notifications" && parts.size() == 2) {
    if (get) {
      auto query = queryOf(uri);
      PushFilter filter;
      filter.deviceToken = lowercase(query["deviceToken"]);
      filter.status = query["status"];
      if (!filter.deviceToken.empty() && !isDeviceToken(filter.deviceToken)) {
        sendError(request, 400, "deviceToken must be hex digits, an even number of them");
        return;
      }
      if (!filter.status.empty() && !isKnownStatus(filter.status)) {
        sendError(request, 400,
                  "status must be one of pending, shown, not-displayed, replaced, expired, "
                  "rejected");
        return;
      }
      if (!query["limit"].empty()) {
        char* end = nullptr;
        long long limit = std::strtoll(query["limit"].c_str(), &end, 10);
        if (!end || *end || limit < 1 || limit > kMaxListed) {
          sendError(request, 400, "limit must be a whole number from 1 to 10000");
          return;
        }
        filter.limit = limit;
      }
      json list = json::array();
      for (const auto& push : log.list(filter))
        list.push_back(server_.describe(push));
      send(request, 200, list);
    } else if (del) {
      auto [removed, removedFiles] = server_.clear();
      send(request, 200, {{"removed", removed}, {"removedFiles", removedFiles}});
    } else {
      methodNotAllowed("GET, DELETE");
    }
    return;
  }

  if (parts[1] == "notifications" && parts.size() == 3) {
    if (!get) {
      methodNotAllowed("GET");
      return;
    }
    auto push = log.find(lowercase(parts[2]));
    if (!push) {
      sendError(request, 404, "no push with apns-id " + parts[2] + " in the log");
      return;
    }
    send(request, 200, server_.describe(*push));
    return;
  }

  if (parts[1] == "attachments" && parts.size() == 3) {
    if (!get) {
      methodNotAllowed("GET");
      return;
    }
    const std::string& name = parts[2];
    if (!isStoreFileName(name)) {
      sendError(request, 404, "no such attachment file");
      return;
    }
    std::string file = server_.store() + "/" + name;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0)
        ::close(fd);
      sendError(request, 404, "no such attachment file");
      return;
    }
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", contentTypeFor(name).c_str());
    evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
    evhttp_add_header(headers, "Content-Security-Policy", "default-src 'none'; sandbox");
    evbuffer* buffer = evbuffer_new();
    if (info.st_size > 0)
      evbuffer_add_file(buffer, fd, 0, info.st_size);  // takes the descriptor
    else
      ::close(fd);
    evhttp_send_reply(request, 200, nullptr, buffer);
    evbuffer_free(buffer);
    return;
  }

  if (parts[1] == "devices" && (parts.size() == 3 || parts.size() == 4)) {
    std::string token = lowercase(parts[2]);
    if (!isDeviceToken(token)) {
      sendError(request, 400, "a device token is hex digits, an even number of them");
      return;
    }
    auto describeDevice = [&] {
      DeviceState state = log.device(token);
      json rejections = json::array();
      for (const auto& queued : state.rejections)
        rejections.push_back(
            {{"status", queued.status}, {"reason", queued.reason}, {"count", queued.remaining}});
      return json{{"deviceToken", token},
                  {"unregisteredAt",
                   state.unregisteredAtMs ? json(*state.unregisteredAtMs) : json(nullptr)},
                  {"rejections", rejections}};
    };
    if (parts.size() == 3) {
      if (!get) {
        methodNotAllowed("GET");
        return;
      }
      send(request, 200, describeDevice());
      return;
    }
    const std::string& action = parts[3];
    if (action != "unregister" && action != "register" && action != "rejections") {
      sendError(request, 404, "no such device action: use unregister, register or rejections");
      return;
    }
    if (!post) {
      methodNotAllowed("POST");
      return;
    }
    if (action == "unregister") {
      if (!log.unregister(token, nowMilliseconds())) {
        sendError(request, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    } else if (action == "register") {
      if (!log.reregister(token)) {
        sendError(request, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    } else {
      json body = json::parse(bodyOf(request), nullptr, false);
      if (!body.is_object()) {
        sendError(request, 400,
                  "send a JSON object such as {\"status\": 400, \"reason\": \"BadTopic\", "
                  "\"count\": 1}");
        return;
      }
      QueuedRejection rejection;
      auto status = body.find("status");
      auto reason = body.find("reason");
      auto count = body.find("count");
      if (status == body.end() || !status->is_number_integer() || status->get<int>() < 400 ||
          status->get<int>() > 599) {
        sendError(request, 400, "\"status\" must be an HTTP error status from 400 to 599");
        return;
      }
      rejection.status = status->get<int>();
      bool reasonOk = reason != body.end() && reason->is_string() &&
                      !reason->get<std::string>().empty() &&
                      reason->get<std::string>().size() <= kMaxReasonBytes;
      if (reasonOk) {
        for (char c : reason->get<std::string>())
          reasonOk = reasonOk && std::isalnum(static_cast<unsigned char>(c));
      }
      if (!reasonOk) {
        sendError(request, 400,
                  "\"reason\" must be a reason word such as \"BadTopic\" (letters and digits, "
                  "at most 64)");
        return;
      }
      rejection.reason = reason->get<std::string>();
      if (count != body.end()) {
        if (!count->is_number_integer() || count->get<std::int64_t>() < 1 ||
            count->get<std::int64_t>() > kMaxRejectionCount) {
          sendError(request, 400, "\"count\" must be a whole number from 1 to 1000000");
          return;
        }
        rejection.remaining = count->get<std::int64_t>();
      }
      if (!log.queueRejection(token, rejection)) {
        sendError(request, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    }
    send(request, 200, describeDevice());
    return;
  }

  sendError(request, 404, "no such resource: see docs/server.md for the API");
}
