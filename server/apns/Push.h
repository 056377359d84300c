// What the provider endpoint hands on and answers: a push that passed every
// check, the answer a sink gives for it, and a request that was turned away.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace apns {

struct AcceptedPush {
  std::string deviceToken;  // lowercase hex
  std::string apnsId;       // the request's own apns-id (lowercased) or a new lowercase UUID v4
  std::string uniqueId;     // a new lowercase UUID v4, sent back as apns-unique-id
  // The apns-push-type header; when absent it is inferred: from the topic's
  // suffix (".voip" → voip, …), else "background" for a payload whose aps has
  // content-available and nothing to show, else "alert".
  std::string pushType;
  int priority = 10;                       // 10, 5 or 1
  std::optional<std::int64_t> expiration;  // UNIX seconds, absent when no header
  std::string topic;                       // as sent, or the certificate's topic when absent
  std::string collapseId;                  // empty when none
  std::string payload;                     // the body, as sent
  std::string authentication;              // "token", "token-unverified" or "certificate"
  std::string teamId, keyId;               // from the provider token, when there is one
};

// The sink's answer. A status other than 200 is sent as {"reason": reason};
// a 410 also carries "timestamp" (milliseconds since the epoch).
struct ApnsResponse {
  int status = 200;
  std::string apnsId, uniqueId, reason;
  std::optional<std::int64_t> timestamp;
};

// A request the endpoint itself answered with an error.
struct RejectedRequest {
  int status = 0;
  std::string reason;
  std::string apnsId;
  std::string deviceToken;
  std::string path;
  std::string topic, pushType;
  std::string payload;  // at most the first 4096 bytes
  // As AcceptedPush::authentication; empty when the request was turned away
  // before it authenticated.
  std::string authentication;
};

}  // namespace apns
