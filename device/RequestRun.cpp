#include "device/RequestRun.h"

#include <signal.h>

#include <cstdio>
#include <random>

#include "device/ExtensionProcess.h"
#include "device/ExtensionText.h"
#include "device/Footprint.h"
#include "posix/Uuid.h"
#include "protocol/Content.h"
#include "protocol/Messages.h"

namespace {

using Clock = ExtensionProcess::Clock;
using Event = ExtensionProcess::Event;

using extension_text::readyRecord;
using extension_text::seconds;
using extension_text::unreadLineNote;

// The state of one request's exchange, fed with the extension's stdout lines.
class Exchange {
 public:
  Exchange(const std::string& identifier, RequestRunOutcome& outcome)
      : identifier_(identifier), outcome_(outcome) {}

  void handleOutput(const std::string& line) {
    protocol::DecodeFailure failure;
    auto message = protocol::decodeExtensionMessage(line, &failure);
    if (!message) {
      note(unreadLineNote(line, failure));
      return;
    }
    if (auto* ready = std::get_if<protocol::Ready>(&*message)) {
      if (outcome_.ready.is_null())
        outcome_.ready = readyRecord(*ready);
      else
        note("The extension sent a second \"ready\" line.");
    } else if (auto* deliver = std::get_if<protocol::Deliver>(&*message)) {
      if (deliver->identifier != identifier_) {
        note("The extension delivered a content for a request it was not given (\"" +
             deliver->identifier + "\").");
      } else if (outcome_.answered == protocol::Answered::kNone && !gaveUp_) {
        outcome_.answered =
            outcome_.expirySent ? protocol::Answered::kExpiry : protocol::Answered::kHandler;
        outcome_.content = std::move(deliver->content);
      } else if (gaveUp_ && outcome_.answered == protocol::Answered::kNone) {
        note(
            "The extension delivered a content after the host had stopped waiting; it is not "
            "shown.");
      } else {
        note(
            "The extension delivered a second content for the request; only the first one is "
            "shown.");
      }
    } else if (auto* dropped = std::get_if<protocol::Dropped>(&*message)) {
      if (dropped->identifier == identifier_) {
        note(
            "The extension handed a later content to the request's content handler; the "
            "platform dropped it, as the first delivery wins.");
      }
    } else if (auto* error = std::get_if<protocol::Error>(&*message)) {
      if (error->identifier == identifier_) {
        // An expiry notice that crossed the answer on its way is no fault.
        if (outcome_.answered != protocol::Answered::kNone && outcome_.expirySent)
          return;
        if (outcome_.answered == protocol::Answered::kNone && !gaveUp_)
          requestError_ = error->message;
        note("The extension refused the request: " + error->message);
      } else {
        if (outcome_.ready.is_null())
          startError_ = error->message;
        note("The extension reported: " + error->message);
      }
    }
  }

  void note(std::string text) { outcome_.notes.push_back(std::move(text)); }
  void giveUp() { gaveUp_ = true; }
  bool done() const {
    return outcome_.answered != protocol::Answered::kNone || !requestError_.empty();
  }
  const std::string& requestError() const { return requestError_; }
  const std::string& startError() const { return startError_; }

 private:
  const std::string& identifier_;
  RequestRunOutcome& outcome_;
  bool gaveUp_ = false;
  std::string requestError_;
  std::string startError_;
};

}  // namespace

RequestRunOutcome runRequest(const RequestRunSettings& settings,
                             const std::string& identifier,
                             const nlohmann::json& content) {
  RequestRunOutcome outcome;
  Exchange exchange(identifier, outcome);
  const auto begin = Clock::now();

  std::string error;
  auto process = ExtensionProcess::start(settings.executable, settings.folder, &error);
  if (!process) {
    outcome.failure =
        "The extension executable " + settings.executable + " cannot be started: " + error + ".";
    return outcome;
  }
  outcome.started = true;
  outcome.timeLimitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeLimit).count();
  outcome.memoryLimitBytes = settings.memoryLimitBytes;
  // Over the limit the process is ended at once, as the device ends it; the
  // sampler stops before the process is reaped, so the group is still its.
  FootprintSampler::Settings sampling;
  sampling.limitBytes = settings.memoryLimitBytes;
  sampling.onOverLimit = [pid = process->pid()](std::uint64_t) { ::kill(-pid, SIGKILL); };
  FootprintSampler sampler(process->pid(), std::move(sampling));
  process->send(protocol::encode(protocol::HostMessage(protocol::Request{identifier, content})));

  auto addLog = [&](const std::string& line) {
    outcome.log.push_back(line);
    if (settings.onLogLine)
      settings.onLogLine(line);
  };

  const auto expireAt = begin + std::chrono::duration_cast<Clock::duration>(settings.timeLimit);
  Clock::time_point graceEnd;
  bool ended = false;
  bool waiting = true;
  while (waiting) {
    const auto deadline = outcome.expirySent ? graceEnd : expireAt;
    Event event = process->next(deadline);
    // An extension that writes without pause never lets the wait time out;
    // its deadline counts all the same.
    if (waiting && event.kind != Event::Kind::kTimedOut && Clock::now() >= deadline &&
        (event.kind == Event::Kind::kOutput || event.kind == Event::Kind::kLog)) {
      if (event.kind == Event::Kind::kOutput)
        exchange.handleOutput(event.line);
      else
        addLog(event.line);
      if (exchange.done())
        break;
      event = {Event::Kind::kTimedOut, {}};
    }
    switch (event.kind) {
      case Event::Kind::kOutput:
        exchange.handleOutput(event.line);
        waiting = !exchange.done();
        break;
      case Event::Kind::kLog:
        addLog(event.line);
        break;
      case Event::Kind::kEnded:
        ended = true;
        waiting = false;
        break;
      case Event::Kind::kTimedOut:
        if (!outcome.expirySent) {
          process->send(protocol::encode(protocol::HostMessage(protocol::Expire{identifier})));
          outcome.expirySent = true;
          graceEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(settings.grace);
          if (settings.onLogLine) {
            settings.onLogLine("notification-host: the time limit of " +
                               seconds(settings.timeLimit) + " has passed; sent the expiry notice");
          }
        } else {
          waiting = false;
        }
        break;
      case Event::Kind::kInterrupted:
        outcome.interrupted = true;
        waiting = false;
        break;
      case Event::Kind::kWoken:
        break;
    }
  }
  outcome.elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  exchange.giveUp();
  sampler.stop();
  outcome.peakFootprintBytes = sampler.peakBytes();
  outcome.overMemoryLimit = sampler.overLimit();

  auto exitBy = outcome.interrupted
                    ? Clock::now()
                    : Clock::now() + std::chrono::duration_cast<Clock::duration>(settings.exitWait);
  auto ending = process->stop(exitBy, [&](const Event& event) {
    if (event.kind == Event::Kind::kOutput)
      exchange.handleOutput(event.line);
    else if (event.kind == Event::Kind::kLog)
      addLog(event.line);
  });
  outcome.ending = ending.description;
  if (ending.killed && !outcome.overMemoryLimit) {
    exchange.note("The extension did not exit within " + seconds(settings.exitWait) +
                  " of its input closing and was killed.");
  }

  if (outcome.answered != protocol::Answered::kNone)
    return outcome;
  if (outcome.interrupted) {
    outcome.failure = "The host was interrupted before the extension answered.";
  } else if (outcome.overMemoryLimit) {
    outcome.failure = "The extension went over the device's memory limit of " +
                      megabytesText(settings.memoryLimitBytes) + " (peak " +
                      megabytesText(outcome.peakFootprintBytes) + ") and was ended.";
  } else if (!exchange.requestError().empty()) {
    outcome.failure = "The extension refused the request: " + exchange.requestError();
  } else if (ended && !exchange.startError().empty()) {
    outcome.failure = "The extension could not start: " + exchange.startError() + " (it " +
                      ending.description + ").";
  } else if (ended) {
    outcome.failure = "The extension " + ending.description +
                      (outcome.expirySent ? " after the expiry notice" : "") +
                      " without answering the request.";
  } else {
    outcome.failure = "The extension did not answer within the time limit of " +
                      seconds(settings.timeLimit) + ", nor within " + seconds(settings.grace) +
                      " of the expiry notice; its serviceExtensionTimeWillExpire must hand the "
                      "best attempt (or the original content) to the content handler at once.";
  }
  return outcome;
}

std::string randomRequestIdentifier() {
  return posix::randomUuid(posix::UuidCase::kUpper);
}
