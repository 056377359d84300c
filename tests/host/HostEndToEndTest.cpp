// notification-host end to end: real host processes running the real
// extension bundle (or small fake bundles written here), against a real HTTP
// server on loopback, with real files in temporary folders. Every case runs
// the host with TMPDIR pointing at a fresh folder and checks afterwards that
// nothing was left in it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/URL.h"
#include "server/apns/TlsMaterial.h"
#include "tests/support/MarkdownTable.h"
#include "tests/support/TestSupport.h"

// Most cases build a payload and input files, start a host process through `runHost`, and compare
// its exit status, stdout, stderr and files with what is expected. `HostTest` owns a work folder
// for inputs, bundles and the store, and a separate TMPDIR that its teardown checks; `host`
// supplies the TMPDIR and `deliver` adds the payload file and the store. Cases that use a server
// register its routes, start it, and then put its URL into the payload, because the port is chosen
// at run time. Parameterized suites put such values in callbacks or placeholder words that the
// test body fills in. Shell scripts packed as bundles stand in for the extension where it has to
// misbehave.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::LoopbackServer;
using test_support::readFile;
using test_support::TemporaryFolder;

// `runHost` passes this path to `execve`, which does no PATH search, so the macro must give the
// path of the executable itself.
const fs::path kHost = QB_NOTIFICATION_HOST;
const fs::path kExamples = QB_EXAMPLES_DIR;

struct HostRun {
  // Holds the host's own exit status, or 128 plus the signal number when a signal ended it, so
  // SIGKILL gives 137. It is -1 until `runHost` has reaped the process, and 127 means that the
  // executable could not be started.
  int exitCode = -1;
  std::string out;
  std::string err;

  // Parses stdout with exceptions switched off, so malformed output comes back as a discarded
  // value. That is recorded as a failure along with stderr, which usually says why, and an empty
  // object is returned so that the case can go on to its other checks.
  json report() const {
    json parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "stdout is not JSON:\n" << out << "\nstderr:\n" << err;
    return parsed.is_discarded() ? json::object() : parsed;
  }
};

// Runs notification-host with `args`, the test's environment changed by
// `environment`, and `input` on its stdin; collects what it writes and its
// exit status. A host that is still running after a minute is killed and
// the case fails. `onStarted` is called with the host's process id once it
// runs.
HostRun runHost(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& environment,
                const std::string& input = "",
                const std::function<void(pid_t)>& onStarted = {}) {
  // An inherited entry is dropped when `environment` names the same variable, and the new value is
  // appended later. With TMPDIR=/tmp inherited and {"TMPDIR", "/x"} given, the host sees just
  // TMPDIR=/x; two entries of one name would leave it to the reader which of them counts.
  std::vector<std::string> envText;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // An entry without "=" makes `find` return npos, and the whole text is then taken as the name.
    std::string name = text.substr(0, text.find('='));
    if (!environment.count(name))
      envText.push_back(text);
  }
  // An empty value gives "NAME=", a variable that is set but empty, which is not the same as an
  // unset one. There is no way to unset a variable through this map.
  for (const auto& [name, value] : environment)
    envText.push_back(name + "=" + value);
  // These pointers lead into the strings of `envText`, so that vector must be complete before the
  // first is taken: growing it later could move the strings and leave the pointers dangling.
  // `execve` finds the end of the list by the null pointer.
  std::vector<char*> envp;
  for (auto& text : envText)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  // The first argument is the host's path, which serves both as argv[0] and as the file to
  // execute. As with the environment, the texts are completed first and the pointers taken
  // afterwards.
  std::vector<std::string> argText{kHost.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the original pipe ends out of the host; `dup2` makes copies without that
  // flag on descriptors 0, 1 and 2. If the host inherited the write end of its own stdin, it would
  // never see its input end. The flag also matters when one host is started while another runs, as
  // a case below does.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Test servers may have threads running at this point, so the child may call just
  // async-signal-safe functions before `execve`. That is why the argument and environment arrays
  // are built before the fork. Afterwards the parent closes its copies of the child's ends; while
  // it held a write end of stdout or stderr, the reads below would not reach end of file.
  pid_t pid = ::fork();
  // Descriptors 0, 1 and 2 become the pipe ends before the program is replaced. `_exit` is reached
  // when `execve` fails, and it leaves without running the exit handlers or flushing the buffers
  // that the child copied from the test process.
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
  // The callback runs on this thread right after the fork, perhaps before the child has executed
  // the host, so one that needs a running extension must wait for a sign of it. The process is
  // reaped further down, so during the callback its id cannot have passed to another process.
  // Output the host writes meanwhile waits in the pipes.
  if (onStarted)
    onStarted(pid);
  // A host that refuses its options may exit without reading stdin. Writing to that closed pipe
  // would raise SIGPIPE and end the whole test program; with the signal ignored, `write` returns
  // an error and the loop stops.
  std::size_t written = 0;
  ::signal(SIGPIPE, SIG_IGN);
  // A pipe may take part of the data at a time, so `written` tracks how far the input has gone. A
  // failed write is not reported, since a host may leave its input unread. Closing the pipe
  // afterwards gives the host its end of input, at once when `input` is empty.
  while (written < input.size()) {
    ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  HostRun run;
  // The minute starts here, after the callback and the writing of stdin, so time spent waiting in
  // `onStarted` does not count against it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Both pipes are watched together. Reading stdout to its end before touching stderr could block
  // for good: a host that fills the stderr pipe stops there and never closes stdout.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the pipes not yet at end of file. A pipe ends when the last process holding its write
  // end is gone, so a process the host left behind with inherited output would keep this loop
  // waiting as well.
  int open = 2;
  while (open > 0) {
    // The remaining time is computed afresh for each wait from the fixed deadline. A constant
    // timeout would start again with each chunk, and a host that kept writing could run without
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // After the kill, control leaves the loop with pipes still open. They are closed below, and
    // `waitpid` then reaps the killed process, which gives exit code 137 in addition to the
    // recorded failure.
    if (left <= 0) {
      ADD_FAILURE() << "notification-host did not finish within a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted `poll` is retried with a newly computed wait. A timeout returns 0 with no
    // events set, so the inner loop does nothing and the next pass finds no time left.
    if (::poll(fds, 2, static_cast<int>(left)) < 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      // `poll` ignores negative descriptors, which is how a finished pipe drops out. The test is
      // for events of whatever kind, not just POLLIN, because a closed pipe may report a hang-up
      // alone; the read then returns 0.
      if (fds[i].fd < 0 || !fds[i].revents)
        continue;
      char chunk[8192];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Finished pipes are already -1, so this closes what a timeout left open.
  for (auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  // End of output is not the end of the process: a host may close its streams before it exits.
  // This waits for the exit itself and leaves no zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Uses the shell's convention for signals. It lets cases tell a host that handled SIGTERM and
  // exited with 130 from one that the signal killed, which would give 128 + 15 = 143.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Lists files and folders at all depths, relative to `folder`. A folder that does not exist gives
// an empty list, so "the store is empty" holds both when the host never created the store and when
// it created one and put nothing in it.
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

// A push payload naming an attachment, with user info values of several
// kinds beside it.
json payloadNaming(const std::string& url, const std::string& type = "jpg") {
  // nlohmann-json turns a braced list into an object when each element is a pair that starts with
  // a string, which is how the nesting here arises. The integer, the real and the boolean at the
  // top let a case check that kinds of value survive the way through the extension. The texts must
  // stay in step with `expectOriginalText`.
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

// The same notification as `payloadNaming` shows, without an attachment.
void expectOriginalText(const json& report) {
  // The values repeat those in `payloadNaming`, so a change to one needs the same change in the
  // other. Attachments must be an empty array; null would fail.
  EXPECT_EQ(report["title"], "Harbour at dawn");
  EXPECT_EQ(report["subtitle"], "Picture of the day");
  EXPECT_EQ(report["body"], "Look");
  EXPECT_EQ(report["badge"], 7);
  EXPECT_EQ(report["sound"], "default");
  EXPECT_EQ(report["threadIdentifier"], "pictures");
  EXPECT_EQ(report["categoryIdentifier"], "PICTURE");
  EXPECT_EQ(report["attachments"], json::array());
}

// The report's fallback reason; empty when it is null.
std::string fallbackReason(const json& report) {
  // A report without a reason thus gives an empty string, in which a search for an expected reason
  // finds nothing. The case then fails with a readable message and no conversion exception.
  const json& reason = report["extension"]["fallbackReason"];
  return reason.is_string() ? reason.get<std::string>() : std::string();
}

// `fakeBundle` writes this beside the script it creates, and the executable name here must equal
// the script's file name there. Otherwise the host would look for an executable that the bundle
// does not have.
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

// Payloads, bundles and the store live in `work_`, while `tmp_` serves just as the host's TMPDIR.
// Keeping them apart is what lets the teardown treat whatever it finds in `tmp_` as something a
// run left behind. googletest builds a new fixture for each case, so folders and the payload
// counter start fresh.
class HostTest : public ::testing::Test {
 protected:
  // googletest calls this also after a failed ASSERT has ended the test body, so leftovers are
  // reported for failing cases too. A case that gives the host a TMPDIR of its own is not covered
  // by this check.
  void TearDown() override {
    auto left = entriesOf(tmp_.path());
    EXPECT_TRUE(left.empty()) << "left in the temporary folder:\n" << joinedLines(left);
  }

  // Runs the host with TMPDIR set to the case's own temporary folder.
  HostRun host(const std::vector<std::string>& args,
               const std::string& input = "",
               std::map<std::string, std::string> environment = {},
               const std::function<void(pid_t)>& onStarted = {}) {
    environment.emplace("TMPDIR", tmp_.path().string());  // unless the case sets its own
    return runHost(args, environment, input, onStarted);
  }

  // Runs the host on `payload`, storing attachments in the case's store.
  HostRun deliver(const json& payload, std::vector<std::string> args = {"--json"}) {
    // The counter gives payload-1.json, payload-2.json and so on, so a case that delivers twice
    // uses separate files. The default arguments ask for the JSON report; passing an empty list
    // gives the readable summary. The store option and the payload path are appended last, so
    // `args` may hold options of its own, with their values.
    fs::path file = work_.write("payload-" + std::to_string(++payloads_) + ".json", payload.dump());
    args.push_back("--store");
    args.push_back(store().string());
    args.push_back(file.string());
    return host(args);
  }

  // Names the folder without creating it. Cases rely on this when they check that a refused run
  // made no store at all.
  fs::path store() const { return work_.path() / "store"; }
  const TemporaryFolder& work() const { return work_; }
  // The TMPDIR the host runs with.
  const fs::path& tmp() const { return tmp_.path(); }

  // A bundle folder whose executable is the shell script `script`.
  fs::path fakeBundle(const std::string& name, const std::string& script) const {
    // Making the folder again is no error, and the files are simply rewritten, so calling this
    // twice with one name replaces the bundle.
    fs::path bundle = work_.path() / name;
    fs::create_directories(bundle);
    std::ofstream(bundle / "Info.plist") << kInfoPlist;
    fs::path executable = bundle / "quillobraneNotification";
    // The stream is a temporary that is flushed and closed at the end of this statement. The
    // script must be complete and no longer open for writing when the host executes it, since
    // Linux refuses to execute a file that someone has open for writing.
    std::ofstream(executable) << "#!/bin/sh\n" << script;
    // A newly created file has no execute bit. These flags replace its mode with 0755, whatever
    // the umask was.
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    return bundle;
  }

  // A bundle that only leaves a mark when it is started.
  fs::path markingBundle() const {
    // After touching the marker, the script reads its input to the end and writes no answer. A run
    // in which it really starts therefore goes on until the host's time limits end it, and such
    // cases pass short ones.
    return fakeBundle("marking.appex", "touch '" + marker().string() + "'\ncat >/dev/null\n");
  }
  fs::path marker() const { return work_.path() / "started"; }

 private:
  TemporaryFolder work_;
  TemporaryFolder tmp_;
  int payloads_ = 0;
};

// A server on loopback serving `bytes` at `path`.
void serve(LoopbackServer& server,
           const std::string& path,
           const std::string& bytes,
           const std::string& type) {
  // The handler captures copies of `bytes` and `type`, because it runs on the server's threads
  // after this function has returned and the caller's temporaries are gone.
  server.server().Get(path, [bytes, type](const httplib::Request&, httplib::Response& response) {
    response.set_content(bytes, type);
  });
}

fs::path pathOfFileURL(const std::string& text) {
  // Callers pass a JSON member, which converts to a string on the way in and throws if it is of
  // another kind. A URL that cannot be read gives an empty path after the recorded failure, so the
  // file comparisons that follow fail too and nothing null is dereferenced.
  auto url = URL::fromString(text);
  EXPECT_TRUE(url && url->isFileURL()) << text;
  return url ? fs::path(url->path()) : fs::path();
}

// ---------------------------------------------------------------------------
// An attachment that arrives

TEST_F(HostTest, ImageIsAttachedAndKeptInTheStoreWithTheServedBytes) {
  const std::string jpeg = readFile(kExamples / "media" / "sunrise.jpg");
  // Stops here if the example was not read: comparing an empty file with an empty file would prove
  // nothing about the bytes kept.
  ASSERT_FALSE(jpeg.empty());
  LoopbackServer server;
  serve(server, "/harbour.jpg", jpeg, "image/jpeg");
  server.start();

  HostRun run = deliver(payloadNaming(server.url("/harbour.jpg")));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();

  EXPECT_EQ(report["title"], "Harbour at dawn");
  EXPECT_EQ(report["subtitle"], "Picture of the day");
  EXPECT_EQ(report["body"], "Look");
  EXPECT_EQ(report["badge"], 7);
  EXPECT_EQ(report["sound"], "default");
  EXPECT_EQ(report["threadIdentifier"], "pictures");
  EXPECT_EQ(report["categoryIdentifier"], "PICTURE");

  // The whole payload is the user info, numbers and booleans as written.
  const json& userInfo = report["userInfo"];
  EXPECT_EQ(userInfo["ab"]["att"]["url"], server.url("/harbour.jpg"));
  // nlohmann-json treats 1 and 1.0 as equal, so comparing values would not notice an integer that
  // came back as a real number. The kind is checked separately for that reason.
  EXPECT_TRUE(userInfo["count"].is_number_integer());
  EXPECT_EQ(userInfo["count"], 1);
  EXPECT_TRUE(userInfo["flag"].is_boolean());
  EXPECT_TRUE(userInfo["ratio"].is_number_float());
  EXPECT_EQ(userInfo["aps"]["mutable-content"], 1);

  const json& extension = report["extension"];
  EXPECT_EQ(extension["ran"], true);
  // The cases here expect three values: "handler" when the extension delivered content, "expiry"
  // when it answered because time ran out, and "none" when it did not answer or was not started.
  EXPECT_EQ(extension["answered"], "handler");
  EXPECT_TRUE(extension["elapsedMs"].is_number_integer());
  EXPECT_TRUE(extension["log"].is_array());
  EXPECT_FALSE(extension["log"].empty());
  // This is the Swift runtime's mangled class name: a prefix, then module and class, each preceded
  // by its length. "quillobraneNotification" has 23 letters and "NotificationService" has 19.
  EXPECT_EQ(extension["runtimeClass"], "_TtC23quillobraneNotification19NotificationService");
  EXPECT_TRUE(extension["fallbackReason"].is_null()) << extension["fallbackReason"];
  EXPECT_EQ(report["outcome"], "attached");
  EXPECT_EQ(report["version"], 1);

  ASSERT_EQ(report["attachments"].size(), 1u);
  const json& attachment = report["attachments"][0];
  EXPECT_EQ(attachment["type"], "public.jpeg");
  EXPECT_EQ(attachment["size"], jpeg.size());
  fs::path kept = pathOfFileURL(attachment["url"]);
  // Both sides are resolved first, since a temporary folder may be reached through a symbolic link
  // and the same place could then have two spellings.
  EXPECT_EQ(fs::canonical(kept.parent_path()), fs::canonical(store()));
  EXPECT_EQ(kept.extension(), ".jpg");
  EXPECT_EQ(readFile(kept), jpeg);
  // The count includes hidden and partial files, so this also shows that storing the attachment
  // left no working copy beside it.
  EXPECT_EQ(entriesOf(store()).size(), 1u);
}

TEST_F(HostTest, SummaryTellsWhatIsShownAndWarnsAboutPlainHttp) {
  const std::string jpeg = readFile(kExamples / "media" / "sunrise.jpg");
  LoopbackServer server;
  serve(server, "/harbour.jpg", jpeg, "image/jpeg");
  server.start();

  HostRun run = deliver(payloadNaming(server.url("/harbour.jpg")), {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Harbour at dawn"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Picture of the day"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("public.jpeg"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::to_string(jpeg.size()) + " bytes"), std::string::npos) << run.out;
  // The name under which a file is kept is the host's choice, so it is read from the store and
  // then looked for in the summary.
  auto kept = entriesOf(store());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(run.out.find(kept[0]), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("App Transport Security"), std::string::npos) << run.out;
}

TEST_F(HostTest, AttachmentsLandInTheDataHomeStoreByDefault) {
  LoopbackServer server;
  serve(server, "/a.gif", test_support::gifBytes(), "image/gif");
  server.start();
  fs::path dataHome = work().path() / "data";
  fs::path file = work().write("payload.json", payloadNaming(server.url("/a.gif"), "gif").dump());

  // `deliver` would add --store, so the host is run directly here and has to derive the store from
  // XDG_DATA_HOME.
  HostRun run = host({"--json", file.string()}, "", {{"XDG_DATA_HOME", dataHome.string()}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u);
  fs::path kept = pathOfFileURL(report["attachments"][0]["url"]);
  EXPECT_EQ(kept.parent_path(), dataHome / "notification-host" / "attachments");
  EXPECT_EQ(readFile(kept), test_support::gifBytes());
}

TEST_F(HostTest, AttachmentIsCopiedWhenTheStoreIsOnAnotherFileSystem) {
  // `rename` cannot move a file between file systems, so the host has to copy when its TMPDIR and
  // its store lie on different ones. Differing `st_dev` values show that the two places qualify;
  // where they do not, the case is skipped, as it would test the ordinary move.
  struct stat shm, here;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(work().path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/qb-host-test-XXXXXX";
  // `mkdtemp` replaces the six X characters inside `pattern` itself, so the string holds the real
  // folder name only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path otherTmp = pattern;
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  server.start();
  fs::path file = work().write("payload.json", payloadNaming(server.url("/a.jpg")).dump());

  HostRun run = runHost({"--json", "--store", store().string(), file.string()},
                        {{"TMPDIR", otherTmp.string()}});
  // What was left is recorded and the folder removed before the first ASSERT, because an ASSERT
  // that fails returns at once and would leave the folder in /dev/shm.
  auto left = entriesOf(otherTmp);
  fs::remove_all(otherTmp);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << run.out;
  EXPECT_EQ(readFile(pathOfFileURL(report["attachments"][0]["url"])), test_support::jpegBytes());
  EXPECT_TRUE(left.empty()) << joinedLines(left);
}

TEST_F(HostTest, VerboseCopiesTheExtensionLogToStderr) {
  // No attachment is needed: the extension runs for this payload and logs that it found none, so
  // the case does without a server.
  fs::path file = work().write("payload.json",
                               json{{"aps", {{"alert", "Hello"}, {"mutable-content", 1}}}}.dump());
  HostRun run = host({"--verbose", "--store", store().string(), file.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("ExtensionKit: request "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("names no attachment"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// The examples as shipped: each media file passes the device's checks.

struct ExampleCase {
  // Serves twice: as the name of the example's JSON file without its ending, and as the test's
  // name, which googletest limits to letters, digits and underscores.
  std::string name;
  std::string media;
  std::string type;
};

// Without this, googletest would print a failing parameter as raw bytes. It finds the function by
// argument-dependent lookup, so it must stay in the namespace of the type. The same holds for the
// other `PrintTo` functions below.
void PrintTo(const ExampleCase& value, std::ostream* out) {
  *out << value.name;
}

class ExampleTest : public HostTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(ExampleTest, IsAttached) {
  const ExampleCase& example = GetParam();
  LoopbackServer server;
  server.server().set_mount_point("/", (kExamples / "media").string());
  server.start();
  std::string payload = readFile(kExamples / (example.name + ".json"));
  // Replaces the nine-character placeholder with the server's base URL until none is left. The
  // loop ends because the inserted URL does not contain the placeholder.
  for (std::size_t at; (at = payload.find("{{MEDIA}}")) != std::string::npos;)
    payload.replace(at, 9, server.url(""));

  HostRun run = deliver(json::parse(payload));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << report["extension"].dump(2);
  EXPECT_EQ(report["attachments"][0]["type"], example.type);
  fs::path kept = pathOfFileURL(report["attachments"][0]["url"]);
  std::string served = readFile(kExamples / "media" / example.media);
  // Sets a ceiling for shipped media: a file of 204800 bytes or more fails, which matters when
  // adding or replacing an example.
  EXPECT_LT(served.size(), 200u * 1024u);
  EXPECT_EQ(readFile(kept), served);
}

// A new row needs a JSON file with the row's name in the examples folder and the media file under
// "media". The last value is the type identifier the report must give; an MPEG-4 container counts
// as "public.mpeg-4" or "public.mpeg-4-audio" depending on whether it is the video or the audio
// example.
INSTANTIATE_TEST_SUITE_P(Examples,
                         ExampleTest,
                         ::testing::Values(ExampleCase{"image", "sunrise.jpg", "public.jpeg"},
                                           ExampleCase{"gif", "spinner.gif", "com.compuserve.gif"},
                                           ExampleCase{"video", "clip.mp4", "public.mpeg-4"},
                                           ExampleCase{"audio", "chime.m4a",
                                                       "public.mpeg-4-audio"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostTest, FallbackExampleIsShownWithoutItsMissingPicture) {
  LoopbackServer server;
  server.server().set_mount_point("/", (kExamples / "media").string());
  server.start();
  std::string payload = readFile(kExamples / "fallback.json");
  // Just the first placeholder is replaced. The picture it names is not among the mounted files,
  // and the server's own 404 answer gives the reason checked below.
  payload.replace(payload.find("{{MEDIA}}"), 9, server.url(""));

  HostRun run = deliver(json::parse(payload));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["attachments"], json::array());
  EXPECT_NE(fallbackReason(report).find("status 404"), std::string::npos) << fallbackReason(report);
}

// ---------------------------------------------------------------------------
// Fallbacks: the extension runs, and the notification shows as it came.

struct FallbackCase {
  std::string name;
  // The payload, given the running server.
  std::function<json(const LoopbackServer&)> payload;
  // A fragment that must occur in both the report's fallback reason and the summary, so it has to
  // be wording the two share.
  std::string reason;
};

void PrintTo(const FallbackCase& value, std::ostream* out) {
  *out << value.name;
}

class FallbackTest : public HostTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, OriginalContentIsShownAndTheReasonReported) {
  LoopbackServer server;
  // The error page is sent with a body and an HTML type, so the reason has a status and a content
  // type to speak of. Two rows of the table check these separately.
  server.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(test_support::htmlPage(), "text/html");
  });
  server.start();

  HostRun run = deliver(GetParam().payload(server));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  EXPECT_EQ(report["extension"]["ran"], true);
  EXPECT_EQ(report["extension"]["answered"], "handler");
  EXPECT_NE(fallbackReason(report).find(GetParam().reason), std::string::npos)
      << fallbackReason(report);
  EXPECT_TRUE(entriesOf(store()).empty());

  // The summary gives the same reason.
  HostRun summary = deliver(GetParam().payload(server), {});
  // The payload is built a second time for this run, which means the closed-port row may name
  // another port than before. The reason fragments contain no port for that to disturb.
  EXPECT_NE(summary.out.find("Why there is no attachment"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find(GetParam().reason), std::string::npos) << summary.out;
}

// The payload is a function because the table is built before the server exists, and its port is
// not known until the test body runs. The first two rows send the same request and look for
// different parts of one reason.
INSTANTIATE_TEST_SUITE_P(
    Reasons,
    FallbackTest,
    ::testing::Values(FallbackCase{"NotFoundPage",
                                   [](const LoopbackServer& server) {
                                     return payloadNaming(server.url("/missing.jpg"));
                                   },
                                   "The downloaded file is text/html"},
                      FallbackCase{"NotFoundStatus",
                                   [](const LoopbackServer& server) {
                                     return payloadNaming(server.url("/missing.jpg"));
                                   },
                                   "status 404"},
                      FallbackCase{"ClosedPort",
                                   [](const LoopbackServer&) {
                                     return payloadNaming(
                                         "http://127.0.0.1:" +
                                         std::to_string(test_support::closedLoopbackPort()) +
                                         "/a.jpg");
                                   },
                                   "Could not connect to the server"},
                      FallbackCase{"UnparsableURL",
                                   [](const LoopbackServer&) {
                                     return payloadNaming("http://127.0.0.1/a picture.jpg");
                                   },
                                   "has a space in it"},
                      FallbackCase{"NoAttachment",
                                   [](const LoopbackServer&) {
                                     // Taking "ab" out of the usual payload keeps the texts and
                                     // the badge, so `expectOriginalText` applies to this row as
                                     // well.
                                     json payload = payloadNaming("");
                                     payload.erase("ab");
                                     return payload;
                                   },
                                   "names no attachment"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Why there is no attachment, as the summary tells it: one plain sentence for
// each payload or server case, never a path in the extension's private
// folder, and no plain-http warning for a URL that could not be read.

// A TCP server on loopback that answers every connection with `reply`, which
// is not HTTP, and closes it.
class RawReplyServer {
 public:
  // The zeroed address asks for port 0, which lets the kernel choose a free port, and
  // `getsockname` reads the choice back. Listening begins before the constructor returns, so a
  // host that connects at once is queued even if the thread has not reached `accept4`.
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the descriptor, the port and the reply have their final values.
    // Nothing changes them while it runs, so it reads them without a lock.
    thread_ = std::thread([this] {
      for (;;) {
        // The flag keeps this connection out of a host forked meanwhile. An inherited copy would
        // hold the connection open after the `close` below, and the client would wait for an end
        // that does not come.
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
          return;  // the listening socket was shut down
        // The request is read before the reply is sent and the socket closed. Closing a TCP socket
        // with unread data resets the connection, and the client could lose the reply it is meant
        // to judge.
        char request[4096];
        (void)::read(client, request, sizeof request);
        (void)::write(client, reply_.data(), reply_.size());
        ::close(client);
      }
    });
  }
  // The order matters: shutting the socket down makes the blocked `accept4` return an error, which
  // ends the thread, and the descriptor is closed after the join. Closed earlier, its number could
  // be reused while the thread still passes it to `accept4`.
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Expected sentences may hold the marks <HTTP>, <RAW>, <RAWHOST> and <PAGE>, which the test body
// replaces by values known just while the servers run. A row whose URL is not loaded must set
// `loaded` to false, because the check of the plain-http warning works in both directions.
struct ReasonCase {
  std::string name;
  // The payload's "ab" → "att" given the two servers (HTTP and not HTTP); null
  // for a payload without "ab".
  std::function<json(const LoopbackServer&, const RawReplyServer&)> att;
  // The sentence the summary gives, as one line of its list.
  std::string sentence;
  // Whether the URL was loaded over plain http (and so gets the warning).
  bool loaded = true;
};

void PrintTo(const ReasonCase& value, std::ostream* out) {
  *out << value.name;
}

class ReasonSentenceTest : public HostTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ReasonSentenceTest, SummaryTellsThePlainReason) {
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  serve(server, "/page.jpg", test_support::htmlPage(), "text/html");
  serve(server, "/empty.jpg", "", "image/jpeg");
  server.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(test_support::htmlPage(), "text/html");
  });
  server.start();
  // The reply looks like the greeting of an SSH server: it has no HTTP status line, so an HTTP
  // client cannot take it for a response.
  RawReplyServer notHttp("SSH-2.0-OpenSSH_9.2\r\n");

  json payload{{"aps", {{"alert", {{"title", "Why"}, {"body", "Look"}}}, {"mutable-content", 1}}}};
  json att = GetParam().att(server, notHttp);
  // A null result leaves "ab" out of the payload altogether, which is a different input from an
  // "ab" whose "att" is null.
  if (!att.is_null())
    payload["ab"] = {{"att", att}};
  std::string sentence = GetParam().sentence;
  // Replaces all occurrences of a mark in the expected sentence. The inserted text must not
  // contain the mark, or the loop would not end.
  auto put = [&sentence](const std::string& mark, const std::string& text) {
    for (std::size_t at; (at = sentence.find(mark)) != std::string::npos;)
      sentence.replace(at, mark.size(), text);
  };
  put("<RAWHOST>", notHttp.url("").substr(std::string("http://").size()));
  put("<RAW>", notHttp.url(""));
  put("<HTTP>", server.url(""));
  put("<PAGE>", std::to_string(test_support::htmlPage().size()));
  HostRun run = deliver(payload, {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The heading, the dash and the closing line break are part of the search, so the sentence must
  // be the first entry of the list and must be complete. A longer or shorter wording fails.
  EXPECT_NE(run.out.find("Why there is no attachment:\n  - " + sentence + "\n"), std::string::npos)
      << run.out;
  // The canonical form is searched for because the private folder's path is reported with symbolic
  // links resolved, and the unresolved spelling might not match.
  EXPECT_EQ(run.out.find(fs::canonical(tmp()).string()), std::string::npos)
      << "the summary names the private folder:\n"
      << run.out;
  // Compares two booleans, so a warning that should not be there fails the case just as one that
  // is absent does.
  EXPECT_EQ(run.out.find("is plain http") != std::string::npos, GetParam().loaded) << run.out;
  EXPECT_TRUE(entriesOf(store()).empty());
}

// Rows about the type use /a.jpg, which is served correctly, so the type alone is at fault; their
// URL is still loaded over http and brings the warning. In rows where the URL cannot be used or is
// not paired with a type, nothing is requested and `loaded` is false.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReasonSentenceTest,
    ::testing::Values(
        ReasonCase{"ReplyThatIsNotHttp",
                   [](const LoopbackServer&, const RawReplyServer& raw) {
                     return json{{"url", raw.url("/a.jpg")}, {"type", "jpg"}};
                   },
                   "The download of <RAW>/a.jpg failed: The server at <RAWHOST> did not answer "
                   "in HTTP: its reply has no HTTP status line (Received HTTP/0.9 when not "
                   "allowed); check that the URL names a web server and its port."},
        ReasonCase{"ErrorStatus",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/missing.jpg")}, {"type", "jpg"}};
                   },
                   "The download of <HTTP>/missing.jpg got HTTP status 404 (type text/html, "
                   "<PAGE> bytes) in place of the media."},
        ReasonCase{"PageInPlaceOfTheMedia",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/page.jpg")}, {"type", "jpg"}};
                   },
                   "The downloaded file is text/html, not the kind of media its \"type\" \"jpg\" "
                   "says; the server may have sent a page in place of the media."},
        ReasonCase{"EmptyFile",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/empty.jpg")}, {"type", "jpg"}};
                   },
                   "The server sent an empty file (0 bytes) in place of the media."},
        ReasonCase{"EmptyType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}, {"type", ""}};
                   },
                   "The payload's \"type\" is empty: it must be the media's file-name "
                   "extension, such as jpg, png, gif, mp3, m4a or mp4."},
        ReasonCase{"TypeThatIsNotText",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}, {"type", 5}};
                   },
                   "The payload's \"type\" is the integer 5, not text: it must be the media's "
                   "file-name extension, such as jpg, png, gif, mp3, m4a or mp4."},
        ReasonCase{"MediaTypeAsType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}, {"type", "image/jpeg"}};
                   },
                   "The payload's \"type\" \"image/jpeg\" holds \"/\" (a media type or a path): "
                   "it must be the media's file-name extension, such as jpg, png, gif, mp3, m4a "
                   "or mp4."},
        ReasonCase{"UnsupportedType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}, {"type", "txt"}};
                   },
                   "The payload's \"type\" \"txt\" is not a kind of media a notification can "
                   "attach; use the media's file-name extension, such as jpg, png, gif, mp3, m4a "
                   "or mp4 (the log lists them all)."},
        ReasonCase{"BlankInTheURL",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a picture.jpg")}, {"type", "jpg"}};
                   },
                   "The attachment URL \"<HTTP>/a picture.jpg\" has a space in it, which a URL "
                   "may not hold; percent-encode it (a space is %20).",
                   false},
        ReasonCase{"NonAsciiInTheURL",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The character é is two bytes in UTF-8, C3 and A9, which is where the %C3%A9
                     // of the expected advice comes from.
                     return json{{"url", http.url("/caf\u00e9.jpg")}, {"type", "jpg"}};
                   },
                   "The attachment URL \"<HTTP>/caf\u00e9.jpg\" has \"\u00e9\", a character "
                   "outside ASCII, which a URL may not hold as it is; percent-encode it as UTF-8 "
                   "(\"\u00e9\" is %C3%A9).",
                   false},
        ReasonCase{"URLWithoutAScheme",
                   [](const LoopbackServer&, const RawReplyServer&) {
                     return json{{"url", "media.example.com/a.jpg"}, {"type", "jpg"}};
                   },
                   "The attachment URL \"media.example.com/a.jpg\" is not a whole URL: it needs a "
                   "scheme and a server, such as https://media.example.com/a.jpg.",
                   false},
        ReasonCase{"URLThatIsNotText",
                   [](const LoopbackServer&, const RawReplyServer&) {
                     return json{{"url", json::array()}, {"type", "jpg"}};
                   },
                   "The payload's attachment \"url\" is a list, not text: it must be the media's "
                   "address, such as \"https://\u2026/a.jpg\".",
                   false},
        ReasonCase{"NoType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}};
                   },
                   "The payload's \"ab\" \u2192 \"att\" has no \"type\", so it names no "
                   "attachment: it needs both, such as \"url\": \"https://\u2026/a.jpg\" and "
                   "\"type\": \"jpg\".",
                   false},
        ReasonCase{"NoAttachment",
                   [](const LoopbackServer&, const RawReplyServer&) { return json(); },
                   "The payload names no attachment: the extension looks for \"ab\" \u2192 "
                   "\"att\" with a \"url\" and a \"type\" (such as jpg).",
                   false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Payloads the extension does not run for

struct NotRunCase {
  std::string name;
  json aps;
  std::string reason;
};

void PrintTo(const NotRunCase& value, std::ostream* out) {
  *out << value.name;
}

class NotRunTest : public HostTest, public ::testing::WithParamInterface<NotRunCase> {};

TEST_P(NotRunTest, NotificationIsShownAsItCameWithoutStartingTheExtension) {
  // The "att" names a URL on a port the case does not serve. It is never fetched, because the
  // decision not to start the extension depends on "aps" alone.
  json payload{{"aps", GetParam().aps}, {"ab", {{"att", {{"url", "http://127.0.0.1:9/a.jpg"}}}}}};
  // The marking bundle makes the claim checkable from outside: had the host started it, the marker
  // file would exist, whatever the report says.
  HostRun run = deliver(payload, {"--json", "--extension", markingBundle().string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["extension"]["ran"], false);
  EXPECT_EQ(report["extension"]["answered"], "none");
  EXPECT_EQ(report["extension"]["log"], json::array());
  // Must be an ASSERT, since `get<std::string>` in the next check throws when the value is null or
  // of another kind.
  ASSERT_TRUE(report["extension"]["notRunReason"].is_string()) << report["extension"];
  EXPECT_NE(report["extension"]["notRunReason"].get<std::string>().find(GetParam().reason),
            std::string::npos)
      << report["extension"]["notRunReason"];
  EXPECT_EQ(report["attachments"], json::array());
  EXPECT_EQ(report["userInfo"]["aps"], GetParam().aps);
  EXPECT_FALSE(fs::exists(marker())) << "the extension was started";
}

// The rows mark the edges of the rule. "mutable-content" has to be the integer 1: false, the text
// "1", 0, 0.5 and 2 are all turned down, each with a reason that names its kind. With the right
// value, the alert must still have some text; an empty title beside a launch image does not count.
INSTANTIATE_TEST_SUITE_P(
    Payloads,
    NotRunTest,
    ::testing::Values(
        NotRunCase{"NoMutableContent", {{"alert", "Hello"}}, "has no \"mutable-content\""},
        NotRunCase{"MutableContentFalse",
                   {{"alert", "Hello"}, {"mutable-content", false}},
                   "false (a boolean)"},
        NotRunCase{"MutableContentText",
                   {{"alert", "Hello"}, {"mutable-content", "1"}},
                   "the text \"1\""},
        NotRunCase{"MutableContentZero",
                   {{"alert", "Hello"}, {"mutable-content", 0}},
                   "the integer 0"},
        NotRunCase{"MutableContentReal",
                   {{"alert", "Hello"}, {"mutable-content", 0.5}},
                   "the real number"},
        NotRunCase{"MutableContentTwo",
                   {{"alert", "Hello"}, {"mutable-content", 2}},
                   "the integer 2"},
        NotRunCase{"NoAlert", {{"badge", 2}, {"mutable-content", 1}}, "no alert"},
        NotRunCase{"EmptyAlertText", {{"alert", ""}, {"mutable-content", 1}}, "no alert"},
        NotRunCase{"AlertWithoutText",
                   {{"alert", {{"title", ""}, {"launch-image", "a.png"}}}, {"mutable-content", 1}},
                   "no alert"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, NotRunSummarySaysWhy) {
  json payload{{"aps", {{"alert", {{"title", "Plain"}, {"body", "No extension"}}}}}};
  HostRun run = deliver(payload, {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("did not run"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("mutable-content"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("No extension"), std::string::npos) << run.out;
}

TEST_F(HostTest, ValuesOfTheWrongKindAreLeftOutAndNoted) {
  // There is no "mutable-content" here, so the extension stays out and the fields show how the
  // host itself reads the payload. The sound dictionary has no sound name, and the other three
  // values are of the wrong kind.
  json payload{{"aps",
                {{"alert", {{"title", "Counts"}, {"body", 42}}},
                 {"badge", "3"},
                 {"sound", {{"critical", 1}}},
                 {"thread-id", 5}}}};
  HostRun run = deliver(payload);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["title"], "Counts");
  // A text that was left out is reported as an empty string, whereas badge and sound become null.
  EXPECT_EQ(report["body"], "");
  EXPECT_EQ(report["badge"], nullptr);
  EXPECT_EQ(report["sound"], nullptr);
  EXPECT_EQ(report["threadIdentifier"], "");
  // Dumping the array puts all notes into one string but escapes the quotes inside them. A note
  // that says "body" is the integer 42 therefore appears with a backslash before each quote, and
  // the search texts are written that way.
  std::string notes = report["notes"].dump();
  EXPECT_NE(notes.find("\\\"body\\\" is the integer 42"), std::string::npos) << notes;
  EXPECT_NE(notes.find("\\\"badge\\\" is the text \\\"3\\\""), std::string::npos) << notes;
  EXPECT_NE(notes.find("thread-id"), std::string::npos) << notes;
}

TEST_F(HostTest, SimulatorPushFileFromStdinIsTakenAsItIs) {
  json payload{{"Simulator Target Bundle", "com.quillobrane.app"},
               {"aps", {{"alert", {{"title", "From a file"}}}, {"mutable-content", 1}}}};
  // The "-" makes the host read the payload from stdin, which `deliver` cannot do as it writes a
  // file. The indented text shows that white space within the size limit is accepted.
  HostRun run = host({"--json", "--store", store().string(), "-"}, payload.dump(2));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["title"], "From a file");
  EXPECT_EQ(report["simulatorTargetBundle"], "com.quillobrane.app");
  // The simulator's key is reported as a member of its own and is still kept in the user info,
  // which holds the payload unchanged.
  EXPECT_EQ(report["userInfo"]["Simulator Target Bundle"], "com.quillobrane.app");
  EXPECT_EQ(report["extension"]["ran"], true);
  EXPECT_NE(fallbackReason(report).find("names no attachment"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Payloads and options the host refuses

struct RefusedCase {
  std::string name;
  // Held as raw text, not as a `json` value, because most rows are not valid JSON or not an
  // object, and the exact bytes are what is tested.
  std::string payload;
  std::string message;
  bool viaStdin = false;
};

void PrintTo(const RefusedCase& value, std::ostream* out) {
  *out << value.name;
}

class RefusedPayloadTest : public HostTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPayloadTest, ExitsWithAMessageAndStartsNothing) {
  const RefusedCase& refused = GetParam();
  std::vector<std::string> args{"--extension", markingBundle().string(), "--store",
                                store().string()};
  std::string input;
  if (refused.viaStdin) {
    args.push_back("-");
    input = refused.payload;
  } else {
    args.push_back(work().write("payload.json", refused.payload).string());
  }
  HostRun run = host(args, input);
  // A refusal gives status 2, a message on stderr and nothing on stdout, so a script that reads
  // stdout gets no half-made report. Neither the marker nor the store exists afterwards, which
  // shows that the payload is checked before the extension or the store is touched.
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.err.find(refused.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(marker())) << "the extension was started";
  EXPECT_FALSE(fs::exists(store()));
}

std::string oversizedPayload() {
  // The filler of 4100 characters is by itself over the limit of 4096 bytes, so sending the
  // payload compactly would not help and the message speaks of the limit.
  json payload{{"aps", {{"alert", "Big"}, {"mutable-content", 1}}},
               {"data", std::string(4100, 'x')}};
  return payload.dump();
}

std::string paddedPayload() {
  // 3000 bytes of content, pretty-printed past the limit.
  json payload{{"aps", {{"alert", "Padded"}}}, {"data", std::string(3000, 'y')}};
  // The JSON text takes 34 bytes before the filler, 3000 for it and 2 after it, 3036 in all and
  // within 4096. The 2000 blanks bring it to 5036, so white space alone makes it too long and the
  // host can advise sending it compact.
  return payload.dump() + std::string(2000, ' ');
}

// Malformed and oversized input is tried from a file and from stdin, since the two are read in
// different ways. The byte FF does not occur in UTF-8, so the row with it is refused although its
// brackets and quotes are in order.
INSTANTIATE_TEST_SUITE_P(
    Payloads,
    RefusedPayloadTest,
    ::testing::Values(
        RefusedCase{"Oversized", oversizedPayload(), "at most 4096 bytes"},
        RefusedCase{"OversizedByWhiteSpace", paddedPayload(), "send it compact"},
        RefusedCase{"OversizedOnStdin", oversizedPayload(), "at most 4096 bytes", true},
        RefusedCase{"Malformed", "{\"aps\": {\"alert\": \"Hi\"", "not valid JSON"},
        RefusedCase{"MalformedOnStdin", "{\"aps\": }", "not valid JSON", true},
        RefusedCase{"InvalidUTF8", "{\"aps\":{\"alert\":\"\xff\"}}", "not valid JSON"},
        RefusedCase{"Empty", "", "The payload is empty"},
        RefusedCase{"NotAnObject", "[{\"aps\":{}}]", "a list, not a JSON object"},
        RefusedCase{"NoAps", "{\"alert\":\"Hi\"}", "has no \"aps\" dictionary"},
        RefusedCase{"ApsNotADictionary", "{\"aps\":\"Hi\"}", "it must be a dictionary"}),
    [](const auto& info) { return info.param.name; });

struct BadOptionsCase {
  // In `args`, the word "OK" stands for a valid payload file, whose path is known only once the
  // case has its folder. With a good payload in place, the refusal has to come from the options.
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const BadOptionsCase& value, std::ostream* out) {
  *out << value.name;
}

class BadOptionsTest : public HostTest, public ::testing::WithParamInterface<BadOptionsCase> {};

TEST_P(BadOptionsTest, ExitsWithAMessage) {
  work().write("ok.json", json{{"aps", {{"alert", "Hi"}}}}.dump());
  std::vector<std::string> args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "OK")
      arg = (work().path() / "ok.json").string();
  }
  HostRun run = host(args);
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// The rows use both spellings of a value, "--time-limit soon" and "--time-limit=0". An option
// without a value is placed last, where no following word could be taken for the value.
INSTANTIATE_TEST_SUITE_P(
    Options,
    BadOptionsTest,
    ::testing::Values(
        BadOptionsCase{"NoPayload", {}, "no PAYLOAD given"},
        BadOptionsCase{"TwoPayloads", {"OK", "OK"}, "only one PAYLOAD"},
        BadOptionsCase{"MissingFile", {"/nonexistent/p.json"}, "cannot read the payload file"},
        BadOptionsCase{"PayloadIsAFolder", {"/"}, "it is a folder"},
        BadOptionsCase{"UnknownOption", {"--colour", "OK"}, "unknown option --colour"},
        BadOptionsCase{"TimeLimitNotANumber", {"--time-limit", "soon", "OK"}, "number of seconds"},
        BadOptionsCase{"TimeLimitZero", {"--time-limit=0", "OK"}, "more than 0"},
        BadOptionsCase{"GraceNegative", {"--grace", "-1", "OK"}, "--grace takes"},
        BadOptionsCase{"TimeLimitWithoutValue", {"OK", "--time-limit"}, "needs a value"},
        BadOptionsCase{"ExtensionIsAFile", {"--extension", "OK", "OK"}, "is not a folder"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Setups the host cannot work with, and how scripts call it

// One run of the host: the arguments and environment `prepare` makes in
// the case's folders, what the run must end with.
class SetupTest;

// `prepare` extends the argument list, which already holds --json, and the environment, which
// starts empty. The test body adds whatever it leaves out. Rows that succeed have an empty
// `message`, which is found in every text and so checks nothing.
struct SetupCase {
  std::string name;
  std::function<
      void(const SetupTest&, std::vector<std::string>&, std::map<std::string, std::string>&)>
      prepare;
  int exitCode;
  std::string message;  // in stderr (and in the JSON error, with --json)
  std::string outcome;  // the --json report's "outcome", when the run shows it
};

void PrintTo(const SetupCase& value, std::ostream* out) {
  *out << value.name;
}

// The lambdas in the table below are not members of the fixture, so they could not call its
// protected helpers. The using-declarations make those they need public.
class SetupTest : public HostTest, public ::testing::WithParamInterface<SetupCase> {
 public:
  using HostTest::fakeBundle;
  using HostTest::markingBundle;
  using HostTest::store;
  using HostTest::work;
};

TEST_P(SetupTest, EndsWithItsStatusAndSaysWhy) {
  const SetupCase& c = GetParam();
  json payload{{"aps", {{"alert", "Hello"}, {"mutable-content", 1}}}};
  std::vector<std::string> args{"--json"};
  std::map<std::string, std::string> environment;
  c.prepare(*this, args, environment);
  // Defaults are added after `prepare` and only for options it did not give, so a row states just
  // what is unusual about it and no option appears twice.
  if (std::find(args.begin(), args.end(), "--store") == args.end()) {
    args.push_back("--store");
    args.push_back(store().string());
  }
  if (std::find(args.begin(), args.end(), "--extension") == args.end()) {
    args.push_back("--extension");
    args.push_back(markingBundle().string());
  }
  // The payload is written after `prepare`, at a fixed name. A row may thus name payload.json
  // before it exists, as the preview row does, and the file is there when the host starts.
  args.push_back(work().write("payload.json", payload.dump()).string());
  HostRun run = host(args, "", environment);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err << run.out;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  json report = run.report();
  if (c.exitCode == 0) {
    EXPECT_EQ(report["outcome"], c.outcome) << run.out;
    EXPECT_EQ(report["version"], 1);
  } else {
    ASSERT_TRUE(report.contains("error")) << run.out;
    // Status 3 means that the setup does not allow a run, and status 2 that the input or the
    // options are wrong. With --json the message goes to stdout as an error object as well as to
    // stderr, and both are checked.
    EXPECT_EQ(report["error"]["code"], c.exitCode == 3 ? "host-unusable" : "bad-input");
    EXPECT_NE(report["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << report;
    EXPECT_FALSE(fs::exists(marker())) << "the extension was started";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups,
    SetupTest,
    ::testing::Values(
        SetupCase{
            "BundleMissing",
            [](const SetupTest& t, auto& args, auto&) {
              args.insert(args.end(), {"--extension", (t.work().path() / "none.appex").string()});
            },
            3, "is missing", ""},
        SetupCase{
            "BundleWithoutInfoPlist",
            [](const SetupTest& t, auto& args, auto&) {
              fs::create_directories(t.work().path() / "empty.appex");
              args.insert(args.end(), {"--extension", (t.work().path() / "empty.appex").string()});
            },
            3, "Info.plist", ""},
        SetupCase{"ExecutableNotStartable",
                  [](const SetupTest& t, auto& args, auto&) {
                    fs::path bundle = t.fakeBundle("x.appex", "");
                    // Replaces the mode with 0600. Linux refuses to execute a file without any
                    // execute bit even for root, so the row works when the tests run as root.
                    fs::permissions(bundle / "quillobraneNotification",
                                    fs::perms::owner_read | fs::perms::owner_write);
                    args.insert(args.end(), {"--extension", bundle.string()});
                  },
                  3, "cannot be started", ""},
        SetupCase{"StoreUnderAFile",
                  [](const SetupTest& t, auto& args, auto&) {
                    // A folder cannot be made below a regular file, whoever asks, so this store
                    // fails without relying on permissions.
                    fs::path file = t.work().write("plain.txt", "x");
                    args.insert(args.end(), {"--store", (file / "store").string()});
                  },
                  3, "cannot be written", ""},
        // A file system that takes no folder, though access() lets root write
        // to it.
        SetupCase{"StoreUnderProc",
                  [](const SetupTest&, auto& args, auto&) {
                    args.insert(args.end(), {"--store", "/proc/x"});
                  },
                  3, "cannot be written", ""},
        SetupCase{"TmpdirMissing",
                  [](const SetupTest& t, auto&, auto& environment) {
                    environment["TMPDIR"] = (t.work().path() / "no-such-folder").string();
                  },
                  3, "point TMPDIR at a writable folder", ""},
        // The marking extension never answers: short limits end these runs at once.
        SetupCase{"RelativeExtension",
                  [](const SetupTest& t, auto& args, auto&) {
                    // The host inherits the test's current folder, against which the relative path
                    // is written. The extension itself runs in another folder, so the path has to
                    // be resolved before that change for the bundle to be found.
                    fs::path bundle = t.markingBundle();
                    args.insert(args.end(),
                                {"--extension", fs::relative(bundle, fs::current_path()).string(),
                                 "--time-limit", "1", "--grace", "1"});
                  },
                  0, "", "unaltered"},
        SetupCase{"RelativeStore",
                  [](const SetupTest& t, auto& args, auto&) {
                    args.insert(
                        args.end(),
                        {"--store",
                         fs::relative(t.work().path() / "store", fs::current_path()).string(),
                         "--time-limit", "1", "--grace", "1"});
                  },
                  0, "", "unaltered"},
        SetupCase{
            "PreviewOverPayload",
            [](const SetupTest& t, auto& args, auto&) {
              args.insert(args.end(), {"--preview", (t.work().path() / "payload.json").string()});
            },
            2, "is the payload file", ""},
        SetupCase{"PreviewOverAnotherFile",
                  [](const SetupTest& t, auto& args, auto&) {
                    // The file exists and was not written by the host, so the preview must not
                    // replace it. A page from an earlier preview may be replaced, which another
                    // case shows.
                    fs::path notes = t.work().write("notes.html", "<p>mine</p>");
                    args.insert(args.end(), {"--preview", notes.string()});
                  },
                  2, "is not a preview page", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, BackgroundPushIsReportedAsNotDisplayed) {
  HostRun run = deliver(json{{"aps", {{"content-available", 1}}}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.report()["outcome"], "not-displayed");
}

TEST_F(HostTest, PreviewReplacesAnEarlierPageAndGoesToStdoutWithADash) {
  json payload{{"aps", {{"alert", "Hello"}}}};
  fs::path page = work().path() / "page.html";
  // The first run creates the page and the second finds it there; success of both shows that the
  // host recognizes its own output.
  ASSERT_EQ(deliver(payload, {"--preview", page.string()}).exitCode, 0);
  ASSERT_EQ(deliver(payload, {"--preview", page.string()}).exitCode, 0)
      << "an earlier preview page is replaced";
  HostRun run = deliver(payload, {"--preview", "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // `rfind` with position 0 tests whether the text starts with the argument: nothing, such as a
  // summary, may come before the page.
  EXPECT_EQ(run.out.rfind("<!DOCTYPE html>", 0), 0u) << run.out.substr(0, 200);
  // The host runs in the test's current folder, so a "-" taken as a file name would have created
  // the file here.
  EXPECT_FALSE(fs::exists("-"));
}

TEST_F(HostTest, HelpDescribesTheOptions) {
  HostRun run = host({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  for (const char* option : {"--extension", "--store", "--time-limit", "--grace", "--json",
                             "--ca-file", "--prune-store"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// ---------------------------------------------------------------------------
// What the README says of the --json report and the exit statuses

const fs::path kReadme = QB_README;

// The README's table of --json members: each member's type and whether it
// may be null.
struct DocumentedMember {
  std::string type;
  // False just when the table's third column says "never"; other wording there counts as "may be
  // null".
  bool nullable = false;
};

std::map<std::string, DocumentedMember> documentedMembers() {
  std::map<std::string, DocumentedMember> members;
  for (const auto& row :
       test_support::markdownTableAfter(readFile(kReadme), "### The `--json` report")) {
    // Rows with fewer than three cells are passed over, as the type and the null column are read
    // from the second and third.
    if (row.size() < 3)
      continue;
    // One row may document several members by putting several code spans in its first cell, and
    // they share its type. A row with `a` and `b`, "text" and "never" gives two members that must
    // be strings and must not be null.
    for (const auto& name : test_support::codeSpans(row[0]))
      members[name] = {row[1], row[2] != "never"};
  }
  return members;
}

// "integer" turns down 1.0, while "number" takes both kinds. A word not listed here gives false,
// so a new or misspelt type in the README fails the check.
bool isOfType(const json& value, const std::string& type) {
  if (type == "text")
    return value.is_string();
  if (type == "integer")
    return value.is_number_integer();
  if (type == "number")
    return value.is_number();
  if (type == "boolean")
    return value.is_boolean();
  if (type == "object")
    return value.is_object();
  if (type == "array")
    return value.is_array();
  return false;
}

// Every member of `report` by its README name ("extension.ran",
// "attachments[].url").
std::map<std::string, json> membersOf(const json& report) {
  // Flattens two members by one level: {"extension": {"ran": true}} gives both "extension" and
  // "extension.ran". With several attachments the last one's values stay, as they share names.
  // Other objects, such as the user info, are not opened, because their contents belong to the
  // payload.
  std::map<std::string, json> members;
  for (const auto& [key, value] : report.items()) {
    members[key] = value;
    if (key == "extension" && value.is_object()) {
      for (const auto& [inner, innerValue] : value.items())
        members["extension." + inner] = innerValue;
    }
    if (key == "attachments" && value.is_array()) {
      for (const auto& attachment : value) {
        for (const auto& [inner, innerValue] : attachment.items())
          members["attachments[]." + inner] = innerValue;
      }
    }
  }
  return members;
}

TEST_F(HostTest, JsonReportHasEveryMemberOfTheReadmeTableOfItsTypeOrNull) {
  auto documented = documentedMembers();
  // Without this floor, a renamed heading would give an empty table and some of the checks below
  // would pass for want of anything to compare. It has to follow if the table ever shrinks to 30
  // members or fewer.
  ASSERT_GT(documented.size(), 30u) << "the README's table of --json members is not found";

  const std::string jpeg = readFile(kExamples / "media" / "sunrise.jpg");
  LoopbackServer server;
  serve(server, "/harbour.jpg", jpeg, "image/jpeg");
  server.start();
  struct Run {
    const char* name;
    json payload;
  };
  // The payloads are chosen so that together the reports contain each documented member at least
  // once. No route is registered for /missing.jpg, so the server answers it with 404.
  const Run runs[] = {
      {"attached", payloadNaming(server.url("/harbour.jpg"))},
      {"fallback", payloadNaming(server.url("/missing.jpg"))},
      {"not run", json{{"aps", {{"alert", "Hello"}}}}},
      {"background", json{{"aps", {{"content-available", 1}}}}},
      {"simulator file", json{{"Simulator Target Bundle", "com.quillobrane.app"},
                              {"aps", {{"alert", "a"}, {"sound", "default"}}}}},
  };
  std::set<std::string> seen;
  for (const Run& each : runs) {
    SCOPED_TRACE(each.name);
    HostRun run = deliver(each.payload);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto members = membersOf(run.report());
    for (const auto& [name, value] : members) {
      seen.insert(name);
      auto it = documented.find(name);
      // The comparison goes both ways: a member that the README lacks fails here, and a documented
      // one that the report lacks fails in the loop after this. The `continue` keeps the end
      // iterator from being read.
      if (it == documented.end()) {
        ADD_FAILURE() << "--json member \"" << name << "\" is not in the README's table";
        continue;
      }
      if (value.is_null()) {
        EXPECT_TRUE(it->second.nullable) << name << " is null; the README says never";
      } else {
        EXPECT_TRUE(isOfType(value, it->second.type))
            << name << " is " << value.dump() << ", not " << it->second.type;
      }
    }
    for (const auto& [name, member] : documented) {
      bool inAttachment = name.rfind("attachments[].", 0) == 0;
      // Names under "attachments[]." can be expected only when the report has an attachment. Other
      // documented members must be present in each report, though they may be null where the
      // README allows it.
      if (!inAttachment || !members["attachments"].empty()) {
        EXPECT_TRUE(members.count(name)) << "the report has no \"" << name << "\"";
      }
    }
  }
  // Members of an attachment are excused in reports without one, so this last pass makes sure that
  // at least one run really produced them.
  for (const auto& [name, member] : documented)
    EXPECT_TRUE(seen.count(name)) << name << " came in none of the reports";
}

// The codes of the "Exit status:" part of --help.
std::set<int> helpExitStatuses(const std::string& help) {
  std::set<int> statuses;
  // `substr` throws when the heading is not found, so callers check for "Exit status:" first.
  std::istringstream lines(help.substr(help.find("Exit status:")));
  std::string line;
  while (std::getline(lines, line)) {
    // Takes lines with exactly two blanks before a digit: from "  130  interrupted", `stoi` reads
    // 130 and stops at the blank. Continuation lines are indented further, have a blank in the
    // third place and are passed over.
    if (line.size() > 3 && line.rfind("  ", 0) == 0 && std::isdigit(line[2]))
      statuses.insert(std::stoi(line.substr(2)));
  }
  return statuses;
}

TEST_F(HostTest, ExitStatusesOfTheReadmeAreTheOnesOfHelp) {
  std::set<int> readme;
  // The first cell must begin with the number. Cells that do not make `stoi` throw, which fails
  // the case.
  for (const auto& row : test_support::markdownTableAfter(readFile(kReadme), "### Exit status"))
    readme.insert(std::stoi(row.at(0)));
  HostRun run = host({"--help"});
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_NE(run.out.find("Exit status:"), std::string::npos) << run.out;
  EXPECT_EQ(helpExitStatuses(run.out), readme);
  // Statuses this suite sees the host end with.
  for (int status : {0, 1, 2, 3, 130})
    EXPECT_TRUE(readme.count(status)) << status;
}

// Numbers in the payload, each written in a way nlohmann-json would not
// write it again, as the report writes them.
TEST_F(HostTest, UserInfoNumbersAreReportedAsThePayloadWroteThem) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and
  // 18446744073709551616 is 2^64, one more than an unsigned one. A number past those ranges would
  // be read as a floating-point value and lose digits, so the host has to carry the original text
  // along.
  const std::pair<const char*, const char*> numbers[] = {
      {"integer", "5"},
      {"negativeZero", "-0"},
      {"oneAsReal", "1.0"},
      {"trailingZero", "1.50"},
      {"exponent", "1e2"},
      {"pastSignedSixtyFourBits", "9223372036854775808"},
      {"pastSixtyFourBits", "18446744073709551616"},
      {"farPastSixtyFourBits", "-123456789012345678901234567890"},
      {"flag", "true"},
  };
  // The payload is put together as text, since a `json` value would normalize the numbers before
  // the host saw them. For the same reason the file is written and passed directly, not through
  // `deliver`.
  std::string payload = R"({"aps":{"alert":"Numbers","mutable-content":1},"n":{)";
  // `name == numbers[0].first` compares pointers, not characters. That is enough to recognize the
  // first element, which gets no comma before it.
  for (const auto& [name, text] : numbers)
    payload += std::string(name == numbers[0].first ? "" : ",") + "\"" + name + "\":" + text;
  payload += R"(},"list":[1e2, -0, 1.0]})";
  fs::path file = work().write("numbers.json", payload);

  HostRun run = host({"--json", "--store", store().string(), file.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["extension"]["ran"], true) << "the user info goes through the extension";
  for (const auto& [name, text] : numbers) {
    std::string member = "\"" + std::string(name) + "\": " + text;
    std::size_t at = run.out.find(member);
    // The number must be followed by a comma or a line break. Without this, looking for 5 would be
    // satisfied by 55, and 1.50 by 1.500.
    bool whole = at != std::string::npos && at + member.size() < run.out.size() &&
                 (run.out[at + member.size()] == ',' || run.out[at + member.size()] == '\n');
    EXPECT_TRUE(whole) << name << " is not written " << text << " in:\n" << run.out;
  }
  EXPECT_NE(run.out.find("\"list\": [\n      1e2,\n      -0,\n      1.0\n    ]"), std::string::npos)
      << run.out;
  // Read back, the values are those a JSON reader makes of the payload.
  EXPECT_EQ(report["userInfo"], json::parse(payload));
  // The comparison above takes 1 and 1.0 as equal, so the kinds are checked separately.
  EXPECT_TRUE(report["userInfo"]["n"]["integer"].is_number_integer());
  EXPECT_TRUE(report["userInfo"]["n"]["oneAsReal"].is_number_float());
  EXPECT_TRUE(report["userInfo"]["n"]["flag"].is_boolean());
}

// ---------------------------------------------------------------------------
// Time running out, and extensions that misbehave

TEST_F(HostTest, SlowDownloadEndsInTheExpiryNoticeAndTheOriginalContent) {
  // These variables are declared before the server because its handler uses them by reference.
  // Locals are destroyed in reverse order, so the server goes first, while they still exist.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<bool> stalledToTheEnd{false};
  LoopbackServer server;
  server.server().Get("/slow.jpg", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // The handler holds the response back until the test releases it. `wait_for` returns false
    // when ten seconds pass first, which would mean that the host was still waiting for the
    // download long after its limit of 0.5 seconds.
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; }))
      stalledToTheEnd = true;
    response.set_content(test_support::jpegBytes(), "image/jpeg");
  });
  server.start();

  HostRun run = deliver(payloadNaming(server.url("/slow.jpg")), {"--json", "--time-limit", "0.5"});
  // Read before the release: it shows that the host had finished while the server was still
  // holding the response. The flag is atomic because the handler's thread writes it.
  bool serverStillStalled = !stalledToTheEnd;
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the handler cannot test the flag and then miss the notification. The
    // release comes before the first ASSERT; one that failed earlier would leave the handler
    // stalled while the server shuts down.
    released = true;
  }
  changed.notify_all();

  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(serverStillStalled) << "the host waited for the stalled download";
  json report = run.report();
  expectOriginalText(report);
  EXPECT_EQ(report["extension"]["answered"], "expiry");
  EXPECT_NE(fallbackReason(report).find("time limit of 0.5 s"), std::string::npos)
      << fallbackReason(report);
  EXPECT_TRUE(entriesOf(store()).empty());
}

TEST_F(HostTest, InterruptedHostEndsTheExtensionAndLeavesNothingBehind) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  LoopbackServer server;
  server.server().Get("/slow.jpg", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Tells the interrupter that the request has arrived. Waiting for this makes sure that the
    // signal meets a running extension and a download in progress.
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    response.set_content(test_support::jpegBytes(), "image/jpeg");
  });
  server.start();
  fs::path file = work().write("payload.json", payloadNaming(server.url("/slow.jpg")).dump());

  // Declared outside the callback so that it can be joined after the host has ended; destroying a
  // thread that is still joinable would terminate the program.
  std::thread interrupter;
  HostRun run =
      host({"--json", "--store", store().string(), file.string()}, "", {}, [&](pid_t pid) {
        // The waiting is done on a thread of its own so that the callback returns at once and
        // `runHost` can go on to close stdin and collect the output.
        interrupter = std::thread([&, pid] {
          std::unique_lock lock(mutex);
          // The download has begun: the extension is running.
          if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }))
            ::kill(pid, SIGTERM);
        });
      });
  interrupter.join();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();

  // The host handles SIGTERM and exits by itself, with 130; had the signal killed it, the code
  // would be 143. It writes no report, and the teardown checks that its private folder is gone.
  EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(entriesOf(store()).empty());
}

TEST_F(HostTest, CrashedExtensionLeavesTheOriginalContent) {
  // The shell sends itself the signal of a bad memory access, number 11. The fake does no
  // download, so the URL in the payload plays no part.
  fs::path bundle = fakeBundle("crashing.appex", "kill -s SEGV $$\n");
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  EXPECT_EQ(report["extension"]["ran"], true);
  EXPECT_EQ(report["extension"]["answered"], "none");
  EXPECT_NE(fallbackReason(report).find("killed by signal 11"), std::string::npos)
      << fallbackReason(report);
}

TEST_F(HostTest, ExtensionThatExitsWithoutAnsweringLeavesTheOriginalContent) {
  fs::path bundle = fakeBundle("quitting.appex", "echo 'giving up' >&2\nexit 3\n");
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  EXPECT_NE(fallbackReason(report).find("exited with status 3"), std::string::npos)
      << fallbackReason(report);
  // What the extension writes to stderr becomes its log, one entry for each line.
  EXPECT_EQ(report["extension"]["log"], json::array({"giving up"}));
}

// The process's state letter from /proc, or 0 when it is gone.
char processState(pid_t pid) {
  // The file reads like "4242 (sleep) Z 1 ...", and the name in parentheses may itself contain
  // blanks and parentheses. The last ") " therefore marks the end of the name, with the state
  // letter two characters on. A process that is gone has no such file, and the empty text gives 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(") ");
  return close == std::string::npos ? 0 : text[close + 2];
}

TEST_F(HostTest, ExtensionThatNeverAnswersNorExitsIsKilledWithWhatItStarted) {
  fs::path pidFile = work().path() / "child.pid";
  // The script starts a child and records its id, then waits for it without answering. Killing
  // just the shell would leave `sleep` running for a minute, which is what the end of this case
  // looks for.
  fs::path bundle =
      fakeBundle("stuck.appex", "sleep 60 &\necho $! > '" + pidFile.string() + "'\nwait\n");
  HostRun run =
      deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
              {"--json", "--extension", bundle.string(), "--time-limit", "0.2", "--grace", "0.2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  EXPECT_EQ(report["extension"]["answered"], "none");
  EXPECT_NE(fallbackReason(report).find("did not answer within the time limit of 0.2 s"),
            std::string::npos)
      << fallbackReason(report);
  EXPECT_NE(report["notes"].dump().find("was killed"), std::string::npos) << report["notes"];

  std::string pidText = readFile(pidFile);
  ASSERT_FALSE(pidText.empty());
  pid_t child = std::stoi(pidText);
  // Killed by the host; it may take its new parent a moment to reap it.
  char state = processState(child);
  // Waits at most 500 times 10 ms, five seconds. A zombie counts as ended, since it no longer runs
  // and merely has not been reaped yet.
  for (int i = 0; i < 500 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = processState(child);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "the extension's child is still running";
}

// A fake extension that reads the request and answers with `answer`, where
// ID stands for the request's identifier and TMP for its TMPDIR.
std::string answeringScript(const std::string& before, const std::string& answer) {
  // The script takes the identifier out of the request with `sed`, runs `before`, prints the
  // answer and then waits for its input to end. The answer stands in double quotes in the shell,
  // so the quotes inside it must arrive with backslashes. `sed` replaces every ID and TMP in the
  // answer, so other text in it must avoid both; its separator is "|" because TMPDIR contains
  // slashes.
  return "IFS= read -r line\n"
         "id=$(printf '%s\\n' \"$line\" | sed -n 's/.*\"identifier\":\"\\([^\"]*\\)\".*/\\1/p')\n" +
         before + "printf '%s\\n' \"" + answer + "\" | sed \"s|ID|$id|g; s|TMP|$TMPDIR|g\"\n" +
         "cat >/dev/null\n";
}

std::string deliverLine(const std::string& body, const std::string& attachmentURL = "") {
  // In these literals a backslash and a quote are both escaped for C++, so the script contains a
  // backslash before each quote and the shell then prints plain JSON. The size of 2048 is a fixed
  // claim, not the file's real size.
  std::string attachments;
  if (!attachmentURL.empty()) {
    attachments = "{\\\"identifier\\\":\\\"\\\",\\\"url\\\":\\\"" + attachmentURL +
                  "\\\",\\\"type\\\":\\\"public.jpeg\\\",\\\"mimeType\\\":\\\"image/jpeg\\\","
                  "\\\"size\\\":2048}";
  }
  return "{\\\"type\\\":\\\"deliver\\\",\\\"identifier\\\":\\\"ID\\\",\\\"content\\\":{"
         "\\\"title\\\":\\\"Harbour at dawn\\\",\\\"body\\\":\\\"" +
         body + "\\\",\\\"attachments\\\":[" + attachments + "]}}";
}

TEST_F(HostTest, FirstDeliveryWinsAndLaterOnesAreNoted) {
  // One answer with three messages, separated by line breaks that the shell keeps inside the
  // double quotes. The first sets the content, and the other two are expected to appear just as
  // notes.
  std::string lines = deliverLine("first") + "\n" + deliverLine("second") +
                      "\n{\\\"type\\\":\\\"dropped\\\",\\\"identifier\\\":\\\"ID\\\"}";
  fs::path bundle = fakeBundle("twice.appex", answeringScript("", lines));
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["body"], "first");
  EXPECT_EQ(report["extension"]["answered"], "handler");
  std::string notes = report["notes"].dump();
  EXPECT_NE(notes.find("second content"), std::string::npos) << notes;
  EXPECT_NE(notes.find("dropped"), std::string::npos) << notes;
}

struct ForeignFileCase {
  std::string name;
  // Shell lines run before answering; SECRET stands for the outside file.
  std::string before;
  // The attachment URL the fake answers with.
  std::string url;
  std::string reason;
};

void PrintTo(const ForeignFileCase& value, std::ostream* out) {
  *out << value.name;
}

class ForeignFileTest : public HostTest, public ::testing::WithParamInterface<ForeignFileCase> {};

TEST_P(ForeignFileTest, IsNotTakenIntoTheStore) {
  const std::string secretBytes = test_support::jpegBytes();
  fs::path secret = work().write("secret.jpg", secretBytes);
  // Puts the real path in place of the mark. The file is called "secret.jpg" in small letters, so
  // its name does not bring the mark back.
  auto substitute = [&](std::string text) {
    for (std::size_t at; (at = text.find("SECRET")) != std::string::npos;)
      text.replace(at, 6, secret.string());
    return text;
  };
  fs::path bundle = fakeBundle(
      "foreign.appex",
      answeringScript(substitute(GetParam().before),
                      deliverLine("with a file", "file://" + substitute(GetParam().url))));
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["attachments"], json::array());
  EXPECT_NE(fallbackReason(report).find(GetParam().reason), std::string::npos)
      << fallbackReason(report);
  EXPECT_EQ(fallbackReason(report).find(fs::canonical(tmp()).string()), std::string::npos)
      << "the reason names the private folder, which is gone: " << fallbackReason(report);
  // Taking an attachment into the store can mean moving the file, so the outside file is checked
  // to be still in place with its bytes unchanged.
  EXPECT_EQ(readFile(secret), secretBytes);
  EXPECT_TRUE(entriesOf(store()).empty());
}

// In the climbing row there are more ".." than folders to leave; at the root further ones have no
// effect, so the path ends at the outside file although it starts in the extension's folder. The
// hard-link script exits if `ln` fails, and the reason would then differ and fail the row.
INSTANTIATE_TEST_SUITE_P(
    Files,
    ForeignFileTest,
    ::testing::Values(ForeignFileCase{"OutsideItsFolder", "", "SECRET",
                                      "outside the extension's temporary"},
                      ForeignFileCase{"ClimbingOutOfItsFolder", "",
                                      "TMP/../../../../../../../../../../../../..SECRET",
                                      "outside the extension's temporary"},
                      ForeignFileCase{"SymbolicLink", "ln -s 'SECRET' \"$TMPDIR/link.jpg\"\n",
                                      "TMP/link.jpg", "symbolic link"},
                      ForeignFileCase{"HardLink", "ln 'SECRET' \"$TMPDIR/hard.jpg\" || exit 1\n",
                                      "TMP/hard.jpg", "other hard links"},
                      ForeignFileCase{"Missing", "", "TMP/none.jpg", "there is no file"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, FileInsideItsFolderIsTaken) {
  fs::path bundle = fakeBundle(
      "own.appex", answeringScript("printf 'GIF89a-and-more' > \"$TMPDIR/own.jpg\"\n",
                                   deliverLine("with its own file", "file://TMP/own.jpg")));
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << fallbackReason(report);
  EXPECT_EQ(readFile(pathOfFileURL(report["attachments"][0]["url"])), "GIF89a-and-more");
  // "GIF89a-and-more" has 15 characters while the fake's answer claims 2048 bytes, so the reported
  // size is taken from the file and not from the extension.
  EXPECT_EQ(report["attachments"][0]["size"], 15);
}

TEST_F(HostTest, ExtensionRunsInAPrivateFolderOfItsOwnUnderTmpdir) {
  fs::path record = work().path() / "where";
  // Writes three things to a file outside the private folder: its TMPDIR, its working folder and a
  // listing that includes hidden names. The record has to lie elsewhere, as the folder is removed
  // with the run.
  fs::path bundle = fakeBundle("where.appex", "{ printf '%s\\n' \"$TMPDIR\"; pwd; ls -A; } > '" +
                                                  record.string() + "'\ncat >/dev/null\n");
  HostRun run =
      deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
              {"--json", "--extension", bundle.string(), "--time-limit", "0.1", "--grace", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(readFile(record));
  std::string tmpdir, workingFolder, firstEntry;
  std::getline(lines, tmpdir);
  std::getline(lines, workingFolder);
  // An empty folder gives no third line; `getline` then leaves the string empty, which is what the
  // check expects.
  std::getline(lines, firstEntry);
  EXPECT_EQ(fs::path(tmpdir).parent_path(), fs::canonical(tmp()));
  EXPECT_EQ(fs::path(tmpdir).filename().string().rfind("notification-host-", 0), 0u) << tmpdir;
  EXPECT_EQ(workingFolder, tmpdir);
  EXPECT_EQ(firstEntry, "") << "the private folder was not empty";
  EXPECT_FALSE(fs::exists(tmpdir));
}

// ---------------------------------------------------------------------------
// The attachment store and the private folders left behind

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type, so a regular file's 0100644 becomes 0644.
  return info.st_mode & 07777;
}

TEST_F(HostTest, KeptAttachmentHasMode0644WhateverTheUmaskAndItsFolder) {
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  server.start();
  // The extension's download is a 0600 file in its 0700 folder; a umask that
  // allows nothing to others changes nothing either.
  mode_t previous = ::umask(077);
  // The umask belongs to the whole process and the forked host inherits it; it is put back right
  // after the run. Under 077 a file created as 0644 comes out as 0600, so the expected mode shows
  // that the host sets it explicitly.
  HostRun run = deliver(payloadNaming(server.url("/a.jpg")));
  ::umask(previous);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << fallbackReason(report);
  EXPECT_EQ(modeOf(pathOfFileURL(report["attachments"][0]["url"])), 0644u);
}

TEST_F(HostTest, AttachmentCopiedFromAnotherFileSystemHasTheSameMode) {
  // A copy is a newly created file and takes its mode from its creation and the umask, unlike a
  // moved one, which keeps the mode it had. This way of storing therefore needs a check of its
  // own.
  struct stat shm, here;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(work().path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/qb-host-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path otherTmp = pattern;
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  server.start();
  fs::path file = work().write("payload.json", payloadNaming(server.url("/a.jpg")).dump());
  mode_t previous = ::umask(077);
  HostRun run = runHost({"--json", "--store", store().string(), file.string()},
                        {{"TMPDIR", otherTmp.string()}});
  ::umask(previous);
  fs::remove_all(otherTmp);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << run.out;
  EXPECT_EQ(modeOf(pathOfFileURL(report["attachments"][0]["url"])), 0644u);
}

struct PruneCase {
  std::string name;
  // Arguments that start with "STORE" and the word "PAYLOAD" are placeholders for paths in the
  // case's folders.
  std::vector<std::string> args;  // after --prune-store
  int exitCode;
  // The files of the store left afterwards (of a.jpg 1 h old, b.gif 2 days,
  // c.mp4 10 days, d.m4a 40 days; old/ a folder and link.jpg a symbolic link,
  // both 40 days old, never removed).
  std::set<std::string> left;
  std::string message;  // on stdout for status 0, stderr otherwise
};

void PrintTo(const PruneCase& value, std::ostream* out) {
  *out << value.name;
}

class PruneStoreTest : public HostTest, public ::testing::WithParamInterface<PruneCase> {};

const std::set<std::string> kWholeStore{"a.jpg", "b.gif", "c.mp4", "d.m4a", "old", "link.jpg"};

TEST_P(PruneStoreTest, RemovesTheAttachmentsOlderThanTheDaysGiven) {
  fs::create_directories(store() / "old");
  // Ages are in days, so 1.0 / 24 is one hour. The folder and the link are as old as the oldest
  // attachment, which shows that their kind and not their age protects them.
  const std::map<std::string, double> ages{{"a.jpg", 1.0 / 24}, {"b.gif", 2}, {"c.mp4", 10},
                                           {"d.m4a", 40},       {"old", 40},  {"link.jpg", 40}};
  for (const auto& [name, days] : ages) {
    fs::path path = store() / name;
    if (name == "link.jpg")
      fs::create_symlink(store() / "d.m4a", path);
    else if (name != "old")
      std::ofstream(path) << std::string(100, 'x');
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The first entry is the access time and stays at the present; the second is the time of last
    // change and is moved back. For b.gif that is 2 * 24 * 60 * 60 = 172800 seconds.
    struct timespec times[2] = {now, now};
    times[1].tv_sec -= static_cast<time_t>(days * 24 * 60 * 60);
    // The flag sets the time of the symbolic link itself. Without it the call would follow the
    // link and change d.m4a, leaving the link with today's date.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  std::vector<std::string> args{"--prune-store"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  for (auto& arg : args) {
    // Keeps what follows the mark: "STORE/d.m4a" becomes the store's path plus "/d.m4a", a file
    // where the host expects a folder.
    if (arg.rfind("STORE", 0) == 0)
      arg = store().string() + arg.substr(5);
    if (arg == "PAYLOAD")
      arg = work().write("payload.json", payloadNaming("http://127.0.0.1:9/a.jpg").dump()).string();
  }
  HostRun run = host(args);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.out << run.err;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(store()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, GetParam().left);
  const std::string& said = GetParam().exitCode == 0 ? run.out : run.err;
  EXPECT_NE(said.find(GetParam().message), std::string::npos) << said;
}

// With 30 days only d.m4a goes, at 40 days, which makes 100 bytes. With 0.01 days, which is 864
// seconds, even a.jpg at one hour is too old, so four files of 100 bytes give the 400. Rows that
// end with status 2 must leave the whole store as it was.
INSTANTIATE_TEST_SUITE_P(
    Ages,
    PruneStoreTest,
    ::testing::Values(
        PruneCase{"ThirtyDays",
                  {"30", "--store", "STORE"},
                  0,
                  {"a.jpg", "b.gif", "c.mp4", "old", "link.jpg"},
                  "Removed 1 attachment last changed more than 30 days ago"},
        PruneCase{"OneDay",
                  {"1", "--store", "STORE"},
                  0,
                  {"a.jpg", "old", "link.jpg"},
                  "Removed 3 attachments last changed more than 1 days ago"},
        PruneCase{"FractionOfADay",
                  {"0.01", "--store", "STORE"},
                  0,
                  {"old", "link.jpg"},
                  "(400 bytes); 0 kept"},
        PruneCase{"ZeroRemovesEveryAttachment",
                  {"0", "--store", "STORE"},
                  0,
                  {"old", "link.jpg"},
                  "Removed 4 attachments"},
        PruneCase{"MoreDaysThanAnyIsOld",
                  {"365", "--store", "STORE"},
                  0,
                  kWholeStore,
                  "Removed 0 attachments"},
        PruneCase{"AsJSON",
                  {"30", "--json", "--store", "STORE"},
                  0,
                  {"a.jpg", "b.gif", "c.mp4", "old", "link.jpg"},
                  "\"removedBytes\": 100"},
        PruneCase{"NegativeDays", {"-1", "--store", "STORE"}, 2, kWholeStore, "number of days"},
        PruneCase{"DaysThatAreNoNumber",
                  {"soon", "--store", "STORE"},
                  2,
                  kWholeStore,
                  "not \"soon\""},
        PruneCase{"WithAPayload",
                  {"30", "--store", "STORE", "PAYLOAD"},
                  2,
                  kWholeStore,
                  "takes no PAYLOAD"},
        PruneCase{"StoreThatIsAFile",
                  {"30", "--store", "STORE/d.m4a"},
                  2,
                  kWholeStore,
                  "is not a folder"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, PruningAStoreThatDoesNotExistRemovesNothing) {
  HostRun run = host({"--prune-store", "1", "--store", (store() / "none").string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Removed 0 attachments"), std::string::npos) << run.out;
  // Pruning must not create the folder it was asked to clean.
  EXPECT_FALSE(fs::exists(store() / "none"));
}

// Waits up to ten seconds for `file` to hold text; its text.
std::string awaitText(const fs::path& file) {
  // Polls every 10 ms for up to 1000 rounds. An empty result covers both a file that is not there
  // yet and one with nothing in it, and after the last round it tells the caller that the text
  // never came.
  for (int i = 0; i < 1000; ++i) {
    std::string text = readFile(file);
    if (!text.empty())
      return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(HostTest, FolderOfAKilledHostIsRemovedByTheNextRun) {
  // The script writes its folder's path to a file ending in ".part" and then renames it. A rename
  // within one folder is atomic, so `awaitText` sees either no file or the complete path.
  fs::path where = work().path() / "where";
  // Says where it runs and waits for its input to end (the host's death).
  fs::path bundle = fakeBundle("waiting.appex", "printf '%s' \"$TMPDIR\" > '" + where.string() +
                                                    ".part' && mv '" + where.string() + ".part' '" +
                                                    where.string() + "'\ncat >/dev/null\n");
  fs::path file = work().write("payload.json", payloadNaming("http://127.0.0.1:9/a.jpg").dump());
  std::string folder;
  // The callback waits until the extension has reported its folder, then sends SIGKILL, which a
  // process cannot handle. The host gets no chance to clean up, and that is the state the next run
  // must deal with.
  HostRun killed =
      host({"--json", "--extension", bundle.string(), "--store", store().string(), file.string()},
           "", {}, [&](pid_t pid) {
             folder = awaitText(where);
             ::kill(pid, SIGKILL);
           });
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  ASSERT_FALSE(folder.empty()) << "the extension did not start";
  EXPECT_TRUE(fs::is_directory(folder)) << "the killed host's folder is not left behind";

  // Runs under the same TMPDIR, so it comes across the abandoned folder. If it did not remove it,
  // the teardown would also find it.
  HostRun next = deliver(
      payloadNaming("http://127.0.0.1:9/a.jpg"),
      {"--json", "--extension", markingBundle().string(), "--time-limit", "0.1", "--grace", "0"});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_FALSE(fs::exists(folder)) << "the abandoned folder is still there: " << folder;
}

TEST_F(HostTest, FolderOfARunningHostIsLeftAloneByAnotherRun) {
  fs::path where = work().path() / "where";
  fs::path bundle = fakeBundle("waiting.appex", "printf '%s' \"$TMPDIR\" > '" + where.string() +
                                                    ".part' && mv '" + where.string() + ".part' '" +
                                                    where.string() + "'\ncat >/dev/null\n");
  fs::path file = work().write("payload.json", payloadNaming("http://127.0.0.1:9/a.jpg").dump());
  std::string folder;
  // Written in the callback, which runs on this thread, so it needs no lock.
  bool leftAlone = false;
  // The long time limit keeps the first host waiting for its extension while the second run starts
  // and finishes inside the callback. `runHost` keeps its state in local variables, so one call
  // can run within another.
  HostRun running = host({"--json", "--extension", bundle.string(), "--time-limit", "60", "--store",
                          store().string(), file.string()},
                         "", {}, [&](pid_t pid) {
                           folder = awaitText(where);
                           // A second run under the same TMPDIR while the first one runs.
                           HostRun other =
                               deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                                       {"--json", "--extension", markingBundle().string(),
                                        "--time-limit", "0.1", "--grace", "0"});
                           EXPECT_EQ(other.exitCode, 0) << other.err;
                           // Must be checked before the SIGTERM, because the interrupted host
                           // removes its own folder on the way out, as the last check of this case
                           // expects.
                           leftAlone = !folder.empty() && fs::is_directory(folder);
                           ::kill(pid, SIGTERM);
                         });
  EXPECT_EQ(running.exitCode, 130) << running.err;
  ASSERT_FALSE(folder.empty()) << "the extension did not start";
  EXPECT_TRUE(leftAlone) << "another run removed the running host's folder " << folder;
  EXPECT_FALSE(fs::exists(folder));
}

// ---------------------------------------------------------------------------
// https against a local certificate authority

// An https server on loopback with a certificate from a CA made for the
// case, serving `bytes` at /a.jpg.
class LoopbackHttpsServer {
 public:
  // Failures are thrown because googletest's ASSERT macros return from the function and cannot be
  // used in a constructor; googletest reports the exception as a failure of the case.
  LoopbackHttpsServer(const fs::path& folder, const std::string& bytes) {
    std::string error;
    auto files = ensureLocalTlsMaterial(folder, &error);
    if (!files)
      throw std::runtime_error("cannot make the TLS material: " + error);
    caFile_ = files->caFile;
    server_ = std::make_unique<httplib::SSLServer>(files->certFile.c_str(), files->keyFile.c_str());
    server_->Get("/a.jpg", [bytes](const httplib::Request&, httplib::Response& response) {
      response.set_content(bytes, "image/jpeg");
    });
    // Binding here and listening on the thread means that the port is known before the constructor
    // returns and `url` can be used at once.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
      throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits until the server is really listening, so that a host can connect right away and `stop`
    // in the destructor meets a running server. Otherwise the thread could start listening after
    // the stop, and the join would not return.
    while (!server_->is_running())
      std::this_thread::yield();
  }
  // `stop` makes the listening call return, and the join must come before the members are
  // destroyed, since the thread still uses the server.
  ~LoopbackHttpsServer() {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const fs::path& caFile() const { return caFile_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  fs::path caFile_;
};

struct HttpsCase {
  std::string name;
  bool caOption;    // --ca-file CA
  bool caVariable;  // SSL_CERT_FILE=CA in the host's environment
  bool attached;
  std::string reason;  // when not attached
};

void PrintTo(const HttpsCase& value, std::ostream* out) {
  *out << value.name;
}

class HttpsTest : public HostTest, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(HttpsTest, DownloadTrustsTheGivenCertificateAuthorityOnly) {
  const std::string jpeg = test_support::jpegBytes();
  LoopbackHttpsServer server(work().path() / "tls", jpeg);
  std::vector<std::string> args{"--json", "--store", store().string()};
  if (GetParam().caOption)
    args.insert(args.end(), {"--ca-file", server.caFile().string()});
  std::map<std::string, std::string> environment;
  // The variable is set in all rows, so a value in the environment of whoever runs the tests
  // cannot reach the host and make a certificate trusted or not by chance.
  environment["SSL_CERT_FILE"] = GetParam().caVariable ? server.caFile().string() : "";
  args.push_back(work().write("payload.json", payloadNaming(server.url("/a.jpg")).dump()));
  HostRun run = host(args, "", environment);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  EXPECT_EQ(report["warnings"], json::array()) << "an https URL gets no plain-http warning";
  if (GetParam().attached) {
    ASSERT_EQ(report["attachments"].size(), 1u) << fallbackReason(report);
    EXPECT_EQ(readFile(pathOfFileURL(report["attachments"][0]["url"])), jpeg);
  } else {
    expectOriginalText(report);
    EXPECT_NE(fallbackReason(report).find(GetParam().reason), std::string::npos)
        << fallbackReason(report);
  }
}

// Two ways of naming the authority must work by themselves. In the last row the server and the
// payload are the same and only the trust is withheld, so the notification falls back to its
// original text with a reason that names the option to use.
INSTANTIATE_TEST_SUITE_P(
    Trust,
    HttpsTest,
    ::testing::Values(HttpsCase{"CaFileOption", true, false, true, ""},
                      HttpsCase{"CertFileInTheEnvironment", false, true, true, ""},
                      HttpsCase{"NeitherFailsWithACertificateReason", false, false, false,
                                "is not trusted: SSL certificate problem: unable to get local "
                                "issuer certificate; if it has a certificate of a CA of your "
                                "own, pass that CA with --ca-file FILE"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostTest, UnreadableCaFileIsRefused) {
  // The payload "{}" has no "aps" and would be refused with status 2 as well, so it is the search
  // for "--ca-file" in stderr that shows which of the two was refused.
  HostRun run = host({"--ca-file", (work().path() / "none.pem").string(), "--store",
                      store().string(), work().write("p.json", "{}").string()});
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_NE(run.err.find("--ca-file"), std::string::npos) << run.err;
}

}  // namespace
