// The misbehaving servers again, this time through notification-host as a
// device runs a push: the host with a time limit of 1 s and a grace of 1 s,
// the extension as its child. Each run shows the unaltered content, ends well
// within the time limit, grace and exit wait, leaves the extension to exit by
// itself, keeps the memory of both processes near that of a run whose download
// ends in a small 404 page, and leaves nothing in TMPDIR.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/hostile/Behaviours.h"
#include "tests/hostile/HostileServer.h"
#include "tests/hostile/Measure.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HostileServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::uint64_t kMegabyte = 1024 * 1024;

// How far a process's memory may rise above that of a run whose download
// ends in a small 404 page.
#ifdef QB_SANITIZED
constexpr std::uint64_t kMemoryMargin = 12 * kMegabyte;
#else
constexpr std::uint64_t kMemoryMargin = 6 * kMegabyte;
#endif

struct HostRun {
  int status = -1;
  double seconds = 0;
  json report;
  std::string err;
  std::uint64_t hostPeakRSS = 0;
  std::uint64_t extensionPeakRSS = 0;
  std::uint64_t tmpPeakBytes = 0;
  std::uint64_t tmpBytesAfter = 0;
};

// One push through notification-host for a payload naming `url`.
HostRun runHost(const std::string& name, const std::string& url) {
  test_support::TemporaryFolder work;
  test_support::TemporaryFolder tmp;
  json payload = {
      {"aps", {{"alert", {{"title", "Hostile " + name}, {"body", "b"}}}, {"mutable-content", 1}}},
      {"ab", {{"att", {{"url", url}, {"type", "jpg"}}}}}};
  fs::path payloadFile = work.write("payload.json", payload.dump());
  HostRun run;
  test_support::Sampler folder(tmp.path());
  const Clock::time_point start = Clock::now();
  test_support::ChildProcess host(
      {QB_NOTIFICATION_HOST, "--json", "--store", (work.path() / "store").string(), "--time-limit",
       "1", "--grace", "1", payloadFile.string()},
      {{"TMPDIR", tmp.path().string()}});
  test_support::ProcessTreeSampler tree(host.pid());
  auto status = host.waitForExit(60s);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  tree.finish();
  folder.finish();
  host.outputEnded(10s);
  run.status = status ? *status : -1;
  std::string out;
  for (const auto& line : host.outputLines())
    out += line + "\n";
  for (const auto& line : host.logLines())
    run.err += line + "\n";
  run.report = json::parse(out, nullptr, false);
  run.hostPeakRSS = tree.peakRSS();
  run.extensionPeakRSS = tree.peakDescendantRSS();
  run.tmpPeakBytes = folder.peakFolderBytes();
  run.tmpBytesAfter = test_support::treeBytes(tmp.path());
  std::error_code ignored;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path(), ignored), {}), 0)
      << "the host left its private folder behind";
  return run;
}

struct HostCase {
  std::string name;
  HostileServer::Behaviour behaviour;
  bool streams = false;
  std::uint64_t decodedFactor = 1;
};

class HostileDownloadThroughTheHost : public testing::TestWithParam<HostCase> {};

TEST_P(HostileDownloadThroughTheHost, ShowsTheUnalteredContentWithinTheTimeLimit) {
  const HostCase& c = GetParam();
  hostile::bomb();  // made before anything is measured
  // What the processes take for a download that runs for half a second and
  // then fails with a small 404 page.
  HostileServer refusing([](HostileServer::Connection& connection) {
    if (connection.readRequestHead().empty() || !connection.pause(500ms))
      return;
    connection.send(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
        "Connection: close\r\n\r\nNot found");
  });
  HostRun baseline = runHost("baseline", refusing.url("/media.jpg"));
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  refusing.stop();

  HostileServer server(c.behaviour);
  HostRun run = runHost(c.name, server.url("/media.jpg"));
  if (c.streams) {
    for (auto deadline = Clock::now() + 5s; server.clientsGone() == 0 && Clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(server.clientsGone(), 1) << "the server was never left";
  }
  const std::uint64_t sent = server.bodyBytesSent();
  server.stop();

  std::cout << "[ hostile  ] " << c.name << " through the host: " << run.seconds << " s; host "
            << run.hostPeakRSS / 1024 << " KB (" << baseline.hostPeakRSS / 1024
            << " KB for a 404), extension " << run.extensionPeakRSS / 1024 << " KB ("
            << baseline.extensionPeakRSS / 1024 << " KB for a 404); server sent " << sent
            << " body bytes; TMPDIR peaked at " << run.tmpPeakBytes << " bytes\n";

  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "notification-host " << test_support::describeWaitStatus(run.status) << "\n"
      << run.err;
  ASSERT_TRUE(run.report.is_object()) << run.err;
  // Time limit 1 s, grace 1 s, and 1 s for the extension to exit: generous.
  EXPECT_LT(run.seconds, 3 + 5) << "the host's time limit did not hold";
  EXPECT_EQ(run.report["title"], "Hostile " + c.name);
  EXPECT_TRUE(run.report["attachments"].empty()) << run.report["attachments"];
  const json& extension = run.report["extension"];
  EXPECT_EQ(extension["ran"], true);
  EXPECT_NE(extension["answered"], "none") << extension;
  EXPECT_EQ(extension["ending"], "exited with status 0")
      << "the extension had to be ended: " << extension["ending"];

  EXPECT_LT(run.hostPeakRSS, baseline.hostPeakRSS + kMemoryMargin) << "the host's memory grew";
  EXPECT_TRUE(run.extensionPeakRSS > 0) << "the extension was never seen running";
  // On a loaded machine the baseline's extension may come and go between two
  // samples; the host's own baseline then stands in as the size of a process
  // of ours (they load the same libraries).
  const std::uint64_t extensionBaseline =
      baseline.extensionPeakRSS > 0 ? baseline.extensionPeakRSS : baseline.hostPeakRSS;
  EXPECT_LT(run.extensionPeakRSS, extensionBaseline + kMemoryMargin)
      << "the extension's memory grew";
  EXPECT_LE(run.tmpPeakBytes, sent * c.decodedFactor + 64 * 1024)
      << "more was written than the server sent";
  EXPECT_EQ(run.tmpBytesAfter, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Servers,
    HostileDownloadThroughTheHost,
    testing::Values(HostCase{"AcceptsAndNeverAnswers", hostile::neverAnswers},
                    HostCase{"TricklesAByteASecond", hostile::tricklesAByteASecond, true},
                    HostCase{"SendsAnEndlessBody", hostile::endlessBody, true},
                    HostCase{"SendsAThousandfoldGzipBody", hostile::gzipBomb, false, 1100}),
    [](const auto& info) { return info.param.name; });

}  // namespace
