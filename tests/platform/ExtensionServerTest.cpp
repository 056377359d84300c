#include "platform/NSExtensionMain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

#include "platform/Log.h"
#include "platform/NSURLSession.h"
#include "platform/UNNotificationServiceExtension.h"
#include "tests/support/TestSupport.h"

namespace {

// A principal class that answers each request with its content retitled, or
// holds it until the expiry notice; it answers that notice twice, so that the
// platform's first-answer rule shows.
class EchoExtension : public UNNotificationServiceExtension {
 public:
  static inline std::atomic<int> alive{0};
  EchoExtension() { ++alive; }
  ~EchoExtension() override { --alive; }

  void didReceiveNotificationRequest(std::shared_ptr<UNNotificationRequest> request,
                                     UNNotificationContentHandler handler) override {
    handler_ = std::move(handler);
    content_ = request->content();
    if (content_->title() == "hold")
      return;
    auto copy = std::dynamic_pointer_cast<UNMutableNotificationContent>(content_->mutableCopy());
    copy->setTitle("echo: " + content_->title());
    handler_(copy);
  }
  void serviceExtensionTimeWillExpire() override {
    handler_(content_);
    handler_(content_);
  }

 private:
  UNNotificationContentHandler handler_;
  std::shared_ptr<UNNotificationContent> content_;
};

const RuntimeClass kEchoClass{
    "_TtC4Test13EchoExtension", [] {
      return std::shared_ptr<UNNotificationServiceExtension>(std::make_shared<EchoExtension>());
    }};

class ExtensionServerTest : public testing::Test {
 protected:
  std::vector<nlohmann::json> lines_;
  ExtensionServer server_{kEchoClass, [this](std::string_view line) {
                            ASSERT_EQ(line.back(), '\n');
                            lines_.push_back(nlohmann::json::parse(line));
                          }};

  void send(const nlohmann::json& message) { server_.handleLine(message.dump()); }
  static nlohmann::json request(const std::string& id, const std::string& title) {
    return {{"type", "request"},
            {"identifier", id},
            {"content", {{"title", title}, {"badge", 2}, {"userInfo", {{"aps", {{"x", 1}}}}}}}};
  }
};

TEST_F(ExtensionServerTest, AnswersARequestAndReleasesItsInstance) {
  send(request("a", "Hello"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["type"], "deliver");
  EXPECT_EQ(lines_[0]["identifier"], "a");
  EXPECT_EQ(lines_[0]["content"]["title"], "echo: Hello");
  EXPECT_EQ(lines_[0]["content"]["badge"], 2);
  EXPECT_EQ(lines_[0]["content"]["userInfo"]["aps"]["x"], 1);
  EXPECT_EQ(server_.outstanding(), 0u);
  EXPECT_EQ(EchoExtension::alive.load(), 0);
}

TEST_F(ExtensionServerTest, ExpiryAnswersOnceAndReportsTheLaterContent) {
  send(request("b", "hold"));
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(server_.outstanding(), 1u);
  send({{"type", "expire"}, {"identifier", "b"}});
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0]["type"], "deliver");
  EXPECT_EQ(lines_[0]["content"]["title"], "hold");
  EXPECT_EQ(lines_[1]["type"], "dropped");
  EXPECT_EQ(EchoExtension::alive.load(), 0) << "released after the expiry notice";
}

struct BadLine {
  const char* name;
  std::string line;
  const char* message;
};

class ExtensionServerBadLine : public ExtensionServerTest,
                               public testing::WithParamInterface<BadLine> {};

TEST_P(ExtensionServerBadLine, GetsAnErrorLineAndServingGoesOn) {
  server_.handleLine(GetParam().line);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["type"], "error");
  EXPECT_NE(lines_[0]["message"].get<std::string>().find(GetParam().message), std::string::npos)
      << lines_[0]["message"];
  send(request("after", "x"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1]["type"], "deliver");
}

INSTANTIATE_TEST_SUITE_P(
    Lines,
    ExtensionServerBadLine,
    testing::Values(
        BadLine{"NotJSON", "{oops", "not a JSON object"},
        BadLine{"NotAnObject", "[1,2]", "not a JSON object"},
        BadLine{"Empty", "", "not a JSON object"},
        BadLine{"NoType", R"({"identifier":"a"})", "no \"type\""},
        BadLine{"NoIdentifier", R"({"type":"request","content":{}})", "no \"identifier\""},
        BadLine{"UnknownType", R"({"type":"poke","identifier":"a"})", "unknown type"},
        BadLine{"NoContent", R"({"type":"request","identifier":"a"})", "needs a \"content\""},
        BadLine{"ContentNotObject", R"({"type":"request","identifier":"a","content":3})",
                "content must be a JSON object"},
        BadLine{"BadgeNotInteger", R"({"type":"request","identifier":"a","content":{"badge":"3"}})",
                "\"badge\" must be an integer"},
        BadLine{"BadgePastTheRange",
                R"({"type":"request","identifier":"a","content":{"badge":18446744073709551615}})",
                "\"badge\" must be an integer"},
        BadLine{"ExpireUnknown", R"({"type":"expire","identifier":"zz"})",
                "no outstanding request"},
        BadLine{"InvalidUTF8InType", "{\"type\":\"\xff\",\"identifier\":\"a\"}",
                "not a JSON object"},
        // Deep enough to exhaust the stack of anything that recurses per level.
        BadLine{"NestedTooDeep",
                R"({"type":"request","identifier":"a","content":{"userInfo":{"x":)" +
                    std::string(200000, '[') + std::string(200000, ']') + "}}}",
                "nested deeper than 4096 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtensionServerTest, RefusesARequestWhoseIdentifierIsOutstanding) {
  send(request("c", "hold"));
  send(request("c", "hold"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["type"], "error");
  EXPECT_EQ(lines_[0]["identifier"], "c");
  server_.releaseAll();
  EXPECT_EQ(EchoExtension::alive.load(), 0);
}

// Every push payload of at most 4 KB is served, however it nests.
TEST_F(ExtensionServerTest, AnswersALineNestedAsDeepAsAPayloadCanBe) {
  constexpr std::size_t kDepth = 2040;
  std::string line =
      R"({"type":"request","identifier":"deep","content":{"title":"t","userInfo":{"x":)" +
      std::string(kDepth, '[') + std::string(kDepth, ']') + "}}}";
  server_.handleLine(line);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["type"], "deliver");
  const nlohmann::json* level = &lines_[0]["content"]["userInfo"]["x"];
  std::size_t depth = 0;
  while (level->is_array() && !level->empty()) {
    level = &(*level)[0];
    ++depth;
  }
  EXPECT_EQ(depth + 1, kDepth);
}

// A line near the length limit with as many keys as fit in it: every key comes
// back. (Reading it once took time quadratic in the number of keys.)
TEST_F(ExtensionServerTest, AnswersALineWithSixtyThousandKeys) {
  nlohmann::json userInfo = nlohmann::json::object();
  for (int i = 0; i < 60000; ++i)
    userInfo["k" + std::to_string(i)] = i;
  send({{"type", "request"},
        {"identifier", "wide"},
        {"content", {{"title", "t"}, {"userInfo", userInfo}}}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0]["type"], "deliver");
  EXPECT_EQ(lines_[0]["content"]["userInfo"], userInfo);
}

// A download made for a request is stopped once that request has expired,
// and not when another request is answered.
TEST_F(ExtensionServerTest, StopsARequestsDownloadsOnceItHasExpired) {
  using namespace std::chrono_literals;
  test_support::TemporaryFolder folder;
  test_support::ScopedTmpdir tmpdir(folder.path());
  // Declared before the server, so that it outlives the server's threads.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test_support::LoopbackServer server;
  server.server().Get("/stall", [released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  server.start();

  std::promise<long> finished;
  std::shared_ptr<NSURLSessionDownloadTask> task;
  {
    // As the instance serving "held" would make it.
    LogRequestScope scope("held");
    task = NSURLSession::sessionWithConfiguration(
               NSURLSessionConfiguration::defaultSessionConfiguration())
               ->downloadTaskWithURL(*URL::fromString(server.url("/stall")),
                                     [&](auto, auto, std::shared_ptr<NSError> error) {
                                       finished.set_value(error ? error->code() : 0);
                                     });
  }
  task->resume();
  auto result = finished.get_future();

  send(request("held", "hold"));
  send(request("quick", "answered at once"));
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout)
      << "another request's answer stopped the download";

  send({{"type", "expire"}, {"identifier", "held"}});
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready)
      << "the expired request's download went on";
  EXPECT_EQ(result.get(), NSURLErrorCancelled);
  release.set_value();
}

}  // namespace
