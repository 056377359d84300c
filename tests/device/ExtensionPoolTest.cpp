// One long-lived extension process serving many requests: real extension
// processes (the bundled extension, and a scripted stand-in that can be made
// slow, greedy or broken), real threads, real files in the process's private
// folder, and TMPDIR checked empty after every test.
#include "device/ExtensionPool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/OneShotRunner.h"
#include "device/PrivateFolder.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestSupport.h"

using namespace device;

namespace {

using namespace std::chrono_literals;
using protocol::Answered;

constexpr std::uint64_t kMB = 1 << 20;

// The log lines of every process, as they arrive on the pool's threads.
class LogWatch {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // Waits (up to 20 s) for a line that holds `text`.
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos)
          return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

nlohmann::json content(const std::string& body,
                       const nlohmann::json& script = nlohmann::json::object()) {
  return {{"title", "Title"},
          {"body", body},
          {"userInfo",
           {{"aps", {{"alert", {{"title", "Title"}, {"body", body}}}, {"mutable-content", 1}}},
            {"script", script}}}};
}

ExtensionLimits limits(double timeLimit = 30,
                       double grace = 2,
                       std::uint64_t memoryMB = kDefaultMemoryLimitMB) {
  ExtensionLimits limits;
  limits.timeLimit = std::chrono::duration<double>(timeLimit);
  limits.grace = std::chrono::duration<double>(grace);
  limits.memoryLimitBytes = memoryMB * kMB;
  return limits;
}

long long pidOf(const RequestRunOutcome& outcome) {
  return outcome.ready.is_object() ? outcome.ready.value("pid", -1ll) : -1;
}

std::string bodyOf(const RequestRunOutcome& outcome) {
  return outcome.content.is_object() ? outcome.content.value("body", "") : "";
}

bool processExists(long long pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

class PoolFixture {
 protected:
  PoolFixture() : tmpdir_(temporary_.path()) {}

  ExtensionPool& pool(const std::string& executable = QB_SCRIPTED_EXTENSION, double idleExit = 30) {
    ExtensionPoolSettings settings;
    settings.executable = executable;
    settings.idleExit = std::chrono::duration<double>(idleExit);
    settings.onLogLine = [this](const std::string& line) { log_.add(line); };
    pool_ = std::make_unique<ExtensionPool>(settings);
    return *pool_;
  }

  // Ends the pool and checks that nothing of it is left in TMPDIR.
  void expectNothingLeft() {
    pool_.reset();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_.path()))
      left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << ::testing::PrintToString(left);
  }

  test_support::TemporaryFolder temporary_;
  test_support::ScopedTmpdir tmpdir_;
  LogWatch log_;
  std::unique_ptr<ExtensionPool> pool_;
};

// --- one process reused ---------------------------------------------------

struct ReuseCase {
  const char* name;
  const char* executable;
  // What the answer's body is for a request with body "B".
  bool marksTheBody;
};

void PrintTo(const ReuseCase& c, std::ostream* os) {
  *os << c.name;
}

class ExtensionPoolReuseTest : public PoolFixture, public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ExtensionPoolReuseTest, OneProcessServesRequestOneAfterAnother) {
  const ReuseCase& c = GetParam();
  ExtensionPool& extensions = pool(c.executable);
  long long firstPid = -1;
  for (int i = 0; i < 4; ++i) {
    std::string body = "request " + std::to_string(i);
    RequestRunOutcome outcome = extensions.run("R" + std::to_string(i), content(body), limits());
    ASSERT_TRUE(outcome.started) << outcome.failure;
    ASSERT_EQ(outcome.answered, Answered::kHandler) << outcome.failure;
    long long pid = pidOf(outcome);
    if (i == 0)
      firstPid = pid;
    EXPECT_EQ(pid, firstPid) << "request " << i << " was served by another process";
    EXPECT_EQ(bodyOf(outcome),
              c.marksTheBody ? body + " (answered by " + std::to_string(firstPid) + ")" : body);
    EXPECT_EQ(outcome.memoryLimitBytes, kDefaultMemoryLimitBytes);
    EXPECT_EQ(outcome.timeLimitMs, 30'000);
    EXPECT_GT(outcome.peakFootprintBytes, 0u);
    EXPECT_LT(outcome.peakFootprintBytes, kDefaultMemoryLimitBytes);
    ASSERT_TRUE(outcome.folder);
    extensions.release(outcome, nullptr);
  }
  EXPECT_GT(firstPid, 0);
  EXPECT_EQ(extensions.processesStarted(), 1u);
  EXPECT_EQ(extensions.servingPid(), firstPid);
  expectNothingLeft();
  EXPECT_FALSE(processExists(firstPid));
}

INSTANTIATE_TEST_SUITE_P(
    Pool,
    ExtensionPoolReuseTest,
    ::testing::Values(ReuseCase{"ScriptedExtension", QB_SCRIPTED_EXTENSION, true},
                      ReuseCase{"BundledExtension", QB_EXTENSION_EXECUTABLE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- several requests at once ---------------------------------------------

class ExtensionPoolTest : public PoolFixture, public ::testing::Test {};

// Later requests answer sooner, so that answers come back in another order
// than the requests went out; each caller must get its own.
TEST_F(ExtensionPoolTest, RequestsFromSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
  ExtensionPool& extensions = pool();
  constexpr int kThreads = 6;
  constexpr int kEach = 3;
  std::vector<RequestRunOutcome> outcomes(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int n = t * kEach + i;
        outcomes[n] = extensions.run(
            "T" + std::to_string(n),
            content("body " + std::to_string(n), {{"delayMs", 300 - 15 * n}}), limits());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::set<long long> pids;
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto& outcome = outcomes[n];
    ASSERT_EQ(outcome.answered, Answered::kHandler) << n << ": " << outcome.failure;
    pids.insert(pidOf(outcome));
    EXPECT_EQ(bodyOf(outcome), "body " + std::to_string(n) + " (answered by " +
                                   std::to_string(pidOf(outcome)) + ")");
    // Its own log record, and no other request's.
    std::vector<std::string> received;
    for (const auto& line : outcome.log) {
      if (line.find("\"received\"") != std::string::npos)
        received.push_back(line);
    }
    ASSERT_EQ(received.size(), 1u) << n << ": " << ::testing::PrintToString(outcome.log);
    EXPECT_NE(received[0].find("\"T" + std::to_string(n) + "\""), std::string::npos);
  }
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(extensions.processesStarted(), 1u);
  outcomes.clear();
  expectNothingLeft();
}

// Each request's progress observer is told the progress records of that
// request alone, in order, from requests outstanding at once.
TEST_F(ExtensionPoolTest, EachRequestIsToldTheProgressOfItsOwnDownload) {
  ExtensionPool& extensions = pool();
  constexpr int kRequests = 4;
  std::vector<std::vector<std::int64_t>> seen(kRequests), expected(kRequests);
  std::vector<RequestRunOutcome> outcomes(kRequests);
  std::vector<std::thread> threads;
  for (int n = 0; n < kRequests; ++n) {
    std::vector<std::int64_t> figures;
    for (int i = 1; i <= 3 + n; ++i)
      figures.push_back(1000 * (n + 1) + i);
    threads.emplace_back([&, n, figures] {
      outcomes[n] =
          extensions.run("P" + std::to_string(n),
                         content("body", {{"progress", figures}, {"delayMs", 200 - 40 * n}}),
                         limits(), [&, n, last = figures.back()](const DownloadProgress& progress) {
                           EXPECT_EQ(progress.expected, last);
                           seen[n].push_back(progress.bytes);
                         });
    });
    expected[n] = figures;
  }
  for (auto& thread : threads)
    thread.join();
  for (int n = 0; n < kRequests; ++n) {
    ASSERT_EQ(outcomes[n].answered, Answered::kHandler) << outcomes[n].failure;
    EXPECT_EQ(seen[n], expected[n]) << "request " << n;
  }
  outcomes.clear();
  expectNothingLeft();
}

// The bundled extension downloading for several requests at once from a
// loopback server, half of them from a port where nothing listens: each
// answer has its own attachment or none, each request's log holds only its
// own records, and the files stay until the outcome is released.
TEST_F(ExtensionPoolTest, TheBundledExtensionDownloadsForSeveralRequestsAtOnce) {
  test_support::LoopbackServer media;
  media.server().Get("/picture.jpg", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(50ms);
    response.set_content(test_support::jpegBytes(4096), "image/jpeg");
  });
  media.start();
  const int closedPort = test_support::closedLoopbackPort();
  ExtensionPool& extensions = pool(QB_EXTENSION_EXECUTABLE);

  constexpr int kRequests = 8;
  std::vector<RequestRunOutcome> outcomes(kRequests);
  std::vector<std::thread> threads;
  for (int n = 0; n < kRequests; ++n) {
    threads.emplace_back([&, n] {
      std::string url = n % 2 == 0 ? media.url("/picture.jpg")
                                   : "http://127.0.0.1:" + std::to_string(closedPort) + "/x.jpg";
      nlohmann::json request = content("body " + std::to_string(n));
      request["userInfo"]["ab"] = {{"att", {{"url", url}, {"type", "jpg"}}}};
      outcomes[n] = extensions.run("D" + std::to_string(n), request, limits());
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::set<long long> pids;
  for (int n = 0; n < kRequests; ++n) {
    const auto& outcome = outcomes[n];
    ASSERT_EQ(outcome.answered, Answered::kHandler) << n << ": " << outcome.failure;
    pids.insert(pidOf(outcome));
    const auto& attachments = outcome.content["attachments"];
    if (n % 2 == 0) {
      ASSERT_EQ(attachments.size(), 1u) << n << ": " << outcome.content.dump();
      std::string url = attachments[0].value("url", "");
      ASSERT_EQ(url.rfind("file://" + outcome.folder->path() + "/", 0), 0u) << url;
      EXPECT_EQ(test_support::readFile(url.substr(7)), test_support::jpegBytes(4096));
    } else {
      EXPECT_TRUE(attachments.empty()) << n << ": " << outcome.content.dump();
    }
    bool failedDownload = false;
    for (const auto& line : outcome.log) {
      // A record of no one request (none is written today) would go to all.
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || !record.contains("requestIdentifier"))
        continue;
      EXPECT_EQ(record.value("requestIdentifier", ""), "D" + std::to_string(n)) << line;
      failedDownload |= record.value("event", "") == "download.failed";
    }
    EXPECT_EQ(failedDownload, n % 2 == 1) << n << ": " << ::testing::PrintToString(outcome.log);
  }
  EXPECT_EQ(pids.size(), 1u);
  for (auto& outcome : outcomes)
    extensions.release(outcome, nullptr);
  expectNothingLeft();
}

// --- a process that ends while a request is outstanding -------------------

struct EndingCase {
  const char* name;
  nlohmann::json script;
  double timeLimit;
  double grace;
  // Killed with SIGKILL from outside once the request is outstanding.
  bool killFromOutside;
  const char* failure;  // held by the outcome's failure
  bool overMemoryLimit;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

class ExtensionPoolEndingTest : public PoolFixture, public ::testing::TestWithParam<EndingCase> {};

// The request outstanding gets no answer and says why, at once; the next
// request gets a new process that answers it.
TEST_P(ExtensionPoolEndingTest, TheRequestGetsTheReasonAndTheNextOneANewProcess) {
  const EndingCase& c = GetParam();
#ifdef QB_SANITIZED
  if (c.script.value("chatty", false))
    GTEST_SKIP() << "an instrumented pool reads a flood of log lines too slowly for this case";
#endif
  ExtensionPool& extensions = pool();
  RequestRunOutcome warm = extensions.run("warm", content("warm"), limits());
  ASSERT_EQ(warm.answered, Answered::kHandler) << warm.failure;
  const long long firstPid = pidOf(warm);
  extensions.release(warm, nullptr);

  RequestRunOutcome outcome;
  std::thread caller([&] {
    // The scripted extension is built without sanitizers: the device's own
    // limit applies in every build.
    outcome =
        extensions.run("doomed", content("doomed", c.script), limits(c.timeLimit, c.grace, 24));
  });
  if (c.killFromOutside) {
    ASSERT_TRUE(log_.waitFor("\"doomed\""));
    ASSERT_EQ(::kill(static_cast<pid_t>(firstPid), SIGKILL), 0);
  }
  caller.join();

  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.answered, Answered::kNone);
  EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
  EXPECT_EQ(outcome.overMemoryLimit, c.overMemoryLimit);
  EXPECT_EQ(pidOf(outcome), firstPid);
  if (c.overMemoryLimit) {
    EXPECT_GT(outcome.peakFootprintBytes, 24 * kMB);
  }
  extensions.release(outcome, nullptr);

  RequestRunOutcome next = extensions.run("next", content("next"), limits());
  ASSERT_EQ(next.answered, Answered::kHandler) << next.failure;
  EXPECT_NE(pidOf(next), firstPid);
  EXPECT_EQ(extensions.processesStarted(), 2u);
  extensions.release(next, nullptr);
  expectNothingLeft();
  EXPECT_FALSE(processExists(firstPid));
}

// The first case must stay the one killed from outside (see OneShot below).
const EndingCase kEndingCases[] = {
    EndingCase{"KilledFromOutside",
               {{"never", true}},
               30,
               2,
               true,
               "was killed by signal 9",
               false},
    EndingCase{"ExitsByItself",
               {{"exit", 3}},
               30,
               2,
               false,
               "exited with status 3 while the request was outstanding",
               false},
    EndingCase{"OverTheMemoryLimit",
               {{"allocateMB", 40}, {"holdMs", 20000}},
               30,
               2,
               false,
               "went over the device's memory limit of 24.0 MB (peak ",
               true},
    EndingCase{"IgnoresTheExpiryNotice",
               {{"never", true}},
               0.3,
               0.2,
               false,
               "did not answer within the time limit of 0.3 s, nor within 0.2 s",
               false},
    EndingCase{"IgnoresTheNoticeLoggingNonstop",
               {{"never", true}, {"chatty", true}},
               0.3,
               0.2,
               false,
               "did not answer within the time limit of 0.3 s, nor within 0.2 s",
               false}};

INSTANTIATE_TEST_SUITE_P(Pool,
                         ExtensionPoolEndingTest,
                         ::testing::ValuesIn(kEndingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same endings through the one-shot runner, a process of its own for the
// request: the same exchange, so the same reason.
class OneShotEndingTest : public PoolFixture, public ::testing::TestWithParam<EndingCase> {};

TEST_P(OneShotEndingTest, GivesTheSameReasonAsThePool) {
  const EndingCase& c = GetParam();
#ifdef QB_SANITIZED
  if (c.script.value("chatty", false))
    GTEST_SKIP() << "an instrumented host reads a flood of log lines too slowly for this case";
#endif
  OneShotRunner runner(QB_SCRIPTED_EXTENSION);
  RequestRunOutcome outcome =
      runner.run("doomed", content("doomed", c.script), limits(c.timeLimit, c.grace, 24));
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.answered, Answered::kNone);
  EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
  EXPECT_EQ(outcome.overMemoryLimit, c.overMemoryLimit);
  EXPECT_FALSE(outcome.ending.empty());
  std::string error;
  EXPECT_TRUE(runner.release(outcome, &error)) << error;
  expectNothingLeft();
}

// All but the first case, which kills the process an earlier request found.
INSTANTIATE_TEST_SUITE_P(OneShot,
                         OneShotEndingTest,
                         ::testing::ValuesIn(std::begin(kEndingCases) + 1, std::end(kEndingCases)),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the rest of a request's life -----------------------------------------

TEST_F(ExtensionPoolTest, AnAnswerAfterTheExpiryNoticeCounts) {
  ExtensionPool& extensions = pool();
  RequestRunOutcome outcome =
      extensions.run("late", content("late", {{"onExpireOnly", true}}), limits(0.2, 10));
  EXPECT_EQ(outcome.answered, Answered::kExpiry) << outcome.failure;
  EXPECT_TRUE(outcome.expirySent);
  EXPECT_EQ(outcome.timeLimitMs, 200);
  extensions.release(outcome, nullptr);
  expectNothingLeft();
}

TEST_F(ExtensionPoolTest, AnIdleProcessExitsAndTheNextRequestStartsAnother) {
  ExtensionPool& extensions = pool(QB_SCRIPTED_EXTENSION, 0.2);
  RequestRunOutcome first = extensions.run("first", content("first"), limits());
  ASSERT_EQ(first.answered, Answered::kHandler) << first.failure;
  const long long pid = pidOf(first);
  const std::string folder = first.folder->path();
  extensions.release(first, nullptr);

  for (int i = 0; i < 2000 && (extensions.servingPid() != -1 || processExists(pid)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(extensions.servingPid(), -1);
  EXPECT_FALSE(processExists(pid));
  // Its private folder went with it.
  for (int i = 0; i < 2000 && std::filesystem::exists(folder); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(folder));

  RequestRunOutcome second = extensions.run("second", content("second"), limits());
  ASSERT_EQ(second.answered, Answered::kHandler) << second.failure;
  EXPECT_EQ(extensions.processesStarted(), 2u);
  extensions.release(second, nullptr);
  expectNothingLeft();
}

// The file an answer attaches lies in the process's private folder; it
// stays while the outcome holds the folder, even once the process is gone.
TEST_F(ExtensionPoolTest, TheAnswersFilesStayUntilTheOutcomeIsReleased) {
  ExtensionPool& extensions = pool();
  RequestRunOutcome outcome =
      extensions.run("files", content("files", {{"file", "answer.txt"}}), limits());
  ASSERT_EQ(outcome.answered, Answered::kHandler) << outcome.failure;
  ASSERT_TRUE(outcome.folder);
  const std::filesystem::path file = outcome.folder->path() + "/answer.txt";
  EXPECT_EQ(outcome.content["attachments"][0].value("url", ""), "file://" + file.string());

  pool_.reset();  // the process ends
  std::ifstream stream(file);
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "attachment of files");

  outcome.folder.reset();
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  expectNothingLeft();
}

// A one-shot run under the same TMPDIR removes the private folders killed
// hosts left; a running pool's folder is locked for its process's life and
// stays, with the answer's file in it.
TEST_F(ExtensionPoolTest, ARunningPoolsFolderIsNotRemovedAsAbandoned) {
  ExtensionPool& extensions = pool();
  RequestRunOutcome outcome =
      extensions.run("files", content("files", {{"file", "answer.txt"}}), limits());
  ASSERT_EQ(outcome.answered, Answered::kHandler) << outcome.failure;
  ASSERT_TRUE(outcome.folder);
  const std::filesystem::path folder = outcome.folder->path();
  // As a host killed with kill -9 leaves its folder: unlocked, not empty.
  const std::filesystem::path abandoned = folder.parent_path() / "notification-host-Dead01";
  std::filesystem::create_directories(abandoned / "inner");
  std::ofstream(abandoned / "inner" / "download.jpg") << "left";

  auto removed = removeAbandonedPrivateFolders(folder.parent_path().string());
  EXPECT_EQ(removed, std::vector<std::string>{abandoned.string()});
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(folder / "answer.txt"));

  outcome.folder.reset();
  pool_.reset();
  expectNothingLeft();
}

// The bundled extension leaves a download it refused (a 404 page named as a
// JPEG) staged in its folder, which lives as long as the process: once a
// request's outcome is released, what in the folder belongs to no request
// still held goes, and the process keeps serving with an empty folder. An
// answer's file stays while its outcome is held.
TEST_F(ExtensionPoolTest, FilesOfReleasedRequestsDoNotPileUpInTheLongLivedFolder) {
  test_support::LoopbackServer media;
  media.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(test_support::htmlPage(), "text/html");
  });
  media.server().Get("/picture.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(test_support::jpegBytes(4096), "image/jpeg");
  });
  media.start();
  ExtensionPool& extensions = pool(QB_EXTENSION_EXECUTABLE);
  auto request = [&](const std::string& path) {
    nlohmann::json request = content(path);
    request["userInfo"]["ab"] = {{"att", {{"url", media.url(path)}, {"type", "jpg"}}}};
    return request;
  };
  auto filesIn = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  };

  RequestRunOutcome held = extensions.run("held", request("/picture.jpg"), limits());
  ASSERT_EQ(held.answered, Answered::kHandler) << held.failure;
  ASSERT_EQ(held.content["attachments"].size(), 1u) << held.content.dump();
  const std::string heldFile = held.content["attachments"][0].value("url", "").substr(7);
  const std::string folder = held.folder->path();
  for (int n = 0; n < 5; ++n) {
    RequestRunOutcome refused =
        extensions.run("refused-" + std::to_string(n), request("/missing.jpg"), limits());
    ASSERT_EQ(refused.answered, Answered::kHandler) << refused.failure;
    EXPECT_TRUE(refused.content["attachments"].empty()) << refused.content.dump();
    extensions.release(refused, nullptr);
  }
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{heldFile.substr(folder.size() + 1)});
  EXPECT_EQ(test_support::readFile(heldFile), test_support::jpegBytes(4096));

  extensions.release(held, nullptr);
  EXPECT_TRUE(filesIn(folder).empty()) << ::testing::PrintToString(filesIn(folder));
  EXPECT_EQ(extensions.processesStarted(), 1u);
  EXPECT_NE(extensions.servingPid(), -1);
  expectNothingLeft();
}

// A file the extension made for a request it has not answered yet stays
// when another request's outcome is released, and goes with its own.
TEST_F(ExtensionPoolTest, AFileOfAnUnansweredRequestStaysWhenAnotherIsReleased) {
  ExtensionPool& extensions = pool();
  RequestRunOutcome slow;
  std::thread caller([&] {
    slow =
        extensions.run("slow", content("slow", {{"file", "slow.txt"}, {"delayMs", 500}}), limits());
  });
  ASSERT_TRUE(log_.waitFor("\"slow\""));
  RequestRunOutcome quick = extensions.run("quick", content("quick"), limits());
  ASSERT_EQ(quick.answered, Answered::kHandler) << quick.failure;
  const std::filesystem::path file = quick.folder->path() + "/slow.txt";
  for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(std::filesystem::exists(file));
  extensions.release(quick, nullptr);
  caller.join();
  ASSERT_EQ(slow.answered, Answered::kHandler) << slow.failure;
  EXPECT_EQ(test_support::readFile(file), "attachment of slow");
  extensions.release(slow, nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  expectNothingLeft();
}

TEST_F(ExtensionPoolTest, ASecondRequestWithAnOutstandingIdentifierIsRefused) {
  ExtensionPool& extensions = pool();
  RequestRunOutcome first;
  std::thread caller([&] {
    first = extensions.run("twice", content("one", {{"delayMs", 500}}), limits());
  });
  ASSERT_TRUE(log_.waitFor("\"twice\""));
  RequestRunOutcome second = extensions.run("twice", content("two"), limits());
  caller.join();
  EXPECT_EQ(first.answered, Answered::kHandler) << first.failure;
  EXPECT_EQ(bodyOf(first).rfind("one (answered by ", 0), 0u) << bodyOf(first);
  EXPECT_EQ(second.answered, Answered::kNone);
  EXPECT_NE(second.failure.find("already outstanding"), std::string::npos) << second.failure;
  first = {};
  expectNothingLeft();
}

TEST_F(ExtensionPoolTest, ShuttingDownInterruptsWhatIsOutstandingAndWhatComesAfter) {
  ExtensionPool& extensions = pool();
  RequestRunOutcome outstanding;
  std::thread caller([&] {
    outstanding = extensions.run("waiting", content("waiting", {{"never", true}}), limits());
  });
  ASSERT_TRUE(log_.waitFor("\"waiting\""));
  const pid_t pid = extensions.servingPid();
  extensions.shutDown();
  caller.join();
  EXPECT_TRUE(outstanding.interrupted);
  EXPECT_EQ(outstanding.answered, Answered::kNone);
  EXPECT_FALSE(processExists(pid));
  outstanding = {};

  RequestRunOutcome after = extensions.run("after", content("after"), limits());
  EXPECT_TRUE(after.interrupted);
  EXPECT_FALSE(after.started);
  EXPECT_EQ(extensions.processesStarted(), 1u);
  expectNothingLeft();
}

TEST_F(ExtensionPoolTest, AnExecutableThatCannotBeStartedIsSaidSo) {
  ExtensionPool& extensions = pool((temporary_.path() / "no-such-executable").string());
  RequestRunOutcome outcome = extensions.run("missing", content("missing"), limits());
  EXPECT_FALSE(outcome.started);
  EXPECT_NE(outcome.failure.find("cannot be started"), std::string::npos) << outcome.failure;
  EXPECT_EQ(extensions.processesStarted(), 0u);
  expectNothingLeft();
}

}  // namespace
