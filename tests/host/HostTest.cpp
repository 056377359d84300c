/*
 * Starts the host as a child process, feeds its stdin, and gathers stdout, stderr and the exit
 * status into a HostRun. The fixture builds on that in layers: deliver() writes a payload file and
 * adds the store, host() adds the case's TMPDIR, and runHost() does the fork and the reading.
 * TearDown then fails the case if that TMPDIR still holds something. The rest writes small script
 * bundles to stand in for the extension, and makes payloads and checks that must agree with each
 * other.
 */
#include "tests/host/HostTest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "content/URL.h"

// POSIX has the program declare this variable itself.
extern char** environ;

namespace host_test {

namespace {

// The executable's name here must match the file fakeBundle writes beside it.
const std::string kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>quillobraneNotification</string>
	<key>CFBundleIdentifier</key>
	<string>com.quillobrane.app.notification</string>
	<key>NSExtension</key>
	<dict>
		<key>NSExtensionPointIdentifier</key>
		<string>com.apple.usernotifications.service</string>
		<key>NSExtensionPrincipalClass</key>
		<string>$(PRODUCT_MODULE_NAME).NotificationService</string>
	</dict>
</dict>
</plist>
)";

}  // namespace

// Parsing with exceptions off turns bad input into a discarded value, so the failure can show both
// streams. The empty object lets a caller go on indexing its copy, where missing keys read as
// null.
json HostRun::report() const {
  json parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "stdout is not JSON:\n" << out << "\nstderr:\n" << err;
  return parsed.is_discarded() ? json::object() : parsed;
}

HostRun runHost(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& environment,
                const std::string& input,
                const std::function<void(pid_t)>& onStarted,
                Stderr stderrTo) {
  // Both vectors of strings are filled before pointers into them are taken, since a reallocation
  // could move the text, and they live until execve has used them.
  std::vector<std::string> envText;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // An overridden variable is dropped here and added below, so the host sees it once: with
    // TMPDIR in `environment`, the inherited "TMPDIR=..." entry is skipped.
    if (!environment.count(name))
      envText.push_back(text);
  }
  for (const auto& [name, value] : environment)
    envText.push_back(name + "=" + value);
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

  // dup2 clears close-on-exec on the copies, so the host keeps just descriptors 0, 1 and 2 of
  // these. Without the flag it would also hold the write end of its own stdin and never read an
  // end of file.
  int in[2], out[2], err[2] = {-1, -1};
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  if (stderrTo == Stderr::kTerminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    // The master takes the place of a pipe's read end and the terminal that of its write end, so
    // the code below treats both kinds alike.
    err[0] = master;
    err[1] = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  }
  EXPECT_GE(err[1], 0);
  // The test may have server threads running, so the child makes only async-signal-safe calls
  // before execve; 127 reports that execve failed. The parent must close its copies of the child's
  // ends, or the reads below would not see the streams end.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (onStarted)
    onStarted(pid);
  std::size_t written = 0;
  ::signal(SIGPIPE, SIG_IGN);
  // A write may take part of the input, so the rest is sent in further rounds. With SIGPIPE
  // ignored, a host that exits without reading ends this loop with an error and does not kill the
  // test.
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  HostRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // Worked out anew each round, so a host that keeps writing cannot stretch the minute.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ADD_FAILURE() << "notification-host did not finish within a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll is tried again with the time that remains.
    if (::poll(fds, 2, static_cast<int>(left)) < 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, since a closed pipe may report POLLHUP without POLLIN.
      if (fds[i].fd < 0 || !fds[i].revents)
        continue;
      char chunk[8192];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        // A terminal's master reads EIO once no one holds the other end.
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the closing loop below does not close this one a
        // second time.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // After a normal end both are already -1; this closes what the timeout left open.
  for (auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal is reported the way a shell does it: a host killed by SIGKILL (9) gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Folders are listed too, so an empty one left behind also counts.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  if (!fs::exists(folder, ignored))
    return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
    names.push_back(fs::relative(entry.path(), folder).string());
  return names;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += "  " + line + "\n";
  return text;
}

// Nested brace lists of key and value pairs become JSON objects. expectOriginalText repeats the
// texts and numbers under "aps", so change the two together.
json payloadNaming(const std::string& url, const std::string& type) {
  return {{"aps",
           {{"alert",
             {{"title", "Harbour at dawn"}, {"subtitle", "Picture of the day"}, {"body", "Look"}}},
            {"badge", 7},
            {"sound", "default"},
            {"thread-id", "pictures"},
            {"category", "PICTURE"},
            {"mutable-content", 1}}},
          {"ab", {{"att", {{"url", url}, {"type", type}}}}},
          {"count", 1},
          {"ratio", 1.5},
          {"flag", true}};
}

void expectOriginalText(const json& report) {
  EXPECT_EQ(report["title"], "Harbour at dawn");
  EXPECT_EQ(report["subtitle"], "Picture of the day");
  EXPECT_EQ(report["body"], "Look");
  EXPECT_EQ(report["badge"], 7);
  EXPECT_EQ(report["sound"], "default");
  EXPECT_EQ(report["threadIdentifier"], "pictures");
  EXPECT_EQ(report["categoryIdentifier"], "PICTURE");
  EXPECT_EQ(report["attachments"], json::array());
}

std::string fallbackReason(const json& report) {
  // Both keys must be there, since indexing a const json does not add a missing one.
  const json& reason = report["extension"]["fallbackReason"];
  return reason.is_string() ? reason.get<std::string>() : std::string();
}

void serve(test_support::LoopbackServer& server,
           const std::string& path,
           const std::string& bytes,
           const std::string& type) {
  // Captures copies, because the handler runs on later requests, when the caller's arguments may
  // be gone.
  server.server().Get(path, [bytes, type](const httplib::Request&, httplib::Response& response) {
    response.set_content(bytes, type);
  });
}

fs::path pathOfFileURL(const std::string& text) {
  auto url = URL::fromString(text);
  EXPECT_TRUE(url && url->isFileURL()) << text;
  return url ? fs::path(url->path()) : fs::path();
}

void HostTest::TearDown() {
  auto left = entriesOf(tmp_.path());
  EXPECT_TRUE(left.empty()) << "left in the temporary folder:\n" << joinedLines(left);
}

HostRun HostTest::host(const std::vector<std::string>& args,
                       const std::string& input,
                       std::map<std::string, std::string> environment,
                       const std::function<void(pid_t)>& onStarted,
                       Stderr stderrTo) {
  // emplace does nothing when the key is present.
  environment.emplace("TMPDIR", tmp_.path().string());  // unless the case sets its own
  return runHost(args, environment, input, onStarted, stderrTo);
}

HostRun HostTest::deliver(const json& payload, std::vector<std::string> args, Stderr stderrTo) {
  // The counter gives each delivery its own file, payload-1.json, then payload-2.json, so a case
  // can deliver several times.
  fs::path file = work_.write("payload-" + std::to_string(++payloads_) + ".json", payload.dump());
  args.push_back("--store");
  args.push_back(store().string());
  args.push_back(file.string());
  return host(args, "", {}, {}, stderrTo);
}

fs::path HostTest::fakeBundle(const std::string& name, const std::string& script) const {
  fs::path bundle = work_.path() / name;
  fs::create_directories(bundle);
  std::ofstream(bundle / "Info.plist") << kInfoPlist;
  fs::path executable = bundle / "quillobraneNotification";
  // The stream is a temporary, closed at the end of the statement, so the script is complete
  // before it gets its mode and is started.
  std::ofstream(executable) << "#!/bin/sh\n" << script;
  fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  return bundle;
}

// After touching the marker, the script reads its stdin to the end without answering, so a run
// that starts it lasts until the host's limits end it.
fs::path HostTest::markingBundle() const {
  return fakeBundle("marking.appex", "touch '" + marker().string() + "'\ncat >/dev/null\n");
}

}  // namespace host_test
