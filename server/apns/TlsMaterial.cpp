#include "server/apns/TlsMaterial.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "posix/FileDescriptor.h"

namespace apns {

const char* const kServerCertificateNames[] = {"DNS:localhost", "IP:127.0.0.1", "IP:::1",
                                               "DNS:api.sandbox.push.apple.com", nullptr};

namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 60 * 60;
constexpr long kCaLifetime = 10 * 365 * kDay;
constexpr long kLeafLifetime = 397 * kDay;

bool setError(std::string* error, const std::string& text) {
  if (error)
    *error = text;
  return false;
}

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `bytes` to `path` readable by the owner only (or by all for public
// certificates), replacing what was there.
bool writeFile(const fs::path& path, const std::string& bytes, mode_t mode, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return setError(error, "cannot write " + path.string() + ": " + std::strerror(errno));
  bool good = ::fchmod(fd, mode) == 0 && posix::writeAll(fd, bytes);
  good = ::close(fd) == 0 && good;
  return good || setError(error, "cannot write " + path.string());
}

std::string pemOfKey(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(length));
}

std::string pemOfCert(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(length));
}

Key readKey(const fs::path& path) {
  auto text = readText(path);
  if (!text)
    return Key(nullptr, &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), int(text->size())),
                                                &BIO_free);
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

Cert readCert(const fs::path& path) {
  auto text = readText(path);
  if (!text)
    return Cert(nullptr, &X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), int(text->size())),
                                                &BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

Key newKey() {
  return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension)
    return false;
  bool good = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return good;
}

// An unsigned certificate for `key` with `subject`, issued by `issuer`
// (itself when null).
Cert makeCertificate(EVP_PKEY* key, X509_NAME* subject, X509* issuer, long lifetime) {
  Cert cert(X509_new(), &X509_free);
  if (!cert)
    return cert;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime);
  X509_set_pubkey(cert.get(), key);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  return cert;
}

X509_NAME* nameOf(std::initializer_list<std::pair<const char*, std::string>> entries) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& [field, value] : entries)
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  return name;
}

bool serverCertificateIsGood(const TlsFiles& files) {
  auto ca = readCert(files.caFile);
  auto cert = readCert(files.certFile);
  auto key = readKey(files.keyFile);
  if (!ca || !cert || !key || X509_check_private_key(cert.get(), key.get()) != 1)
    return false;
  Key caPublic(X509_get_pubkey(ca.get()), &EVP_PKEY_free);
  if (!caPublic || X509_verify(cert.get(), caPublic.get()) != 1)
    return false;
  time_t soon = time(nullptr) + 7 * kDay;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0;
}

bool makeCa(const TlsFiles& files, std::string* error) {
  auto key = newKey();
  if (!key)
    return setError(error, "cannot make a key");
  X509_NAME* subject = nameOf({{"O", "Local push endpoint"}, {"CN", "Local push endpoint CA"}});
  auto cert = makeCertificate(key.get(), subject, nullptr, kCaLifetime);
  X509_NAME_free(subject);
  if (!cert || !addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return setError(error, "cannot make the local CA certificate");
  return writeFile(files.caKeyFile, pemOfKey(key.get()), 0600, error) &&
         writeFile(files.caFile, pemOfCert(cert.get()), 0644, error);
}

bool makeServerCertificate(const TlsFiles& files, std::string* error) {
  auto ca = readCert(files.caFile);
  auto caKey = readKey(files.caKeyFile);
  if (!ca || !caKey)
    return setError(error, "cannot read the local CA in " + files.caFile.parent_path().string());
  auto key = newKey();
  X509_NAME* subject = nameOf({{"O", "Local push endpoint"}, {"CN", "localhost"}});
  auto cert = makeCertificate(key.get(), subject, ca.get(), kLeafLifetime);
  X509_NAME_free(subject);
  std::string names;
  for (int i = 0; kServerCertificateNames[i]; ++i)
    names += (i ? "," : "") + std::string(kServerCertificateNames[i]);
  if (!cert || !addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), ca.get(), NID_subject_alt_name, names.c_str()) ||
      !addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0)
    return setError(error, "cannot make the server certificate");
  return writeFile(files.keyFile, pemOfKey(key.get()), 0600, error) &&
         writeFile(files.certFile, pemOfCert(cert.get()), 0644, error);
}

}  // namespace

std::optional<TlsFiles> ensureLocalTlsMaterial(const fs::path& folder, std::string* error) {
  std::error_code code;
  fs::create_directories(folder, code);
  if (code || ::chmod(folder.c_str(), 0700) != 0) {
    setError(error, "cannot make the folder " + folder.string());
    return std::nullopt;
  }
  TlsFiles files{folder / "ca.pem", folder / "ca-key.pem", folder / "server.pem",
                 folder / "server-key.pem"};
  auto ca = readCert(files.caFile);
  auto caKey = readKey(files.caKeyFile);
  if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
    if (!makeCa(files, error) || !makeServerCertificate(files, error))
      return std::nullopt;
  } else if (!serverCertificateIsGood(files)) {
    if (!makeServerCertificate(files, error))
      return std::nullopt;
  }
  return files;
}

bool makeClientCertificate(const fs::path& caFile,
                           const fs::path& caKeyFile,
                           const std::string& topic,
                           const fs::path& certOut,
                           const fs::path& keyOut,
                           std::string* error) {
  if (topic.empty())
    return setError(error, "a client certificate needs a topic");
  auto ca = readCert(caFile);
  auto caKey = readKey(caKeyFile);
  if (!ca || !caKey)
    return setError(error, "cannot read the CA " + caFile.string());
  auto key = newKey();
  X509_NAME* subject =
      nameOf({{"UID", topic}, {"CN", "Push Services: " + topic}, {"O", "Local push endpoint"}});
  auto cert = makeCertificate(key.get(), subject, ca.get(), kLeafLifetime);
  X509_NAME_free(subject);
  if (!cert || !addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0)
    return setError(error, "cannot make the client certificate");
  return writeFile(keyOut, pemOfKey(key.get()), 0600, error) &&
         writeFile(certOut, pemOfCert(cert.get()), 0644, error);
}

}  // namespace apns
