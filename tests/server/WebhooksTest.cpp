// The webhook sender on its own: a real receiver on loopback (cpp-httplib),
// and the URLs --webhook takes.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/Webhooks.h"
#include "tests/support/Gate.h"
#include "tests/support/TestSupport.h"

using namespace push_server;

namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

TEST(WebhooksTest, AFullQueueDropsTheOldestAndSaysSoOnceWhenItStartsAndOnceWhenItEnds) {
  test_support::Gate held;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  test_support::LoopbackServer receiver;
  receiver.server().Post("/hook", [&](const httplib::Request& request, httplib::Response&) {
    if (request.body == "1")
      held.pass();
    {
      std::lock_guard lock(mutex);
      bodies.push_back(request.body);
    }
    changed.notify_all();
  });
  receiver.start();
  std::string error;
  auto url = parseWebhookURL(receiver.url("/hook"), &error);
  ASSERT_TRUE(url) << error;
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return bodies.size() >= n; });
  };

  testing::internal::CaptureStderr();
  {
    WebhookSettings settings;
    settings.queueLimit = 2;
    Webhooks hooks({*url}, settings);
    hooks.post("1");
    ASSERT_TRUE(held.waitForArrivals(1, 60s));
    for (const char* record : {"2", "3", "4", "5", "6"})
      hooks.post(record);  // 2, 3 and 4 are dropped in turn
    held.release();
    ASSERT_TRUE(waitFor(3));
    hooks.post("7");
    ASSERT_TRUE(waitFor(4));
  }
  std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bodies, (std::vector<std::string>{"1", "5", "6", "7"}));
  EXPECT_EQ(count(told, "does not keep up; the oldest records waiting for it are dropped"), 1u)
      << told;
  EXPECT_EQ(count(told, "keeps up again (3 records were dropped)"), 1u) << told;
}

struct URLCase {
  std::string name;
  std::string text;
  bool taken;
  std::string hostOrError;  // the host when taken, a part of the error when not
  std::uint16_t port = 80;
  std::string path = "/";
};

class WebhookURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(WebhookURLTest, IsTakenOrRefusedWithWhy) {
  const URLCase& c = GetParam();
  std::string error;
  auto url = parseWebhookURL(c.text, &error);
  ASSERT_EQ(url.has_value(), c.taken) << c.text << ": " << error;
  if (url) {
    EXPECT_EQ(url->host, c.hostOrError);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  } else {
    EXPECT_NE(error.find(c.hostOrError), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    WebhookURLTest,
    ::testing::Values(
        URLCase{"AddressPortAndPath", "http://127.0.0.1:8080/hooks/push", true, "127.0.0.1", 8080,
                "/hooks/push"},
        URLCase{"HostAlone", "http://localhost", true, "localhost", 80, "/"},
        URLCase{"Ipv6AddressAndQuery", "http://[::1]:9000/h?x=1", true, "::1", 9000, "/h?x=1"},
        URLCase{"Https", "https://example.test/hook", false, "https is not supported"},
        URLCase{"Ftp", "ftp://127.0.0.1/", false, "takes an http:// URL"},
        URLCase{"NoHost", "http://:80/", false, "names no host"},
        URLCase{"UserInfo", "http://user@host/", false, "names no host"},
        URLCase{"PortZero", "http://127.0.0.1:0/", false, "port must be from 1 to 65535"},
        URLCase{"PortTooLarge", "http://127.0.0.1:99999/", false, "port must be from 1 to 65535"},
        URLCase{"UnclosedBracket", "http://[::1/", false, "closing ]"},
        URLCase{"SpaceInThePath", "http://127.0.0.1/a b", false, "blank or a control character"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
