// Many requests through one extension process, the built bundle executable
// driven over its stdin and stdout: request and expiry lines at random
// moments, downloads finishing at random moments around them, and some
// downloads still running when the input closes. Every request gets exactly
// one "deliver" line with its own content, the process exits with status 0
// (a sanitizer's report would change that), and no download file is left in
// its TMPDIR, only the attachments it handed out and refused staged files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/URL.h"
#include "posix/FileDescriptor.h"
#include "protocol/Content.h"
#include "protocol/Messages.h"
#include "tests/race/RaceSchedule.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRequests = 200;
constexpr std::size_t kMediaBytes = 2048;

enum class Media { kJpeg, kNotFound, kStalls };

struct RequestPlan {
  std::string identifier;
  Media media = Media::kJpeg;
  bool expires = false;
};

class ExtensionProcessRace : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Enough threads that no request waits for another's delay or stall.
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.Get(R"(/media/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      std::this_thread::sleep_for(delayFor(std::stoi(request.matches[1])));
      response.set_content(test_support::jpegBytes(kMediaBytes), "image/jpeg");
    });
    s.Get(R"(/missing/(\d+))",
          [this](const httplib::Request& request, httplib::Response& response) {
            std::this_thread::sleep_for(delayFor(std::stoi(request.matches[1])));
            response.status = 404;
            response.set_content(test_support::htmlPage(), "text/html");
          });
    // Answers only when the test ends (or after 10 s): these downloads are
    // still running when the extension's input closes.
    s.Get(R"(/stall/(\d+))", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(stallMutex_);
      ++stalled_;
      stallEnded_.notify_all();
      stallEnded_.wait_for(lock, 10s, [this] { return stallOver_; });
      response.set_content(test_support::jpegBytes(kMediaBytes), "image/jpeg");
    });
    // Held until the test opens its gate: /gate/N answers once gate N is open.
    s.Get(R"(/gate/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      int index = std::stoi(request.matches[1]);
      std::unique_lock lock(stallMutex_);
      ++held_;
      stallEnded_.notify_all();
      stallEnded_.wait_for(lock, 10s, [&] { return stallOver_ || openGates_.contains(index); });
      response.set_content(test_support::jpegBytes(kMediaBytes), "image/jpeg");
    });
    server_.start();
  }

  void TearDown() override {
    {
      std::lock_guard lock(stallMutex_);
      stallOver_ = true;
    }
    stallEnded_.notify_all();
  }

  std::chrono::microseconds delayFor(int index) {
    std::lock_guard lock(delaysMutex_);
    return delays_.at(static_cast<std::size_t>(index));
  }

  test_support::LoopbackServer server_;
  std::mutex delaysMutex_;
  std::vector<std::chrono::microseconds> delays_;
  std::mutex stallMutex_;
  std::condition_variable stallEnded_;
  bool stallOver_ = false;
  int stalled_ = 0;
  int held_ = 0;
  std::set<int> openGates_;
};

std::string requestLine(int index, const std::string& url) {
  json userInfo = {{"n", index},
                   {"aps", {{"mutable-content", 1}, {"alert", {{"title", "t"}}}}},
                   {"ab", {{"att", {{"url", url}, {"type", "jpg"}}}}}};
  return protocol::encode(
      protocol::HostMessage(protocol::Request{"request-" + std::to_string(index),
                                              {{"title", "Request " + std::to_string(index)},
                                               {"body", "Body " + std::to_string(index)},
                                               {"userInfo", userInfo}}}));
}

TEST_F(ExtensionProcessRace, EveryRequestGetsOneDeliverLineWithItsOwnContent) {
  const std::uint64_t seed = race::seed();
  SCOPED_TRACE("QB_RACE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  auto microseconds = [&](int from, int to) {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(from, to)(random));
  };

  test_support::TemporaryFolder folder;
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  ASSERT_TRUE(extension.waitForOutput([](const auto& lines) { return !lines.empty(); }, 30s));
  ASSERT_EQ(json::parse(extension.outputLines()[0])["type"], "ready");

  std::vector<RequestPlan> plans(kRequests);
  race::Schedule schedule;
  for (int i = 0; i < kRequests; ++i) {
    RequestPlan& plan = plans[i];
    plan.identifier = "request-" + std::to_string(i);
    plan.media = i % 10 == 9 ? Media::kStalls : i % 4 == 2 ? Media::kNotFound : Media::kJpeg;
    // A stalled download is answered only by its expiry notice.
    plan.expires = plan.media == Media::kStalls || chance(0.8);
    {
      std::lock_guard lock(delaysMutex_);
      delays_.push_back(microseconds(0, 20000));
    }
    std::string path = plan.media == Media::kStalls     ? "/stall/"
                       : plan.media == Media::kNotFound ? "/missing/"
                                                        : "/media/";
    std::string request = requestLine(i, server_.url(path + std::to_string(i)));
    std::string expire = protocol::encode(protocol::HostMessage(protocol::Expire{plan.identifier}));
    auto start = microseconds(0, 10000);
    std::vector<race::Schedule::Step> steps{
        {start, [&extension, request] { extension.write(request); }}};
    if (plan.expires) {
      steps.push_back(
          {start + microseconds(0, 25000), [&extension, expire] { extension.write(expire); }});
    }
    schedule.add(std::move(steps));
  }
  schedule.run(3);

  auto delivered = [&](const std::vector<std::string>& lines) {
    std::set<std::string> answered;
    for (const auto& line : lines) {
      json message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("type", "") == "deliver")
        answered.insert(message.value("identifier", ""));
    }
    return answered.size() == plans.size();
  };
  EXPECT_TRUE(extension.waitForOutput(delivered, 20s)) << "not every request was answered";

  // The stalled downloads are still running: closing the input ends the
  // process all the same.
  extension.closeInput();
  auto status = extension.waitForExit(20s);
  ASSERT_TRUE(status) << "the extension did not exit after its input closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the extension " << test_support::describeWaitStatus(*status);
  ASSERT_TRUE(extension.outputEnded(10s));

  std::map<std::string, std::vector<json>> deliveries;
  int dropped = 0;
  int lateExpiries = 0;
  for (const auto& line : extension.outputLines()) {
    json message = json::parse(line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << line;
    std::string type = message.value("type", "");
    if (type == "deliver") {
      deliveries[message.value("identifier", "")].push_back(message["content"]);
    } else if (type == "dropped") {
      ++dropped;
    } else if (type == "error") {
      // An expiry notice that arrives after the answer has nothing to expire,
      // and says so after the answer: an error line that came first would
      // read as a refusal.
      EXPECT_NE(message.value("message", "").find("no outstanding request"), std::string::npos)
          << line;
      EXPECT_EQ(deliveries[message.value("identifier", "")].size(), 1u)
          << "the error line came before the request's deliver line: " << line;
      ++lateExpiries;
    } else {
      EXPECT_EQ(type, "ready") << line;
    }
  }

  int enriched = 0;
  std::set<fs::path> handedOut;
  for (int i = 0; i < kRequests; ++i) {
    const RequestPlan& plan = plans[i];
    SCOPED_TRACE(plan.identifier);
    ASSERT_EQ(deliveries[plan.identifier].size(), 1u) << "exactly one deliver line";
    const json& content = deliveries[plan.identifier][0];
    EXPECT_EQ(content["title"], "Request " + std::to_string(i));
    EXPECT_EQ(content["body"], "Body " + std::to_string(i));
    EXPECT_EQ(content["userInfo"]["n"], i);
    const json& attachments = content["attachments"];
    if (attachments.empty())
      continue;
    ++enriched;
    EXPECT_NE(plan.media, Media::kNotFound) << "a 404 page is never attached";
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0]["type"], "public.jpeg");
    EXPECT_EQ(attachments[0]["size"], kMediaBytes);
    auto url = URL::fromString(attachments[0]["url"].get<std::string>());
    ASSERT_TRUE(url && url->isFileURL()) << attachments[0]["url"];
    fs::path file = url->path();
    EXPECT_EQ(file.parent_path(), folder.path());
    EXPECT_EQ(test_support::readFile(file), test_support::jpegBytes(kMediaBytes));
    handedOut.insert(file);
  }
  std::cout << "[ race     ] seed " << seed << ": " << enriched << " enriched, "
            << kRequests - enriched << " unaltered, " << dropped << " later answers dropped, "
            << lateExpiries << " expiry notices after the answer\n";

  // The attachments handed out are the receiver's to keep, and a 404 page
  // staged and then refused stays where it was staged; no download file of
  // the platform may remain.
  for (const fs::path& file : handedOut)
    fs::remove(file);
  int notFound = 0;
  for (const RequestPlan& plan : plans)
    notFound += plan.media == Media::kNotFound;
  int staged = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".tmp.jpg")) << name << " left in the temporary folder";
    ++staged;
  }
  EXPECT_LE(staged, notFound) << "more staged files left than refused requests";
}

// The process's very first download is still running when its input closes:
// the process ends with status 0 all the same, having delivered nothing, and
// leaves no file. (The TLS library's exit-time clean-up once ran while that
// download's thread was still using it, which the sanitizers report.)
TEST_F(ExtensionProcessRace, InputClosedDuringTheFirstDownloadEndsTheProcessCleanly) {
  test_support::TemporaryFolder folder;
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  ASSERT_TRUE(extension.write(requestLine(0, server_.url("/stall/0"))));
  {
    std::unique_lock lock(stallMutex_);
    ASSERT_TRUE(stallEnded_.wait_for(lock, 30s, [this] { return stalled_ == 1; }))
        << "the download never reached the server";
  }
  extension.closeInput();
  auto status = extension.waitForExit(20s);
  ASSERT_TRUE(status) << "the extension did not exit after its input closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the extension " << test_support::describeWaitStatus(*status);
  ASSERT_TRUE(extension.outputEnded(10s));
  for (const auto& line : extension.outputLines())
    EXPECT_EQ(json::parse(line)["type"], "ready") << line;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 0);
}

// The first download's answer comes as the input closes, many times over:
// its completion may run before the service is released, while it is, or as
// the process exits. Whatever the moment, the process ends with status 0
// and the only file left is an attachment a "deliver" line handed out: no
// download file, and no staged file of an answer that went nowhere.
TEST_F(ExtensionProcessRace, InputClosedAsTheFirstDownloadFinishesLeavesOnlyWhatWasHandedOut) {
  constexpr int kAttempts = 40;
  int handedOutCount = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    test_support::TemporaryFolder folder;
    test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                         {{"TMPDIR", folder.path().string()}});
    ASSERT_TRUE(
        extension.write(requestLine(attempt, server_.url("/gate/" + std::to_string(attempt)))));
    {
      std::unique_lock lock(stallMutex_);
      ASSERT_TRUE(stallEnded_.wait_for(lock, 30s, [&] { return held_ == attempt + 1; }))
          << "the download never reached the server";
      openGates_.insert(attempt);
    }
    stallEnded_.notify_all();
    // Spread the close over the moments around the answer.
    std::this_thread::sleep_for(std::chrono::microseconds(attempt % 8 * 250));
    extension.closeInput();
    auto status = extension.waitForExit(20s);
    ASSERT_TRUE(status) << "the extension did not exit after its input closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the extension " << test_support::describeWaitStatus(*status);
    ASSERT_TRUE(extension.outputEnded(10s));
    std::set<fs::path> handedOut;
    for (const auto& line : extension.outputLines()) {
      json message = json::parse(line);
      if (message["type"] != "deliver") {
        EXPECT_EQ(message["type"], "ready") << line;
        continue;
      }
      for (const auto& attachment : message["content"]["attachments"]) {
        auto url = URL::fromString(attachment["url"].get<std::string>());
        ASSERT_TRUE(url && url->isFileURL()) << line;
        handedOut.insert(url->path());
      }
    }
    handedOutCount += static_cast<int>(handedOut.size());
    for (const auto& entry : fs::directory_iterator(folder.path()))
      EXPECT_TRUE(handedOut.contains(entry.path()))
          << entry.path().filename().string() << " left in the temporary folder";
  }
  std::cout << "[ race     ] " << handedOutCount << " of " << kAttempts
            << " attempts handed an attachment out\n";
}

// An expiry notice read while the answer is on its way out, many times over:
// the download is released and the notice follows 2 to 15 ms later, while
// the extension writes an answer made long by a large user info. Whatever
// the moment, the request's first line is its "deliver" (with the
// attachment when the download won), and an "error" line for the notice, if
// any, comes after it.
TEST_F(ExtensionProcessRace, AnExpiryCrossingTheAnswerIsRefusedOnlyAfterTheDeliverLine) {
  constexpr int kAttempts = 60;
  test_support::TemporaryFolder folder;
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  ASSERT_TRUE(extension.waitForOutput([](const auto& lines) { return !lines.empty(); }, 30s));
  const std::string padding(600 * 1024, 'p');
  int errorFirst = 0, errorAfter = 0, enriched = 0;
  std::size_t read = 0;  // the output lines looked at so far
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string identifier = "crossing-" + std::to_string(attempt);
    json userInfo = {
        {"padding", padding},
        {"aps", {{"mutable-content", 1}, {"alert", {{"title", "t"}}}}},
        {"ab",
         {{"att", {{"url", server_.url("/gate/" + std::to_string(attempt))}, {"type", "jpg"}}}}}};
    ASSERT_TRUE(extension.write(protocol::encode(protocol::HostMessage(
        protocol::Request{identifier, {{"title", "Crossing"}, {"userInfo", userInfo}}}))));
    {
      std::unique_lock lock(stallMutex_);
      ASSERT_TRUE(stallEnded_.wait_for(lock, 30s, [&] { return held_ == attempt + 1; }))
          << "the download never reached the server";
      openGates_.insert(attempt);
    }
    stallEnded_.notify_all();
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + attempt % 14 * 1000));
    ASSERT_TRUE(
        extension.write(protocol::encode(protocol::HostMessage(protocol::Expire{identifier}))));
    // Lines are served in order: once the notice for a request nobody has is
    // refused, the notice before it has been answered as well.
    const std::string marker = "marker-" + std::to_string(attempt);
    ASSERT_TRUE(extension.write(protocol::encode(protocol::HostMessage(protocol::Expire{marker}))));
    // The lines for this request and the marker, each line read once.
    std::vector<json> answers;
    bool marked = false;
    ASSERT_TRUE(extension.waitForOutput(
        [&](const std::vector<std::string>& lines) {
          for (; read < lines.size(); ++read) {
            json message = json::parse(lines[read], nullptr, false);
            if (!message.is_object())
              continue;
            std::string id = message.value("identifier", "");
            if (id == marker && message.value("type", "") == "error")
              marked = true;
            else if (id == identifier && message.value("type", "") != "dropped")
              answers.push_back(std::move(message));
          }
          return marked && std::any_of(answers.begin(), answers.end(), [](const json& answer) {
                   return answer["type"] == "deliver";
                 });
        },
        30s));
    ASSERT_FALSE(answers.empty());
    if (answers[0]["type"] != "deliver") {
      ++errorFirst;
      ADD_FAILURE() << "the first line for the request is not its deliver line: "
                    << answers[0].dump().substr(0, 200);
      continue;
    }
    errorAfter += answers.size() > 1;
    if (!answers[0]["content"]["attachments"].empty()) {
      ++enriched;
      EXPECT_EQ(answers[0]["content"]["userInfo"]["padding"], padding);
    }
  }
  std::cout << "[ race     ] " << kAttempts << " attempts: " << enriched << " enriched, "
            << errorAfter << " expiry notices refused after the deliver line, " << errorFirst
            << " refused before it\n";
  extension.closeInput();
  auto status = extension.waitForExit(20s);
  ASSERT_TRUE(status) << "the extension did not exit after its input closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the extension " << test_support::describeWaitStatus(*status);
}

// Expiry notices for requests whose download never answers, one after
// another in one process, each answer made long by a large user info: the
// service answers the notice with the original content, and that answer is
// the request's only one. Its downloads stop once the service is released,
// so a stopped download's completion finds no service to hand a second
// content to (a "dropped" line) while the answer is being written.
TEST_F(ExtensionProcessRace, AnExpiredRequestsStoppedDownloadHandsNoSecondContent) {
  constexpr int kAttempts = 30;
  // Listens and never accepts: connections wait in its backlog unanswered.
  posix::FileDescriptor silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 1024), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.jpg";

  test_support::TemporaryFolder folder;
  test_support::ChildProcess extension({QB_EXTENSION_EXECUTABLE},
                                       {{"TMPDIR", folder.path().string()}});
  const std::string padding(600 * 1024, 'p');
  std::size_t read = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string identifier = "never-" + std::to_string(attempt);
    json userInfo = {{"padding", padding},
                     {"aps", {{"mutable-content", 1}, {"alert", {{"title", "t"}}}}},
                     {"ab", {{"att", {{"url", url}, {"type", "jpg"}}}}}};
    ASSERT_TRUE(extension.write(protocol::encode(protocol::HostMessage(
        protocol::Request{identifier, {{"title", "Never"}, {"userInfo", userInfo}}}))));
    ASSERT_TRUE(
        extension.write(protocol::encode(protocol::HostMessage(protocol::Expire{identifier}))));
    ASSERT_TRUE(extension.waitForOutput(
        [&](const std::vector<std::string>& lines) {
          for (; read < lines.size(); ++read) {
            json message = json::parse(lines[read], nullptr, false);
            if (message.is_object() && message.value("type", "") == "deliver" &&
                message.value("identifier", "") == identifier)
              return true;
          }
          return false;
        },
        30s));
  }
  extension.closeInput();
  auto status = extension.waitForExit(20s);
  ASSERT_TRUE(status) << "the extension did not exit after its input closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the extension " << test_support::describeWaitStatus(*status);
  ASSERT_TRUE(extension.outputEnded(10s));
  int delivered = 0, dropped = 0;
  for (const auto& line : extension.outputLines()) {
    json message = json::parse(line);
    delivered += message["type"] == "deliver";
    if (message["type"] == "dropped") {
      ++dropped;
      ADD_FAILURE() << "a second content after the expiry notice: " << line;
    }
  }
  EXPECT_EQ(delivered, kAttempts);
  std::cout << "[ race     ] " << kAttempts << " expired requests, " << dropped
            << " second contents\n";
}

}  // namespace
