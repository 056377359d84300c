// Test helper: a P-256 signing key made for the test, written as a .p8 file,
// and provider tokens signed with it the way a provider signs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

struct evp_pkey_st;

class SigningKey {
 public:
  SigningKey();  // a new key
  // The private key as PKCS#8 PEM (what a .p8 file holds).
  std::string pem() const;
  std::filesystem::path writeTo(const std::filesystem::path& file) const;
  // "header.claims.signature" with ES256 over the first two parts.
  std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const;
  std::string token(const std::string& keyId,
                    const std::string& teamId,
                    std::int64_t issuedAt) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};
