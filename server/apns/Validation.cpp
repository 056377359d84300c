#include "server/apns/Validation.h"

#include <strings.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>

#include "posix/Uuid.h"

namespace apns {

namespace {

// A token replaced sooner than this after the one before is refused.
constexpr std::int64_t kTokenUpdateInterval = 20 * 60;
constexpr std::size_t kMaxCollapseIdBytes = 64;
constexpr std::size_t kMaxTopicBytes = 255;

const std::array<const char*, 9> kPushTypes = {"alert", "background",   "location",
                                               "voip",  "complication", "fileprovider",
                                               "mdm",   "liveactivity", "pushtotalk"};

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string lowercase(std::string text) {
  for (auto& c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The push type whose suffix `topic` ends with, or "" when none does.
std::string pushTypeOfTopicSuffix(const std::string& topic) {
  std::string best;
  std::size_t bestLength = 0;
  for (const char* type : kPushTypes) {
    auto suffix = topicSuffixFor(type);
    if (!suffix.empty() && endsWith(topic, suffix) && suffix.size() > bestLength) {
      best = type;
      bestLength = suffix.size();
    }
  }
  return best;
}

// The topic without the push-type suffix it ends with.
std::string topicBase(const std::string& topic) {
  auto type = pushTypeOfTopicSuffix(topic);
  return type.empty() ? topic : topic.substr(0, topic.size() - topicSuffixFor(type).size());
}

bool isWellFormedTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > kMaxTopicBytes || topic.front() == '.' || topic.back() == '.')
    return false;
  return std::all_of(topic.begin(), topic.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// "background" for a payload that only wakes the app, else "alert".
std::string pushTypeOfPayload(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object())
    return "alert";
  auto aps = json.find("aps");
  if (aps == json.end() || !aps->is_object())
    return "alert";
  auto available = aps->find("content-available");
  bool wakes = available != aps->end() && available->is_number_integer() &&
               available->get<std::int64_t>() == 1;
  bool shows = aps->contains("alert") || aps->contains("badge") || aps->contains("sound");
  return wakes && !shows ? "background" : "alert";
}

bool parseExpiration(const std::string& text, std::int64_t* value) {
  if (text.empty() || text.size() > 18)
    return false;
  std::int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

struct Rejection {
  int status;
  std::string reason;
};

Rejection reject(const std::string& reason) {
  return {statusForReason(reason), reason};
}

// The token of an Authorization header ("bearer TOKEN", any case, blanks
// before the token); nothing when it is not of that form.
std::optional<std::string> bearerToken(const std::string& value) {
  if (value.size() < 8 || lowercase(value.substr(0, 7)) != "bearer ")
    return std::nullopt;
  std::string text = value.substr(7);
  while (!text.empty() && text.front() == ' ')
    text.erase(text.begin());
  return text;
}

// Authenticates the request on its connection; nullopt when it may go on.
std::optional<Rejection> authenticate(const std::string* authorization,
                                      const EndpointConfig& config,
                                      ConnectionAuthState& connection,
                                      std::int64_t now,
                                      AcceptedPush& push) {
  if (connection.certificateBad)
    return reject("BadCertificate");
  if (connection.certificateTopic) {
    push.authentication = "certificate";
    return std::nullopt;
  }
  if (!authorization)
    return reject("MissingProviderToken");
  const std::string& value = *authorization;
  if (value.size() < 8 || strncasecmp(value.c_str(), "bearer ", 7) != 0)
    return reject("InvalidProviderToken");
  std::size_t start = 7;
  while (start < value.size() && value[start] == ' ')
    ++start;
  // The token the connection uses is compared as it is written: verified
  // when it was first seen, only its age can have changed since.
  if (connection.validTokenSeen &&
      value.compare(start, std::string::npos, connection.currentToken) == 0) {
    ProviderToken same;
    same.issuedAt = connection.currentTokenIssuedAt;
    if (checkProviderToken(same, {}, now) == TokenProblem::kExpired)
      return reject("ExpiredProviderToken");
    push.authentication = config.keys.empty() ? "token-unverified" : "token";
    push.teamId = connection.teamId;
    push.keyId = connection.currentKeyId;
    return std::nullopt;
  }
  auto token = readProviderToken(value.substr(start));
  if (!token)
    return reject("InvalidProviderToken");
  if (!connection.teamId.empty() && token->teamId != connection.teamId)
    return reject("InvalidProviderToken");
  {
    switch (checkProviderToken(*token, config.keys, now)) {
      case TokenProblem::kNone:
        break;
      case TokenProblem::kExpired:
        return reject("ExpiredProviderToken");
      case TokenProblem::kMissing:
        return reject("MissingProviderToken");
      case TokenProblem::kInvalid:
        return reject("InvalidProviderToken");
    }
    if (connection.validTokenSeen && now - connection.currentTokenSince < kTokenUpdateInterval)
      return reject("TooManyProviderTokenUpdates");
    connection.currentToken = token->text;
    connection.currentTokenSince = now;
    connection.currentTokenIssuedAt = token->issuedAt;
    connection.currentKeyId = token->keyId;
    connection.teamId = token->teamId;
    connection.validTokenSeen = true;
  }
  push.authentication = config.keys.empty() ? "token-unverified" : "token";
  push.teamId = token->teamId;
  push.keyId = token->keyId;
  return std::nullopt;
}

}  // namespace

std::string topicSuffixFor(const std::string& pushType) {
  static const std::map<std::string, std::string> kSuffixes = {
      {"voip", ".voip"},
      {"complication", ".complication"},
      {"fileprovider", ".pushkit.fileprovider"},
      {"location", ".location-query"},
      {"liveactivity", ".push-type.liveactivity"},
      {"pushtotalk", ".voip-ptt"},
  };
  auto found = kSuffixes.find(pushType);
  return found == kSuffixes.end() ? std::string() : found->second;
}

int statusForReason(const std::string& reason) {
  static const std::map<std::string, int> kStatuses = {
      {"ExpiredProviderToken", 403},
      {"InvalidProviderToken", 403},
      {"MissingProviderToken", 403},
      {"Forbidden", 403},
      {"BadCertificate", 403},
      {"BadCertificateEnvironment", 403},
      {"BadPath", 404},
      {"MethodNotAllowed", 405},
      {"Unregistered", 410},
      {"ExpiredToken", 410},
      {"PayloadTooLarge", 413},
      {"TooManyRequests", 429},
      {"TooManyProviderTokenUpdates", 429},
      {"InternalServerError", 500},
      {"ServiceUnavailable", 503},
      {"Shutdown", 503},
  };
  auto found = kStatuses.find(reason);
  return found == kStatuses.end() ? 400 : found->second;
}

bool isDeviceToken(std::string_view token) {
  return !token.empty() && token.size() % 2 == 0 && std::all_of(token.begin(), token.end(), isHex);
}

bool isCanonicalUuid(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i]))
      return false;
  }
  return true;
}

ValidationOutcome validateApnsRequest(const std::string& method,
                                      const std::string& path,
                                      const HeaderList& headers,
                                      const std::string& body,
                                      const EndpointConfig& config,
                                      ConnectionAuthState& connection,
                                      std::int64_t now,
                                      bool bodyTooLarge) {
  ValidationOutcome outcome;
  auto fail = [&](const Rejection& rejection) {
    outcome.status = rejection.status;
    outcome.reason = rejection.reason;
    outcome.push.reset();
    return outcome;
  };

  // The headers this service reads, found in one pass without copies; a
  // repeated one is refused whatever it is.
  static constexpr const char* kNames[] = {"apns-id",       "apns-topic",      "apns-push-type",
                                           "apns-priority", "apns-expiration", "apns-collapse-id",
                                           "authorization"};
  const std::string* found[std::size(kNames)] = {};
  std::vector<const std::string*> others;  // other apns- headers, for repeats
  bool duplicated = false;
  for (const auto& [name, value] : headers) {
    bool apns = name.size() > 5 && strncasecmp(name.c_str(), "apns-", 5) == 0;
    if (!apns && strcasecmp(name.c_str(), "authorization") != 0)
      continue;
    std::size_t index = 0;
    while (index < std::size(kNames) && strcasecmp(name.c_str(), kNames[index]) != 0)
      ++index;
    if (index < std::size(kNames)) {
      if (found[index])
        duplicated = true;
      else
        found[index] = &value;
      continue;
    }
    for (const std::string* other : others)
      duplicated = duplicated || strcasecmp(other->c_str(), name.c_str()) == 0;
    others.push_back(&name);
  }
  auto header = [&](const char* name) -> const std::string* {
    for (std::size_t index = 0; index < std::size(kNames); ++index)
      if (std::strcmp(kNames[index], name) == 0)
        return found[index];
    return nullptr;
  };
  // Every answer carries an apns-id: the request's own, or a new one. An
  // empty one is refused (BadMessageId) and the answer gets a new one, as the
  // push service answers it.
  auto ownId = header("apns-id");
  outcome.apnsId = ownId && !ownId->empty() ? lowercase(*ownId) : posix::randomUuid();
  if (auto topic = header("apns-topic"))
    outcome.topic = *topic;
  if (auto type = header("apns-push-type"))
    outcome.pushType = *type;

  // How a request turned away before its token is checked authenticated: a
  // client certificate authenticates its connection whatever the request,
  // and a token is the one the connection verified already, or none.
  if (connection.certificateTopic && !connection.certificateBad) {
    outcome.authentication = "certificate";
  } else if (auto authorization = header("authorization");
             authorization && connection.validTokenSeen) {
    auto text = bearerToken(*authorization);
    if (text && *text == connection.currentToken)
      outcome.authentication = config.keys.empty() ? "token-unverified" : "token";
  }
  static const std::string kPrefix = "/3/device/";
  if (method != "POST")
    return fail(reject("MethodNotAllowed"));
  if (path == "/3/device" || path == kPrefix)
    return fail(reject("MissingDeviceToken"));
  if (path.rfind(kPrefix, 0) != 0)
    return fail(reject("BadPath"));
  std::string token = path.substr(kPrefix.size());
  if (token.find('/') != std::string::npos)
    return fail(reject("BadPath"));
  outcome.deviceToken = token;
  if (!isDeviceToken(token))
    return fail(reject("BadDeviceToken"));
  outcome.deviceToken = lowercase(token);
  if (duplicated)
    return fail(reject("DuplicateHeaders"));

  AcceptedPush push;
  push.deviceToken = outcome.deviceToken;
  if (auto rejection = authenticate(header("authorization"), config, connection, now, push))
    return fail(*rejection);
  outcome.authentication = push.authentication;

  if (ownId && !isCanonicalUuid(*ownId))
    return fail(reject("BadMessageId"));
  push.apnsId = outcome.apnsId;
  push.uniqueId = posix::randomUuid();

  auto pushTypeHeader = header("apns-push-type");
  if (pushTypeHeader &&
      std::find(kPushTypes.begin(), kPushTypes.end(), *pushTypeHeader) == kPushTypes.end())
    return fail(reject("InvalidPushType"));

  if (auto priority = header("apns-priority")) {
    if (*priority == "10")
      push.priority = 10;
    else if (*priority == "5")
      push.priority = 5;
    else if (*priority == "1")
      push.priority = 1;
    else
      return fail(reject("BadPriority"));
  }

  if (auto expiration = header("apns-expiration")) {
    std::int64_t value = 0;
    if (!parseExpiration(*expiration, &value))
      return fail(reject("BadExpirationDate"));
    push.expiration = value;
  }

  if (auto collapse = header("apns-collapse-id")) {
    if (collapse->size() > kMaxCollapseIdBytes)
      return fail(reject("BadCollapseId"));
    push.collapseId = *collapse;
  }

  // The topic: sent, or the certificate's own (with the push type's suffix).
  if (auto topic = header("apns-topic")) {
    push.topic = *topic;
  } else if (connection.certificateTopic) {
    push.topic = *connection.certificateTopic +
                 (pushTypeHeader ? topicSuffixFor(*pushTypeHeader) : std::string());
  } else {
    return fail(reject("MissingTopic"));
  }
  outcome.topic = push.topic;
  if (!isWellFormedTopic(push.topic))
    return fail(reject("BadTopic"));

  if (pushTypeHeader) {
    push.pushType = *pushTypeHeader;
  } else {
    push.pushType = pushTypeOfTopicSuffix(push.topic);
    if (push.pushType.empty())
      push.pushType = pushTypeOfPayload(body);
  }
  outcome.pushType = push.pushType;

  // Management pushes go to the enrolment's own topic, not the app's.
  if (push.pushType != "mdm") {
    if (connection.certificateTopic && topicBase(push.topic) != *connection.certificateTopic)
      return fail(reject("TopicDisallowed"));
    if (!config.appTopic.empty() && topicBase(push.topic) != config.appTopic)
      return fail(reject("DeviceTokenNotForTopic"));
    if (pushTypeOfTopicSuffix(push.topic) !=
        (topicSuffixFor(push.pushType).empty() ? std::string() : push.pushType))
      return fail(reject("TopicDisallowed"));
  }

  std::size_t limit =
      push.pushType == "voip" ? config.limits.maxVoipPayloadBytes : config.limits.maxPayloadBytes;
  if (bodyTooLarge || body.size() > limit)
    return fail(reject("PayloadTooLarge"));
  if (body.empty())
    return fail(reject("PayloadEmpty"));
  push.payload = body;

  outcome.push = std::move(push);
  return outcome;
}

}  // namespace apns
