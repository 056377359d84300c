// Servers that misbehave, driven through a NotificationService in this
// process with the expiry notice after one second: each request ends, no later
// than that notice, in the unaltered content or in an attachment the server
// really sent; the download stops when the platform stops it; memory stays
// within a few megabytes; and the temporary folder holds no more than the
// server let through, and at the end nothing but a refused staged file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NSURLSession.h"
#include "service/NotificationService.h"
#include "tests/hostile/Behaviours.h"
#include "tests/hostile/HostileServer.h"
#include "tests/hostile/Measure.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using test_support::HostileServer;
using Clock = std::chrono::steady_clock;
using Dictionary = UserInfoDictionary;
constexpr std::uint64_t kMegabyte = 1024 * 1024;
constexpr auto kExpiry = 1s;
// The sanitizers' own bookkeeping grows with every allocation and thread.
#ifdef QB_SANITIZED
// AddressSanitizer also keeps freed memory in quarantine, resident.
constexpr std::uint64_t kMemoryBound = 48 * kMegabyte;
#else
constexpr std::uint64_t kMemoryBound = 4 * kMegabyte;
#endif

// What a case may end in.
enum class Outcome {
  kUnaltered,         // the content as it came
  kAtMostTheDeclared  // or an attachment of no more than the declared length
};

struct HostileCase {
  std::string name;
  HostileServer::Behaviour behaviour;
  Outcome outcome = Outcome::kUnaltered;
  // The answer comes before the expiry notice: the download fails by itself.
  bool failsByItself = false;
  // The server goes on sending until its client goes away.
  bool streams = false;
  // How much larger than the bytes sent the temporary folder may grow (a
  // compressed body is written decoded).
  std::uint64_t decodedFactor = 1;
  std::size_t declaredLength = 0;
};

class HostileDownload : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileDownload, EndsInTheUnalteredContentOrAnAttachmentTheServerReallySent) {
  const HostileCase& c = GetParam();
  test_support::TemporaryFolder folder;
  test_support::ScopedTmpdir tmpdir(folder.path());
  hostile::bomb();  // made before anything is measured
  HostileServer server(c.behaviour);
  test_support::Sampler sampler(folder.path());

  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::shared_ptr<UNNotificationContent>> answers;
  auto handler = makeContentHandlerForRequest("hostile", [&](auto content) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(content));
    answered.notify_all();
  });

  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Hostile " + c.name);
  content->setUserInfo(Dictionary{
      {"aps", Dictionary{{"mutable-content", 1}}},
      {"ab", Dictionary{{"att", Dictionary{{"url", server.url("/media.jpg")}, {"type", "jpg"}}}}}});
  auto service = std::make_shared<NotificationService>();
  std::weak_ptr<NotificationService> watch = service;
  const Clock::time_point start = Clock::now();
  service->didReceiveNotificationRequest(UNNotificationRequest::requestWithIdentifier("h", content),
                                         handler);

  bool answeredBeforeExpiry;
  {
    std::unique_lock lock(mutex);
    answeredBeforeExpiry =
        answered.wait_until(lock, start + kExpiry, [&] { return !answers.empty(); });
  }
  service->serviceExtensionTimeWillExpire();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 1u) << "answered by the expiry notice at the latest";
  }
  if (c.failsByItself) {
    EXPECT_TRUE(answeredBeforeExpiry) << "the download should have failed by itself";
  }

  // Released after its notice, as the platform does, which then stops the
  // downloads that nothing can receive any more, as the extension's line
  // server does once no request is outstanding.
  const std::uint64_t sentAtRelease = server.bodyBytesSent();
  const Clock::time_point released = Clock::now();
  service.reset();
  url_loading::cancelAllTasks();
  const bool downloadEnded = url_loading::waitForAllTasks(5s);
  const double endedAfter = std::chrono::duration<double>(Clock::now() - released).count();
  EXPECT_TRUE(downloadEnded) << "the download did not stop when asked";
  EXPECT_TRUE(watch.expired()) << "the download must not keep its service alive";
  if (c.streams) {
    for (auto deadline = Clock::now() + 5s; server.clientsGone() == 0 && Clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(server.clientsGone(), 1) << "the server was never left";
  }
  const std::uint64_t sentAtEnd = server.bodyBytesSent();
  server.stop();
  sampler.finish();

  std::lock_guard lock(mutex);
  const auto& answer = *answers[0];
  EXPECT_EQ(answer.title(), "Hostile " + c.name);
  EXPECT_EQ(answer.userInfo(), content->userInfo());
  auto attachments = answer.attachments();
  if (c.outcome == Outcome::kUnaltered) {
    EXPECT_TRUE(attachments.empty()) << "attached " << attachments[0]->url().absoluteString();
  } else if (!attachments.empty()) {
    EXPECT_LE(attachments[0]->size(), c.declaredLength)
        << "more than the server declared was attached";
    std::filesystem::remove(attachments[0]->url().path());
  }

  std::cout << "[ hostile  ] " << c.name << ": answered "
            << (answeredBeforeExpiry ? "before" : "by") << " the expiry notice; "
            << (attachments.empty() ? "unaltered" : "with an attachment") << "; server sent "
            << sentAtEnd << " body bytes (" << sentAtRelease << " at release); download ended "
            << endedAfter << " s after release; memory grew " << sampler.rssGrowth() / 1024
            << " KB; temporary folder peaked at " << sampler.peakFolderBytes() << " bytes\n";

  EXPECT_LT(sampler.rssGrowth(), kMemoryBound) << "memory is not bounded";
  EXPECT_LE(sampler.peakFolderBytes(), sentAtEnd * c.decodedFactor + 64 * 1024)
      << "more was written than the server sent";
  // A file staged and then refused stays where it was staged; nothing else of
  // the download may remain.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_TRUE(entry.path().filename().string().ends_with(".tmp.jpg"))
        << entry.path() << " was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers,
    HostileDownload,
    testing::Values(HostileCase{"AcceptsAndNeverAnswers", hostile::neverAnswers},
                    HostileCase{"TricklesAByteASecond", hostile::tricklesAByteASecond,
                                Outcome::kUnaltered, false, true},
                    HostileCase{"SendsAnEndlessBody", hostile::endlessBody, Outcome::kUnaltered,
                                false, true},
                    HostileCase{"RedirectsToItself", hostile::redirectsTo("/media.jpg"),
                                Outcome::kUnaltered, true},
                    HostileCase{"RedirectsToAFileURL", hostile::redirectsTo("file:///etc/hostname"),
                                Outcome::kUnaltered, true},
                    HostileCase{"SendsLessThanItDeclares", hostile::declaresMoreThanItSends,
                                Outcome::kUnaltered, true},
                    HostileCase{"SendsMoreThanItDeclares", hostile::sendsMoreThanItDeclares,
                                Outcome::kAtMostTheDeclared, true, false, 1, 100},
                    HostileCase{"SendsAThousandfoldGzipBody", hostile::gzipBomb,
                                Outcome::kUnaltered, false, false, 1100}),
    [](const auto& info) { return info.param.name; });

}  // namespace
