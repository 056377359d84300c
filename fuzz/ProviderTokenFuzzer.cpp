// Provider tokens as they arrive after "bearer ": read, then checked against
// the endpoint's signing key.
//
// Checked besides "no crash": a token read keeps its signed text as the
// text's start, names a key and a team, and carries a 64-byte signature; the
// input never passes the key's check (it cannot hold a signature made with a
// key made for this run, and an all-zero or otherwise degenerate signature
// must not verify); the same header and claims signed with the key pass
// exactly when they name the key's id and team and the time is within the
// hour; a signed token with one signature byte changed fails; base64url
// decoding undoes encoding for any bytes, and any text it takes is the one
// encoding of what it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "posix/Base64.h"
#include "server/apns/ProviderToken.h"

using namespace apns;

namespace {

const std::string kKeyId = "KEY1234567";
const std::string kTeamId = "TEAM123456";

EVP_PKEY* privateKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

const std::vector<ProviderKey>& keys() {
  static std::vector<ProviderKey> made = [] {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, privateKey());
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, std::size_t(length));
    BIO_free(bio);
    std::string error;
    auto key = ProviderKey::fromPem(pem, kKeyId, kTeamId, &error);
    if (!key)
      std::abort();
    return std::vector<ProviderKey>{*key};
  }();
  return made;
}

// The raw r‖s signature of `text` with the run's key.
std::string sign(const std::string& text) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, privateKey());
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                 text.size());
  std::string der(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(context);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, long(length));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  auto decoded = posix::base64UrlDecode(posix::base64UrlEncode(bytes));
  if (!decoded || *decoded != bytes)
    std::abort();
  // Decoding is strict: text it takes is the one way of writing its bytes.
  if (auto strict = posix::base64UrlDecode(bytes);
      strict && posix::base64UrlEncode(*strict) != bytes)
    std::abort();

  auto token = readProviderToken(bytes);
  if (!token)
    return 0;
  if (token->text != bytes || bytes.rfind(token->signedText + ".", 0) != 0 ||
      token->signature.size() != 64 || token->keyId.empty() || token->teamId.empty())
    std::abort();

  // The server's clock against any "iat" at all, then times around the
  // token's own when they can be written down.
  const std::int64_t kNow = 1'700'000'000;
  checkProviderToken(*token, {}, kNow);
  // What the input wrote is never taken as signed by the key.
  if (checkProviderToken(*token, keys(), kNow) != TokenProblem::kInvalid)
    std::abort();
  if (token->issuedAt < -(std::int64_t(1) << 62) || token->issuedAt > (std::int64_t(1) << 62))
    return 0;
  std::int64_t now = token->issuedAt;
  // Without keys only the time counts.
  if (checkProviderToken(*token, {}, now) != TokenProblem::kNone ||
      checkProviderToken(*token, {}, now + 3601) != TokenProblem::kExpired ||
      checkProviderToken(*token, {}, now - 3601) != TokenProblem::kInvalid)
    std::abort();
  if (checkProviderToken(*token, keys(), now) != TokenProblem::kInvalid)
    std::abort();

  // Signed for real, it passes exactly when it names the key and its team.
  ProviderToken signedToken = *token;
  signedToken.signature = sign(token->signedText);
  bool names = token->keyId == kKeyId && token->teamId == kTeamId;
  TokenProblem problem = checkProviderToken(signedToken, keys(), now);
  if (problem != (names ? TokenProblem::kNone : TokenProblem::kInvalid))
    std::abort();
  // And so it reads back from its text.
  auto reread = readProviderToken(signedToken.signedText + "." +
                                  posix::base64UrlEncode(signedToken.signature));
  if (!reread || reread->signature != signedToken.signature ||
      checkProviderToken(*reread, keys(), now) != problem)
    std::abort();
  // One changed signature byte breaks it.
  signedToken.signature[size % 64] ^= char(1 + (size % 255));
  if (checkProviderToken(signedToken, keys(), now) != TokenProblem::kInvalid)
    std::abort();
  return 0;
}
