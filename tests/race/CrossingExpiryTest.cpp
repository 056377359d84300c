// The device side's view of an expiry notice that crosses the answer: the
// bundled extension run through both runners (a process per request, and one
// long-lived process), its media released at moments spread around the
// request's time limit, with a user info large enough that the answer takes
// a while to write. Whichever comes first, the answer or the notice, the
// request is answered: never "refused" because the notice was refused while
// the answer was on its way, and the attachment is shown whenever the
// extension attached it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "device/ExtensionPool.h"
#include "device/OneShotRunner.h"
#include "tests/support/TestSupport.h"

using namespace device;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = 150ms;

struct RunnerCase {
  const char* name;
  bool pooled;
  int attempts;
};

void PrintTo(const RunnerCase& c, std::ostream* os) {
  *os << c.name;
}

class CrossingExpiryTest : public ::testing::TestWithParam<RunnerCase> {
 protected:
  CrossingExpiryTest() : tmpdir_(temporary_.path()) {}

  test_support::TemporaryFolder temporary_;
  test_support::ScopedTmpdir tmpdir_;
};

TEST_P(CrossingExpiryTest, TheAnswerIsShownWhenTheNoticeCrossesIt) {
  const RunnerCase& c = GetParam();
  // The media is released `lead` before the request's time limit runs out,
  // counted from when the request was handed to the runner.
  std::mutex mutex;
  Clock::time_point releaseAt;
  test_support::LoopbackServer media;
  media.server().Get("/picture.jpg", [&](const httplib::Request&, httplib::Response& response) {
    Clock::time_point at;
    {
      std::lock_guard lock(mutex);
      at = releaseAt;
    }
    std::this_thread::sleep_until(at);
    response.set_content(test_support::jpegBytes(4096), "image/jpeg");
  });
  media.start();

  std::unique_ptr<ExtensionRunner> runner;
  if (c.pooled) {
    ExtensionPoolSettings settings;
    settings.executable = QB_EXTENSION_EXECUTABLE;
    runner = std::make_unique<ExtensionPool>(settings);
  } else {
    runner = std::make_unique<OneShotRunner>(QB_EXTENSION_EXECUTABLE);
  }
  ExtensionLimits limits;
  limits.timeLimit = kTimeLimit;
  limits.grace = 2s;
  // Not what is tested: under AddressSanitizer the freed answers kept in its
  // quarantine add up past the limit of a long-lived process.
  limits.memoryLimitBytes = 0;

  const std::string padding(600 * 1024, 'p');
  nlohmann::json content = {
      {"title", "Crossing"},
      {"userInfo",
       {{"padding", padding},
        {"aps", {{"mutable-content", 1}, {"alert", {{"title", "Crossing"}}}}},
        {"ab", {{"att", {{"url", media.url("/picture.jpg")}, {"type", "jpg"}}}}}}}};
  int enriched = 0, expired = 0;
  for (int attempt = 0; attempt < c.attempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // From 6 ms before the time limit to 1 ms after it, in steps of 0.25 ms:
    // where the notice meets the answer being written.
    const auto lead = std::chrono::microseconds(6000 - attempt % 28 * 250);
    {
      std::lock_guard lock(mutex);
      releaseAt = Clock::now() + kTimeLimit - lead;
    }
    RequestRunOutcome outcome = runner->run("crossing-" + std::to_string(attempt), content, limits);
    EXPECT_NE(outcome.answered, protocol::Answered::kNone) << outcome.failure;
    for (const auto& note : outcome.notes)
      EXPECT_EQ(note.find("refused"), std::string::npos) << note;
    if (outcome.answered != protocol::Answered::kNone) {
      EXPECT_EQ(outcome.content["userInfo"]["padding"], padding);
      enriched += !outcome.content["attachments"].empty();
      expired += outcome.answered == protocol::Answered::kExpiry;
    }
    std::string error;
    EXPECT_TRUE(runner->release(outcome, &error)) << error;
  }
  std::cout << "[ race     ] " << c.name << ": " << c.attempts << " attempts, " << enriched
            << " shown with the attachment, " << expired << " answered after the notice\n";
}

INSTANTIATE_TEST_SUITE_P(Runners,
                         CrossingExpiryTest,
                         ::testing::Values(RunnerCase{"OneShot", false, 28},
                                           RunnerCase{"Pooled", true, 28}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
