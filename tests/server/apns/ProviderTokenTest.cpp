// Provider tokens against real signing keys: a good token, and each way a
// token is refused, through the request check; the per-connection rules
// (one team, no replacement sooner than 20 minutes); reading .p8 files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <limits>
#include <ostream>

#include "posix/Base64.h"
#include "server/apns/ProviderToken.h"
#include "server/apns/Validation.h"
#include "tests/server/apns/SigningKey.h"
#include "tests/support/TestSupport.h"

using namespace apns;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kKeyId = "KEY1234567";
const std::string kTeamId = "TEAM123456";
const std::string kPath = "/3/device/0a1b2c3d";
const std::string kBody = R"({"aps":{"alert":"hi"}})";

struct Keys {
  SigningKey good, other;
  EndpointConfig config;
  Keys() {
    std::string error;
    config.appTopic = "com.example.app";
    config.keys.push_back(*ProviderKey::fromPem(good.pem(), kKeyId, kTeamId, &error));
  }
};

const Keys& keys() {
  static const Keys made;
  return made;
}

ValidationOutcome send(const std::optional<std::string>& token,
                       ConnectionAuthState& connection,
                       std::int64_t now = kNow) {
  HeaderList headers = {{"apns-topic", "com.example.app"}};
  if (token)
    headers.emplace_back("authorization", "bearer " + *token);
  return validateApnsRequest("POST", kPath, headers, kBody, keys().config, connection, now);
}

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A good token whose signature segment has a '-' or '_' in it (signatures
// are random: most have one).
std::string signatureWithUrlCharacter(const SigningKey& key) {
  for (;;) {
    std::string token = key.token(kKeyId, kTeamId, kNow);
    if (token.find_first_of("-_", token.rfind('.')) != std::string::npos)
      return token;
  }
}

struct TokenRow {
  std::string name;
  std::function<std::optional<std::string>()> token;
  int status;
  std::string reason;
};

void PrintTo(const TokenRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<TokenRow> tokenRows() {
  auto& k = keys();
  return {
      {"Good", [&] { return k.good.token(kKeyId, kTeamId, kNow - 10); }, 200, ""},
      {"IssuedAlmostAnHourAgo", [&] { return k.good.token(kKeyId, kTeamId, kNow - 3600); }, 200,
       ""},
      {"Expired", [&] { return k.good.token(kKeyId, kTeamId, kNow - 3601); }, 403,
       "ExpiredProviderToken"},
      {"FarInTheFuture", [&] { return k.good.token(kKeyId, kTeamId, kNow + 7200); }, 403,
       "InvalidProviderToken"},
      // Its age does not fit in 64 bits: still expired, not wrapped round.
      {"IssuedAtTheEarliestTime",
       [&] { return k.good.token(kKeyId, kTeamId, std::numeric_limits<std::int64_t>::min()); }, 403,
       "ExpiredProviderToken"},
      {"IssuedAtTheLatestTime",
       [&] { return k.good.token(kKeyId, kTeamId, std::numeric_limits<std::int64_t>::max()); }, 403,
       "InvalidProviderToken"},
      {"SignedWithAnotherKey", [&] { return k.other.token(kKeyId, kTeamId, kNow); }, 403,
       "InvalidProviderToken"},
      {"UnknownKeyId", [&] { return k.good.token("OTHERKEY00", kTeamId, kNow); }, 403,
       "InvalidProviderToken"},
      {"WrongTeam", [&] { return k.good.token(kKeyId, "OTHERTEAM0", kNow); }, 403,
       "InvalidProviderToken"},
      {"Missing", [] { return std::nullopt; }, 403, "MissingProviderToken"},
      {"NotEs256",
       [&] {
         return k.good.sign({{"alg", "HS256"}, {"kid", kKeyId}}, {{"iss", kTeamId}, {"iat", kNow}});
       },
       403, "InvalidProviderToken"},
      {"IssuedAtAsText",
       [&] {
         return k.good.sign({{"alg", "ES256"}, {"kid", kKeyId}},
                            {{"iss", kTeamId}, {"iat", std::to_string(kNow)}});
       },
       403, "InvalidProviderToken"},
      {"ClaimsChangedAfterSigning",
       [&] {
         std::string token = k.good.token(kKeyId, kTeamId, kNow);
         auto first = token.find('.'), second = token.rfind('.');
         return token.substr(0, first + 1) +
                posix::base64UrlEncode(R"({"iss":")" + kTeamId + R"(","iat":)" +
                                       std::to_string(kNow - 1) + "}") +
                token.substr(second);
       },
       403, "InvalidProviderToken"},
      {"SignatureCut",
       [&] {
         std::string token = k.good.token(kKeyId, kTeamId, kNow);
         return token.substr(0, token.size() - 4);
       },
       403, "InvalidProviderToken"},
      {"Garbage", [] { return std::string("not a token"); }, 403, "InvalidProviderToken"},
      // Each segment is strict base64url without padding: the same signature
      // bytes written any other way are not the token that was signed.
      {"SignatureWithPadding", [&] { return k.good.token(kKeyId, kTeamId, kNow) + "=="; }, 403,
       "InvalidProviderToken"},
      {"SignatureInStandardBase64",
       [&] {
         std::string token = signatureWithUrlCharacter(k.good);
         for (std::size_t at = token.rfind('.') + 1; at < token.size(); ++at)
           token[at] = token[at] == '-' ? '+' : token[at] == '_' ? '/' : token[at];
         return token;
       },
       403, "InvalidProviderToken"},
      {"SignatureWithStrayTrailingBits",
       [&] {
         // 64 bytes are 86 characters: the last one's low four bits are unused
         // and must be zero.
         std::string token = k.good.token(kKeyId, kTeamId, kNow);
         token.back() = kAlphabet[kAlphabet.find(token.back()) | 1];
         return token;
       },
       403, "InvalidProviderToken"},
  };
}

class Tokens : public testing::TestWithParam<TokenRow> {};

TEST_P(Tokens, AreCheckedAgainstTheKeys) {
  ConnectionAuthState connection;
  auto outcome = send(GetParam().token(), connection);
  EXPECT_EQ(outcome.status, GetParam().status);
  EXPECT_EQ(outcome.reason, GetParam().reason);
  if (outcome.accepted()) {
    EXPECT_EQ(outcome.push->authentication, "token");
    EXPECT_EQ(outcome.push->teamId, kTeamId);
    EXPECT_EQ(outcome.push->keyId, kKeyId);
  }
  EXPECT_EQ(connection.validTokenSeen, outcome.accepted());
}

INSTANTIATE_TEST_SUITE_P(ProviderTokens,
                         Tokens,
                         testing::ValuesIn(tokenRows()),
                         [](const auto& info) { return info.param.name; });

TEST(TokenConnection, ReplacingTheTokenSoonerThan20MinutesIsRefused) {
  ConnectionAuthState connection;
  auto first = keys().good.token(kKeyId, kTeamId, kNow);
  auto second = keys().good.token(kKeyId, kTeamId, kNow + 60);
  ASSERT_TRUE(send(first, connection).accepted());
  auto outcome = send(second, connection, kNow + 60);
  EXPECT_EQ(outcome.status, 429);
  EXPECT_EQ(outcome.reason, "TooManyProviderTokenUpdates");
  // The first token goes on working, and a later replacement is taken.
  EXPECT_TRUE(send(first, connection, kNow + 120).accepted());
  auto third = keys().good.token(kKeyId, kTeamId, kNow + 1200);
  EXPECT_TRUE(send(third, connection, kNow + 1200).accepted());
  EXPECT_EQ(connection.currentToken, third);
}

TEST(TokenConnection, TheSameTokenExpiresAfterAnHour) {
  ConnectionAuthState connection;
  auto token = keys().good.token(kKeyId, kTeamId, kNow);
  ASSERT_TRUE(send(token, connection).accepted());
  EXPECT_TRUE(send(token, connection, kNow + 3600).accepted());
  EXPECT_EQ(send(token, connection, kNow + 3601).reason, "ExpiredProviderToken");
}

// A request with the token the connection already verified (compared as
// written) carries that token's key and team, as the first did.
TEST(TokenConnection, TheSameTokenAgainNamesItsKeyAndTeam) {
  ConnectionAuthState connection;
  auto token = keys().good.token(kKeyId, kTeamId, kNow);
  ASSERT_TRUE(send(token, connection).accepted());
  auto again = send(token, connection, kNow + 10);
  ASSERT_TRUE(again.accepted()) << again.reason;
  EXPECT_EQ(again.push->keyId, kKeyId);
  EXPECT_EQ(again.push->teamId, kTeamId);
  EXPECT_EQ(again.push->authentication, "token");
}

TEST(TokenConnection, OneTeamPerConnection) {
  SigningKey otherTeamKey;
  EndpointConfig config = keys().config;
  std::string error;
  config.keys.push_back(
      *ProviderKey::fromPem(otherTeamKey.pem(), "KEYOTHER00", "TEAMOTHER0", &error));
  ConnectionAuthState connection;
  auto request = [&](const std::string& token) {
    return validateApnsRequest(
        "POST", kPath, {{"apns-topic", "com.example.app"}, {"authorization", "bearer " + token}},
        kBody, config, connection, kNow);
  };
  ASSERT_TRUE(request(keys().good.token(kKeyId, kTeamId, kNow)).accepted());
  auto outcome = request(otherTeamKey.token("KEYOTHER00", "TEAMOTHER0", kNow));
  EXPECT_EQ(outcome.reason, "InvalidProviderToken");
  // On a connection of its own the other team's token is good.
  ConnectionAuthState fresh;
  connection = fresh;
  EXPECT_TRUE(request(otherTeamKey.token("KEYOTHER00", "TEAMOTHER0", kNow)).accepted());
}

struct KeyFileRow {
  std::string name;
  std::function<std::string()> contents;
  bool loads;
};

void PrintTo(const KeyFileRow& row, std::ostream* out) {
  *out << row.name;
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  EVP_PKEY_free(key);
  return std::string(data, std::size_t(length));
}

class KeyFiles : public testing::TestWithParam<KeyFileRow> {};

TEST_P(KeyFiles, LoadOnlyP256Keys) {
  test_support::TemporaryFolder folder;
  auto file = folder.write("AuthKey.p8", GetParam().contents());
  std::string error;
  auto key = ProviderKey::load(file.string(), kKeyId, kTeamId, &error);
  EXPECT_EQ(key.has_value(), GetParam().loads) << error;
  if (!key) {
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProviderKeys,
    KeyFiles,
    testing::Values(KeyFileRow{"P256", [] { return SigningKey().pem(); }, true},
                    KeyFileRow{"P384", [] { return pemOf(EVP_EC_gen("P-384")); }, false},
                    KeyFileRow{"Rsa", [] { return pemOf(EVP_RSA_gen(2048)); }, false},
                    KeyFileRow{"NotPem", [] { return std::string("hello"); }, false},
                    KeyFileRow{"Empty", [] { return std::string(); }, false}),
    [](const auto& info) { return info.param.name; });

TEST(ProviderKeyFile, MissingFileIsNamed) {
  std::string error;
  EXPECT_FALSE(ProviderKey::load("/nonexistent/AuthKey.p8", kKeyId, kTeamId, &error));
  EXPECT_NE(error.find("/nonexistent/AuthKey.p8"), std::string::npos);
}

}  // namespace
