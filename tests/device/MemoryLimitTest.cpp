// The device's memory limit through notification-host: a bundle whose
// executable maps and touches memory before it answers is ended when its
// footprint goes over --memory-limit, and the original content is shown with
// the reason; under the limit its answer is shown. Every report gives the
// peak against the limit and the time against the time limit, which holds
// also for an extension that logs without pause.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestSupport.h"

using namespace device;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ChildProcess;

constexpr std::uint64_t kMB = 1 << 20;

// The report's fallback reason, which is null when there is none.
std::string fallbackReason(const json& report) {
  const json& reason = report["extension"]["fallbackReason"];
  return reason.is_string() ? reason.get<std::string>() : std::string();
}

struct HostResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class MemoryLimitFixture {
 protected:
  // Runs notification-host on a payload whose script asks the scripted
  // extension for `allocateMB` held for `holdMs`.
  HostResult runHost(int allocateMB, int holdMs, std::vector<std::string> options) {
    return runHost({{"allocateMB", allocateMB}, {"holdMs", holdMs}}, std::move(options));
  }
  HostResult runHost(const json& script, std::vector<std::string> options) {
    json payload = {
        {"aps", {{"alert", {{"title", "Title"}, {"body", "Body"}}}, {"mutable-content", 1}}},
        {"script", script}};
    auto file = folder_.write("payload.json", payload.dump());
    std::vector<std::string> argv{QB_NOTIFICATION_HOST, "--extension", QB_SCRIPTED_BUNDLE,
                                  "--store", (folder_.path() / "store").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    ChildProcess host(argv, {{"TMPDIR", (folder_.path() / "tmp").string()}});
    host.closeInput();
    HostResult result;
    auto status = host.waitForExit(60s);
    EXPECT_TRUE(status.has_value()) << "notification-host did not exit";
    EXPECT_TRUE(host.outputEnded(10s));
    if (status && WIFEXITED(*status))
      result.exitCode = WEXITSTATUS(*status);
    for (const auto& line : host.outputLines())
      result.out += line + "\n";
    for (const auto& line : host.logLines())
      result.err += line + "\n";
    return result;
  }

  void SetUpTmp() { std::filesystem::create_directory(folder_.path() / "tmp"); }
  // Nothing of the extension's private folder is left.
  void expectTmpEmpty() { EXPECT_TRUE(std::filesystem::is_empty(folder_.path() / "tmp")); }

  test_support::TemporaryFolder folder_;
};

struct LimitCase {
  const char* name;
  int allocateMB;
  int holdMs;
  std::vector<std::string> options;
  std::uint64_t limitMB;
  bool ended;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class MemoryLimitTest : public MemoryLimitFixture, public ::testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimitTest, TheExtensionIsEndedOverTheLimitAndTheReportSaysSo) {
  const LimitCase& c = GetParam();
  SetUpTmp();
  std::vector<std::string> options{"--json"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  HostResult result = runHost(c.allocateMB, c.holdMs, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  json report = json::parse(result.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << result.out;
  const json& extension = report["extension"];

  EXPECT_EQ(extension["memoryLimitBytes"], c.limitMB * kMB);
  EXPECT_EQ(extension["timeLimitMs"], 30'000);
  ASSERT_TRUE(extension["peakFootprintBytes"].is_number()) << extension.dump();
  std::uint64_t peak = extension["peakFootprintBytes"];
  std::string reason = fallbackReason(report);
  if (c.ended) {
    EXPECT_EQ(extension["answered"], "none");
    EXPECT_EQ(report["body"], "Body");
    EXPECT_GT(peak, c.limitMB * kMB);
    EXPECT_NE(reason.find("The extension went over the device's memory limit of " +
                          std::to_string(c.limitMB) + ".0 MB (peak "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find("The original content is shown."), std::string::npos) << reason;
  } else {
    EXPECT_EQ(extension["answered"], "handler") << reason;
    EXPECT_EQ(report["body"].get<std::string>().rfind("Body (answered by ", 0), 0u);
    EXPECT_GE(peak, static_cast<std::uint64_t>(c.allocateMB) * kMB);
    EXPECT_EQ(reason.find("memory limit"), std::string::npos) << reason;
  }
  expectTmpEmpty();
}

INSTANTIATE_TEST_SUITE_P(
    Host,
    MemoryLimitTest,
    ::testing::Values(LimitCase{"OverTheDefault",
                                kDefaultMemoryLimitMB + 16,
                                20000,
                                {},
                                kDefaultMemoryLimitMB,
                                true},
                      LimitCase{"OverAGivenLimit", 20, 20000, {"--memory-limit", "8"}, 8, true},
                      LimitCase{"UnderARaisedLimit", 40, 100, {"--memory-limit", "96"}, 96, false},
                      LimitCase{"UnderTheDefault", 4, 100, {}, kDefaultMemoryLimitMB, false},
                      LimitCase{"NoLimit", 40, 100, {"--memory-limit=0"}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

class MemoryLimitSummaryTest : public MemoryLimitFixture, public ::testing::Test {};

TEST_F(MemoryLimitSummaryTest, TheSummaryGivesThePeakAndTheTimeAgainstTheLimits) {
  SetUpTmp();
  HostResult ended = runHost(40, 20000, {"--memory-limit", "24"});
  ASSERT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_NE(ended.out.find("went over the device's memory limit of 24.0 MB (peak "),
            std::string::npos)
      << ended.out;
  EXPECT_NE(ended.out.find("of the device's limit of 24.0 MB."), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("of the time limit of 30 s"), std::string::npos) << ended.out;
  expectTmpEmpty();
}

TEST_F(MemoryLimitSummaryTest, AnExtensionThatLogsWithoutPauseStillMeetsItsTimeLimit) {
#ifdef QB_SANITIZED
  GTEST_SKIP() << "an instrumented host reads a flood of log lines too slowly for this case";
#endif
  SetUpTmp();
  HostResult result = runHost({{"never", true}, {"chatty", true}},
                              {"--json", "--time-limit", "0.3", "--grace", "0.2"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  json report = json::parse(result.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << result.out.substr(0, 2000);
  EXPECT_EQ(report["extension"]["answered"], "none");
  EXPECT_NE(fallbackReason(report).find(
                "did not answer within the time limit of 0.3 s, nor within 0.2 s"),
            std::string::npos)
      << fallbackReason(report);
  expectTmpEmpty();
}

struct BadLimitCase {
  const char* name;
  const char* value;
};

void PrintTo(const BadLimitCase& c, std::ostream* os) {
  *os << c.name;
}

class BadMemoryLimitTest : public MemoryLimitFixture,
                           public ::testing::TestWithParam<BadLimitCase> {};

TEST_P(BadMemoryLimitTest, IsRefusedAsBadInput) {
  SetUpTmp();
  HostResult result = runHost(0, 0, {"--memory-limit", GetParam().value});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("--memory-limit takes a number of megabytes"), std::string::npos)
      << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Host,
                         BadMemoryLimitTest,
                         ::testing::Values(BadLimitCase{"Negative", "-1"},
                                           BadLimitCase{"NotANumber", "lots"},
                                           BadLimitCase{"Empty", ""},
                                           BadLimitCase{"Infinite", "inf"},
                                           BadLimitCase{"Unit", "24MB"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
