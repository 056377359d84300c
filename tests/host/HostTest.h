// notification-host end to end, what the host_tests files share: running a
// real host process and collecting what it writes (runHost), and HostTest, the
// fixture that runs it with TMPDIR pointing at a fresh folder of the case's own
// and checks afterwards that nothing was left in it; payloads and checks of
// the report several files use. The cases run real host processes with the
// real extension bundle (or small fake bundles the fixture writes), against
// real HTTP servers on loopback, with real files in temporary folders.
//
// Thread rule: a fixture and its runs belong to the test's thread; runHost
// calls `onStarted` on that thread, which may hand the process id to others.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

namespace host_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path kHost = QB_NOTIFICATION_HOST;
inline const fs::path kExamples = QB_EXAMPLES_DIR;

struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;

  // stdout as JSON; a failure of the case (and an empty object) when it is not.
  json report() const;
};

// Where a run's stderr goes: a pipe, or a pseudo-terminal (what the host shows
// a person there, such as the progress meter).
enum class Stderr { kPipe, kTerminal };

// Runs notification-host with `args`, the test's environment changed by
// `environment`, and `input` on its stdin; collects what it writes and its
// exit status. A host that is still running after a minute is killed and
// the case fails. `onStarted` is called with the host's process id once it
// runs.
HostRun runHost(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& environment,
                const std::string& input = "",
                const std::function<void(pid_t)>& onStarted = {},
                Stderr stderrTo = Stderr::kPipe);

// Every file and folder under `folder`, relative to it; none when it is missing.
std::vector<std::string> entriesOf(const fs::path& folder);
// `lines`, one an indented line.
std::string joinedLines(const std::vector<std::string>& lines);

// A push payload naming an attachment, with user info values of several
// kinds beside it.
json payloadNaming(const std::string& url, const std::string& type = "jpg");
// The same notification as `payloadNaming` shows, without an attachment.
void expectOriginalText(const json& report);
// The report's fallback reason; empty when it is null.
std::string fallbackReason(const json& report);

// A server on loopback serving `bytes` at `path`.
void serve(test_support::LoopbackServer& server,
           const std::string& path,
           const std::string& bytes,
           const std::string& type);
// The path a file URL names; a failure of the case when it is none.
fs::path pathOfFileURL(const std::string& text);

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Runs the host with TMPDIR set to the case's own temporary folder.
  HostRun host(const std::vector<std::string>& args,
               const std::string& input = "",
               std::map<std::string, std::string> environment = {},
               const std::function<void(pid_t)>& onStarted = {},
               Stderr stderrTo = Stderr::kPipe);

  // Runs the host on `payload`, storing attachments in the case's store.
  HostRun deliver(const json& payload,
                  std::vector<std::string> args = {"--json"},
                  Stderr stderrTo = Stderr::kPipe);

  fs::path store() const { return work_.path() / "store"; }
  const test_support::TemporaryFolder& work() const { return work_; }
  // The TMPDIR the host runs with.
  const fs::path& tmp() const { return tmp_.path(); }

  // A bundle folder whose executable is the shell script `script`.
  fs::path fakeBundle(const std::string& name, const std::string& script) const;

  // A bundle that only leaves a mark when it is started.
  fs::path markingBundle() const;
  fs::path marker() const { return work_.path() / "started"; }

 private:
  test_support::TemporaryFolder work_;
  test_support::TemporaryFolder tmp_;
  int payloads_ = 0;
};

}  // namespace host_test
