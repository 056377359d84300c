// Downloads per request in one long-lived extension process, the built
// bundle executable driven over its stdin and stdout: when one request is
// answered or expires while another's download is still running, only the
// first request's download is stopped; the other completes and is attached.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/URL.h"
#include "protocol/Content.h"
#include "protocol/Messages.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Both the held response and the final file comparison build their bytes from this size, so the
// check covers the whole file.
constexpr std::size_t kMediaBytes = 4096;

// How the first request ends while the second request's download is held.
enum class FirstEnds { kExpires, kIsAnswered };

// `name` ends up in the test's own name, so it may hold only letters, digits and underscores and
// must differ between cases.
struct StopCase {
  const char* name;
  FirstEnds ends;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

std::string requestLine(const std::string& identifier, const std::string& url) {
  // The doubled braces matter: `{{"title", "t"}}` becomes an object, while `{"title", "t"}` would
  // become an array of two strings.
  json userInfo = {{"aps", {{"mutable-content", 1}, {"alert", {{"title", "t"}}}}},
                   {"ab", {{"att", {{"url", url}, {"type", "jpg"}}}}}};
  return protocol::encode(protocol::HostMessage(
      protocol::Request{identifier, {{"title", identifier}, {"userInfo", userInfo}}}));
}

// The server's threads and the test's thread share `held_` and `released_` under `mutex_`.
// `changed_` signals both ways, arrivals to the test and the release to the handlers, hence
// `notify_all` throughout.
class RequestDownloads : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // A held download blocks its server thread, so the pool needs more threads than there are
    // downloads held at once.
    s.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // Answers once released (or after 10 s, so that a broken test ends).
    s.Get(R"(/held/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
      // The wait gives up the mutex, so a second held download can still record its name. The name
      // comes from the path: `/held/first` adds "first". A request arriving after `release()` is
      // answered at once. The test's steps up to `release()` must fit in the 10 s, or the second
      // request may be delivered early.
      std::unique_lock lock(mutex_);
      held_.insert(request.matches[1]);
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [this] { return released_; });
      response.set_content(test_support::jpegBytes(kMediaBytes), "image/jpeg");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content(test_support::htmlPage(), "text/html");
    });
    server_.start();
  }

  // A failed ASSERT leaves the test body before its own `release()`; this one wakes the handlers
  // still held. A second call changes nothing.
  void TearDown() override { release(); }

  void release() {
    {
      // Setting the flag under the mutex keeps a handler from missing the notification between its
      // check and its sleep.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // Names beyond those asked for are ignored; false means that some name had not arrived after 30
  // s.
  bool waitUntilHeld(const std::set<std::string>& names) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      for (const auto& name : names)
        if (!held_.count(name))
          return false;
      return true;
    });
  }

  test_support::LoopbackServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  bool released_ = false;
};

// The deliver line for `identifier`, when there is one.
std::optional<json> deliveryOf(const std::vector<std::string>& lines,
                               const std::string& identifier) {
  for (const auto& line : lines) {
    // With exceptions off, a line that isn't JSON parses to a discarded value, which `is_object()`
    // rejects. That check must come first, since `value()` throws on anything but an object.
    json message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("type", "") == "deliver" &&
        message.value("identifier", "") == identifier)
      return message["content"];
  }
  return std::nullopt;
}

bool logSays(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines)
    if (line.find(part) != std::string::npos)
      return true;
  return false;
}

// Whether `holds()` comes true within 20 s, looking every 10 ms.
template <typename Condition>
bool eventually(Condition holds) {
  // 2000 rounds of 10 ms make the 20 s; the last look after the loop covers the final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (holds())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

TEST_P(RequestDownloads, StopOnlyTheDownloadsOfTheRequestThatEnded) {
  const StopCase& c = GetParam();
  test_support::TemporaryFolder folder;
  // The child gets its own temporary folder, so that whatever it leaves behind can be listed at
  // the end.
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  ASSERT_TRUE(extension.waitForOutput([](const auto& lines) { return !lines.empty(); }, 30s));

  const std::string firstURL =
      c.ends == FirstEnds::kExpires ? server_.url("/held/first") : server_.url("/missing");
  // The second request goes first and must be seen at the server, so its download is surely
  // running when the first one ends.
  ASSERT_TRUE(extension.write(requestLine("second", server_.url("/held/second"))));
  ASSERT_TRUE(waitUntilHeld({"second"})) << "the second download never reached the server";
  ASSERT_TRUE(extension.write(requestLine("first", firstURL)));
  if (c.ends == FirstEnds::kExpires) {
    // Without this wait the expiry could overtake the download, leaving nothing to stop.
    ASSERT_TRUE(waitUntilHeld({"first"})) << "the first download never reached the server";
    ASSERT_TRUE(
        extension.write(protocol::encode(protocol::HostMessage(protocol::Expire{"first"}))));
  }

  // The first request is answered unaltered, and its download (if still
  // running) is stopped at once, while the second's is still held.
  ASSERT_TRUE(extension.waitForOutput(
      [](const auto& lines) { return deliveryOf(lines, "first").has_value(); }, 20s));
  // A missing `attachments` key and an empty array both count as unaltered.
  EXPECT_EQ(deliveryOf(extension.outputLines(), "first")->value("attachments", json::array()),
            json::array());
  if (c.ends == FirstEnds::kExpires) {
    const std::string cancelled = "/held/first failed after";
    // The log line may trail the delivery, so it is polled for.
    EXPECT_TRUE(eventually([&] { return logSays(extension.logLines(), cancelled); }))
        << "the expired request's download was not stopped";
    EXPECT_TRUE(logSays(extension.logLines(), "The download was cancelled."));
  }
  // Nothing has released the second download yet, so a delivery here would mean that the first
  // request's end had cut it short.
  EXPECT_FALSE(deliveryOf(extension.outputLines(), "second"));

  release();
  ASSERT_TRUE(extension.waitForOutput(
      [](const auto& lines) { return deliveryOf(lines, "second").has_value(); }, 20s));
  json second = *deliveryOf(extension.outputLines(), "second");
  ASSERT_EQ(second["attachments"].size(), 1u) << second.dump();
  EXPECT_EQ(second["attachments"][0]["type"], "public.jpeg");
  auto url = URL::fromString(second["attachments"][0]["url"].get<std::string>());
  ASSERT_TRUE(url && url->isFileURL());
  EXPECT_EQ(test_support::readFile(url->path()), test_support::jpegBytes(kMediaBytes));
  EXPECT_FALSE(logSays(extension.logLines(), "/held/second failed"));

  // The folder is listed only after the process has exited, when it can no longer add or remove
  // files.
  extension.closeInput();
  auto status = extension.waitForExit(20s);
  ASSERT_TRUE(status) << "the extension did not exit after its input closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the extension " << test_support::describeWaitStatus(*status);
  // Left: the attachment handed out, and the 404 page staged and refused.
  fs::remove(url->path());
  // After an expiry any entry fails the test; after the 404 a leftover `.jpg` is accepted but not
  // required.
  for (const auto& entry : fs::directory_iterator(folder.path()))
    EXPECT_TRUE(c.ends == FirstEnds::kIsAnswered && entry.path().extension() == ".jpg")
        << entry.path().filename() << " left in the temporary folder";
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         RequestDownloads,
                         ::testing::Values(StopCase{"FirstExpires", FirstEnds::kExpires},
                                           StopCase{"FirstIsAnswered", FirstEnds::kIsAnswered}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
