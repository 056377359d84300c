// A child process: started with posix_spawn from an argument list, an
// environment and the descriptors it gets as stdin, stdout and stderr,
// optionally in a process group of its own; waited for with a timeout;
// killed with its group. A `Subprocess` owns its child: on destruction a
// child not yet reaped is killed (with its group, when it has one) and
// reaped, so that none outlives its owner. Move-only; one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace posix {

struct SpawnOptions {
  // argv[0] is the program's path (PATH is not searched).
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Empty: this process's working folder.
  std::string workingFolder;
  // Descriptors the child gets as 0, 1 and 2; -1 leaves this process's own.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // More descriptors the child gets: {descriptor here, number in the child}.
  std::vector<std::pair<int, int>> moreDescriptors;
  // A process group of its own (with the child's pid as its number), so that
  // `kill` ends anything it started too and a terminal's Ctrl-C to this
  // process's group passes it by.
  bool ownProcessGroup = false;
  // SIGPIPE, SIGINT, SIGTERM, SIGHUP and SIGQUIT at their default action and
  // no signal blocked, whatever this process does with them.
  bool defaultSignals = false;
};

// Starts the child; its pid, or nothing with `*error` saying why (the
// caller reaps the pid). Descriptors other than the three given are not
// passed on unless they lack close-on-exec.
std::optional<pid_t> spawn(const SpawnOptions& options, std::string* error);

class Subprocess {
 public:
  // Starts a child as `spawn` does; nothing with `*error` set on failure.
  static std::optional<Subprocess> start(const SpawnOptions& options, std::string* error);
  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the child to exit and reaps it: its wait
  // status, or nothing while it still runs. Once reaped, the status again.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits for as long as it takes.
  int wait();
  // Waits up to `timeout` for the child to exit without reaping it, so that
  // its pid and its group's number stay its own for a `kill` after: whether
  // it has exited. A signal this process catches may end the wait early.
  bool waitForExit(std::chrono::milliseconds timeout);
  // Sends `signal` to the child's group when it has one of its own, else to
  // the child; nothing once it has been reaped.
  void kill(int signal);

 private:
  Subprocess(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}
  void end();

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  std::optional<int> status_;
};

// This process's environment with `changes` made: a value sets its
// variable, nothing removes it. "NAME=value" entries, sorted by name.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

// A wait status in words: "exited with status 3", "was killed by signal 9
// (SIGKILL, Killed)".
std::string describeWaitStatus(int status);

}  // namespace posix
