// notification-host end to end: time running out, extensions that misbehave
// (crash, exit without answering, never answer nor exit, answer twice or with
// files not their own), the extension's private folder, and the private
// folders of hosts that were killed or still run.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace host_test;
using test_support::LoopbackServer;
using test_support::readFile;

// The server holds its answer for up to ten seconds while the host has 0.5 s. A host that waited
// for the download would return only after the handler's wait had timed out and set
// stalledToTheEnd.
TEST_F(HostTest, SlowDownloadEndsInTheExpiryNoticeAndTheOriginalContent) {
  // These locals are declared before the server and so are destroyed after it; the handler refers
  // to them from another thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // Atomic because the test reads it without taking the mutex.
  std::atomic<bool> stalledToTheEnd{false};
  LoopbackServer server;
  server.server().Get("/slow.jpg", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; }))
      stalledToTheEnd = true;
    response.set_content(test_support::jpegBytes(), "image/jpeg");
  });
  server.start();

  HostRun run = deliver(payloadNaming(server.url("/slow.jpg")), {"--json", "--time-limit", "0.5"});
  // Read as soon as the host returns, before the release: it records whether the handler had
  // already used up its ten seconds by then.
  bool serverStillStalled = !stalledToTheEnd;
  {
    // Frees the handler at once instead of after the rest of its wait. This comes before the first
    // ASSERT, which would leave the test body on failure and skip it.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();

  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(serverStillStalled) << "the host waited for the stalled download";
  json report = run.report();
  expectOriginalText(report);
  // "expiry" means the answer came through the time-limit notice; an answer given in the normal
  // way is reported as "handler".
  EXPECT_EQ(report["extension"]["answered"], "expiry");
  EXPECT_NE(fallbackReason(report).find("time limit of 0.5 s"), std::string::npos)
      << fallbackReason(report);
  EXPECT_TRUE(entriesOf(store()).empty());
}

// The handler and the interrupter share one mutex and condition variable. The handler sets
// `entered` when the download arrives, the interrupter then sends SIGTERM, and `released` lets the
// handler finish after the host is gone.
TEST_F(HostTest, InterruptedHostEndsTheExtensionAndLeavesNothingBehind) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  LoopbackServer server;
  server.server().Get("/slow.jpg", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    entered = true;
    // Wakes the interrupter. The handler's own wait on the next line gives up the mutex, which the
    // interrupter needs to see `entered` and send the signal.
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    response.set_content(test_support::jpegBytes(), "image/jpeg");
  });
  server.start();
  fs::path file = work().write("payload.json", payloadNaming(server.url("/slow.jpg")).dump());

  std::thread interrupter;
  HostRun run =
      host({"--json", "--store", store().string(), file.string()}, "", {}, [&](pid_t pid) {
        // The waiting is done on a thread of its own so that the callback returns at once. The pid
        // is copied because the callback's parameter ends with it; the other captures outlive the
        // thread, which is joined below.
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

  // The host ends by its own exit code here. Death by an uncaught SIGTERM would show as 128 + 15 =
  // 143, in the way the SIGKILL test below expects 128 + SIGKILL.
  EXPECT_EQ(run.exitCode, 130) << run.out << run.err;
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  // No partial report may reach standard output, where a reader of --json would try to parse it.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(entriesOf(store()).empty());
}

TEST_F(HostTest, CrashedExtensionLeavesTheOriginalContent) {
  // $$ is the shell's own process id, so the script dies by SIGSEGV, which is signal 11 in the
  // reason checked below. The script never requests the payload's URL.
  fs::path bundle = fakeBundle("crashing.appex", "kill -s SEGV $$\n");
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  // The report keeps starting and answering apart: this extension ran, yet "answered" is "none".
  EXPECT_EQ(report["extension"]["ran"], true);
  EXPECT_EQ(report["extension"]["answered"], "none");
  EXPECT_NE(fallbackReason(report).find("killed by signal 11"), std::string::npos)
      << fallbackReason(report);
}

TEST_F(HostTest, ExtensionThatExitsWithoutAnsweringLeavesTheOriginalContent) {
  // The line on standard error must come back as an entry of the report's extension log, and the
  // status 3 in the fallback reason.
  fs::path bundle = fakeBundle("quitting.appex", "echo 'giving up' >&2\nexit 3\n");
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  EXPECT_NE(fallbackReason(report).find("exited with status 3"), std::string::npos)
      << fallbackReason(report);
  EXPECT_EQ(report["extension"]["log"], json::array({"giving up"}));
}

// The process's state letter from /proc, or 0 when it is gone.
char processState(pid_t pid) {
  // For a process that is gone the file cannot be opened, the text stays empty, rfind finds
  // nothing and the result is 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ") ", so the last match is
  // taken. In "42 (sleep) S 1" it is at index 9, and index 9 + 2 holds the state S.
  auto close = text.rfind(") ");
  return close == std::string::npos ? 0 : text[close + 2];
}

// The script starts a background sleep, records its process id from $! and waits for it, so
// neither the shell nor its child ends by itself during the test. The host has to end both after
// the 0.2 s limit and the 0.2 s grace.
TEST_F(HostTest, ExtensionThatNeverAnswersNorExitsIsKilledWithWhatItStarted) {
  fs::path pidFile = work().path() / "child.pid";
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
  // Polls for at most 500 × 10 ms = 5 s. State Z is a process that has died but is not yet reaped,
  // so it counts as ended. The sleep lasts 60 s and cannot have finished by itself in that time.
  for (int i = 0; i < 500 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = processState(child);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "the extension's child is still running";
}

// A fake extension that reads the request and answers with `answer`, where
// @ID@ stands for the request's identifier and @TMP@ for its TMPDIR (marks
// that no path holds).
std::string answeringScript(const std::string& before, const std::string& answer) {
  // The script reads one request line and cuts the identifier out with sed: "identifier":"A1"
  // gives id=A1. `before` is pasted in as whole lines and must end with a newline. The answer sits
  // inside double quotes, so its own quotes must come with backslashes. The second sed uses | as
  // its delimiter because TMPDIR contains slashes. The final cat keeps the script alive until its
  // input ends, so it does not exit right after answering.
  return "IFS= read -r line\n"
         "id=$(printf '%s\\n' \"$line\" | sed -n 's/.*\"identifier\":\"\\([^\"]*\\)\".*/\\1/p')\n" +
         before + "printf '%s\\n' \"" + answer + "\" | sed \"s|@ID@|$id|g; s|@TMP@|$TMPDIR|g\"\n" +
         "cat >/dev/null\n";
}

// Builds one JSON message for use inside the double quotes of answeringScript: each \\\" here is
// \" in the script and a plain quote once the shell has read it. Without a URL the attachments
// array is empty. The size of 2048 is a fixed claim that need not match the file.
std::string deliverLine(const std::string& body, const std::string& attachmentURL = "") {
  std::string attachments;
  if (!attachmentURL.empty()) {
    attachments = "{\\\"identifier\\\":\\\"\\\",\\\"url\\\":\\\"" + attachmentURL +
                  "\\\",\\\"type\\\":\\\"public.jpeg\\\",\\\"mimeType\\\":\\\"image/jpeg\\\","
                  "\\\"size\\\":2048}";
  }
  return "{\\\"type\\\":\\\"deliver\\\",\\\"identifier\\\":\\\"@ID@\\\",\\\"content\\\":{"
         "\\\"title\\\":\\\"Harbour at dawn\\\",\\\"body\\\":\\\"" +
         body + "\\\",\\\"attachments\\\":[" + attachments + "]}}";
}

TEST_F(HostTest, FirstDeliveryWinsAndLaterOnesAreNoted) {
  // The newlines stay inside the shell's quotes, so one printf sends three messages, and sed fills
  // in @ID@ on each line. The first content must stand; the second delivery and the "dropped"
  // message may only add notes.
  std::string lines = deliverLine("first") + "\n" + deliverLine("second") +
                      "\n{\\\"type\\\":\\\"dropped\\\",\\\"identifier\\\":\\\"@ID@\\\"}";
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
  // A part of the expected fallback reason; the full text may say more around it.
  std::string reason;
};

void PrintTo(const ForeignFileCase& value, std::ostream* out) {
  *out << value.name;
}

class ForeignFileTest : public HostTest, public ::testing::WithParamInterface<ForeignFileCase> {};

// Each case answers with a URL that leads to a file the host must not accept. The notification
// must then carry no attachment, give the matching reason and leave both the outside file and the
// store as they were.
TEST_P(ForeignFileTest, IsNotTakenIntoTheStore) {
  const std::string secretBytes = test_support::jpegBytes();
  fs::path secret = work().write("secret.jpg", secretBytes);
  auto substitute = [&](std::string text) {
    // Replaces each SECRET, six characters long, with the outside file's path. The search starts
    // from the beginning every time, so the path must not contain SECRET itself or the loop would
    // not end.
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
  // The canonical path is compared because the extension's TMPDIR lies under the canonical form of
  // tmp(), as ExtensionRunsInAPrivateFolderOfItsOwnUnderTmpdir checks.
  EXPECT_EQ(fallbackReason(report).find(fs::canonical(tmp()).string()), std::string::npos)
      << "the reason names the private folder, which is gone: " << fallbackReason(report);
  // A hard link shares its contents with the outside file, so writing through it would show up
  // here.
  EXPECT_EQ(readFile(secret), secretBytes);
  EXPECT_TRUE(entriesOf(store()).empty());
}

// In the climbing case the last ".." runs into the absolute path that replaces SECRET, giving
// "../" and so on; surplus steps at the root stay at the root. A hard link is a regular file truly
// inside the folder, so its path gives nothing away and its link count has to. If ln fails, `exit
// 1` ends the script unanswered, so the case cannot go on with a missing file.
INSTANTIATE_TEST_SUITE_P(
    Files,
    ForeignFileTest,
    ::testing::Values(ForeignFileCase{"OutsideItsFolder", "", "SECRET",
                                      "outside the extension's temporary"},
                      ForeignFileCase{"ClimbingOutOfItsFolder", "",
                                      "@TMP@/../../../../../../../../../../../../..SECRET",
                                      "outside the extension's temporary"},
                      ForeignFileCase{"SymbolicLink", "ln -s 'SECRET' \"$TMPDIR/link.jpg\"\n",
                                      "@TMP@/link.jpg", "symbolic link"},
                      ForeignFileCase{"HardLink", "ln 'SECRET' \"$TMPDIR/hard.jpg\" || exit 1\n",
                                      "@TMP@/hard.jpg", "other hard links"},
                      ForeignFileCase{"Missing", "", "@TMP@/none.jpg", "there is no file"}),
    [](const auto& info) { return info.param.name; });

// The counterpart to the refused files: a regular file that the extension wrote in its own TMPDIR
// is accepted.
TEST_F(HostTest, FileInsideItsFolderIsTaken) {
  fs::path bundle = fakeBundle(
      "own.appex", answeringScript("printf 'GIF89a-and-more' > \"$TMPDIR/own.jpg\"\n",
                                   deliverLine("with its own file", "file://@TMP@/own.jpg")));
  HostRun run = deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                        {"--json", "--extension", bundle.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["attachments"].size(), 1u) << fallbackReason(report);
  EXPECT_EQ(readFile(pathOfFileURL(report["attachments"][0]["url"])), "GIF89a-and-more");
  // The real length, 6 + 4 + 5 characters for "GIF89a", "-and" and "-more", and not the 2048 that
  // the answer claimed.
  EXPECT_EQ(report["attachments"][0]["size"], 15);
}

TEST_F(HostTest, ExtensionRunsInAPrivateFolderOfItsOwnUnderTmpdir) {
  // The record lies outside the private folder: inside it, ls would list it, and it would be gone
  // by the time the test reads it.
  fs::path record = work().path() / "where";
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
  // ls -A prints nothing for an empty folder, so there is no third line and firstEntry stays
  // empty. Any entry, hidden ones included, would show up here.
  std::getline(lines, firstEntry);
  EXPECT_EQ(fs::path(tmpdir).parent_path(), fs::canonical(tmp()));
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(fs::path(tmpdir).filename().string().rfind("notification-host-", 0), 0u) << tmpdir;
  EXPECT_EQ(workingFolder, tmpdir);
  EXPECT_EQ(firstEntry, "") << "the private folder was not empty";
  EXPECT_FALSE(fs::exists(tmpdir));
}

// Waits up to ten seconds for `file` to hold text; its text.
std::string awaitText(const fs::path& file) {
  // 1000 rounds of 10 ms make the ten seconds. A file not yet written has to read as empty, and an
  // empty result means the time ran out, which callers must check.
  for (int i = 0; i < 1000; ++i) {
    std::string text = readFile(file);
    if (!text.empty())
      return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// The script of a bundle that writes its TMPDIR to `where` (whole, through a
// rename) and then waits for its input to end (the host's death).
std::string waitingScript(const fs::path& where) {
  // awaitText returns at the first non-empty read, so writing straight to `where` could hand it
  // half a path. The rename makes the complete text appear in one step.
  return "printf '%s' \"$TMPDIR\" > '" + where.string() + ".part' && mv '" + where.string() +
         ".part' '" + where.string() + "'\ncat >/dev/null\n";
}

// SIGKILL cannot be caught, so the first host has no chance to clean up. The callback waits until
// the extension has recorded its folder, since killing the host earlier would leave no path to
// check.
TEST_F(HostTest, FolderOfAKilledHostIsRemovedByTheNextRun) {
  fs::path where = work().path() / "where";
  fs::path bundle = fakeBundle("waiting.appex", waitingScript(where));
  fs::path file = work().write("payload.json", payloadNaming("http://127.0.0.1:9/a.jpg").dump());
  std::string folder;
  HostRun killed =
      host({"--json", "--extension", bundle.string(), "--store", store().string(), file.string()},
           "", {}, [&](pid_t pid) {
             folder = awaitText(where);
             ::kill(pid, SIGKILL);
           });
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  ASSERT_FALSE(folder.empty()) << "the extension did not start";
  // Without this check the last one could pass because the folder had already gone with the first
  // host.
  EXPECT_TRUE(fs::is_directory(folder)) << "the killed host's folder is not left behind";

  HostRun next = deliver(
      payloadNaming("http://127.0.0.1:9/a.jpg"),
      {"--json", "--extension", markingBundle().string(), "--time-limit", "0.1", "--grace", "0"});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_FALSE(fs::exists(folder)) << "the abandoned folder is still there: " << folder;
}

// The second run happens inside the callback, while the first host is still alive; its 60 s limit
// keeps it waiting for longer than the short second run takes.
TEST_F(HostTest, FolderOfARunningHostIsLeftAloneByAnotherRun) {
  fs::path where = work().path() / "where";
  fs::path bundle = fakeBundle("waiting.appex", waitingScript(where));
  fs::path file = work().write("payload.json", payloadNaming("http://127.0.0.1:9/a.jpg").dump());
  std::string folder;
  bool leftAlone = false;
  HostRun running = host({"--json", "--extension", bundle.string(), "--time-limit", "60", "--store",
                          store().string(), file.string()},
                         "", {}, [&](pid_t pid) {
                           folder = awaitText(where);
                           // A second run under the same TMPDIR while the first one runs.
                           HostRun other =
                               deliver(payloadNaming("http://127.0.0.1:9/a.jpg"),
                                       {"--json", "--extension", markingBundle().string(),
                                        "--time-limit", "0.1", "--grace", "0"});
                           // EXPECT and not ASSERT: ASSERT would return from the lambda before the
                           // SIGTERM, and the first host would run on to its 60 s limit.
                           EXPECT_EQ(other.exitCode, 0) << other.err;
                           // Must be looked up before the signal, because the interrupted host
                           // removes its own folder, as the last check requires. An empty path
                           // means that awaitText gave up.
                           leftAlone = !folder.empty() && fs::is_directory(folder);
                           ::kill(pid, SIGTERM);
                         });
  EXPECT_EQ(running.exitCode, 130) << running.err;
  ASSERT_FALSE(folder.empty()) << "the extension did not start";
  EXPECT_TRUE(leftAlone) << "another run removed the running host's folder " << folder;
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
