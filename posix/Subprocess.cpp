#include "posix/Subprocess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace posix {

namespace {

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnResources() {
    if (haveActions)
      ::posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes)
      ::posix_spawnattr_destroy(&attributes);
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& text : strings)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A pidfd is made by a system call the C library does not wrap, so it is
// closed by one too: a thread sanitizer that sees a descriptor closed that it
// never saw made takes the close for a race with that number's previous
// owner (and fails in its own report).
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void closePidfd(int pidfd) {
  if (pidfd >= 0)
    ::syscall(SYS_close, pidfd);
}

}  // namespace

std::optional<pid_t> spawn(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty()) {
    *error = "no program given";
    return std::nullopt;
  }
  SpawnResources spawn;
  int failure = ::posix_spawn_file_actions_init(&spawn.actions);
  spawn.haveActions = failure == 0;
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {options.standardInput, options.standardOutput, options.standardError};
  for (int i = 0; i < 3 && !failure; ++i) {
    if (sources[i] >= 0)
      failure = ::posix_spawn_file_actions_adddup2(&spawn.actions, sources[i], targets[i]);
  }
  for (const auto& [source, target] : options.moreDescriptors) {
    if (!failure)
      failure = ::posix_spawn_file_actions_adddup2(&spawn.actions, source, target);
  }
  if (!failure && !options.workingFolder.empty())
    failure = ::posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workingFolder.c_str());
  if (!failure) {
    failure = ::posix_spawnattr_init(&spawn.attributes);
    spawn.haveAttributes = failure == 0;
  }
  short flags = 0;
  if (options.ownProcessGroup)
    flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&defaults, signal);
  sigemptyset(&mask);
  if (options.defaultSignals)
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (!failure)
    failure = ::posix_spawnattr_setflags(&spawn.attributes, flags);
  if (!failure && options.ownProcessGroup)
    failure = ::posix_spawnattr_setpgroup(&spawn.attributes, 0);
  if (!failure && options.defaultSignals) {
    failure = ::posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    if (!failure)
      failure = ::posix_spawnattr_setsigmask(&spawn.attributes, &mask);
  }
  if (failure) {
    *error = std::string("cannot prepare to start it: ") + std::strerror(failure);
    return std::nullopt;
  }

  std::vector<std::string> arguments = options.argv;
  std::vector<char*> argv = pointers(arguments);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (options.environment) {
    environment = *options.environment;
    envp = pointers(environment);
  }
  pid_t pid = -1;
  failure = ::posix_spawn(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(),
                          options.environment ? envp.data() : environ);
  if (failure) {
    *error = std::strerror(failure);
    return std::nullopt;
  }
  return pid;
}

std::optional<Subprocess> Subprocess::start(const SpawnOptions& options, std::string* error) {
  auto pid = spawn(options, error);
  if (!pid)
    return std::nullopt;
  return Subprocess(*pid, options.ownProcessGroup);
}

Subprocess::~Subprocess() {
  end();
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(other.pid_), ownGroup_(other.ownGroup_), status_(other.status_) {
  other.pid_ = -1;
}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = other.pid_;
    ownGroup_ = other.ownGroup_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

void Subprocess::end() {
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    wait();
  }
  pid_ = -1;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0)
    return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd becomes readable the moment the child exits; where there is
  // none, the child is looked at every millisecond.
  int pidfd = openPidfd(pid_);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (done < 0 && errno != EINTR)
      break;  // not our child any more: nothing to wait for
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    } else {
      ::poll(nullptr, 0, 1);
    }
  }
  closePidfd(pidfd);
  return status_;
}

int Subprocess::wait() {
  if (status_ || pid_ <= 0)
    return status_.value_or(0);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR)
      break;
  }
  status_ = status;
  return status;
}

bool Subprocess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0)
    return true;
  auto exited = [this] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR)
        return true;  // not our child any more: nothing to wait for
    }
    return info.si_pid == pid_;
  };
  bool done = exited();
  if (done || timeout.count() <= 0)
    return done;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int pidfd = openPidfd(pid_);
  for (;;) {
    done = exited();
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (done || left.count() <= 0)
      break;
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) < 0 &&
          errno == EINTR) {
        done = exited();
        break;
      }
    } else {
      ::poll(nullptr, 0, 1);
    }
  }
  closePidfd(pidfd);
  return done;
}

void Subprocess::kill(int signal) {
  if (pid_ <= 0 || status_)
    return;
  // An unreaped child keeps its pid (and its group's number) from reuse.
  ::kill(ownGroup_ ? -pid_ : pid_, signal);
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != std::string_view::npos)
      variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables)
    result.push_back(name + "=" + value);
  return result;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    const char* text = ::strsignal(signal);
    std::string description = "was killed by signal " + std::to_string(signal);
    if (name)
      description += std::string(" (SIG") + name + (text ? std::string(", ") + text : "") + ")";
    return description;
  }
  return "ended with wait status " + std::to_string(status);
}

}  // namespace posix
