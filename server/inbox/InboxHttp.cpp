#include "server/inbox/InboxHttp.h"

#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

namespace push_server {

namespace {

std::optional<std::string> findHeader(const InboxHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.c_str(), key.size()) == 0)
      return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> InboxRequest::header(const std::string& name) const {
  return findHeader(headers, name);
}

std::optional<std::string> InboxAnswer::header(const std::string& name) const {
  return findHeader(headers, name);
}

InboxAnswer::InboxAnswer(InboxAnswer&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      eventStream(std::move(other.eventStream)),
      wait(std::move(other.wait)),
      file_(other.file_),
      fileSize_(other.fileSize_) {
  other.file_ = -1;
}

InboxAnswer& InboxAnswer::operator=(InboxAnswer&& other) noexcept {
  if (this != &other) {
    if (file_ >= 0)
      ::close(file_);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    eventStream = std::move(other.eventStream);
    wait = std::move(other.wait);
    file_ = other.file_;
    fileSize_ = other.fileSize_;
    other.file_ = -1;
  }
  return *this;
}

InboxAnswer::~InboxAnswer() {
  if (file_ >= 0)
    ::close(file_);
}

void InboxAnswer::setFile(int fd, std::uint64_t size) {
  if (file_ >= 0)
    ::close(file_);
  file_ = fd;
  fileSize_ = size;
}

int InboxAnswer::takeFile() {
  int fd = file_;
  file_ = -1;
  return fd;
}

InboxTarget inboxTarget(const std::string& target) {
  InboxTarget out;
  // Parsed as the HTTP server parses the request line's target.
  evhttp_uri* uri = evhttp_uri_parse_with_flags(target.c_str(), EVHTTP_URI_NONCONFORMANT);
  const char* rawPath = uri ? evhttp_uri_get_path(uri) : nullptr;
  std::string path = rawPath && *rawPath ? rawPath : "/";
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    char* decoded = evhttp_uridecode(part.c_str(), 0, nullptr);
    out.parts.push_back(decoded ? decoded : part);
    std::free(decoded);
    start = end + 1;
  }
  while (!out.parts.empty() && out.parts.back().empty())
    out.parts.pop_back();
  const char* query = uri ? evhttp_uri_get_query(uri) : nullptr;
  evkeyvalq pairs;
  if (query && evhttp_parse_query_str(query, &pairs) == 0) {
    for (evkeyval* pair = pairs.tqh_first; pair; pair = pair->next.tqe_next)
      out.query[pair->key] = pair->value;
    evhttp_clear_headers(&pairs);
  }
  if (uri)
    evhttp_uri_free(uri);
  return out;
}

}  // namespace push_server
