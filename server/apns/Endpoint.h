// The provider endpoint: HTTP/2 (over TLS with ALPN "h2", or h2c with prior
// knowledge) on one libevent loop or several, one HTTP/2 session per
// connection, each request checked by validateApnsRequest and, once it
// passed, answered by the sink. A connection lives on one loop and is served
// on its thread; create, shut down and destroy the endpoint on the first
// loop's thread (the other loops stopped before it is destroyed). Destroying
// it closes every connection at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/apns/EndpointConfig.h"
#include "server/apns/Push.h"

struct event_base;

namespace apns {

// Runs on the loop's thread for every request that passed every check and
// decides the answer. It must not block for long, nor destroy the endpoint.
using PushSink = std::function<ApnsResponse(const AcceptedPush&)>;
// Told of every request the endpoint itself refused.
using RejectionObserver = std::function<void(const RejectedRequest&)>;
// Told, in a sentence, of trouble that is no request's: TLS handshakes that
// fail, once when they start failing and once when they succeed again.
using EndpointWarningSink = std::function<void(const std::string&)>;

class ApnsEndpoint {
 public:
  // Binds and listens; nullptr with `error` set when the TLS material cannot
  // be loaded or the address cannot be bound. Ignores SIGPIPE for the
  // process (a peer that went away must not end the server).
  static std::unique_ptr<ApnsEndpoint> create(event_base* base,
                                              EndpointConfig config,
                                              PushSink sink,
                                              RejectionObserver observer,
                                              std::string* error);
  // Several event loops, each with its connections, sink and observer
  // (called on that loop's thread). The first loop accepts and hands each
  // new connection to the next loop in turn; the connection cap and the cap
  // on unfinished handshakes count every loop's connections; one TLS
  // context serves them all. Each loop must run on a thread of its own; the
  // endpoint is made, shut down and destroyed on the first loop's thread,
  // the others stopped by then.
  struct Loop {
    event_base* base;
    PushSink sink;
    RejectionObserver observer;
  };
  static std::unique_ptr<ApnsEndpoint> create(std::vector<Loop> loops,
                                              EndpointConfig config,
                                              std::string* error);
  ~ApnsEndpoint();
  ApnsEndpoint(const ApnsEndpoint&) = delete;
  ApnsEndpoint& operator=(const ApnsEndpoint&) = delete;

  std::uint16_t port() const;  // the bound port (config port 0 picks a free one)
  std::string url() const;     // "https://HOST:PORT", or "http://HOST:PORT" in plaintext
  // Stops accepting connections and sends every connection GOAWAY (NO_ERROR,
  // {"reason":"Shutdown"}); streams opened before finish, a request that came
  // before the GOAWAY went out gets 503 Shutdown, streams after it are not
  // taken. Connections close once their streams are done.
  void beginShutdown();
  std::size_t connectionCount() const;
  void setWarningSink(EndpointWarningSink sink);

  // Group commit: from holdAnswers on, the sink's answers are kept back
  // until releaseAnswers, which answers the oldest requests kept back, one
  // for each of `answers` in the order the sink took them in, with that
  // answer (an empty apns-id or apns-unique-id is the sink's own). Answers
  // of streams the client reset or connections closed in the meantime are
  // dropped.
  void holdAnswers();
  void releaseAnswers(const std::vector<ApnsResponse>& answers);
  // The same for loop `loop`'s requests, on its thread.
  void releaseAnswers(std::size_t loop, const std::vector<ApnsResponse>& answers);

  struct Impl;
  struct Shared;

 private:
  explicit ApnsEndpoint(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace apns
