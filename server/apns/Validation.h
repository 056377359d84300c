// Checks one provider request as the push service does and turns it into an
// AcceptedPush or a status and reason. A pure function of the request, the
// configuration, the connection's authentication state and the time, so that
// it can be table-tested and fuzzed without a socket. Call it from one thread
// per connection (it updates that connection's state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/apns/EndpointConfig.h"
#include "server/apns/Push.h"

namespace apns {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What one connection has established about its provider.
struct ConnectionAuthState {
  // The topic of a client certificate issued by our CA, when the client
  // showed one; `certificateBad` when it showed one without a topic.
  std::optional<std::string> certificateTopic;
  bool certificateBad = false;
  // The team the connection's first valid token named; later tokens must
  // name the same.
  std::string teamId;
  // The token in use and when (server time) it was first accepted.
  std::string currentToken;
  std::int64_t currentTokenSince = 0;
  // Its "iat" and key, for the requests that send it again.
  std::int64_t currentTokenIssuedAt = 0;
  std::string currentKeyId;
  bool validTokenSeen = false;
};

struct ValidationOutcome {
  std::optional<AcceptedPush> push;  // set when accepted
  int status = 200;
  std::string reason;
  // What could be read of the request, for the rejection report.
  std::string apnsId, deviceToken, topic, pushType;
  // How the request authenticated (as AcceptedPush::authentication): set
  // for a connection with a client certificate, and once its token passed;
  // empty when it was turned away before that.
  std::string authentication;
  bool accepted() const { return push.has_value(); }
};

// `now` is UNIX seconds. `body` is the whole payload (the endpoint stops
// reading past the limit and calls this with what it kept, flagged by
// `bodyTooLarge`).
ValidationOutcome validateApnsRequest(const std::string& method,
                                      const std::string& path,
                                      const HeaderList& headers,
                                      const std::string& body,
                                      const EndpointConfig& config,
                                      ConnectionAuthState& connection,
                                      std::int64_t now,
                                      bool bodyTooLarge = false);

// The topic suffix a push type needs ("" for alert, background and mdm).
std::string topicSuffixFor(const std::string& pushType);

// Status code for a reason the push service uses (400 when unknown).
int statusForReason(const std::string& reason);

// Whether `token` is a device token: hex digits (either case), an even
// number of them and at least two. The endpoint refuses a push to anything
// else (BadDeviceToken); the inbox reads no other device.
bool isDeviceToken(std::string_view token);

// True for a canonical 8-4-4-4-12 hex UUID (any case).
bool isCanonicalUuid(const std::string& text);

}  // namespace apns
