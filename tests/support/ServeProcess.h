// notification-host-serve as a child process, for the tests that drive the
// real push server: started on loopback at free ports with its data, TMPDIR
// and XDG_DATA_HOME folders under a root of the test's, in --json mode so
// that its event lines can be read. The constructor waits for its first
// line (the "listening" event, with its addresses); the destructor kills it.
// One thread at a time, like the ChildProcess it runs in.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"

namespace test_support {

class ServeProcess {
 public:
  // Runs `serve --json --listen 127.0.0.1:0 --inbox 127.0.0.1:0 --data
  // <root>/data` and then `arguments`, behind `prefix` (such as setsid) when
  // given; waits up to `wait` for its first line.
  ServeProcess(const std::string& serve,
               const std::filesystem::path& root,
               const std::vector<std::string>& arguments,
               std::chrono::milliseconds wait = std::chrono::seconds(60),
               const std::vector<std::string>& prefix = {});

  // Whether it printed a first line at all (see `firstLine`).
  bool started() const { return started_; }
  // Its first line, and that line read as JSON (discarded when it is none).
  std::string firstLine() const;
  const nlohmann::json& listening() const { return listening_; }
  // A text member of the listening line ("apns", "inbox", "caFile",
  // "topic"), or empty.
  std::string value(const std::string& name) const;
  // The port of the provider API's address, 0 when there is none.
  int apnsPort() const;

  ChildProcess& process() { return *process_; }
  const ChildProcess& process() const { return *process_; }
  pid_t pid() const { return process_->pid(); }
  std::vector<std::string> lines() const { return process_->outputLines(); }
  // Its stderr, one line after another.
  std::string logText() const;

  // The event lines named `name` about `apnsId` printed so far.
  std::vector<nlohmann::json> events(const std::string& name, const std::string& apnsId) const;
  // Waits up to `timeout` for such an event; the first one, or null.
  nlohmann::json waitForEvent(const std::string& name,
                              const std::string& apnsId,
                              std::chrono::milliseconds timeout);

  // An HTTP/1.1 client of its inbox port, with a 30 s read timeout.
  httplib::Client inbox() const;

 private:
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
  nlohmann::json listening_;
};

// A provider token of the right form, issued now and signed by no key: a
// server started without --key takes it unverified.
std::string unverifiedProviderToken();

}  // namespace test_support
