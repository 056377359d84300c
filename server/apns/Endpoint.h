// The provider endpoint: HTTP/2 (over TLS with ALPN "h2", or h2c with prior
// knowledge) on one libevent loop, one HTTP/2 session per connection, each
// request checked by validateApnsRequest and, once it passed, answered by the
// sink. Everything runs on the loop's thread: create, use and destroy the
// endpoint there. Destroying it closes every connection at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/apns/EndpointConfig.h"
#include "server/apns/Push.h"

struct event_base;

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
  // until releaseAnswers, when they go out together: as the sink gave them
  // when `durable` (what the sink took in was written), otherwise every one
  // as 500 InternalServerError. Answers of streams the client reset in the
  // meantime are dropped.
  void holdAnswers();
  void releaseAnswers(bool durable);

  struct Impl;

 private:
  explicit ApnsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
