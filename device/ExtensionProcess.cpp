#include "device/ExtensionProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <vector>

#include "posix/FileDescriptor.h"
#include "posix/Subprocess.h"

namespace device {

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
  posix::Pipe input, output, log;
  if (!posix::makePipe(&input) || !posix::makePipe(&output) || !posix::makePipe(&log)) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  posix::SpawnOptions options;
  options.argv = {executable};
  // The environment as the host has it, with the private folder as TMPDIR.
  options.environment = posix::environmentWith({{"TMPDIR", folder}});
  options.workingFolder = folder;
  options.standardInput = input.read.get();
  options.standardOutput = output.write.get();
  options.standardError = log.write.get();
  // Its own process group, so that ending it takes anything it started
  // along, and so that a terminal's Ctrl-C, which signals the host's whole
  // group, reaches only the host: the host decides how a running request
  // ends. Default signal handling (the host ignores SIGPIPE) and no blocked
  // signals.
  options.ownProcessGroup = true;
  options.defaultSignals = true;
  auto child = posix::Subprocess::start(options, error);
  if (!child)
    return nullptr;

  std::unique_ptr<ExtensionProcess> process(new ExtensionProcess);
  process->pid_ = child->pid();
  process->child_ = std::move(child);
  process->input_ = input.write.release();
  process->output_.fd = output.read.release();
  process->log_.fd = log.read.release();
  for (int fd : {process->input_, process->output_.fd, process->log_.fd})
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

void ExtensionProcess::readStreams(bool outputReadable) {
  // The extension writes a request's log records before its answer, from
  // whichever thread. Stdout is read first and its lines are queued after
  // what stderr holds by then: every record written before an answer that
  // was read is in the pipe when stderr is read, so it goes to the pool
  // while the request is still outstanding. Reading stderr first could miss
  // a record written between the two reads and queue it behind its answer.
  std::size_t before = queued_.size();
  if (outputReadable)
    readFrom(output_, Event::Kind::kOutput);
  std::vector<Event> output(std::make_move_iterator(queued_.begin() + before),
                            std::make_move_iterator(queued_.end()));
  queued_.resize(before);
  readFrom(log_, Event::Kind::kLog);
  queued_.insert(queued_.end(), std::make_move_iterator(output.begin()),
                 std::make_move_iterator(output.end()));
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
    if (fds[outputIndex].revents || (logIndex >= 0 && fds[logIndex].revents))
      readStreams(fds[outputIndex].revents != 0);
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
    Event::Kind kinds[2];
    if (!output_.ended) {
      kinds[count] = Event::Kind::kOutput;
      fds[count++] = {output_.fd, POLLIN, 0};
    }
    if (!log_.ended) {
      kinds[count] = Event::Kind::kLog;
      fds[count++] = {log_.fd, POLLIN, 0};
    }
    int timeout = millisecondsUntil(deadline);
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    bool outputReadable = false, logReadable = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents)
        (kinds[i] == Event::Kind::kOutput ? outputReadable : logReadable) = true;
    }
    if (outputReadable || logReadable)
      readStreams(outputReadable);
    handOn();
  }

  // Its exit, which follows the end of its streams within a millisecond or
  // two (the kernel closes a process's files before it becomes a zombie).
  while (!child_->waitForExit(std::chrono::milliseconds(millisecondsUntil(deadline))) &&
         Clock::now() < deadline && !interruptRequested()) {
  }
  ending_.killed = !child_->waitForExit(std::chrono::milliseconds(0));
  // The group goes whether or not its leader has exited: anything the
  // extension started must not outlive it. The leader, not reaped yet, keeps
  // the group's number from being reused.
  child_->kill(SIGKILL);
  const int status = child_->wait();
  ending_.status = status;
  ending_.description = ending_.killed ? "did not exit in time and was killed (SIGKILL)"
                                       : posix::describeWaitStatus(status);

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

}  // namespace device
