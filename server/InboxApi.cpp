#include "server/InboxApi.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/AttachmentTypes.h"
#include "posix/Clock.h"
#include "server/PushServer.h"
#include "server/apns/Validation.h"
#include "server/inbox/InboxSite.h"

namespace push_server {

namespace {

constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::size_t kMaxReasonBytes = 64;
constexpr std::int64_t kMaxRejectionCount = 1000000;
constexpr std::int64_t kMaxListed = 10000;
// The longest a request may wait for a push (?wait=SECONDS).
constexpr int kMaxWaitSeconds = 60;
// How long an idle connection is kept, as evhttp_set_timeout has it.
constexpr int kConnectionTimeoutSeconds = 60;

using nlohmann::json;

// `body`, JSON text already.
void sendText(InboxAnswer& answer, int status, std::string body) {
  answer.status = status;
  answer.addHeader("Content-Type", "application/json; charset=utf-8");
  answer.addHeader("Cache-Control", "no-store");
  answer.body = std::move(body);
}

void send(InboxAnswer& answer, int status, const json& body) {
  sendText(answer, status, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

void sendError(InboxAnswer& answer, int status, const std::string& message) {
  send(answer, status, {{"error", message}});
}

const char* methodName(evhttp_cmd_type method) {
  switch (method) {
    case EVHTTP_REQ_GET:
      return "GET";
    case EVHTTP_REQ_HEAD:
      return "HEAD";
    case EVHTTP_REQ_POST:
      return "POST";
    case EVHTTP_REQ_DELETE:
      return "DELETE";
    default:
      return "OTHER";
  }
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

// The cookie a browser that signed in with the token sends: a random value
// made when the token is set, so that the token itself is never sent back.
constexpr const char* kSessionCookie = "inbox_session";

std::string newSessionValue() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR)
        continue;
      std::abort();  // no randomness: no session value that could be trusted
    }
    got += std::size_t(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if there.
std::optional<std::string> cookieValue(const std::string& header, const std::string& name) {
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos)
      end = header.size();
    std::string pair = header.substr(start, end - start);
    std::size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) {
      pair.erase(0, first);
      if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
          pair[name.size()] == '=')
        return pair.substr(name.size() + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Whether `c` may stand in a redirect's path or query as it is.
bool isPlainUrlCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:@/%?").find(c) != std::string_view::npos;
}

// The request's own address without its "token" parameter, for the redirect
// after signing in; "/" for anything but a plain path on this server (no
// "//host", no characters a browser might read otherwise).
std::string withoutTokenParameter(const std::string& target) {
  std::size_t mark = target.find('?');
  std::string path = target.substr(0, mark);
  std::string kept;
  if (mark != std::string::npos) {
    std::string query = target.substr(mark + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos)
        end = query.size();
      std::string pair = query.substr(start, end - start);
      std::string name = pair.substr(0, pair.find('='));
      char* decoded = evhttp_uridecode(name.c_str(), 1, nullptr);
      bool token = decoded && std::string(decoded) == "token";
      std::free(decoded);
      if (!pair.empty() && !token)
        kept += (kept.empty() ? "" : "&") + pair;
      start = end + 1;
    }
  }
  std::string location = kept.empty() ? path : path + "?" + kept;
  bool plain = path.size() >= 1 && path[0] == '/' && (path.size() < 2 || path[1] != '/');
  for (char c : location)
    plain = plain && isPlainUrlCharacter(c);
  return plain ? location : "/";
}

bool isKnownStatus(const std::string& status) {
  for (const char* known :
       {"pending", "shown", "not-displayed", "replaced", "discarded", "expired", "rejected"}) {
    if (status == known)
      return true;
  }
  return false;
}

// An attachment file's type, from its name's extension (the store keeps the
// extension the file had).
std::string contentTypeFor(const std::string& name) {
  std::string extension = std::filesystem::path(name).extension().string();
  const AttachmentType* type =
      extension.empty() ? nullptr : attachmentTypeForExtension(extension.substr(1));
  return type ? std::string(type->mimeType) : "application/octet-stream";
}

}  // namespace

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
  auto api = std::make_unique<InboxApi>(base, server);
  api->http_ = http;
  evhttp_set_allowed_methods(
      http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST | EVHTTP_REQ_DELETE);
  evhttp_set_max_body_size(http, kMaxBodyBytes);
  evhttp_set_max_headers_size(http, 16 * 1024);
  evhttp_set_timeout(http, kConnectionTimeoutSeconds);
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

InboxApi::InboxApi(event_base* base, PushServer& server)
    : server_(server), site_(std::make_unique<InboxSite>(base, server)), base_(base) {
  changeObserver_ = server_.addChangeObserver([this](std::int64_t seq) { changed(seq); });
}

InboxApi::~InboxApi() {
  // Before the site: freeing the server closes the site's event streams
  // and the waiting requests' connections (onWaiterClosed).
  if (http_)
    evhttp_free(http_);
  for (auto& waiter : waiters_)
    event_free(waiter.timer);
  waiters_.clear();
  if (arrivals_)
    event_free(arrivals_);
  server_.removeChangeObserver(changeObserver_);
}

void InboxApi::startWaiting(evhttp_request* request, const InboxAnswer::Wait& wait) {
  evhttp_connection* connection = evhttp_request_get_connection(request);
  waiters_.push_back({this, request, connection, wait.apnsId, wait.seq});
  if (!wait.seq) {
    bool first = true;
    for (const auto& other : waiters_)
      first = first && (other.seq != 0 || &other == &waiters_.back());
    if (first || wait.after < arrivalsChecked_)
      arrivalsChecked_ = wait.after;
  }
  Waiter& waiter = waiters_.back();
  waiter.timer = evtimer_new(base_, &InboxApi::onWaitTimeout, &waiter);
  timeval after{wait.seconds, 0};
  evtimer_add(waiter.timer, &after);
  // The connection outlives the wait, and a client that goes away ends it.
  evhttp_connection_set_timeout(connection, wait.seconds + kConnectionTimeoutSeconds);
  evhttp_connection_set_closecb(connection, &InboxApi::onWaiterClosed, &waiter);
}

void InboxApi::finishWaiting(std::list<Waiter>::iterator waiter) {
  evhttp_request* request = waiter->request;
  evhttp_connection_set_closecb(waiter->connection, nullptr, nullptr);
  evhttp_connection_set_timeout(waiter->connection, kConnectionTimeoutSeconds);
  event_free(waiter->timer);
  // What is known now, as the same request without the wait gets it.
  InboxAnswer out;
  InboxSite::addSecurityHeaders(out);
  auto push = waiter->seq ? server_.log().find(waiter->seq) : server_.log().find(waiter->apnsId);
  if (push)
    sendText(out, 200, server_.describe(*push));
  else
    sendError(out, 404, "no push with apns-id " + waiter->apnsId + " in the log");
  waiters_.erase(waiter);
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  for (const auto& [name, value] : out.headers)
    evhttp_add_header(headers, name.c_str(), value.c_str());
  evbuffer* buffer = evbuffer_new();
  evbuffer_add(buffer, out.body.data(), out.body.size());
  evhttp_send_reply(request, out.status, nullptr, buffer);
  evbuffer_free(buffer);
}

void InboxApi::changed(std::int64_t seq) {
  if (waiters_.empty())
    return;
  // A read of the row that changed only when someone waits for that row.
  std::optional<StoredPush> row;
  bool read = false;
  bool awaitingArrivals = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto next = std::next(it);
    if (it->seq == seq) {
      if (!read) {
        row = server_.log().find(seq);
        read = true;
      }
      if (row && row->status != "pending")
        finishWaiting(it);
    } else if (it->seq == 0) {
      awaitingArrivals = true;
    }
    it = next;
  }
  // Pushes not in the log yet: the new rows' apns-ids, read a batch at a
  // time (a few milliseconds' worth), not a read a push.
  if (awaitingArrivals && seq > arrivalsChecked_ && !arrivalsDue_) {
    if (!arrivals_)
      arrivals_ = evtimer_new(base_, &InboxApi::onArrivals, this);
    timeval soon{0, 5000};
    evtimer_add(arrivals_, &soon);
    arrivalsDue_ = true;
  }
}

void InboxApi::onArrivals(int, short, void* self) {
  static_cast<InboxApi*>(self)->checkArrivals();
}

void InboxApi::checkArrivals() {
  arrivalsDue_ = false;
  constexpr std::int64_t kBatch = 10000;
  for (;;) {
    bool anyAwaiting = false;
    for (const auto& waiter : waiters_)
      anyAwaiting = anyAwaiting || waiter.seq == 0;
    if (!anyAwaiting)
      return;
    auto rows = server_.log().apnsIdsAfter(arrivalsChecked_, kBatch);
    if (rows.empty())
      return;
    arrivalsChecked_ = rows.back().first;
    std::unordered_map<std::string, std::int64_t> arrived;
    for (auto& [seq, apnsId] : rows)
      arrived[apnsId] = seq;  // the newest of an apns-id, as a GET finds
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (it->seq == 0) {
        if (auto found = arrived.find(it->apnsId); found != arrived.end()) {
          it->seq = found->second;
          finishWaiting(it);
        }
      }
      it = next;
    }
    if (std::int64_t(rows.size()) < kBatch)
      return;
  }
}

void InboxApi::onWaitTimeout(int, short, void* waiter) {
  auto* self = static_cast<Waiter*>(waiter);
  InboxApi* api = self->api;
  for (auto it = api->waiters_.begin(); it != api->waiters_.end(); ++it) {
    if (&*it == self) {
      api->finishWaiting(it);
      return;
    }
  }
}

void InboxApi::onWaiterClosed(evhttp_connection*, void* waiter) {
  auto* self = static_cast<Waiter*>(waiter);
  InboxApi* api = self->api;
  api->waiters_.remove_if([self](Waiter& candidate) {
    if (&candidate != self)
      return false;
    event_free(candidate.timer);
    // A request the client left was taken off its connection and is ours to
    // free; one still on it (the server is being freed) goes with it.
    if (!evhttp_request_get_connection(candidate.request))
      evhttp_send_reply(candidate.request, 503, nullptr, nullptr);
    return true;
  });
}

void InboxApi::onRequest(evhttp_request* request, void* self) {
  static_cast<InboxApi*>(self)->handle(request);
}

void InboxApi::handle(evhttp_request* request) {
  // An answer goes out as soon as it is written: under Nagle's rule the
  // last piece of a long one (a list of 1,000 pushes is 1.6 MB) waited for
  // the client's delayed acknowledgement, 40 ms.
  if (evhttp_connection* connection = evhttp_request_get_connection(request)) {
    if (bufferevent* events = evhttp_connection_get_bufferevent(connection)) {
      int one = 1;
      ::setsockopt(bufferevent_getfd(events), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  InboxRequest in;
  in.method = methodName(evhttp_request_get_command(request));
  const char* target = evhttp_request_get_uri(request);
  in.target = target ? target : "/";
  evkeyvalq* inHeaders = evhttp_request_get_input_headers(request);
  for (evkeyval* header = inHeaders->tqh_first; header; header = header->next.tqe_next)
    in.headers.emplace_back(header->key, header->value);
  evbuffer* input = evhttp_request_get_input_buffer(request);
  in.body.resize(evbuffer_get_length(input));
  evbuffer_copyout(input, in.body.data(), in.body.size());

  InboxAnswer out = answer(in);
  if (out.eventStream) {
    site_->subscribe(request, out);
    return;
  }
  if (out.wait) {
    startWaiting(request, *out.wait);
    return;
  }
  evkeyvalq* outHeaders = evhttp_request_get_output_headers(request);
  for (const auto& [name, value] : out.headers)
    evhttp_add_header(outHeaders, name.c_str(), value.c_str());
  evbuffer* buffer = evbuffer_new();
  int file = out.takeFile();
  if (file >= 0 && out.fileSize() > 0)
    evbuffer_add_file(buffer, file, 0, ev_off_t(out.fileSize()));  // takes the descriptor
  else if (file >= 0)
    ::close(file);
  else
    evbuffer_add(buffer, out.body.data(), out.body.size());
  evhttp_send_reply(request, out.status, nullptr, buffer);
  evbuffer_free(buffer);
}

void InboxApi::setAppName(std::string name) {
  site_->setAppName(std::move(name));
}

void InboxApi::setBearerToken(std::string token) {
  bearerToken_ = std::move(token);
  session_ = bearerToken_.empty() ? std::string() : newSessionValue();
}

bool InboxApi::authenticated(const InboxRequest& request) const {
  if (auto given = request.header("Authorization");
      given && constantTimeEquals(*given, "Bearer " + bearerToken_))
    return true;
  auto cookie = cookieValue(request.header("Cookie").value_or(""), kSessionCookie);
  return cookie && constantTimeEquals(*cookie, session_);
}

InboxAnswer InboxApi::answer(const InboxRequest& request) {
  InboxAnswer answer;
  InboxSite::addSecurityHeaders(answer);
  InboxTarget target = inboxTarget(request.target);
  if (!bearerToken_.empty()) {
    auto signIn = target.query.find("token");
    bool get = request.method == "GET" || request.method == "HEAD";
    if (get && signIn != target.query.end() && constantTimeEquals(signIn->second, bearerToken_)) {
      // A browser signs in once with the address the token is in: it gets
      // the session cookie and is sent on to the same address without it.
      answer.status = 303;
      answer.addHeader("Location", withoutTokenParameter(request.target));
      answer.addHeader("Set-Cookie", std::string(kSessionCookie) + "=" + session_ +
                                         "; Path=/; HttpOnly; SameSite=Strict");
      answer.addHeader("Cache-Control", "no-store");
      return answer;
    }
    if (!authenticated(request)) {
      answer.addHeader("WWW-Authenticate", "Bearer realm=\"inbox\"");
      sendError(answer, 401,
                "the inbox needs \"Authorization: Bearer TOKEN\" (--inbox-token); in a browser "
                "open /?token=TOKEN once");
      return answer;
    }
  }
  if (!site_->answer(request, target, answer))
    route(request, target, answer);
  return answer;
}

void InboxApi::route(const InboxRequest& request, const InboxTarget& target, InboxAnswer& answer) {
  const auto& parts = target.parts;
  bool get = request.method == "GET" || request.method == "HEAD";
  bool post = request.method == "POST";
  bool del = request.method == "DELETE";
  auto methodNotAllowed = [&](const char* allowed) {
    answer.addHeader("Allow", allowed);
    sendError(answer, 405, "method not allowed here; use " + std::string(allowed));
  };
  PushLog& log = server_.log();
  if (parts.size() == 1 && parts[0] == "metrics") {
    if (!get) {
      methodNotAllowed("GET");
      return;
    }
    answer.status = 200;
    answer.addHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    answer.addHeader("Cache-Control", "no-store");
    answer.body = server_.metricsText();
    return;
  }
  if (parts.size() < 2 || parts[0] != "api") {
    sendError(answer, 404, "no such resource: the API is under /api/ (see docs/server.md)");
    return;
  }

  if (parts[1] == "notifications" && parts.size() == 2) {
    if (get) {
      auto query = target.query;
      PushFilter filter;
      filter.deviceToken = lowercase(query["deviceToken"]);
      filter.status = query["status"];
      // Every query value that is wrong, in one answer.
      std::vector<std::string> problems;
      if (!filter.deviceToken.empty() && !apns::isDeviceToken(filter.deviceToken))
        problems.push_back("deviceToken must be hex digits, an even number of them");
      if (!filter.status.empty() && !isKnownStatus(filter.status))
        problems.push_back(
            "status must be one of pending, shown, not-displayed, replaced, expired, rejected");
      filter.pushType = query["pushType"];
      filter.topic = query["topic"];
      filter.text = query["q"];
      auto plainWord = [](const std::string& text) {
        for (char c : text) {
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
        }
        return text.size() <= 64;
      };
      if (!plainWord(filter.pushType))
        problems.push_back("pushType must be a push type such as alert or background");
      if (filter.topic.size() > 255)
        problems.push_back("topic must be at most 255 characters");
      if (filter.text.size() > 256)
        problems.push_back("q must be at most 256 characters");
      if (!query["before"].empty()) {
        char* end = nullptr;
        errno = 0;
        long long before = std::strtoll(query["before"].c_str(), &end, 10);
        if (!end || *end || before < 1 || errno == ERANGE)
          problems.push_back("before must be a push's seq, a whole number from 1");
        else
          filter.before = before;
      }
      if (!query["limit"].empty()) {
        char* end = nullptr;
        long long limit = std::strtoll(query["limit"].c_str(), &end, 10);
        if (!end || *end || limit < 1 || limit > kMaxListed)
          problems.push_back("limit must be a whole number from 1 to 10000");
        else
          filter.limit = limit;
      }
      if (!problems.empty()) {
        std::string message;
        for (const auto& problem : problems)
          message += (message.empty() ? "" : "; ") + problem;
        sendError(answer, 400, message);
        return;
      }
      std::vector<StoredPush> rows = log.list(filter);
      std::string list = "[";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string row = server_.describe(rows[i]);
        if (i == 0)
          list.reserve(2 + rows.size() * (row.size() + row.size() / 4));
        else
          list += ",";
        list += row;
      }
      list += "]";
      sendText(answer, 200, std::move(list));
    } else if (del && target.query.count("before")) {
      // DELETE ?before=SEQ: the pushes older than SEQ that are no longer pending.
      const std::string& text = target.query.at("before");
      char* end = nullptr;
      long long before = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || !end || *end || before < 1) {
        sendError(answer, 400, "before must be a sequence number (a whole number from 1)");
        return;
      }
      auto [removed, removedFiles] = server_.removeBefore(before);
      send(answer, 200, {{"removed", removed}, {"removedFiles", removedFiles}});
    } else if (del) {
      auto [removed, removedFiles] = server_.clear();
      send(answer, 200, {{"removed", removed}, {"removedFiles", removedFiles}});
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
    int waitSeconds = 0;
    if (auto wait = target.query.find("wait"); wait != target.query.end()) {
      char* end = nullptr;
      long long seconds = std::strtoll(wait->second.c_str(), &end, 10);
      if (wait->second.empty() || !end || *end || seconds < 0 || seconds > kMaxWaitSeconds) {
        sendError(answer, 400, "wait must be a whole number of seconds from 0 to 60");
        return;
      }
      waitSeconds = int(seconds);
    }
    std::string apnsId = lowercase(parts[2]);
    // Read first: a push not found below arrived after it.
    std::int64_t newest = waitSeconds > 0 ? log.newestSeq() : 0;
    auto push = log.find(apnsId);
    // A wait ends once the push arrives or is no longer pending.
    if (waitSeconds > 0 && (!push || push->status == "pending"))
      answer.wait = InboxAnswer::Wait{apnsId, push ? push->seq : 0, newest, waitSeconds};
    if (!push) {
      sendError(answer, 404, "no push with apns-id " + parts[2] + " in the log");
      return;
    }
    sendText(answer, 200, server_.describe(*push));
    return;
  }

  if (parts[1] == "attachments" && parts.size() == 3) {
    if (!get) {
      methodNotAllowed("GET");
      return;
    }
    const std::string& name = parts[2];
    std::string file = server_.attachmentStore().pathOf(name);
    if (file.empty()) {
      sendError(answer, 404, "no such attachment file");
      return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0)
        ::close(fd);
      sendError(answer, 404, "no such attachment file");
      return;
    }
    answer.status = 200;
    answer.addHeader("Content-Type", contentTypeFor(name));
    answer.addHeader("Content-Security-Policy", "default-src 'none'; sandbox");
    answer.setFile(fd, std::uint64_t(info.st_size));
    return;
  }

  if (parts[1] == "devices" && parts.size() == 2) {
    if (!get) {
      methodNotAllowed("GET");
      return;
    }
    json devices = json::array();
    for (const auto& device : log.devices()) {
      // A request refused for its malformed token names no device.
      if (!apns::isDeviceToken(device.token))
        continue;
      json counts = json::object();
      for (const auto& [status, count] : device.counts)
        counts[status] = count;
      devices.push_back(
          {{"deviceToken", device.token},
           {"state", device.offlineSinceMs ? "offline" : "online"},
           {"offlineSince", device.offlineSinceMs ? json(*device.offlineSinceMs) : json(nullptr)},
           {"unregisteredAt",
            device.unregisteredAtMs ? json(*device.unregisteredAtMs) : json(nullptr)},
           {"lastPushAt", device.lastPushAtMs ? json(*device.lastPushAtMs) : json(nullptr)},
           {"counts", counts}});
    }
    send(answer, 200, devices);
    return;
  }

  if (parts[1] == "devices" && (parts.size() == 3 || parts.size() == 4)) {
    std::string token = lowercase(parts[2]);
    if (!apns::isDeviceToken(token)) {
      sendError(answer, 400, "a device token is hex digits, an even number of them");
      return;
    }
    auto describeDevice = [&] {
      DeviceState state = log.device(token);
      json rejections = json::array();
      for (const auto& queued : state.rejections)
        rejections.push_back(
            {{"status", queued.status}, {"reason", queued.reason}, {"count", queued.remaining}});
      auto offlineSince = log.offlineSince(token);
      return json{{"deviceToken", token},
                  {"state", offlineSince ? "offline" : "online"},
                  {"offlineSince", offlineSince ? json(*offlineSince) : json(nullptr)},
                  {"unregisteredAt",
                   state.unregisteredAtMs ? json(*state.unregisteredAtMs) : json(nullptr)},
                  {"rejections", rejections}};
    };
    if (parts.size() == 3) {
      if (!get) {
        methodNotAllowed("GET");
        return;
      }
      send(answer, 200, describeDevice());
      return;
    }
    const std::string& action = parts[3];
    if (action != "unregister" && action != "register" && action != "rejections" &&
        action != "offline" && action != "online") {
      sendError(answer, 404,
                "no such device action: use unregister, register, rejections, offline or online");
      return;
    }
    if (!post) {
      methodNotAllowed("POST");
      return;
    }
    if (action == "offline") {
      if (!log.setOffline(token, posix::unixMilliseconds())) {
        sendError(answer, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    } else if (action == "online") {
      if (!server_.deviceOnline(token)) {
        sendError(answer, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    } else if (action == "unregister") {
      if (!log.unregister(token, posix::unixMilliseconds())) {
        sendError(answer, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    } else if (action == "register") {
      if (!log.reregister(token)) {
        sendError(answer, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    } else {
      json body = json::parse(request.body, nullptr, false);
      if (!body.is_object()) {
        sendError(answer, 400,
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
        sendError(answer, 400, "\"status\" must be an HTTP error status from 400 to 599");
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
        sendError(answer, 400,
                  "\"reason\" must be a reason word such as \"BadTopic\" (letters and digits, "
                  "at most 64)");
        return;
      }
      rejection.reason = reason->get<std::string>();
      if (count != body.end()) {
        if (!count->is_number_integer() || count->get<std::int64_t>() < 1 ||
            count->get<std::int64_t>() > kMaxRejectionCount) {
          sendError(answer, 400, "\"count\" must be a whole number from 1 to 1000000");
          return;
        }
        rejection.remaining = count->get<std::int64_t>();
      }
      if (!log.queueRejection(token, rejection)) {
        sendError(answer, 500, "the push log cannot be written: " + log.lastError());
        return;
      }
    }
    send(answer, 200, describeDevice());
    return;
  }

  sendError(answer, 404, "no such resource: see docs/server.md for the API");
}

}  // namespace push_server
