// The footprint of real child processes that map and touch memory, read from
// /proc while they run.
#include "device/Footprint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>

#include "tests/support/ChildProcess.h"

using namespace device;

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr std::uint64_t kMB = 1 << 20;

struct PeakCase {
  const char* name;
  int allocateMB;
  int holdMs;
  int limitMB;  // 0: none
  bool overLimit;
};

void PrintTo(const PeakCase& c, std::ostream* os) {
  *os << c.name;
}

class FootprintPeakTest : public ::testing::TestWithParam<PeakCase> {};

// The child maps its memory briefly and gives it back; the sampler must have
// seen the peak although the footprint is small again by the time the child
// says so.
TEST_P(FootprintPeakTest, SeesTheShortPeakAndTheLimit) {
  const PeakCase& c = GetParam();
  ChildProcess child({QB_MEMORY_HOG, std::to_string(c.allocateMB), std::to_string(c.holdMs)});
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> reported{0};
  FootprintSampler::Settings settings;
  settings.limitBytes = static_cast<std::uint64_t>(c.limitMB) * kMB;
  settings.onOverLimit = [&](std::uint64_t bytes) {
    ++calls;
    reported = bytes;
  };
  FootprintSampler sampler(child.pid(), settings);
  ASSERT_TRUE(child.waitForOutput(
      [](const auto& lines) { return !lines.empty() && lines.back() == "released"; }, 10s));
  auto now = readFootprint(child.pid());
  sampler.stop();
  child.closeInput();
  ASSERT_TRUE(child.waitForExit(10s));

  ASSERT_TRUE(sampler.measured());
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(sampler.peakBytes(), static_cast<std::uint64_t>(c.allocateMB) * kMB);
  // Given back: what is left is the program itself, far below what it held.
  EXPECT_LT(*now, 16 * kMB) << megabytesText(*now);
  EXPECT_EQ(sampler.overLimit(), c.overLimit) << "peak " << megabytesText(sampler.peakBytes());
  EXPECT_EQ(calls.load(), c.overLimit ? 1 : 0);
  if (c.overLimit) {
    EXPECT_GT(reported.load(), settings.limitBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Footprint,
                         FootprintPeakTest,
                         ::testing::Values(PeakCase{"Peak40MBOverLimit24", 40, 150, 24, true},
                                           PeakCase{"Peak40MBNoLimit", 40, 150, 0, false},
                                           PeakCase{"Peak4MBUnderLimit24", 4, 150, 24, false},
                                           PeakCase{"Peak64MBOverLimit48", 64, 150, 48, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FootprintTest, AProcessThatIsGoneHasNone) {
  pid_t pid;
  {
    ChildProcess child({QB_MEMORY_HOG, "0", "0"});
    pid = child.pid();
    child.closeInput();
    ASSERT_TRUE(child.waitForExit(10s));
  }
  EXPECT_FALSE(readFootprint(pid).has_value());
}

TEST(FootprintTest, MegabytesForPeople) {
  EXPECT_EQ(megabytesText(24 * kMB), "24.0 MB");
  EXPECT_EQ(megabytesText(31 * kMB + kMB / 5), "31.2 MB");
  EXPECT_EQ(megabytesText(0), "0.0 MB");
}

}  // namespace
