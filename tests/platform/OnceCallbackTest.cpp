// The once-only callback: what a correct use does, and that each misuse ends
// the process (checked here in every build with the always-checked variant;
// the platform's own callbacks check in debug and sanitizer builds).
#include "platform/OnceCallback.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/UNNotificationServiceExtension.h"

namespace {

using Checked = BasicOnceCallback<true, void(int)>;

struct Misuse {
  const char* name;
  void (*act)(int& ran);
  const char* message;  // what the process says as it ends
};

void PrintTo(const Misuse& c, std::ostream* out) {
  *out << c.name;
}

class OnceCallbackMisuse : public ::testing::TestWithParam<Misuse> {};

TEST_P(OnceCallbackMisuse, EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Misuse& c = GetParam();
  int ran = 0;
  EXPECT_DEATH(c.act(ran), c.message);
  EXPECT_EQ(ran, 0) << "the death happened in a child process";
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    OnceCallbackMisuse,
    ::testing::Values(Misuse{"RunTwice",
                             [](int& ran) {
                               Checked callback([&ran](int n) { ran += n; });
                               Checked& same = callback;
                               std::move(callback)(1);
                               std::move(same)(1);
                             },
                             "run a second time"},
                      Misuse{"RunAfterDismissal",
                             [](int& ran) {
                               Checked callback([&ran](int n) { ran += n; });
                               std::move(callback).dismiss();
                               std::move(callback)(1);
                             },
                             "run a second time"},
                      Misuse{"RunAfterItWasMovedFrom",
                             [](int& ran) {
                               Checked callback([&ran](int n) { ran += n; });
                               Checked taken = std::move(callback);
                               std::move(taken)(1);
                               std::move(callback)(1);
                             },
                             "run a second time"},
                      Misuse{"RunWhileEmpty", [](int&) { std::move(Checked())(1); },
                             "run while empty"},
                      Misuse{"DestroyedWithoutHavingRun",
                             [](int& ran) { Checked callback([&ran](int n) { ran += n; }); },
                             "destroyed without having run"},
                      Misuse{"OverwrittenBeforeItRan",
                             [](int& ran) {
                               Checked callback([&ran](int n) { ran += n; });
                               callback = Checked([](int) {});
                               std::move(callback)(1);
                             },
                             "overwritten before it ran"}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

TEST(OnceCallback, RunsOnceAndLetsGoOfWhatItHolds) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Checked callback([held = std::move(held)](int n) { *held += n; });
  EXPECT_TRUE(callback);
  Checked moved = std::move(callback);
  EXPECT_FALSE(callback);
  std::move(moved)(3);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(watch.expired()) << "what the callback held goes once it has run";
}

TEST(OnceCallback, TakesMoveOnlyCallables) {
  auto box = std::make_unique<int>(4);
  int seen = 0;
  Checked callback([box = std::move(box), &seen](int n) { seen = *box + n; });
  std::move(callback)(1);
  EXPECT_EQ(seen, 5);
}

// Every copy of one request's handler shares its once-only answer: the
// first content from any copy is accepted, later ones from any copy are
// dropped, and a handler released unanswered lets go of `accept` unrun
// (which would end the process in a checked build if it did not).
TEST(RequestContentHandler, CopiesShareOneAnswer) {
  int accepted = 0;
  int dropped = 0;
  auto handler = makeContentHandlerForRequest(
      "r", [&accepted](std::shared_ptr<UNNotificationContent>) { ++accepted; },
      [&dropped] { ++dropped; });
  UNNotificationContentHandler copy = handler;
  auto content = std::make_shared<UNMutableNotificationContent>();
  copy(content);
  handler(content);
  copy(content);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(dropped, 2);
}

TEST(RequestContentHandler, ReleasedUnansweredRunsNothing) {
  int accepted = 0;
  {
    auto handler = makeContentHandlerForRequest(
        "r", [&accepted](std::shared_ptr<UNNotificationContent>) { ++accepted; });
    UNNotificationContentHandler copy = handler;
  }
  EXPECT_EQ(accepted, 0);
}

}  // namespace
