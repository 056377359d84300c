#include "service/NotificationService.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/NSURLSession.h"
#include "tests/support/TestSupport.h"

namespace {

using test_support::DeliveryRecorder;
using test_support::LogCapture;
using Dictionary = UserInfoDictionary;

std::shared_ptr<UNNotificationRequest> requestWith(Dictionary userInfo,
                                                   std::string identifier = "request-1") {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Kickoff");
  content->setBody("The match starts now");
  content->setUserInfo(std::move(userInfo));
  return UNNotificationRequest::requestWithIdentifier(std::move(identifier), content);
}

Dictionary attachmentPayload(UserInfoValue url, UserInfoValue type = "jpg") {
  return Dictionary{{"ab", Dictionary{{"att", Dictionary{{"url", url}, {"type", type}}}}}};
}

std::shared_ptr<NotificationService> makeService() {
  return std::make_shared<NotificationService>();
}

TEST(NotificationService, StartsWithAllFieldsAbsent) {
  auto fields = makeService()->fields();
  EXPECT_FALSE(fields.contentHandler);
  EXPECT_FALSE(fields.bestAttemptContent);
  EXPECT_FALSE(fields.originalContent);
}

struct FallbackCase {
  const char* name;
  Dictionary userInfo;
  const char* loggedReason;
};

class ImmediateFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(ImmediateFallback, DeliversTheUnalteredCopyBeforeReturning) {
  LogCapture log;
  DeliveryRecorder recorder;
  auto service = makeService();
  auto request = requestWith(GetParam().userInfo);

  service->didReceiveNotificationRequest(request, recorder.handler());

  auto deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 1u) << "answered once, before the intake returned";
  auto fields = service->fields();
  EXPECT_EQ(deliveries[0].content, fields.originalContent);
  EXPECT_NE(deliveries[0].content, fields.bestAttemptContent);
  EXPECT_EQ(deliveries[0].content->title(), "Kickoff");
  EXPECT_EQ(deliveries[0].content->userInfo(), request->content()->userInfo());
  EXPECT_TRUE(deliveries[0].content->attachments().empty());
  EXPECT_EQ(url_loading::outstandingTasks(), 0) << "no download may start";
  EXPECT_TRUE(log.contains(GetParam().loggedReason));
}

INSTANTIATE_TEST_SUITE_P(
    Payloads,
    ImmediateFallback,
    testing::Values(
        FallbackCase{"NoAttachment", {{"aps", Dictionary{{"alert", "x"}}}}, "names no attachment"},
        FallbackCase{"UrlNotText", attachmentPayload(42), "\"url\" is not text"},
        FallbackCase{"UrlNullWithType", attachmentPayload(UserInfoValue::Null{}),
                     "\"url\" is not text"},
        FallbackCase{"UrlWithBlank", attachmentPayload("https://media.example/a b.jpg"),
                     R"(Cannot parse Optional("https://media.example/a b.jpg") to URL.)"},
        FallbackCase{"UrlEmpty", attachmentPayload(""), R"(Cannot parse Optional("") to URL.)"},
        FallbackCase{"UrlWithQuoteAndNewline", attachmentPayload("x\"y\nz"),
                     R"(Cannot parse Optional("x\"y\nz") to URL.)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotificationService, ExpiryDeliversTheUnalteredCopy) {
  DeliveryRecorder recorder;
  auto service = makeService();
  service->didReceiveNotificationRequest(requestWith({}), recorder.handler());
  service->serviceExtensionTimeWillExpire();
  ASSERT_EQ(recorder.count(), 2u) << "the service itself records no delivery";
  EXPECT_EQ(recorder.deliveries()[1].content, service->fields().originalContent);
}

TEST(NotificationService, ExpiryBeforeAnyRequestDeliversNothing) {
  auto service = makeService();
  service->serviceExtensionTimeWillExpire();
  EXPECT_FALSE(service->fields().contentHandler);
}

TEST(NotificationService, KeepsTwoDistinctCopiesOfTheContent) {
  DeliveryRecorder recorder;
  auto service = makeService();
  auto request = requestWith({});
  service->didReceiveNotificationRequest(request, recorder.handler());
  auto fields = service->fields();
  ASSERT_TRUE(fields.bestAttemptContent && fields.originalContent);
  EXPECT_NE(fields.bestAttemptContent, fields.originalContent);
  EXPECT_NE(fields.bestAttemptContent, request->content());
  EXPECT_EQ(fields.bestAttemptContent->title(), fields.originalContent->title());
  fields.bestAttemptContent->setAttachments({std::make_shared<UNNotificationAttachment>(
      "", URL::fileURLWithPath("/x.jpg"), "public.jpeg", "image/jpeg", 1)});
  EXPECT_TRUE(fields.originalContent->attachments().empty());
}

TEST(NotificationService, ASecondRequestReleasesTheFirstHandlerUncalled) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  int firstCalls = 0;
  // The download and the file it stages stay in a folder of this test's own.
  test_support::TemporaryFolder folder;
  test_support::ScopedTmpdir tmpdir(folder.path());
  auto service = makeService();
  DeliveryRecorder recorder;

  // The first request waits on a download that cannot finish during the test
  // body: its handler must be released, not called, by the next intake.
  std::promise<void> release;  // outlives the server's threads
  std::shared_future<void> released = release.get_future().share();
  test_support::LoopbackServer server;
  server.server().Get("/hold", [released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(std::chrono::seconds(10));
    res.status = 500;
  });
  server.start();
  service->didReceiveNotificationRequest(
      requestWith(attachmentPayload(server.url("/hold")), "first"),
      [token = std::move(token), &firstCalls](std::shared_ptr<UNNotificationContent>) {
        ++firstCalls;
      });
  auto firstOriginal = service->fields().originalContent;

  service->didReceiveNotificationRequest(requestWith({}, "second"), recorder.handler());

  EXPECT_TRUE(watch.expired()) << "the first handler is released";
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_NE(recorder.deliveries()[0].content, firstOriginal);
  EXPECT_EQ(recorder.deliveries()[0].content, service->fields().originalContent);
  release.set_value();
  ASSERT_TRUE(url_loading::waitForAllTasks(std::chrono::seconds(10)));
  EXPECT_EQ(firstCalls, 0);
  // The first download answers through the newer handler, with the newer copies.
  EXPECT_EQ(recorder.count(), 2u);
}

TEST(NotificationService, DestructionReleasesTheHandlerAndBothCopies) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watchHandler = token;
  std::weak_ptr<UNMutableNotificationContent> watchBest, watchOriginal;
  {
    auto service = makeService();
    service->didReceiveNotificationRequest(
        requestWith({}), [token = std::move(token)](std::shared_ptr<UNNotificationContent>) {});
    watchBest = service->fields().bestAttemptContent;
    watchOriginal = service->fields().originalContent;
  }
  EXPECT_TRUE(watchHandler.expired());
  EXPECT_TRUE(watchBest.expired());
  EXPECT_TRUE(watchOriginal.expired());
}

// A content whose mutable copy is not a mutable content.
class ImmutableOnlyContent : public UNNotificationContent {
 public:
  std::shared_ptr<UNNotificationContent> mutableCopy() const override { return copy(); }
};

TEST(NotificationService, AnUnmutableCopyLeavesTheFieldsAbsentWithoutStopping) {
  DeliveryRecorder recorder;
  auto service = makeService();
  service->didReceiveNotificationRequest(
      UNNotificationRequest::requestWithIdentifier("odd", std::make_shared<ImmutableOnlyContent>()),
      recorder.handler());
  auto fields = service->fields();
  EXPECT_TRUE(fields.contentHandler);
  EXPECT_FALSE(fields.bestAttemptContent);
  EXPECT_FALSE(fields.originalContent);
  EXPECT_EQ(recorder.count(), 0u) << "no content to deliver: the delivery is left out";
  service->serviceExtensionTimeWillExpire();
  EXPECT_EQ(recorder.count(), 0u);
}

}  // namespace
