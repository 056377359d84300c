// notification-host's progress meter and the reason of a download cut off by
// the time limit, against a loopback media server that sends a large file
// slowly. The meter is looked for on a real pseudo-terminal as stderr, and
// its absence on a pipe, with --json and with --no-progress.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace host_test;
using namespace std::chrono_literals;

// 1 MB in 64 pieces with a pause before each: a download of a second or two.
constexpr std::size_t kPiece = 16 * 1024;
constexpr std::size_t kTotal = 64 * kPiece;

class SlowDownloadTest : public HostTest {
 protected:
  void SetUp() override {
    server_.server().Get("/slow.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "video/mp4",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(20ms);
                                 return sink.write(body_.data() + offset,
                                                   std::min(kPiece, body_.size() - offset));
                               });
    });
    server_.start();
  }

  // Runs the host on a payload naming the slow clip; its stderr is a pseudo-
  // terminal when `terminal`, else a pipe.
  HostRun deliver(std::vector<std::string> args, bool terminal) {
    json payload{
        {"aps", {{"alert", {{"title", "Clip"}, {"body", "Watch"}}}, {"mutable-content", 1}}},
        {"ab", {{"att", {{"url", server_.url("/slow.mp4")}, {"type", "mp4"}}}}}};
    return HostTest::deliver(payload, std::move(args),
                             terminal ? Stderr::kTerminal : Stderr::kPipe);
  }

  const std::string body_ = test_support::mp4VideoBytes(kTotal);
  test_support::LoopbackServer server_;
};

struct MeterCase {
  const char* name;
  std::vector<std::string> args;
  bool terminal;
  bool meter;
};

void PrintTo(const MeterCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgressMeterTest : public SlowDownloadTest,
                          public ::testing::WithParamInterface<MeterCase> {};

TEST_P(ProgressMeterTest, ShowsOnATerminalOnlyAndIsClearedAtTheEnd) {
  const MeterCase& c = GetParam();
  HostRun run = deliver(c.args, c.terminal);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The clip is attached either way.
  EXPECT_NE(run.out.find("Clip"), std::string::npos) << run.out;

  const std::string meter = "\rnotification-host: downloading ";
  if (!c.meter) {
    EXPECT_EQ(run.err.find("downloading"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    return;
  }
  std::size_t first = run.err.find(meter);
  ASSERT_NE(first, std::string::npos) << run.err;
  // Each redraw is one line with how much of the 1 MB has come, put over
  // the last one; nothing else is written after it until it is cleared
  // (with --verbose, before each line of the log), and the last one is.
  std::size_t redraws = 0, last = 0;
  for (std::size_t at = first; at != std::string::npos; at = run.err.find(meter, at + 1)) {
    std::size_t end = run.err.find("\033[K", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = run.err.substr(at + 1, end - at - 1);
    EXPECT_NE(line.find(" of 1 MB ("), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    last = end + 3;
    EXPECT_EQ(run.err.compare(last, 1, "\r"), 0) << run.err.substr(at);
    ++redraws;
  }
  EXPECT_LT(redraws, kTotal / kPiece) << "not one a piece";
  EXPECT_EQ(run.err.compare(last, 4, "\r\033[K"), 0) << run.err.substr(last);
}

INSTANTIATE_TEST_SUITE_P(
    Streams,
    ProgressMeterTest,
    ::testing::Values(MeterCase{"OnATerminal", {}, true, true},
                      MeterCase{"OnATerminalWithVerbose", {"--verbose"}, true, true},
                      MeterCase{"OnAPipe", {}, false, false},
                      MeterCase{"WithJson", {"--json"}, true, false},
                      MeterCase{"WithNoProgress", {"--no-progress"}, true, false}),
    [](const ::testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

TEST_F(SlowDownloadTest, TheTimeLimitsReasonSaysHowMuchHadArrived) {
  HostRun run = deliver({"--json", "--time-limit", "1"}, false);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["attachments"], json::array());
  const json& reason = report["extension"]["fallbackReason"];
  ASSERT_TRUE(reason.is_string()) << report.dump(2);
  const std::string text = reason.get<std::string>();
  EXPECT_NE(text.find("The time limit of 1 s ran out before the extension had finished: its "
                      "download of " +
                      server_.url("/slow.mp4") + " timed out after "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" of 1 MB had arrived; on the expiry notice it handed back the original "
                      "content."),
            std::string::npos)
      << text;
}

}  // namespace
