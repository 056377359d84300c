// The endpoint's TLS material on disk: made once with private permissions,
// reused, and the server certificate made again when it no longer fits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/apns/TlsMaterial.h"
#include "tests/support/TestSupport.h"

using namespace apns;

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(TlsMaterial, MadeOnceWithPrivatePermissions) {
  test_support::TemporaryFolder folder;
  std::string error;
  auto files = ensureLocalTlsMaterial(folder.path() / "data" / "tls", &error);
  ASSERT_TRUE(files) << error;
  EXPECT_EQ(modeOf(folder.path() / "data" / "tls"), 0700u);
  EXPECT_EQ(modeOf(files->caKeyFile), 0600u);
  EXPECT_EQ(modeOf(files->keyFile), 0600u);
  auto ca = test_support::readFile(files->caFile);
  auto cert = test_support::readFile(files->certFile);

  auto again = ensureLocalTlsMaterial(folder.path() / "data" / "tls", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(test_support::readFile(again->caFile), ca);
  EXPECT_EQ(test_support::readFile(again->certFile), cert);
}

TEST(TlsMaterial, ServerCertificateMadeAgainWhenItIsNotTheCasOwn) {
  test_support::TemporaryFolder folder;
  std::string error;
  auto files = ensureLocalTlsMaterial(folder.path() / "a", &error);
  auto other = ensureLocalTlsMaterial(folder.path() / "b", &error);
  ASSERT_TRUE(files && other) << error;
  auto ca = test_support::readFile(files->caFile);
  fs::copy_file(other->certFile, files->certFile, fs::copy_options::overwrite_existing);
  fs::copy_file(other->keyFile, files->keyFile, fs::copy_options::overwrite_existing);
  auto foreign = test_support::readFile(files->certFile);

  auto again = ensureLocalTlsMaterial(folder.path() / "a", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(test_support::readFile(again->caFile), ca);
  EXPECT_NE(test_support::readFile(again->certFile), foreign);
}

TEST(TlsMaterial, ClientCertificateNeedsATopicAndACa) {
  test_support::TemporaryFolder folder;
  std::string error;
  auto files = ensureLocalTlsMaterial(folder.path() / "tls", &error);
  ASSERT_TRUE(files) << error;
  EXPECT_FALSE(makeClientCertificate(files->caFile, files->caKeyFile, "", folder.path() / "c.pem",
                                     folder.path() / "k.pem", &error));
  EXPECT_FALSE(makeClientCertificate(folder.path() / "none.pem", files->caKeyFile, "com.x",
                                     folder.path() / "c.pem", folder.path() / "k.pem", &error));
  EXPECT_NE(error.find("none.pem"), std::string::npos) << error;
  ASSERT_TRUE(makeClientCertificate(files->caFile, files->caKeyFile, "com.example.app",
                                    folder.path() / "c.pem", folder.path() / "k.pem", &error))
      << error;
  EXPECT_EQ(modeOf(folder.path() / "k.pem"), 0600u);
}

}  // namespace
