#include "server/apns/ProviderToken.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "posix/Base64.h"

namespace apns {

namespace {

constexpr std::int64_t kTokenLifetime = 3600;

std::string openSslError() {
  return "not a PEM-encoded EC P-256 key";
}

}  // namespace

std::optional<ProviderKey> ProviderKey::load(const std::string& path,
                                             std::string keyId,
                                             std::string teamId,
                                             std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error)
      *error = "cannot read the key file " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  auto key = fromPem(text.str(), std::move(keyId), std::move(teamId), &why);
  if (!key && error)
    *error = path + ": " + why;
  return key;
}

std::optional<ProviderKey> ProviderKey::fromPem(const std::string& pem,
                                                std::string keyId,
                                                std::string teamId,
                                                std::string* error) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!raw) {
    std::unique_ptr<BIO, decltype(&BIO_free)> again(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                    &BIO_free);
    raw = PEM_read_bio_PUBKEY(again.get(), nullptr, nullptr, nullptr);
  }
  if (!raw) {
    if (error)
      *error = openSslError();
    return std::nullopt;
  }
  std::shared_ptr<EVP_PKEY> key(raw, &EVP_PKEY_free);
  char group[64] = {};
  size_t groupLength = 0;
  if (EVP_PKEY_base_id(raw) != EVP_PKEY_EC ||
      !EVP_PKEY_get_group_name(raw, group, sizeof group, &groupLength) ||
      std::string(group) != "prime256v1") {
    if (error)
      *error = openSslError();
    return std::nullopt;
  }
  if (keyId.empty() || teamId.empty()) {
    if (error)
      *error = "a key needs a key id and a team id";
    return std::nullopt;
  }
  ProviderKey result;
  result.key_ = std::move(key);
  result.keyId_ = std::move(keyId);
  result.teamId_ = std::move(teamId);
  return result;
}

bool ProviderKey::verify(const std::string& signedText, const std::string& signature) const {
  if (signature.size() != 64)
    return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLength <= 0)
    return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good = context &&
              EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestVerify(context, der, size_t(derLength),
                               reinterpret_cast<const unsigned char*>(signedText.data()),
                               signedText.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  return good;
}

std::optional<ProviderToken> readProviderToken(const std::string& text) {
  // Tokens are a few hundred bytes; anything far larger is not one.
  if (text.empty() || text.size() > 8192)
    return std::nullopt;
  auto firstDot = text.find('.');
  if (firstDot == std::string::npos)
    return std::nullopt;
  auto secondDot = text.find('.', firstDot + 1);
  if (secondDot == std::string::npos || text.find('.', secondDot + 1) != std::string::npos)
    return std::nullopt;
  auto header = posix::base64UrlDecode(text.substr(0, firstDot));
  auto claims = posix::base64UrlDecode(text.substr(firstDot + 1, secondDot - firstDot - 1));
  auto signature = posix::base64UrlDecode(text.substr(secondDot + 1));
  if (!header || !claims || !signature || signature->size() != 64)
    return std::nullopt;
  auto headerJson = nlohmann::json::parse(*header, nullptr, false);
  auto claimsJson = nlohmann::json::parse(*claims, nullptr, false);
  if (!headerJson.is_object() || !claimsJson.is_object())
    return std::nullopt;
  auto alg = headerJson.find("alg");
  auto kid = headerJson.find("kid");
  auto iss = claimsJson.find("iss");
  auto iat = claimsJson.find("iat");
  if (alg == headerJson.end() || !alg->is_string() || *alg != "ES256")
    return std::nullopt;
  if (kid == headerJson.end() || !kid->is_string() || kid->get<std::string>().empty())
    return std::nullopt;
  if (iss == claimsJson.end() || !iss->is_string() || iss->get<std::string>().empty())
    return std::nullopt;
  if (iat == claimsJson.end() || !iat->is_number_integer())
    return std::nullopt;
  ProviderToken token;
  token.text = text;
  token.keyId = kid->get<std::string>();
  token.teamId = iss->get<std::string>();
  token.issuedAt = iat->get<std::int64_t>();
  token.signedText = text.substr(0, secondDot);
  token.signature = std::move(*signature);
  return token;
}

TokenProblem checkProviderToken(const ProviderToken& token,
                                const std::vector<ProviderKey>& keys,
                                std::int64_t now) {
  if (!keys.empty()) {
    const ProviderKey* key = nullptr;
    for (const auto& candidate : keys)
      if (candidate.keyId() == token.keyId)
        key = &candidate;
    if (!key || key->teamId() != token.teamId || !key->verify(token.signedText, token.signature))
      return TokenProblem::kInvalid;
  }
  // The age is computed with an overflow check, so that no "iat" a client
  // writes can wrap it round (an age past 64 bits is far in one direction).
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, token.issuedAt, &age))
    return token.issuedAt > now ? TokenProblem::kInvalid : TokenProblem::kExpired;
  if (age < -kTokenLifetime)
    return TokenProblem::kInvalid;
  if (age > kTokenLifetime)
    return TokenProblem::kExpired;
  return TokenProblem::kNone;
}

}  // namespace apns
