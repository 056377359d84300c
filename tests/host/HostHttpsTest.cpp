// notification-host end to end: https against a local certificate authority.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/apns/TlsMaterial.h"
#include "tests/host/HostTest.h"
#include "tests/support/TestSupport.h"

using namespace apns;

namespace {

using namespace host_test;
using test_support::readFile;

// An https server on loopback with a certificate from a CA made for the
// case, serving `bytes` at /a.jpg.
class LoopbackHttpsServer {
 public:
  // The port is bound before the thread starts, so url() is valid once the constructor returns.
  // Both throws come before the thread exists; the destructor does not run for a half-built
  // object, and there is nothing to join yet.
  LoopbackHttpsServer(const fs::path& folder, const std::string& bytes) {
    std::string error;
    auto files = ensureLocalTlsMaterial(folder, &error);
    if (!files)
      throw std::runtime_error("cannot make the TLS material: " + error);
    caFile_ = files->caFile;
    server_ = std::make_unique<httplib::SSLServer>(files->certFile.c_str(), files->keyFile.c_str());
    // The handler captures the bytes by copy: it runs on the server's thread long after the
    // constructor's reference parameter has ended.
    server_->Get("/a.jpg", [bytes](const httplib::Request&, httplib::Response& response) {
      response.set_content(bytes, "image/jpeg");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
      throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the listening loop, so that a test cannot connect too early and the destructor's
    // stop() finds a running server to end.
    while (!server_->is_running())
      std::this_thread::yield();
  }
  // The order matters: stop() makes listen_after_bind() return, and join() before it would wait
  // forever. Destroying the thread unjoined would terminate the whole test program.
  ~LoopbackHttpsServer() {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const fs::path& caFile() const { return caFile_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  fs::path caFile_;
};

struct HttpsCase {
  std::string name;
  bool caOption;    // --ca-file CA
  bool caVariable;  // SSL_CERT_FILE=CA in the host's environment
  // Chooses which half of the test's checks applies: the image attached, or the original content
  // with a fallback reason.
  bool attached;
  std::string reason;  // when not attached
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages instead
// of a dump of the struct's bytes.
void PrintTo(const HttpsCase& value, std::ostream* out) {
  *out << value.name;
}

class HttpsTest : public HostTest, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(HttpsTest, DownloadTrustsTheGivenCertificateAuthorityOnly) {
  const std::string jpeg = test_support::jpegBytes();
  LoopbackHttpsServer server(work().path() / "tls", jpeg);
  std::vector<std::string> args{"--json", "--store", store().string()};
  if (GetParam().caOption)
    args.insert(args.end(), {"--ca-file", server.caFile().string()});
  std::map<std::string, std::string> environment;
  environment["SSL_CERT_FILE"] = GetParam().caVariable ? server.caFile().string() : "";
  args.push_back(work().write("payload.json", payloadNaming(server.url("/a.jpg")).dump()));
  HostRun run = host(args, "", environment);
  // Holds for the untrusted case too: a failed download still ends in a delivered notification, so
  // the failure shows in the report and not in the exit code.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["warnings"], json::array()) << "an https URL gets no plain-http warning";
  if (GetParam().attached) {
    // Stops the test on a mismatch, because the next line reads element 0.
    ASSERT_EQ(report["attachments"].size(), 1u) << fallbackReason(report);
    EXPECT_EQ(readFile(pathOfFileURL(report["attachments"][0]["url"])), jpeg);
  } else {
    expectOriginalText(report);
    EXPECT_NE(fallbackReason(report).find(GetParam().reason), std::string::npos)
        << fallbackReason(report);
  }
}

// The last argument makes each case's name the test's suffix, as in
// Trust/HttpsTest.DownloadTrustsTheGivenCertificateAuthorityOnly/CaFileOption, so names must be
// unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Trust,
    HttpsTest,
    ::testing::Values(HttpsCase{"CaFileOption", true, false, true, ""},
                      HttpsCase{"CertFileInTheEnvironment", false, true, true, ""},
                      HttpsCase{"NeitherFailsWithACertificateReason", false, false, false,
                                "is not trusted: SSL certificate problem: unable to get local "
                                "issuer certificate; if it has a certificate of a CA of your "
                                "own, pass that CA with --ca-file FILE"}),
    [](const auto& info) { return info.param.name; });

// Nothing writes none.pem, so the path is missing. Unlike a failed download, this is refused with
// exit code 2, and the message must name the option at fault.
TEST_F(HostTest, UnreadableCaFileIsRefused) {
  HostRun run = host({"--ca-file", (work().path() / "none.pem").string(), "--store",
                      store().string(), work().write("p.json", "{}").string()});
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.err.find("--ca-file"), std::string::npos) << run.err;
}

}  // namespace
