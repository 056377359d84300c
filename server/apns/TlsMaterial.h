// The endpoint's TLS material: a local certificate authority, a server
// certificate it signs, and client certificates for a topic. Files only, made
// with OpenSSL; call from one thread at a time per folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace apns {

struct TlsFiles {
  std::filesystem::path caFile, caKeyFile;  // the local CA
  std::filesystem::path certFile, keyFile;  // the server's certificate and key
};

// Host names and addresses the server certificate is made for.
extern const char* const kServerCertificateNames[];

// The CA and server certificate in `folder` (created 0700; keys 0600): made
// on first use, reused later, the server certificate made again when it no
// longer verifies against the CA or expires within a week.
std::optional<TlsFiles> ensureLocalTlsMaterial(const std::filesystem::path& folder,
                                               std::string* error);

// A client certificate and its key for `topic`, signed by the CA in
// `caFile`/`caKeyFile`. The topic is the subject's UID, as the push service
// puts it in its provider certificates.
bool makeClientCertificate(const std::filesystem::path& caFile,
                           const std::filesystem::path& caKeyFile,
                           const std::string& topic,
                           const std::filesystem::path& certOut,
                           const std::filesystem::path& keyOut,
                           std::string* error);

}  // namespace apns
