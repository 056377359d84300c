// Provider authentication tokens: the JSON Web Tokens a provider sends in
// "authorization: bearer …", read and checked against the signing keys the
// endpoint was given (ES256 over P-256). Pure functions and immutable keys:
// safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace apns {

// One signing key: the public half of a .p8 file (PKCS#8 EC P-256), with the
// key id and team id it belongs to.
class ProviderKey {
 public:
  // Reads FILE.p8; nullopt with `error` set when it is not a P-256 key.
  static std::optional<ProviderKey> load(const std::string& path,
                                         std::string keyId,
                                         std::string teamId,
                                         std::string* error);
  // From PEM text (a private or a public key).
  static std::optional<ProviderKey> fromPem(const std::string& pem,
                                            std::string keyId,
                                            std::string teamId,
                                            std::string* error);

  const std::string& keyId() const { return keyId_; }
  const std::string& teamId() const { return teamId_; }
  // True when `signature` (raw r‖s, 64 bytes) signs `signedText` with this key.
  bool verify(const std::string& signedText, const std::string& signature) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string keyId_, teamId_;
};

// A token taken apart. `signedText` is "header.claims" as sent.
struct ProviderToken {
  std::string text;  // the whole token
  std::string keyId, teamId;
  std::int64_t issuedAt = 0;
  std::string signedText, signature;
};

// Splits and decodes a token: three base64url parts, a header with "alg"
// "ES256" and a "kid", claims with "iss" and a numeric "iat", a 64-byte
// signature. nullopt when it is not such a token.
std::optional<ProviderToken> readProviderToken(const std::string& text);

// Why a token was refused, or kNone.
enum class TokenProblem { kNone, kMissing, kInvalid, kExpired };

// Checks a read token at `now` (UNIX seconds): its key is one of `keys` (any
// well-formed token passes when `keys` is empty), the key's team is the
// token's, the signature verifies, and it was issued no more than an hour ago
// (and not more than an hour ahead of `now`).
TokenProblem checkProviderToken(const ProviderToken& token,
                                const std::vector<ProviderKey>& keys,
                                std::int64_t now);

}  // namespace apns
