// One request to the inbox port and its answer as plain values, so that the
// inbox's routes (InboxApi::answer, and InboxSite's under it) can be called
// without a socket: the HTTP server turns each request it reads into an
// InboxRequest and sends the InboxAnswer it gets back (tests and the fuzz
// target call the routes directly).
//
// Thread rules: plain values; an InboxAnswer owns the file it may carry and
// is moved, not copied.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace push_server {

using InboxHeaders = std::vector<std::pair<std::string, std::string>>;

struct InboxRequest {
  std::string method;  // "GET", "HEAD", "POST", "DELETE" or any other
  std::string target;  // as on the request line: the path and the query
  InboxHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

struct InboxAnswer {
  int status = 200;
  InboxHeaders headers;
  std::string body;
  // The request opened the live event stream for this device filter (empty:
  // any device): the answer's status and headers go out, then the stream.
  std::optional<std::string> eventStream;
  // The request waits for a push (GET /api/notifications/ID?wait=SECONDS):
  // the body is what is known now; the server answers instead once the push
  // arrives or is no longer pending, or after `seconds`.
  struct Wait {
    std::string apnsId;
    std::int64_t seq = 0;    // the pending row waited on; 0: not in the log yet
    std::int64_t after = 0;  // not in the log yet: the newest seq when it was not
    int seconds = 0;
  };
  std::optional<Wait> wait;

  InboxAnswer() = default;
  InboxAnswer(InboxAnswer&& other) noexcept;
  InboxAnswer& operator=(InboxAnswer&& other) noexcept;
  InboxAnswer(const InboxAnswer&) = delete;
  InboxAnswer& operator=(const InboxAnswer&) = delete;
  ~InboxAnswer();

  void addHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // The value of the first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;

  // A file's bytes as the body, sent from the open descriptor `fd`, which the
  // answer now owns; takeFile() hands it on (-1 when there is none).
  void setFile(int fd, std::uint64_t size);
  int takeFile();
  std::uint64_t fileSize() const { return fileSize_; }

 private:
  int file_ = -1;
  std::uint64_t fileSize_ = 0;
};

// A request's target taken apart: the path split at '/' with each part
// decoded ("/" gives none), and the query's names and values decoded (the
// last of a name wins).
struct InboxTarget {
  std::vector<std::string> parts;
  std::map<std::string, std::string> query;
};
InboxTarget inboxTarget(const std::string& target);

}  // namespace push_server
