// A child process on pipes, for tests that drive a real executable: lines go
// to its stdin, and its stdout and stderr are collected line by line on
// threads of their own. Every wait is bounded; the destructor kills and reaps
// a child that is still running.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/FileDescriptor.h"
#include "posix/Subprocess.h"

namespace test_support {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` and the test's environment, changed by
  // `environment` (a value of nullopt removes the variable).
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& environment = {}) {
    posix::Pipe in, out, err;
    if (!posix::makePipe(&in) || !posix::makePipe(&out) || !posix::makePipe(&err))
      throw std::runtime_error("pipe2 failed");
    posix::SpawnOptions options;
    options.argv = argv;
    options.environment = posix::environmentWith(environment);
    options.standardInput = in.read.get();
    options.standardOutput = out.write.get();
    options.standardError = err.write.get();
    std::string error;
    child_ = posix::Subprocess::start(options, &error);
    if (!child_)
      throw std::runtime_error("cannot start " + argv[0] + ": " + error);
    input_ = std::move(in.write);
    readers_.emplace_back([this, fd = std::move(out.read)] { collect(fd.get(), stdout_); });
    readers_.emplace_back([this, fd = std::move(err.read)] { collect(fd.get(), stderr_); });
  }

  ~ChildProcess() {
    closeInput();
    child_.reset();  // killed and reaped if it still runs
    for (auto& reader : readers_)
      reader.join();
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child_->pid(); }

  // Writes `text` whole to the child's stdin; false once the child has
  // stopped reading. Safe from several threads: each text goes whole.
  bool write(std::string_view text) {
    std::lock_guard lock(inputMutex_);
    return input_ && posix::writeAll(input_.get(), text);
  }

  void closeInput() {
    std::lock_guard lock(inputMutex_);
    input_.reset();
  }

  // Waits up to `timeout` for the child to exit; its wait status, or nothing
  // if it is still running.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    return child_->wait(timeout);
  }

  // Waits until `done(lines)` holds for the stdout lines so far, until
  // `timeout`, or until stdout ends (a child that died prints no more);
  // true when it holds.
  bool waitForOutput(const std::function<bool(const std::vector<std::string>&)>& done,
                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    bool held = false;
    changed_.wait_for(lock, timeout, [&] {
      held = done(stdout_.lines);
      return held || stdout_.ended;
    });
    return held;
  }

  std::vector<std::string> outputLines() const {
    std::lock_guard lock(mutex_);
    return stdout_.lines;
  }
  std::vector<std::string> logLines() const {
    std::lock_guard lock(mutex_);
    return stderr_.lines;
  }
  // Whether both of the child's output streams have ended.
  bool outputEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stdout_.ended && stderr_.ended; });
  }

 private:
  struct Stream {
    std::vector<std::string> lines;
    std::string partial;
    bool ended = false;
  };

  void collect(int fd, Stream& stream) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        if (!stream.partial.empty())
          stream.lines.push_back(std::move(stream.partial));
        stream.ended = true;
        changed_.notify_all();
        break;
      }
      stream.partial.append(buffer, static_cast<std::size_t>(n));
      for (auto end = stream.partial.find('\n'); end != std::string::npos;
           end = stream.partial.find('\n')) {
        stream.lines.push_back(stream.partial.substr(0, end));
        stream.partial.erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }

  std::optional<posix::Subprocess> child_;
  std::mutex inputMutex_;
  posix::FileDescriptor input_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream stdout_;
  Stream stderr_;
  std::vector<std::thread> readers_;
};

// "exited with status N" or "was killed by signal N (SIGNAME, text)", for
// messages.
using posix::describeWaitStatus;

}  // namespace test_support
