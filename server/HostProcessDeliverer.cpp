#include "server/HostProcessDeliverer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// A number as the host's options take it.
std::string secondsText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  const std::string prefix = "notification-host: ";
  if (text.rfind(prefix, 0) == 0)
    text.erase(0, prefix.size());
  return text;
}

struct ChildStart {
  int in, out, err;
  char** argv;
  pid_t parent;
};

// Runs in the child, on the parent's memory until it execs (as vfork):
// system calls only, nothing that writes memory the parent uses.
int childMain(void* argument) {
  const auto* start = static_cast<const ChildStart*>(argument);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != start->parent)
    ::_exit(127);
  ::dup2(start->in, STDIN_FILENO);
  ::dup2(start->out, STDOUT_FILENO);
  ::dup2(start->err, STDERR_FILENO);
  ::close_range(3, ~0U, 0);
  ::execve(start->argv[0], start->argv, environ);
  ::_exit(127);
}

// Starts the host process the way posix_spawn does (the parent's pages are
// neither copied nor marked copy-on-write, which a fork of a busy server
// would do for every push), with one thing posix_spawn cannot do: the
// child gets SIGTERM when the thread that started it ends.
pid_t startChild(ChildStart& start) {
  constexpr std::size_t kStackBytes = 64 * 1024;
  std::vector<char> stack(kStackBytes);
  return ::clone(&childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
}

}  // namespace

bool reportShowsSomething(const nlohmann::json& report) {
  if (!report.is_object())
    return false;
  // The device's own word, when the report has it (a background push).
  if (auto displayed = report.find("displayed");
      displayed != report.end() && displayed->is_boolean() && !displayed->get<bool>())
    return false;
  for (const char* key : {"title", "subtitle", "body"}) {
    auto it = report.find(key);
    if (it != report.end() && it->is_string() && !it->get<std::string>().empty())
      return true;
  }
  auto attachments = report.find("attachments");
  return attachments != report.end() && attachments->is_array() && !attachments->empty();
}

void HostProcessDeliverer::abandon() {
  abandoned_ = true;
  std::lock_guard lock(mutex_);
  for (pid_t pid : running_)
    ::kill(pid, SIGTERM);
}

DeliveryOutcome HostProcessDeliverer::deliver(const StoredPush& push) {
  DeliveryOutcome outcome;
  if (abandoned_) {
    outcome.abandoned = true;
    return outcome;
  }
  std::vector<std::string> args{settings_.hostExecutable,
                                "--json",
                                "--store",
                                settings_.store,
                                "--time-limit",
                                secondsText(settings_.timeLimit),
                                "--grace",
                                secondsText(settings_.grace)};
  if (settings_.memoryLimitMB) {
    args.push_back("--memory-limit");
    args.push_back(secondsText(*settings_.memoryLimitMB));
  }
  if (!settings_.extension.empty()) {
    args.push_back("--extension");
    args.push_back(settings_.extension);
  }
  args.push_back("-");
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    outcome.status = "not-displayed";
    outcome.report["notDisplayedReason"] =
        std::string("cannot start the device: ") + std::strerror(errno);
    return outcome;
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    outcome.status = "not-displayed";
    outcome.report["notDisplayedReason"] =
        std::string("cannot start the device: ") + std::strerror(errno);
    return outcome;
  }
  ChildStart start{in[0], out[1], err[1], argv.data(), ::getpid()};
  pid_t pid;
  {
    // Under the lock, so that abandon() sees every child it may need to stop.
    std::lock_guard lock(mutex_);
    pid = startChild(start);
    if (pid > 0)
      running_.insert(pid);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    outcome.status = "not-displayed";
    outcome.report["notDisplayedReason"] =
        std::string("cannot start the device: ") + std::strerror(errno);
    return outcome;
  }

  // The payload is at most a few KB: it fits the pipe.
  std::size_t written = 0;
  while (written < push.push.payload.size()) {
    ssize_t n =
        ::write(in[1], push.push.payload.data() + written, push.push.payload.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  // Read both outputs until they end; a host that outlives its own limits
  // by far is stopped.
  std::string stdoutText, stderrText;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(settings_.timeLimit + settings_.grace + 30);
  bool overdue = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (wait <= 0) {
      overdue = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[16384];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? stdoutText : stderrText).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    running_.erase(pid);
  }

  if (abandoned_ && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.abandoned = true;
    return outcome;
  }
  if (overdue) {
    outcome.status = "not-displayed";
    outcome.report["notDisplayedReason"] =
        "The device did not finish the delivery within its time limit and was stopped.";
    return outcome;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    auto report = nlohmann::json::parse(stdoutText, nullptr, false);
    if (report.is_object()) {
      outcome.report = std::move(report);
      if (!reportShowsSomething(outcome.report)) {
        outcome.status = "not-displayed";
        outcome.report["notDisplayedReason"] =
            outcome.report.value("displayed", true) == false
                ? "The device does not display this push (a background push, or one with no "
                  "alert)."
                : "The notification has nothing to show: no title, subtitle, body or attachment.";
      }
      return outcome;
    }
  }
  outcome.status = "not-displayed";
  std::string why = trimmed(stderrText);
  if (why.empty())
    why = "The device ended its delivery without a report (it " +
          std::string(WIFSIGNALED(status)
                          ? "was killed by signal " + std::to_string(WTERMSIG(status))
                          : "exited with status " + std::to_string(WEXITSTATUS(status))) +
          ").";
  outcome.report["notDisplayedReason"] = why;
  return outcome;
}
