// Provider requests checked without a socket: every reason the endpoint gives
// on its own, and requests it takes, in one table.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "posix/Base64.h"
#include "server/apns/Validation.h"

using namespace apns;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kApp = "com.example.app";

// A well-formed token with a made-up signature: taken unverified without keys.
std::string unverifiedToken(std::int64_t issuedAt) {
  return posix::base64UrlEncode(R"({"alg":"ES256","kid":"ABC123DEFG"})") + "." +
         posix::base64UrlEncode(R"({"iss":"TEAM123456","iat":)" + std::to_string(issuedAt) + "}") +
         "." + posix::base64UrlEncode(std::string(64, '\x01'));
}

const std::string kBearer = "bearer " + unverifiedToken(kNow - 60);
const std::string kAlert = R"({"aps":{"alert":"hi","mutable-content":1}})";

struct Row {
  std::string name;
  std::string method = "POST";
  std::string path = "/3/device/" + kToken;
  HeaderList headers = {{"authorization", kBearer}, {"apns-topic", kApp}};
  std::string body = kAlert;
  std::optional<std::string> certificateTopic;
  bool certificateBad = false;
  int status = 200;
  std::string reason;
  // For accepted requests:
  std::string pushType = "alert";
  std::string topic = kApp;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

HeaderList with(HeaderList headers, const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  return headers;
}

HeaderList without(HeaderList headers, const std::string& name) {
  std::erase_if(headers, [&](const auto& header) { return header.first == name; });
  return headers;
}

const HeaderList kBase = {{"authorization", kBearer}, {"apns-topic", kApp}};

Row row(std::string name, int status, std::string reason) {
  Row r;
  r.name = std::move(name);
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

template <typename Change>
Row row(std::string name, int status, std::string reason, Change change) {
  Row r = row(std::move(name), status, std::move(reason));
  change(r);
  return r;
}

std::vector<Row> rows() {
  return {
      row("GoodAlert", 200, ""),
      row("UppercaseTokenIsTakenLowercased", 200, "",
          [](Row& r) { r.path = "/3/device/A1B2C3D4"; }),
      row("TokenLongerThan32BytesIsTaken", 200, "",
          [](Row& r) { r.path = "/3/device/" + std::string(160, 'a'); }),
      row("OwnApnsId", 200, "",
          [](Row& r) {
            r.headers = with(kBase, "apns-id", "123E4567-E89B-12D3-A456-42661417400A");
          }),
      row("BackgroundInferredFromPayload", 200, "",
          [](Row& r) {
            r.body = R"({"aps":{"content-available":1}})";
            r.pushType = "background";
          }),
      row("VoipInferredFromTopic", 200, "",
          [](Row& r) {
            r.headers = {{"authorization", kBearer}, {"apns-topic", kApp + ".voip"}};
            r.pushType = "voip";
            r.topic = kApp + ".voip";
          }),
      row("VoipPayloadUpTo5120Bytes", 200, "",
          [](Row& r) {
            r.headers = with({{"authorization", kBearer}, {"apns-topic", kApp + ".voip"}},
                             "apns-push-type", "voip");
            r.body = "{\"x\":\"" + std::string(5110, 'v') + "\"}";
            r.pushType = "voip";
            r.topic = kApp + ".voip";
          }),
      row("LiveActivityTopic", 200, "",
          [](Row& r) {
            r.headers = {{"authorization", kBearer},
                         {"apns-topic", kApp + ".push-type.liveactivity"},
                         {"apns-push-type", "liveactivity"}};
            r.pushType = "liveactivity";
            r.topic = kApp + ".push-type.liveactivity";
          }),
      row("FileProviderTopic", 200, "",
          [](Row& r) {
            r.headers = {{"authorization", kBearer},
                         {"apns-topic", kApp + ".pushkit.fileprovider"},
                         {"apns-push-type", "fileprovider"}};
            r.pushType = "fileprovider";
            r.topic = kApp + ".pushkit.fileprovider";
          }),
      row("CollapseIdOf64Bytes", 200, "",
          [](Row& r) { r.headers = with(kBase, "apns-collapse-id", std::string(64, 'c')); }),
      row("ExpirationZero", 200, "",
          [](Row& r) { r.headers = with(kBase, "apns-expiration", "0"); }),
      row("CertificateTopicIsTheDefault", 200, "",
          [](Row& r) {
            r.headers = {};
            r.certificateTopic = kApp;
          }),
      row("CertificateWithVoipSuffix", 200, "",
          [](Row& r) {
            r.headers = {{"apns-topic", kApp + ".voip"}, {"apns-push-type", "voip"}};
            r.certificateTopic = kApp;
            r.pushType = "voip";
            r.topic = kApp + ".voip";
          }),

      row("NotPost", 405, "MethodNotAllowed", [](Row& r) { r.method = "GET"; }),
      row("PathOutsideTheApi", 404, "BadPath", [](Row& r) { r.path = "/3/devices/" + kToken; }),
      row("PathWithMoreSegments", 404, "BadPath",
          [](Row& r) { r.path = "/3/device/" + kToken + "/x"; }),
      row("NoDeviceToken", 400, "MissingDeviceToken", [](Row& r) { r.path = "/3/device/"; }),
      row("OddLengthToken", 400, "BadDeviceToken", [](Row& r) { r.path = "/3/device/abc"; }),
      row("TokenNotHex", 400, "BadDeviceToken", [](Row& r) { r.path = "/3/device/zz11"; }),
      row("RepeatedTopic", 400, "DuplicateHeaders",
          [](Row& r) { r.headers = with(kBase, "apns-topic", kApp); }),
      row("RepeatedAuthorization", 400, "DuplicateHeaders",
          [](Row& r) { r.headers = with(kBase, "authorization", kBearer); }),
      row("NoToken", 403, "MissingProviderToken",
          [](Row& r) { r.headers = without(kBase, "authorization"); }),
      row("NotBearer", 403, "InvalidProviderToken",
          [](Row& r) {
            r.headers = {{"authorization", "basic abc"}, {"apns-topic", kApp}};
          }),
      row("TokenNotAJwt", 403, "InvalidProviderToken",
          [](Row& r) {
            r.headers = {{"authorization", "bearer abc.def"}, {"apns-topic", kApp}};
          }),
      row("TokenOlderThanAnHour", 403, "ExpiredProviderToken",
          [](Row& r) {
            r.headers = {{"authorization", "bearer " + unverifiedToken(kNow - 3601)},
                         {"apns-topic", kApp}};
          }),
      row("CertificateWithoutTopic", 403, "BadCertificate",
          [](Row& r) { r.certificateBad = true; }),
      row("ApnsIdNotAUuid", 400, "BadMessageId",
          [](Row& r) { r.headers = with(kBase, "apns-id", "123"); }),
      row("ApnsIdWithoutDashes", 400, "BadMessageId",
          [](Row& r) { r.headers = with(kBase, "apns-id", std::string(36, 'a')); }),
      // Not the same as no apns-id: refused, and answered with one of our own.
      row("ApnsIdEmpty", 400, "BadMessageId",
          [](Row& r) { r.headers = with(kBase, "apns-id", ""); }),
      row("UnknownPushType", 400, "InvalidPushType",
          [](Row& r) { r.headers = with(kBase, "apns-push-type", "banner"); }),
      row("PrioritySeven", 400, "BadPriority",
          [](Row& r) { r.headers = with(kBase, "apns-priority", "7"); }),
      row("PriorityEmpty", 400, "BadPriority",
          [](Row& r) { r.headers = with(kBase, "apns-priority", ""); }),
      row("ExpirationWords", 400, "BadExpirationDate",
          [](Row& r) { r.headers = with(kBase, "apns-expiration", "soon"); }),
      row("ExpirationNegative", 400, "BadExpirationDate",
          [](Row& r) { r.headers = with(kBase, "apns-expiration", "-1"); }),
      row("CollapseIdOf65Bytes", 400, "BadCollapseId",
          [](Row& r) { r.headers = with(kBase, "apns-collapse-id", std::string(65, 'c')); }),
      row("NoTopicWithToken", 400, "MissingTopic",
          [](Row& r) { r.headers = without(kBase, "apns-topic"); }),
      row("TopicWithSpace", 400, "BadTopic",
          [](Row& r) {
            r.headers = {{"authorization", kBearer}, {"apns-topic", "com example"}};
          }),
      row("AnotherAppsTopic", 400, "DeviceTokenNotForTopic",
          [](Row& r) {
            r.headers = {{"authorization", kBearer}, {"apns-topic", "com.other.app"}};
          }),
      row("VoipPushToTheAppTopic", 400, "TopicDisallowed",
          [](Row& r) { r.headers = with(kBase, "apns-push-type", "voip"); }),
      row("AlertPushToTheVoipTopic", 400, "TopicDisallowed",
          [](Row& r) {
            r.headers = {{"authorization", kBearer},
                         {"apns-topic", kApp + ".voip"},
                         {"apns-push-type", "alert"}};
          }),
      row("TopicOutsideTheCertificate", 400, "TopicDisallowed",
          [](Row& r) {
            r.headers = {{"apns-topic", kApp}};
            r.certificateTopic = "com.example.other";
          }),
      row("EmptyBody", 400, "PayloadEmpty", [](Row& r) { r.body.clear(); }),
      row("AlertOver4096Bytes", 413, "PayloadTooLarge",
          [](Row& r) { r.body = "{\"x\":\"" + std::string(4090, 'a') + "\"}"; }),
      row("VoipOver5120Bytes", 413, "PayloadTooLarge",
          [](Row& r) {
            r.headers = {{"authorization", kBearer}, {"apns-topic", kApp + ".voip"}};
            r.body = "{\"x\":\"" + std::string(5115, 'v') + "\"}";
          }),
  };
}

class Validation : public testing::TestWithParam<Row> {};

TEST_P(Validation, AnswersAsThePushService) {
  const Row& r = GetParam();
  EndpointConfig config;
  config.appTopic = kApp;
  ConnectionAuthState connection;
  connection.certificateTopic = r.certificateTopic;
  connection.certificateBad = r.certificateBad;
  auto outcome = validateApnsRequest(r.method, r.path, r.headers, r.body, config, connection, kNow);
  EXPECT_EQ(outcome.status, r.status);
  EXPECT_EQ(outcome.reason, r.reason);
  // Every answer carries an apns-id, the request's own when it sent one.
  EXPECT_FALSE(outcome.apnsId.empty());
  ASSERT_EQ(outcome.accepted(), r.status == 200);
  if (!outcome.accepted())
    return;
  const AcceptedPush& push = *outcome.push;
  EXPECT_EQ(push.pushType, r.pushType);
  EXPECT_EQ(push.topic, r.topic);
  EXPECT_EQ(push.payload, r.body);
  EXPECT_TRUE(isCanonicalUuid(push.apnsId)) << push.apnsId;
  EXPECT_TRUE(isCanonicalUuid(push.uniqueId)) << push.uniqueId;
  EXPECT_NE(push.apnsId, push.uniqueId);
  for (char c : push.deviceToken + push.apnsId)
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << push.deviceToken;
  EXPECT_EQ(push.authentication, r.certificateTopic ? "certificate" : "token-unverified");
  if (!r.certificateTopic) {
    EXPECT_EQ(push.teamId, "TEAM123456");
    EXPECT_EQ(push.keyId, "ABC123DEFG");
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, Validation, testing::ValuesIn(rows()), [](const auto& info) {
  return info.param.name;
});

TEST(ValidationDetails, HeadersAreReadAsSent) {
  EndpointConfig config;
  config.appTopic = kApp;
  ConnectionAuthState connection;
  auto outcome = validateApnsRequest(
      "POST", "/3/device/" + kToken,
      with(with(with(with(kBase, "apns-id", "123E4567-E89B-12D3-A456-42661417400A"),
                     "apns-priority", "5"),
                "apns-expiration", "1900000000"),
           "apns-collapse-id", "score"),
      kAlert, config, connection, kNow);
  ASSERT_TRUE(outcome.accepted()) << outcome.reason;
  EXPECT_EQ(outcome.push->apnsId, "123e4567-e89b-12d3-a456-42661417400a");
  EXPECT_EQ(outcome.push->priority, 5);
  EXPECT_EQ(outcome.push->expiration, 1900000000);
  EXPECT_EQ(outcome.push->collapseId, "score");
}

TEST(ValidationDetails, BodyCutShortByTheEndpointIsTooLarge) {
  EndpointConfig config;
  ConnectionAuthState connection;
  auto outcome = validateApnsRequest("POST", "/3/device/" + kToken, kBase, kAlert, config,
                                     connection, kNow, /*bodyTooLarge=*/true);
  EXPECT_EQ(outcome.status, 413);
  EXPECT_EQ(outcome.reason, "PayloadTooLarge");
}

TEST(ValidationDetails, AnyTopicWithoutAnAppTopic) {
  EndpointConfig config;
  ConnectionAuthState connection;
  auto outcome =
      validateApnsRequest("POST", "/3/device/" + kToken,
                          {{"authorization", kBearer}, {"apns-topic", "org.anyone.else"}}, kAlert,
                          config, connection, kNow);
  EXPECT_TRUE(outcome.accepted()) << outcome.reason;
}

// A request without an apns-id gets a new one, and every accepted push a new
// unique id: lowercase UUIDs v4, never the same.
TEST(ValidationDetails, NewIdsAreVersion4AndDistinct) {
  EndpointConfig config;
  ConnectionAuthState connection;
  auto outcome = validateApnsRequest("POST", "/3/device/" + kToken,
                                     {{"authorization", kBearer}, {"apns-topic", kApp}}, kAlert,
                                     config, connection, kNow);
  ASSERT_TRUE(outcome.accepted()) << outcome.reason;
  for (const std::string& id : {outcome.apnsId, outcome.push->uniqueId}) {
    EXPECT_TRUE(isCanonicalUuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_EQ(outcome.push->apnsId, outcome.apnsId);
  EXPECT_NE(outcome.apnsId, outcome.push->uniqueId);
}

}  // namespace
