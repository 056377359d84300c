// Many requests through many NotificationService objects in one process, each
// download finishing at a random moment around its request's expiry notice,
// and some services released at random moments: every request is answered
// once, with its own content (enriched or unaltered, never a mix and never
// another request's), no answer reaches a service that is gone, and once
// everything has ended no download file is left, only the attachments handed
// out and the staged files that were refused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/NSURLSession.h"
#include "service/NotificationService.h"
#include "tests/race/RaceSchedule.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Dictionary = UserInfoDictionary;
namespace fs = std::filesystem;

constexpr int kRequests = 200;
constexpr std::size_t kMediaBytes = 2048;

// What a request's download serves.
enum class Media {
  kJpeg,          // a JPEG named "jpg": attached when it comes in time
  kNotFound,      // a 404 page: never attached
  kWrongContent,  // MP3 bytes named "jpg": refused, never attached
};

struct RequestPlan {
  std::string identifier;
  Media media = Media::kJpeg;
  bool expires = false;
  bool released = false;  // the service is let go before the end
};

struct Answer {
  std::shared_ptr<UNNotificationContent> content;
  bool serviceWasGone = false;
};

class ServiceRace : public testing::Test {
 protected:
  void SetUp() override {
    // Enough threads that no request waits for another's delay.
    server_.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.server().Get(R"(/media/(\d+))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::this_thread::sleep_for(delayFor(std::stoi(request.matches[1])));
                           response.set_content(test_support::jpegBytes(kMediaBytes), "image/jpeg");
                         });
    server_.server().Get(R"(/sound/(\d+))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::this_thread::sleep_for(delayFor(std::stoi(request.matches[1])));
                           response.set_content(test_support::mp3Bytes(kMediaBytes), "audio/mpeg");
                         });
    server_.server().Get(R"(/missing/(\d+))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::this_thread::sleep_for(delayFor(std::stoi(request.matches[1])));
                           response.status = 404;
                           response.set_content(test_support::htmlPage(), "text/html");
                         });
    server_.start();
  }

  // Each response waits 0-20 ms, drawn once per request.
  std::chrono::microseconds delayFor(int index) {
    std::lock_guard lock(delaysMutex_);
    return delays_.at(static_cast<std::size_t>(index));
  }

  test_support::LoopbackServer server_;
  std::mutex delaysMutex_;
  std::vector<std::chrono::microseconds> delays_;
};

std::shared_ptr<UNNotificationRequest> requestFor(int index,
                                                  const std::string& url,
                                                  const std::string& type) {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Request " + std::to_string(index));
  content->setBody("Body " + std::to_string(index));
  content->setUserInfo(
      Dictionary{{"n", index},
                 {"aps", Dictionary{{"mutable-content", 1}}},
                 {"ab", Dictionary{{"att", Dictionary{{"url", url}, {"type", type}}}}}});
  return UNNotificationRequest::requestWithIdentifier("request-" + std::to_string(index), content);
}

TEST_F(ServiceRace, EveryRequestIsAnsweredOnceWithItsOwnContent) {
  const std::uint64_t seed = race::seed();
  SCOPED_TRACE("QB_RACE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  auto microseconds = [&](int from, int to) {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(from, to)(random));
  };

  test_support::TemporaryFolder folder;
  test_support::ScopedTmpdir tmpdir(folder.path());

  std::vector<RequestPlan> plans(kRequests);
  std::vector<std::shared_ptr<UNNotificationRequest>> requests(kRequests);
  std::vector<std::shared_ptr<NotificationService>> services(kRequests);
  std::vector<std::weak_ptr<NotificationService>> weakServices(kRequests);
  std::mutex answersMutex;
  std::map<std::string, std::vector<Answer>> answers;
  std::atomic<int> dropped{0};

  race::Schedule schedule;
  for (int i = 0; i < kRequests; ++i) {
    RequestPlan& plan = plans[i];
    plan.identifier = "request-" + std::to_string(i);
    plan.media = static_cast<Media>(i % 4 == 3 ? 2 : i % 4 == 2 ? 1 : 0);
    plan.expires = chance(0.8);
    plan.released = chance(0.3);
    {
      std::lock_guard lock(delaysMutex_);
      delays_.push_back(microseconds(0, 20000));
    }
    std::string path = plan.media == Media::kNotFound       ? "/missing/"
                       : plan.media == Media::kWrongContent ? "/sound/"
                                                            : "/media/";
    requests[i] = requestFor(i, server_.url(path + std::to_string(i)), "jpg");
    services[i] = std::make_shared<NotificationService>();
    weakServices[i] = services[i];

    auto start = microseconds(0, 10000);
    auto expiry = start + microseconds(0, 25000);
    auto release = std::max(expiry, start) + microseconds(0, 10000);
    std::vector<race::Schedule::Step> steps;
    steps.push_back(
        {start, [&, i] {
           std::weak_ptr<NotificationService> weak = weakServices[i];
           auto handler = makeContentHandlerForRequest(
               plans[i].identifier,
               [&, i, weak](std::shared_ptr<UNNotificationContent> content) {
                 std::lock_guard lock(answersMutex);
                 answers[plans[i].identifier].push_back(Answer{std::move(content), weak.expired()});
               },
               [&] { ++dropped; });
           services[i]->didReceiveNotificationRequest(requests[i], std::move(handler));
         }});
    if (plan.expires)
      steps.push_back({expiry, [&, i] { services[i]->serviceExtensionTimeWillExpire(); }});
    if (plan.released)
      steps.push_back({release, [&, i] { services[i].reset(); }});
    schedule.add(std::move(steps));
  }

  schedule.run(4);

  // Requests that were neither expired nor released get their download's
  // answer; wait for those, then for every download to end.
  auto answerCount = [&](const std::string& identifier) {
    std::lock_guard lock(answersMutex);
    return answers.count(identifier) ? answers[identifier].size() : 0u;
  };
  for (const RequestPlan& plan : plans) {
    if (!plan.expires && plan.released)
      continue;  // may never be answered
    for (auto deadline = race::Clock::now() + 10s;
         answerCount(plan.identifier) == 0 && race::Clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
  }
  services.clear();
  ASSERT_TRUE(url_loading::waitForAllTasks(10s));

  std::lock_guard lock(answersMutex);
  int enriched = 0;
  int unaltered = 0;
  std::set<fs::path> handedOut;
  for (int i = 0; i < kRequests; ++i) {
    const RequestPlan& plan = plans[i];
    SCOPED_TRACE(plan.identifier);
    const std::vector<Answer>& got = answers[plan.identifier];
    if (plan.expires || !plan.released)
      ASSERT_EQ(got.size(), 1u) << "answered exactly once";
    else
      ASSERT_LE(got.size(), 1u) << "a released service answers at most once";
    for (const Answer& answer : got) {
      EXPECT_FALSE(answer.serviceWasGone) << "an answer reached a service that was gone";
      const auto& content = *answer.content;
      EXPECT_EQ(content.title(), "Request " + std::to_string(i));
      EXPECT_EQ(content.body(), "Body " + std::to_string(i));
      EXPECT_EQ(content.userInfo(), requests[i]->content()->userInfo());
      auto attachments = content.attachments();
      if (attachments.empty()) {
        ++unaltered;
        continue;
      }
      ++enriched;
      EXPECT_EQ(plan.media, Media::kJpeg) << "only a real JPEG is attached";
      ASSERT_EQ(attachments.size(), 1u);
      EXPECT_EQ(attachments[0]->type(), "public.jpeg");
      EXPECT_EQ(attachments[0]->size(), kMediaBytes);
      fs::path file = attachments[0]->url().path();
      EXPECT_EQ(file.parent_path(), folder.path());
      EXPECT_EQ(test_support::readFile(file), test_support::jpegBytes(kMediaBytes));
      handedOut.insert(file);
    }
  }
  std::cout << "[ race     ] seed " << seed << ": " << enriched << " enriched, " << unaltered
            << " unaltered, " << dropped.load() << " later answers dropped\n";

  // The attachments handed out are the receivers' to keep, and a file staged
  // and then refused stays where it was staged (at most one per request that
  // names no real JPEG); no download file of the platform may remain.
  for (const fs::path& file : handedOut)
    fs::remove(file);
  int refusable = 0;
  for (const RequestPlan& plan : plans)
    refusable += plan.media != Media::kJpeg;
  int staged = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".tmp.jpg")) << name << " left in the temporary folder";
    ++staged;
  }
  EXPECT_LE(staged, refusable) << "more staged files left than refused requests";
}

}  // namespace
