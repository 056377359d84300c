#include "device/ExtensionProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// A line longer than this is not a protocol line of ours (a request's answer
// carries one push payload); it is handed on in pieces of this size.
constexpr std::size_t kMaxLineLength = 1 << 20;

volatile std::sig_atomic_t interrupted = 0;

int millisecondsUntil(ExtensionProcess::Clock::time_point deadline) {
  auto left = deadline - ExtensionProcess::Clock::now();
  if (left <= ExtensionProcess::Clock::duration::zero())
    return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string describeStatus(int status) {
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

// Whether the child has exited, without reaping it.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR)
      return true;  // nothing to wait for
  }
  return info.si_pid == pid;
}

// Waits until the child has exited (without reaping it), `deadline` has
// passed or the host was asked to stop. A pidfd becomes readable the moment
// the child exits; where there is none, the child is looked at every
// millisecond.
void waitForExit(pid_t pid, ExtensionProcess::Clock::time_point deadline) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (!hasExited(pid) && ExtensionProcess::Clock::now() < deadline &&
         !ExtensionProcess::interruptRequested()) {
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, millisecondsUntil(deadline));
    } else {
      ::poll(nullptr, 0, 1);
    }
  }
  if (pidfd >= 0)
    ::close(pidfd);
}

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

}  // namespace

void ExtensionProcess::requestInterrupt() {
  interrupted = 1;
}

bool ExtensionProcess::interruptRequested() {
  return interrupted != 0;
}

std::unique_ptr<ExtensionProcess> ExtensionProcess::start(const std::string& executable,
                                                          const std::string& folder,
                                                          std::string* error) {
  int input[2], output[2], log[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(input[0]);
    ::close(input[1]);
    return nullptr;
  }
  if (::pipe2(log, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (int fd : {input[0], input[1], output[0], output[1]})
      ::close(fd);
    return nullptr;
  }
  auto closeChildEnds = [&] {
    ::close(input[0]);
    ::close(output[1]);
    ::close(log[1]);
  };
  auto closeAll = [&] {
    closeChildEnds();
    ::close(input[1]);
    ::close(output[0]);
    ::close(log[0]);
  };

  SpawnResources spawn;
  int failure = ::posix_spawn_file_actions_init(&spawn.actions);
  spawn.haveActions = failure == 0;
  if (!failure)
    failure = ::posix_spawn_file_actions_adddup2(&spawn.actions, input[0], STDIN_FILENO);
  if (!failure)
    failure = ::posix_spawn_file_actions_adddup2(&spawn.actions, output[1], STDOUT_FILENO);
  if (!failure)
    failure = ::posix_spawn_file_actions_adddup2(&spawn.actions, log[1], STDERR_FILENO);
  if (!failure)
    failure = ::posix_spawn_file_actions_addchdir_np(&spawn.actions, folder.c_str());
  if (!failure) {
    failure = ::posix_spawnattr_init(&spawn.attributes);
    spawn.haveAttributes = failure == 0;
  }
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&defaults, signal);
  sigemptyset(&mask);
  if (!failure) {
    // Its own process group, so that ending it takes anything it started
    // along, and so that a terminal's Ctrl-C, which signals the host's whole
    // group, reaches only the host: the host decides how a running request
    // ends. Default signal handling (the host ignores SIGPIPE) and no
    // blocked signals.
    failure = ::posix_spawnattr_setflags(
        &spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (!failure)
    failure = ::posix_spawnattr_setpgroup(&spawn.attributes, 0);
  if (!failure)
    failure = ::posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  if (!failure)
    failure = ::posix_spawnattr_setsigmask(&spawn.attributes, &mask);
  if (failure) {
    *error = std::string("cannot prepare to start it: ") + std::strerror(failure);
    closeAll();
    return nullptr;
  }

  // The environment as the host has it, with the private folder as TMPDIR.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0)
      environment.emplace_back(*entry);
  }
  environment.push_back("TMPDIR=" + folder);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable;
  char* argv[] = {program.data(), nullptr};

  pid_t pid = -1;
  failure =
      ::posix_spawn(&pid, executable.c_str(), &spawn.actions, &spawn.attributes, argv, envp.data());
  closeChildEnds();
  if (failure) {
    *error = std::string(std::strerror(failure));
    ::close(input[1]);
    ::close(output[0]);
    ::close(log[0]);
    return nullptr;
  }

  std::unique_ptr<ExtensionProcess> process(new ExtensionProcess);
  process->pid_ = pid;
  process->input_ = input[1];
  process->output_.fd = output[0];
  process->log_.fd = log[0];
  for (int fd : {input[1], output[0], log[0]})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return process;
}

ExtensionProcess::~ExtensionProcess() {
  stop(Clock::now(), [](const Event&) {});
}

void ExtensionProcess::send(std::string_view text) {
  if (input_ < 0)
    return;
  pendingInput_.append(text);
  flushInput();
}

void ExtensionProcess::flushInput() {
  while (input_ >= 0 && !pendingInput_.empty()) {
    ssize_t n = ::write(input_, pendingInput_.data(), pendingInput_.size());
    if (n > 0) {
      pendingInput_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // written when the pipe has room
    } else {
      closeInput();  // the child no longer reads its input
    }
  }
}

void ExtensionProcess::closeInput() {
  closeFd(input_);
  pendingInput_.clear();
}

void ExtensionProcess::readFrom(Stream& stream, Event::Kind kind) {
  if (stream.ended)
    return;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    if (n <= 0) {
      // End of the stream (or an error, which ends it as well); an
      // unterminated last line still counts.
      if (!stream.buffer.empty())
        queued_.push_back({kind, std::move(stream.buffer)});
      stream.buffer.clear();
      stream.ended = true;
      closeFd(stream.fd);
      return;
    }
    stream.buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t newline; (newline = stream.buffer.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      queued_.push_back({kind, stream.buffer.substr(start, newline - start)});
    }
    stream.buffer.erase(0, start);
    while (stream.buffer.size() > kMaxLineLength) {
      queued_.push_back({kind, stream.buffer.substr(0, kMaxLineLength)});
      stream.buffer.erase(0, kMaxLineLength);
    }
  }
}

bool ExtensionProcess::takeQueuedEvent(Event* event) {
  if (queued_.empty())
    return false;
  *event = std::move(queued_.front());
  queued_.erase(queued_.begin());
  return true;
}

ExtensionProcess::Event ExtensionProcess::next(Clock::time_point deadline) {
  Event event;
  for (;;) {
    if (takeQueuedEvent(&event))
      return event;
    if (output_.ended)
      return {Event::Kind::kEnded, {}};
    if (interruptRequested())
      return {Event::Kind::kInterrupted, {}};

    pollfd fds[4];
    nfds_t count = 0;
    int outputIndex = -1, logIndex = -1, inputIndex = -1, wakeupIndex = -1;
    outputIndex = static_cast<int>(count);
    fds[count++] = {output_.fd, POLLIN, 0};
    if (!log_.ended) {
      logIndex = static_cast<int>(count);
      fds[count++] = {log_.fd, POLLIN, 0};
    }
    if (input_ >= 0 && !pendingInput_.empty()) {
      inputIndex = static_cast<int>(count);
      fds[count++] = {input_, POLLOUT, 0};
    }
    if (wakeup_ >= 0) {
      wakeupIndex = static_cast<int>(count);
      fds[count++] = {wakeup_, POLLIN, 0};
    }
    int timeout = millisecondsUntil(deadline);
    int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      // poll itself failing leaves nothing to wait with: the child is taken
      // as gone.
      return {Event::Kind::kEnded, {}};
    }
    if (inputIndex >= 0 && fds[inputIndex].revents) {
      if (fds[inputIndex].revents & POLLOUT)
        flushInput();
      else
        closeInput();
    }
    if (logIndex >= 0 && fds[logIndex].revents)
      readFrom(log_, Event::Kind::kLog);
    if (fds[outputIndex].revents)
      readFrom(output_, Event::Kind::kOutput);
    if (takeQueuedEvent(&event))
      return event;
    if (output_.ended)
      return {Event::Kind::kEnded, {}};
    if (wakeupIndex >= 0 && fds[wakeupIndex].revents)
      return {Event::Kind::kWoken, {}};
    if (ready == 0 && Clock::now() >= deadline)
      return {Event::Kind::kTimedOut, {}};
  }
}

ExtensionProcess::Ending ExtensionProcess::stop(Clock::time_point deadline,
                                                const std::function<void(const Event&)>& onEvent) {
  if (stopped_)
    return ending_;
  stopped_ = true;
  closeInput();

  auto handOn = [&] {
    Event event;
    while (takeQueuedEvent(&event))
      onEvent(event);
  };
  handOn();

  // What it still writes, until both streams end.
  while ((!output_.ended || !log_.ended) && !interruptRequested()) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* streams[2];
    Event::Kind kinds[2];
    if (!output_.ended) {
      streams[count] = &output_;
      kinds[count] = Event::Kind::kOutput;
      fds[count++] = {output_.fd, POLLIN, 0};
    }
    if (!log_.ended) {
      streams[count] = &log_;
      kinds[count] = Event::Kind::kLog;
      fds[count++] = {log_.fd, POLLIN, 0};
    }
    int timeout = millisecondsUntil(deadline);
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents)
        readFrom(*streams[i], kinds[i]);
    }
    handOn();
  }

  // Its exit, which follows the end of its streams within a millisecond or
  // two (the kernel closes a process's files before it becomes a zombie).
  waitForExit(pid_, deadline);
  ending_.killed = !hasExited(pid_);
  // The group goes whether or not its leader has exited: anything the
  // extension started must not outlive it. The leader, not reaped yet, keeps
  // the group's number from being reused.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ending_.status = status;
  ending_.description =
      ending_.killed ? "did not exit in time and was killed (SIGKILL)" : describeStatus(status);

  // Whatever is left in the pipes; nothing of the group writes any more.
  for (Stream* stream : {&output_, &log_}) {
    if (!stream->ended) {
      readFrom(*stream, stream == &output_ ? Event::Kind::kOutput : Event::Kind::kLog);
      if (!stream->buffer.empty()) {
        queued_.push_back({stream == &output_ ? Event::Kind::kOutput : Event::Kind::kLog,
                           std::move(stream->buffer)});
        stream->buffer.clear();
      }
      stream->ended = true;
      closeFd(stream->fd);
    }
  }
  handOn();
  return ending_;
}
