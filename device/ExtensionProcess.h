// The extension as a child process (a posix::Subprocess): its executable
// started in a process group of its own, its stdin, stdout and stderr on pipes, its
// TMPDIR and working folder set to the host's private folder.
//
// All waiting is bounded by deadlines (poll on the pipes); nothing blocks
// for good. The destructor ends the process and reaps it if `stop` was not
// called. One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/Subprocess.h"

namespace device {

class ExtensionProcess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Event {
    enum class Kind {
      kOutput,       // a line on stdout (a protocol message, newline removed)
      kLog,          // a line on stderr (the extension's log)
      kEnded,        // stdout has ended: the extension can answer no more
      kTimedOut,     // the deadline passed
      kInterrupted,  // the host was asked to stop (see `interruptRequested`)
      kWoken,        // the wakeup descriptor is readable (see `setWakeup`)
    };
    Kind kind;
    std::string line;
  };

  struct Ending {
    // Whether the host had to kill the process group.
    bool killed = false;
    // As waitpid reported it.
    int status = 0;
    // In words: "exited with status 0", "was killed by signal 11 (…)".
    std::string description;
  };

  // Starts `executable` with `folder` as its TMPDIR and working folder. Null
  // with `*error` set when it cannot be started.
  static std::unique_ptr<ExtensionProcess> start(const std::string& executable,
                                                 const std::string& folder,
                                                 std::string* error);
  ~ExtensionProcess();
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Queues `text` for the child's stdin; it is written while `next` waits.
  // Text queued after the child stopped reading is dropped.
  void send(std::string_view text);

  // Makes `next` also return kWoken while `fd` (an eventfd or a pipe's read
  // end, owned by the caller, who drains it) is readable; -1 for none.
  void setWakeup(int fd) { wakeup_ = fd; }

  // Waits until `deadline` for the next line or for stdout to end.
  Event next(Clock::time_point deadline);

  // Closes the child's stdin, hands every line it still writes to `onEvent`
  // until it has exited or `deadline` has passed, then kills its process
  // group if anything of it is left and reaps it. A second call returns the
  // first call's ending.
  Ending stop(Clock::time_point deadline, const std::function<void(const Event&)>& onEvent);

  // Set from a signal handler (SIGINT, SIGTERM, SIGHUP) to make waiting
  // return kInterrupted.
  static void requestInterrupt();
  static bool interruptRequested();

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool ended = false;
  };

  ExtensionProcess() = default;
  // Reads what is available on `stream`; appends whole lines to `lines`.
  void readFrom(Stream& stream, Event::Kind kind);
  // Reads stdout (when `outputReadable`), then stderr, and queues stderr's
  // lines before stdout's.
  void readStreams(bool outputReadable);
  void flushInput();
  void closeInput();
  bool takeQueuedEvent(Event* event);

  std::optional<posix::Subprocess> child_;
  pid_t pid_ = -1;
  int input_ = -1;
  int wakeup_ = -1;
  std::string pendingInput_;
  Stream output_;
  Stream log_;
  std::vector<Event> queued_;
  bool stopped_ = false;
  Ending ending_;
};

}  // namespace device
