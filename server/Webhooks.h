// Webhooks: each delivery's record, as JSON text, POSTed to every --webhook
// URL (plain http:// only) by a small HTTP/1.1 client of the server's own.
// A receiver that is slow, fails or never answers never holds up a delivery
// or the endpoint: each URL has its own thread and a bounded queue; when the
// queue is full the oldest records are dropped. A record is tried a few
// times with backoff (a 2xx answer is success); then it is given up.
//
// Faults are told on stderr once when they start and once when they end: a
// URL that cannot take records (the last failure's cause), and a queue that
// drops records (with how many went).
//
// Thread rules: post from any thread; the destructor ends the threads (a
// request in flight is cut off at once) and drops what is still queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace push_server {

struct WebhookURL {
  std::string text;  // as given
  std::string host;
  std::uint16_t port = 80;
  std::string path;  // from the first '/', "/" when none
};

// An http:// URL's parts; nothing with `*error` set for any other text (an
// https:// URL is refused with its own message).
std::optional<WebhookURL> parseWebhookURL(const std::string& text, std::string* error);

struct WebhookSettings {
  std::size_t queueLimit = 1000;     // records waiting per URL
  int attempts = 3;                  // tries a record gets
  double firstBackoffSeconds = 0.2;  // doubled after each failed try
  double timeoutSeconds = 5;         // connect, send and the answer's status line
};

class WebhookSender;

class Webhooks {
 public:
  Webhooks(const std::vector<WebhookURL>& urls, WebhookSettings settings = {});
  ~Webhooks();
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  // Queues `record` (a JSON object's text) for every URL.
  void post(const std::string& record);

 private:
  std::vector<std::unique_ptr<WebhookSender>> senders_;
};

}  // namespace push_server
