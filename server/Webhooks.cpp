/*
 * Checks webhook URLs and posts JSON records to them over plain HTTP/1.1, with one queue and one
 * thread per URL. A posted record is copied into each sender's queue; that sender's thread takes
 * records out one at a time and tries each with growing pauses. The mutex guards the queue and the
 * ending flag and is not held during network work, so posting does not wait for a receiver.
 * Stopping needs two signals: the condition variable ends waits for records or backoff, and an
 * eventfd ends a poll on a socket.
 */
#include "server/Webhooks.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace push_server {

std::optional<WebhookURL> parseWebhookURL(const std::string& text, std::string* error) {
  if (text.rfind("https://", 0) == 0) {
    *error = "--webhook " + text +
             ": https is not supported (the server posts over plain http only); give an "
             "http:// URL, such as a receiver on loopback or a TLS proxy in front of yours";
    return std::nullopt;
  }
  const std::string scheme = "http://";
  if (text.rfind(scheme, 0) != 0) {
    *error = "--webhook takes an http:// URL, not \"" + text + "\"";
    return std::nullopt;
  }
  WebhookURL url;
  url.text = text;
  std::string rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) {
      *error = "--webhook " + text + ": an IPv6 address needs its closing ]";
      return std::nullopt;
    }
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        *error = "--webhook " + text + ": the host is followed by something other than :PORT";
        return std::nullopt;
      }
      port = authority.substr(close + 2);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: ::1 leaves an
    // empty host, and fe80::1 leaves the port text ":1", which is no number.
    auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos)
      port = authority.substr(colon + 1);
  }
  if (url.host.empty() || url.host.find('@') != std::string::npos) {
    *error = "--webhook " + text + " names no host (http://HOST[:PORT]/PATH)";
    return std::nullopt;
  }
  // Without a port, or with nothing after the colon, the default of 80 stays.
  if (!port.empty()) {
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    // Text left after the digits is refused, as are 0 and 65536; a number too big for long comes
    // back as LONG_MAX and fails the same range test.
    if (*end != '\0' || value < 1 || value > 65535) {
      *error = "--webhook " + text + ": the port must be from 1 to 65535";
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  // The path goes into the request line as it stands, where a blank or line break would end it
  // early. The cast keeps bytes from 0x80 up from counting as negative and being refused.
  for (char c : url.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      *error = "--webhook " + text + ": the path holds a blank or a control character";
      return std::nullopt;
    }
  }
  return url;
}

// One URL's queue and thread.
class WebhookSender {
 public:
  WebhookSender(WebhookURL url, WebhookSettings settings)
      : url_(std::move(url)), settings_(settings) {
    // Made before the thread starts, because the thread reads stop_ without the lock.
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~WebhookSender() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so that the thread cannot test the flag, miss the notify and then
      // sleep on.
      ending_ = true;
    }
    wake_.notify_one();
    std::uint64_t one = 1;
    if (stop_ >= 0 && ::write(stop_, &one, sizeof one) < 0) {
      // The thread still sees ending_ at its next wait.
    }
    thread_.join();
    // Closed only after the join, since the thread may still be polling this descriptor.
    if (stop_ >= 0)
      ::close(stop_);
  }
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // At the limit the oldest record makes room for the new one: with a limit of 1000 and 1000
  // waiting, the next post drops one and 1000 still wait. The limit must be at least 1. The first
  // post that finds room again ends the run of drops and reports its count.
  void post(const std::string& record) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= settings_.queueLimit) {
        queue_.pop_front();
        if (dropped_++ == 0)
          std::fprintf(stderr,
                       "notification-host-serve: warning: webhook %s does not keep up; the "
                       "oldest records waiting for it are dropped (at most %zu wait)\n",
                       url_.text.c_str(), settings_.queueLimit);
      } else if (dropped_ > 0) {
        std::fprintf(stderr,
                     "notification-host-serve: webhook %s keeps up again (%zu records were "
                     "dropped)\n",
                     url_.text.c_str(), dropped_);
        dropped_ = 0;
      }
      // The thread sleeps for records only while the queue is empty, so only a post into an empty
      // queue has to wake it.
      first = queue_.empty();
      queue_.push_back(record);
    }
    if (first)
      wake_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "webhook");
    for (;;) {
      std::string record;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        // Tested before the queue is touched, so records still waiting at the end are dropped.
        if (ending_)
          return;
        // Taken out before delivery, so the record being tried does not count toward the queue
        // limit.
        record = std::move(queue_.front());
        queue_.pop_front();
      }
      deliver(record);
    }
  }

  // Tries `record` with backoff; tells a fault run once at its start and end.
  void deliver(const std::string& record) {
    std::string why;
    double backoff = settings_.firstBackoffSeconds;
    for (int attempt = 1; attempt <= settings_.attempts; ++attempt) {
      if (attempt > 1) {
        std::unique_lock lock(mutex_);
        // With the defaults the pauses are 0.2 s and 0.4 s between three tries. A post may wake
        // this wait too, but only ending_ cuts the pause short.
        if (wake_.wait_for(lock, std::chrono::duration<double>(backoff), [&] { return ending_; }))
          return;
        backoff *= 2;
      }
      if (send(record, &why)) {
        if (lost_ > 0) {
          std::fprintf(stderr,
                       "notification-host-serve: webhook %s takes records again (%zu were "
                       "given up meanwhile)\n",
                       url_.text.c_str(), lost_);
          lost_ = 0;
        }
        return;
      }
      // A try cut off by stopping is neither counted as lost nor reported as a fault.
      if (stopping())
        return;
    }
    if (lost_++ == 0)
      std::fprintf(stderr,
                   "notification-host-serve: warning: webhook %s cannot take records (%s); each "
                   "is tried %d times, then given up, until it answers 2xx again\n",
                   url_.text.c_str(), why.c_str(), settings_.attempts);
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return ending_;
  }

  // Waits until `fd` is ready for `events` (or the deadline passes, or the
  // sender is stopped).
  bool await(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // Time is cut to whole milliseconds, so less than one left counts as passed.
      if (left <= 0)
        return false;
      pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0 || (fds[1].revents & POLLIN))
        return false;
      return true;
    }
  }

  // One POST; true on a 2xx answer, else false with `*why`.
  bool send(const std::string& record, std::string* why) {
    // One deadline covers all addresses tried, the sending and the answer: a slow connect leaves
    // less time for the rest.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(settings_.timeoutSeconds));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(url_.port);
    if (int failed = getaddrinfo(url_.host.c_str(), port.c_str(), &hints, &found); failed != 0) {
      *why = "cannot resolve " + url_.host + ": " + gai_strerror(failed);
      return false;
    }
    int fd = -1;
    *why = "cannot connect";
    // Tries the resolved addresses in order until one connects; if none does, the last recorded
    // cause is reported.
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
      fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0)
        continue;
      if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0)
        break;
      int error = errno;
      if (error == EINPROGRESS && await(fd, POLLOUT, deadline)) {
        socklen_t size = sizeof error;
        // A writable socket only means that the connect has finished; SO_ERROR tells how. If error
        // is still EINPROGRESS below, the wait itself gave up.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0)
          break;
      }
      *why = error == EINPROGRESS ? "connecting timed out"
                                  : std::string("cannot connect: ") + std::strerror(error);
      ::close(fd);
      fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0)
      return false;
    // A colon in the host means IPv6, whose brackets were removed for the lookup and must return
    // here: ::1 is sent as [::1]:8080.
    std::string hostHeader =
        url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    std::string request = "POST " + url_.path + " HTTP/1.1\r\nHost: " + hostHeader + ":" + port +
                          "\r\nUser-Agent: notification-host-serve\r\nContent-Type: "
                          "application/json\r\nContent-Length: " +
                          std::to_string(record.size()) + "\r\nConnection: close\r\n\r\n" + record;
    bool ok = true;
    for (std::size_t sent = 0; ok && sent < request.size();) {
      // May take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error instead of a SIGPIPE that could end the process.
      ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote > 0) {
        sent += static_cast<std::size_t>(wrote);
      } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
        ok = await(fd, POLLOUT, deadline);
        if (!ok)
          *why = "sending timed out";
      } else {
        *why = std::string("sending failed: ") + std::strerror(errno);
        ok = false;
      }
    }
    // The status line is enough: the rest of the answer is not read.
    std::string answer;
    // The size bound stops a peer that never sends a line end; what was read by then is judged
    // below.
    while (ok && answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
      char buffer[512];
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        *why = "the connection closed without an answer";
        ok = false;
      } else if (errno == EAGAIN || errno == EINTR) {
        ok = await(fd, POLLIN, deadline);
        if (!ok)
          *why = "no answer within " + std::to_string(static_cast<int>(settings_.timeoutSeconds)) +
                 " s";
      } else {
        *why = std::string("reading the answer failed: ") + std::strerror(errno);
        ok = false;
      }
    }
    ::close(fd);
    if (!ok)
      return false;
    // "HTTP/1.1 204 No Content"
    auto space = answer.find(' ');
    // In the example the blank is at index 8 and atoi stops after 204. Without a blank the status
    // is 0, which the next test refuses.
    int status = space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
    if (answer.rfind("HTTP/1.", 0) != 0 || status < 100) {
      *why = "the answer is not HTTP/1.x";
      return false;
    }
    // Redirects are not followed, so a 301 is a failed try like a 500.
    if (status < 200 || status > 299) {
      *why = "it answered " + std::to_string(status);
      return false;
    }
    return true;
  }

  const WebhookURL url_;
  const WebhookSettings settings_;
  int stop_ = -1;
  // Guards queue_, dropped_ and ending_; the URL and settings are const and read without it.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;  // in the current run of drops
  bool ending_ = false;
  std::size_t lost_ = 0;  // records given up in the current fault run; the thread's own
  std::thread thread_;
};

Webhooks::Webhooks(const std::vector<WebhookURL>& urls, WebhookSettings settings) {
  // Held by pointer, because each thread keeps its sender's address, which must not move when the
  // vector grows.
  for (const auto& url : urls)
    senders_.push_back(std::make_unique<WebhookSender>(url, settings));
}

// Defined here, where WebhookSender is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
Webhooks::~Webhooks() = default;

void Webhooks::post(const std::string& record) {
  for (auto& sender : senders_)
    sender->post(record);
}

}  // namespace push_server
