// notification-host's progress meter and the reason of a download cut off by
// the time limit, against a loopback media server that sends a large file
// slowly. The meter is looked for on a real pseudo-terminal as stderr, and
// its absence on a pipe, with --json and with --no-progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kHost = QB_NOTIFICATION_HOST;

// 1 MB in 64 pieces with a pause before each: a download of a second or two.
constexpr std::size_t kPiece = 16 * 1024;
constexpr std::size_t kTotal = 64 * kPiece;

struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the host with `args` and TMPDIR `tmp`; its stderr is a pseudo-
// terminal when `terminal`, else a pipe. Everything both streams carried is
// collected until the host has exited. A host still running after a minute
// is killed and the case fails.
HostRun runHost(const std::vector<std::string>& args, const fs::path& tmp, bool terminal) {
  int out[2], err[2] = {-1, -1};
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  if (terminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    err[0] = master;
    err[1] = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  }
  EXPECT_GE(err[1], 0);

  std::vector<std::string> envText;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).rfind("TMPDIR=", 0) != 0)
      envText.emplace_back(*entry);
  }
  envText.push_back("TMPDIR=" + tmp.string());
  std::vector<char*> envp;
  for (auto& text : envText)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{kHost.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  HostRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ADD_FAILURE() << "notification-host did not finish within a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents)
        continue;
      char chunk[8192];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        // A terminal's master reads EIO once no one holds the other end.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class SlowDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/slow.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "video/mp4",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(20ms);
                                 return sink.write(body_.data() + offset,
                                                   std::min(kPiece, body_.size() - offset));
                               });
    });
    server_.start();
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the host left files in its TMPDIR";
  }

  fs::path payload() {
    json payload{
        {"aps", {{"alert", {{"title", "Clip"}, {"body", "Watch"}}}, {"mutable-content", 1}}},
        {"ab", {{"att", {{"url", server_.url("/slow.mp4")}, {"type", "mp4"}}}}}};
    return work_.write("payload.json", payload.dump());
  }

  HostRun deliver(std::vector<std::string> args, bool terminal) {
    args.insert(args.end(), {"--store", (work_.path() / "store").string(), payload().string()});
    return runHost(args, tmp_.path(), terminal);
  }

  const std::string body_ = test_support::mp4VideoBytes(kTotal);
  test_support::TemporaryFolder work_;
  test_support::TemporaryFolder tmp_;
  test_support::LoopbackServer server_;
};

struct MeterCase {
  const char* name;
  std::vector<std::string> args;
  bool terminal;
  bool meter;
};

void PrintTo(const MeterCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgressMeterTest : public SlowDownloadTest,
                          public ::testing::WithParamInterface<MeterCase> {};

TEST_P(ProgressMeterTest, ShowsOnATerminalOnlyAndIsClearedAtTheEnd) {
  const MeterCase& c = GetParam();
  HostRun run = deliver(c.args, c.terminal);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The clip is attached either way.
  EXPECT_NE(run.out.find("Clip"), std::string::npos) << run.out;

  const std::string meter = "\rnotification-host: downloading ";
  if (!c.meter) {
    EXPECT_EQ(run.err.find("downloading"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    return;
  }
  std::size_t first = run.err.find(meter);
  ASSERT_NE(first, std::string::npos) << run.err;
  // Each redraw is one line with how much of the 1 MB has come, put over
  // the last one; nothing else is written after it until it is cleared
  // (with --verbose, before each line of the log), and the last one is.
  std::size_t redraws = 0, last = 0;
  for (std::size_t at = first; at != std::string::npos; at = run.err.find(meter, at + 1)) {
    std::size_t end = run.err.find("\033[K", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = run.err.substr(at + 1, end - at - 1);
    EXPECT_NE(line.find(" of 1 MB ("), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    last = end + 3;
    EXPECT_EQ(run.err.compare(last, 1, "\r"), 0) << run.err.substr(at);
    ++redraws;
  }
  EXPECT_LT(redraws, kTotal / kPiece) << "not one a piece";
  EXPECT_EQ(run.err.compare(last, 4, "\r\033[K"), 0) << run.err.substr(last);
}

INSTANTIATE_TEST_SUITE_P(
    Streams,
    ProgressMeterTest,
    ::testing::Values(MeterCase{"OnATerminal", {}, true, true},
                      MeterCase{"OnATerminalWithVerbose", {"--verbose"}, true, true},
                      MeterCase{"OnAPipe", {}, false, false},
                      MeterCase{"WithJson", {"--json"}, true, false},
                      MeterCase{"WithNoProgress", {"--no-progress"}, true, false}),
    [](const ::testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });

TEST_F(SlowDownloadTest, TheTimeLimitsReasonSaysHowMuchHadArrived) {
  HostRun run = deliver({"--json", "--time-limit", "1"}, false);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["attachments"], json::array());
  const json& reason = report["extension"]["fallbackReason"];
  ASSERT_TRUE(reason.is_string()) << report.dump(2);
  const std::string text = reason.get<std::string>();
  EXPECT_NE(text.find("The time limit of 1 s ran out before the extension had finished: its "
                      "download of " +
                      server_.url("/slow.mp4") + " timed out after "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" of 1 MB had arrived; on the expiry notice it handed back the original "
                      "content."),
            std::string::npos)
      << text;
}

}  // namespace
