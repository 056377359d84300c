// A child process on pipes, for tests that drive a real executable: lines go
// to its stdin, and its stdout and stderr are collected line by line on
// threads of their own. Every wait is bounded; the destructor kills and reaps
// a child that is still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace test_support {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` and the test's environment, changed by
  // `environment` (a value of nullopt removes the variable).
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& environment = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto equals = entry.find('=');
      if (equals != std::string_view::npos)
        variables[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
    }
    for (const auto& [name, value] : environment) {
      if (value)
        variables[name] = *value;
      else
        variables.erase(name);
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : variables)
      envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args)
      argp.push_back(arg.data());
    argp.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    input_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { collect(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, stderr_); });
  }

  ~ChildProcess() {
    closeInput();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (auto& reader : readers_)
      reader.join();
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `text` whole to the child's stdin; false once the child has
  // stopped reading. Safe from several threads: each text goes whole.
  bool write(std::string_view text) {
    std::lock_guard lock(inputMutex_);
    if (input_ < 0)
      return false;
    while (!text.empty()) {
      ssize_t n = ::write(input_, text.data(), text.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void closeInput() {
    std::lock_guard lock(inputMutex_);
    if (input_ >= 0)
      ::close(input_);
    input_ = -1;
  }

  // Waits up to `timeout` for the child to exit; its wait status, or nothing
  // if it is still running.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // Waits until `done(lines)` holds for the stdout lines so far, or until
  // `timeout`; true when it holds.
  bool waitForOutput(const std::function<bool(const std::vector<std::string>&)>& done,
                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(stdout_.lines); });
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
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::mutex inputMutex_;
  int input_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream stdout_;
  Stream stderr_;
  std::vector<std::thread> readers_;
};

// "exited with status N" or "was killed by signal N", for messages.
inline std::string describeWaitStatus(int status) {
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace test_support
