// A full disk under the real notification-host-serve: its data folder (or
// only its attachment store) on a small tmpfs the test mounts in a mount
// namespace of its own (so that nothing outlives the test), filled by pushes
// over h2c with curl, then grown with `mount -o remount,size=`. Where
// mounting is refused (not root, no namespaces) the cases say so and skip.
//
// Every row checks the same promises: no push answered 200 is missing from
// the log or delivered other than once; none refused is delivered; the log
// opens cleanly afterwards. The rows add what their fault must show.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/PushLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Payloads.h"
#include "tests/support/ServeProcess.h"
#include "tests/support/TestSupport.h"

using namespace push_server;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;

const std::string kServe = QB_SERVE;
const std::string kToken = "8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f5e7a9c1b3d5f7e9a1c3e5f7a9b1d3f5e";
constexpr auto kWait = 60s;

// Mounting in a namespace of the test process's own: the server it starts
// shares it, and the mounts go with the process whatever happens.
std::string enterMountNamespace() {
  static std::string refusal = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return std::string();
  }();
  return refusal;
}

// A tmpfs of `kilobytes` at `folder`, unmounted by the destructor.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, int kilobytes) : folder_(folder) {
    fs::create_directories(folder);
    std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
      refusal_ = "mounting a tmpfs at " + folder.string() + ": " + std::strerror(errno);
  }
  ~SmallDisk() {
    if (refusal_.empty())
      ::umount2(folder_.c_str(), MNT_DETACH);
  }
  const std::string& refusal() const { return refusal_; }
  bool grow(int kilobytes) {
    std::string options = "size=" + std::to_string(kilobytes) + "k";
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path folder_;
  std::string refusal_;
};

struct Answer {
  int status = 0;
  std::string apnsId;
};

// `count` pushes of `payload` over h2c, one curl after another; the server
// names each apns-id. One answer per push (status 0: none came).
std::vector<Answer> push(int port,
                         const std::string& topic,
                         const fs::path& payloadFile,
                         const std::string& type,
                         int count) {
  const std::vector<std::string> argv{
      "/usr/bin/curl",
      "--silent",
      "--http2-prior-knowledge",
      "--max-time",
      "60",
      "-o",
      "/dev/null",
      "-w",
      "%{http_code} %header{apns-id}",
      "-H",
      "authorization: bearer " + test_support::unverifiedProviderToken(),
      "-H",
      "apns-topic: " + topic,
      "-H",
      "apns-push-type: " + type,
      "-H",
      std::string("apns-priority: ") + (type == "alert" ? "10" : "5"),
      "--data-binary",
      "@" + payloadFile.string(),
      "http://127.0.0.1:" + std::to_string(port) + "/3/device/" + kToken};
  std::vector<Answer> answers;
  for (int i = 0; i < count; ++i) {
    ChildProcess curl(argv);
    curl.closeInput();
    curl.waitForExit(kWait);
    curl.outputEnded(kWait);
    Answer answer;
    auto lines = curl.outputLines();
    std::string line = lines.empty() ? std::string() : lines.front();
    auto space = line.find(' ');
    answer.status = std::atoi(line.substr(0, space).c_str());
    if (space != std::string::npos)
      answer.apnsId = line.substr(space + 1);
    answers.push_back(answer);
  }
  return answers;
}

int countOf(const std::vector<Answer>& answers, int status) {
  return int(std::count_if(answers.begin(), answers.end(),
                           [&](const Answer& a) { return a.status == status; }));
}

int linesWith(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Waits for the log to hold no pending push; how many are left (-1 when
// the server is gone or its inbox does not answer).
int waitForNoPending(test_support::ServeProcess& serve) {
  int pending = -1;
  for (int i = 0; i < 1200 && pending != 0; ++i) {
    if (serve.process().outputEnded(0ms))
      return -1;  // it exited: nothing more will be delivered
    auto list = serve.inbox().Get("/api/notifications?status=pending&limit=10000");
    json body = list && list->status == 200 ? json::parse(list->body, nullptr, false) : json();
    if (body.is_object() && body.contains("notifications"))
      body = body["notifications"];
    pending = body.is_array() ? int(body.size()) : -1;
    if (pending != 0)
      std::this_thread::sleep_for(100ms);
  }
  return pending;
}

struct DiskFullCase {
  std::string name;
  // The folder on the small disk: the data folder or its attachment store.
  std::string mounted;
  int kilobytes;
  // Pushes while the disk is full: background ones of 3 KB, or alerts
  // naming a 200 KB photo.
  std::string pushType;
  int pushesWhileFull;
  bool killWhileFull;
  friend void PrintTo(const DiskFullCase& c, std::ostream* out) { *out << c.name; }
};

class DiskFullTest : public ::testing::TestWithParam<DiskFullCase> {
 protected:
  test_support::TemporaryFolder root_;
};

TEST_P(DiskFullTest, NothingAcceptedIsLostAndTheFaultIsToldPlainly) {
  const DiskFullCase& c = GetParam();
  if (std::string refusal = enterMountNamespace(); !refusal.empty())
    GTEST_SKIP() << "mounting is refused here (" << refusal << "): no full disk to test";
  const fs::path data = root_.path() / "data";
  fs::create_directories(root_.path() / "tmp");
  ::mkdir(data.c_str(), 0700);
  const fs::path small = c.mounted == "store" ? data / "attachments" : data;
  SmallDisk disk(small, c.kilobytes);
  if (!disk.refusal().empty())
    GTEST_SKIP() << "mounting is refused here (" << disk.refusal() << "): no full disk to test";

  const std::string photo = test_support::jpegBytes(200000);
  test_support::LoopbackServer media;
  media.server().Get("/photo.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(photo, "image/jpeg");
  });
  media.start();
  const fs::path payloadFile = root_.path() / "payload.json";
  std::ofstream(payloadFile, std::ios::binary)
      << (c.pushType == "alert"
              ? test_support::alertPayload("Full", "A full disk", media.url("/photo.jpg")).dump()
              : json{{"aps", {{"content-available", 1}}}, {"padding", std::string(3000, 'x')}}
                    .dump());

  // curl opens its streams at once, before its token was seen.
  const std::vector<std::string> arguments{
      "--plaintext", "--threads", "4", "--time-limit", "20", "--allow-streams-before-token"};
  std::string stderrText;
  std::vector<std::string> lines;
  auto serve = std::make_unique<test_support::ServeProcess>(kServe, root_.path(), arguments, kWait);
  ASSERT_TRUE(serve->started()) << serve->logText();
  const std::string topic = serve->value("topic");
  auto keep = [&] {
    serve->process().outputEnded(kWait);
    stderrText += serve->logText();
    for (auto& line : serve->lines())
      lines.push_back(line);
  };

  std::vector<Answer> answers =
      push(serve->apnsPort(), topic, payloadFile, c.pushType, c.pushesWhileFull);
  const int refusedWhileFull = int(answers.size()) - countOf(answers, 200);
  ASSERT_EQ(countOf(answers, 0), 0) << "pushes unanswered; stderr:\n" << serve->logText();
  if (c.killWhileFull) {
    ::kill(serve->pid(), SIGKILL);
    serve->process().waitForExit(kWait);
    keep();
    serve.reset();
  }
  if (c.mounted == "store") {  // delivered while the store is still full
    EXPECT_EQ(waitForNoPending(*serve), 0) << serve->logText();
  }
  ASSERT_TRUE(disk.grow(16 * 1024));
  if (!serve) {
    serve = std::make_unique<test_support::ServeProcess>(kServe, root_.path(), arguments, kWait);
    ASSERT_TRUE(serve->started()) << serve->logText();
  }
  // Space again: every push is taken in.
  std::vector<Answer> after = push(serve->apnsPort(), topic, payloadFile, c.pushType, 20);
  EXPECT_EQ(countOf(after, 200), 20) << serve->logText();
  answers.insert(answers.end(), after.begin(), after.end());

  // Every delivery, then the server stops.
  EXPECT_EQ(waitForNoPending(*serve), 0) << serve->logText();
  ::kill(serve->pid(), SIGTERM);
  auto status = serve->process().waitForExit(kWait);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  keep();

  // The log opens cleanly and holds what was answered.
  std::string error;
  PushLog::OpenFailure failure;
  auto log = PushLog::open(data / "pushes.sqlite", &error, &failure);
  ASSERT_TRUE(log) << error;
  PushFilter all;
  all.limit = 100000;
  std::map<std::string, std::vector<StoredPush>> rows;
  for (auto& row : log->list(all))
    rows[row.push.apnsId].push_back(row);
  std::map<std::string, int> shown;
  for (const auto& line : lines) {
    json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "shown")
      ++shown[event.value("apnsId", "")];
  }
  int accepted = 0;
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.apnsId + " answered " + std::to_string(answer.status));
    const auto& found = rows[answer.apnsId];
    if (answer.status == 200) {
      ++accepted;
      ASSERT_EQ(found.size(), 1u);
      EXPECT_TRUE(found[0].status == "shown" || found[0].status == "not-displayed")
          << found[0].status;
      EXPECT_EQ(shown[answer.apnsId], 1);
    } else {
      EXPECT_TRUE(answer.status == 500 || answer.status == 503) << answer.status;
      EXPECT_EQ(shown[answer.apnsId], 0);
      for (const auto& row : found)
        EXPECT_TRUE(row.status != "shown" && row.status != "not-displayed") << row.status;
    }
  }
  EXPECT_GT(accepted, 20);

  if (c.mounted == "data") {
    // Full: refused, and told once as it starts and (when the server lived
    // through it) once as it ends, with the counts.
    EXPECT_GT(refusedWhileFull, 0);
    EXPECT_EQ(linesWith(stderrText, "the push log cannot be written"), 1) << stderrText;
    if (!c.killWhileFull) {
      EXPECT_EQ(linesWith(stderrText, "the push log is written again"), 1) << stderrText;
      EXPECT_NE(stderrText.find("failed commit"), std::string::npos) << stderrText;
      EXPECT_NE(stderrText.find(" answered 500 meanwhile"), std::string::npos) << stderrText;
    }
  } else {
    // The store full: every push shown, the first ones unaltered with the
    // plain reason, the later ones with their photo.
    EXPECT_EQ(refusedWhileFull, 0);
    for (int i = 0; i < int(answers.size()); ++i) {
      const auto& row = rows[answers[std::size_t(i)].apnsId];
      ASSERT_EQ(row.size(), 1u);
      auto record = json::parse(row[0].record.empty() ? "{}" : row[0].record, nullptr, false);
      std::string text = record.dump();
      if (i < c.pushesWhileFull) {
        EXPECT_NE(text.find("the device has no space for the attachment"), std::string::npos)
            << text;
        EXPECT_EQ(record.value("attachments", json::array()).size(), 0u) << text;
      } else {
        EXPECT_EQ(record.value("attachments", json::array()).size(), 1u) << text;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Disks,
    DiskFullTest,
    ::testing::Values(DiskFullCase{"PushLogFull", "data", 256, "background", 150, false},
                      DiskFullCase{"PushLogFullKilledInTheMiddle", "data", 256, "background", 150,
                                   true},
                      DiskFullCase{"AttachmentStoreFull", "store", 64, "alert", 3, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
