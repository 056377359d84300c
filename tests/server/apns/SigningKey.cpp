#include "tests/server/apns/SigningKey.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <stdexcept>

#include "posix/Base64.h"

SigningKey::SigningKey() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
  if (!key_)
    throw std::runtime_error("cannot make a P-256 key");
}

std::string SigningKey::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(length));
}

std::filesystem::path SigningKey::writeTo(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << pem();
  return file;
}

std::string SigningKey::sign(const nlohmann::json& header, const nlohmann::json& claims) const {
  std::string signedText =
      posix::base64UrlEncode(header.dump()) + "." + posix::base64UrlEncode(claims.dump());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_.get());
  EVP_DigestSign(context, nullptr, &length,
                 reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size());
  std::string der(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                 reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size());
  EVP_MD_CTX_free(context);
  // The JWS form of the signature is r and s, 32 bytes each.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, long(length));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return signedText + "." + posix::base64UrlEncode(raw);
}

std::string SigningKey::token(const std::string& keyId,
                              const std::string& teamId,
                              std::int64_t issuedAt) const {
  return sign({{"alg", "ES256"}, {"kid", keyId}}, {{"iss", teamId}, {"iat", issuedAt}});
}
