#include "device/ExtensionSession.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "device/AttachmentStore.h"
#include "device/ExtensionText.h"
#include "device/PrivateFolder.h"
#include "posix/Directory.h"
#include "protocol/Content.h"
#include "protocol/Messages.h"

namespace device {

namespace extension_session {

// What of a long-lived process's private folder still belongs to a request,
// so that the rest can go: the folder lives as long as the process, and the
// extension leaves the files it refused (and any of an answer nobody took)
// where it made them. A file belongs to a request
// - that is still unanswered, when it was not in the folder yet as the
//   request was sent: the folder's entries are listed then, and what was
//   there before the oldest unanswered request came from earlier ones;
// - that is answered and whose outcome is still held, when its answer names
//   it (the caller may still take it into the store).
// Once an outcome is released, every other entry is removed.
//
// Called from the session's thread (sent, answered) and from whichever
// thread releases an outcome; its own mutex guards it.
class FolderSweep {
 public:
  explicit FolderSweep(std::string folder) : folder_(std::move(folder)) {}

  // Before request `sequence` is sent.
  void sent(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    unanswered_[sequence] = list();
  }
  // The request has its outcome; `content` is its answer (null for none).
  void answered(std::uint64_t sequence, const nlohmann::json& content) {
    std::set<std::string> named;
    auto attachments = content.is_object() ? content.find("attachments") : content.end();
    if (attachments != content.end() && attachments->is_array()) {
      const std::string prefix = folder_ + "/";
      for (const auto& attachment : *attachments) {
        auto text = attachment.is_object() ? attachment.find("url") : attachment.end();
        if (text == attachment.end() || !text->is_string())
          continue;
        auto file = answerFilePath(text->get<std::string>());
        if (!file)
          continue;
        // Its entry in the folder (a file, or the folder it is in).
        std::string path = std::filesystem::path(*file).lexically_normal().string();
        if (path.rfind(prefix, 0) == 0) {
          std::string rest = path.substr(prefix.size());
          named.insert(rest.substr(0, rest.find('/')));
        }
      }
    }
    std::lock_guard lock(mutex_);
    unanswered_.erase(sequence);
    held_[sequence] = std::move(named);
  }
  // Its outcome has been released: removes what belongs to no request.
  void released(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    held_.erase(sequence);
    const Listing* older = unanswered_.empty() ? nullptr : &unanswered_.begin()->second;
    for (const auto& entry : list()) {
      if (older && !older->contains(entry))
        continue;  // may be an unanswered request's
      bool named = false;
      for (const auto& [other, names] : held_)
        named = named || names.contains(entry.first);
      if (named)
        continue;
      posix::removeTree(folder_ + "/" + entry.first);
    }
  }

 private:
  // The folder's entries by name and inode.
  using Listing = std::set<std::pair<std::string, ino_t>>;
  Listing list() const {
    Listing entries;
    if (auto folder = posix::Directory::open(folder_)) {
      while (auto entry = folder->next())
        entries.emplace(std::move(entry->name), entry->inode);
    }
    return entries;
  }

  const std::string folder_;
  std::mutex mutex_;
  std::map<std::uint64_t, Listing> unanswered_;  // oldest first
  std::map<std::uint64_t, std::set<std::string>> held_;
};

}  // namespace extension_session

namespace {

using Clock = ExtensionSession::Clock;
using extension_session::FolderSweep;
using extension_text::readyRecord;
using extension_text::seconds;
using extension_text::textOf;
using extension_text::unreadLineNote;

// How often a process's footprint is read: often enough to see a peak of a
// few tens of milliseconds.
constexpr std::chrono::milliseconds kSampleInterval{5};

Clock::duration ticks(std::chrono::duration<double> duration) {
  return std::chrono::duration_cast<Clock::duration>(duration);
}

}  // namespace

void ExtensionSession::Request::finish() {
  std::lock_guard lock(mutex_);
  done_ = true;
  finished_.notify_all();
}

void ExtensionSession::Request::wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return done_; });
}

void ExtensionSession::Request::reset() {
  std::lock_guard lock(mutex_);
  done_ = false;
  retry = false;
  peak = 0;
  sequence = 0;
  outcome = RequestRunOutcome();
}

ExtensionSession::ExtensionSession(ExtensionSessionSettings settings)
    : ExtensionSession(std::move(settings), false) {}

ExtensionSession::ExtensionSession(ExtensionSessionSettings settings, bool oneShot)
    : settings_(std::move(settings)), oneShot_(oneShot) {}

ExtensionSession::~ExtensionSession() {
  requestStop();
  join();
  if (wakeup_ >= 0)
    ::close(wakeup_);
}

RequestRunOutcome ExtensionSession::runOnce(const ExtensionSessionSettings& settings,
                                            const std::string& identifier,
                                            const nlohmann::json& content,
                                            const ExtensionLimits& limits,
                                            const ProgressObserver& onProgress) {
  auto request = std::make_shared<Request>();
  request->identifier = identifier;
  request->content = content;
  request->limits = limits;
  request->onProgress = onProgress;
  request->begin = Clock::now();
  ExtensionSession session(settings, true);
  std::string failure;
  if (!session.startProcess(&failure)) {
    RequestRunOutcome outcome;
    outcome.failure = failure;
    return outcome;
  }
  session.submit(request);
  session.serve();
  return std::move(request->outcome);
}

bool ExtensionSession::start(std::string* failure) {
  if (!startProcess(failure))
    return false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

bool ExtensionSession::startProcess(std::string* failure) {
  std::string error;
  auto folder = PrivateFolder::create(&error);
  if (!folder) {
    *failure = "The extension cannot run: " + error + ".";
    return false;
  }
  folder_ = std::move(folder);
  sweep_ = std::make_shared<FolderSweep>(folder_->path());
  wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup_ < 0) {
    *failure = std::string("The extension cannot run: cannot make an event descriptor (") +
               std::strerror(errno) + ").";
    return false;
  }
  process_ = ExtensionProcess::start(settings_.executable, folder_->path(), &error);
  if (!process_) {
    *failure =
        "The extension executable " + settings_.executable + " cannot be started: " + error + ".";
    return false;
  }
  process_->setWakeup(wakeup_);
  pid_ = process_->pid();
  FootprintSampler::Settings sampling;
  sampling.interval = kSampleInterval;
  sampling.onSample = [this](std::uint64_t bytes) { onSample(bytes); };
  sampler_ = std::make_unique<FootprintSampler>(pid_, std::move(sampling));
  return true;
}

ExtensionSession::Taken ExtensionSession::submit(const std::shared_ptr<Request>& request) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_)
      return Taken::kNotTaking;
    if (outstanding_.count(request->identifier) ||
        std::any_of(queued_.begin(), queued_.end(),
                    [&](const auto& other) { return other->identifier == request->identifier; }))
      return Taken::kDuplicate;
    queued_.push_back(request);
    // A one-shot session serves the one request it was made for.
    if (oneShot_)
      accepting_ = false;
  }
  wake();
  return Taken::kYes;
}

bool ExtensionSession::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

bool ExtensionSession::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void ExtensionSession::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    accepting_ = false;
  }
  wake();
}

void ExtensionSession::join() {
  if (thread_.joinable())
    thread_.join();
}

void ExtensionSession::wake() {
  if (wakeup_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeup_, &one, sizeof one);
  }
}

void ExtensionSession::drainWakeup() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wakeup_, &count, sizeof count);
}

// On the sampler's thread. Over the limit of the requests it serves (the
// latest request's while it serves none) the process is ended at once, as
// the device ends it. The process is reaped only after the sampler has
// stopped, so the group is still ours.
void ExtensionSession::onSample(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  std::uint64_t limit = limitBytes_;
  for (auto& [identifier, request] : outstanding_) {
    request->peak = std::max(request->peak, bytes);
    if (request->limits.memoryLimitBytes > 0)
      limit = limit == 0 ? request->limits.memoryLimitBytes
                         : std::min(limit, request->limits.memoryLimitBytes);
  }
  if (limit > 0 && bytes > limit && overLimitBytes_ == 0) {
    overLimitBytes_ = limit;
    ::kill(-pid_, SIGKILL);
  }
}

void ExtensionSession::log(const std::string& line) {
  if (settings_.onLogLine)
    settings_.onLogLine(line);
}

std::shared_ptr<ExtensionSession::Request> ExtensionSession::find(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(identifier);
  return it == outstanding_.end() ? nullptr : it->second;
}

std::shared_ptr<ExtensionSession::Request> ExtensionSession::findKept(
    const std::string& identifier) {
  for (auto& request : kept_) {
    if (request->identifier == identifier)
      return request;
  }
  return nullptr;
}

// The requests whose outcome is still being written: outstanding, and
// settled but kept.
std::vector<std::shared_ptr<ExtensionSession::Request>> ExtensionSession::known() {
  std::vector<std::shared_ptr<Request>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [identifier, request] : outstanding_)
      all.push_back(request);
  }
  all.insert(all.end(), kept_.begin(), kept_.end());
  return all;
}

void ExtensionSession::noteAll(const std::string& text) {
  for (auto& request : known())
    request->outcome.notes.push_back(text);
}

// The request has its answer, its refusal or its reason: it is no longer
// outstanding. A pooled session hands it over now; a one-shot session keeps
// it, and ends its process, until the process has ended.
void ExtensionSession::settle(const std::shared_ptr<Request>& request) {
  {
    std::lock_guard lock(mutex_);
    outstanding_.erase(request->identifier);
    request->outcome.peakFootprintBytes = std::max(request->peak, sampler_->lastBytes());
  }
  request->outcome.elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request->begin).count();
  if (!oneShot_) {
    complete(request);
    return;
  }
  kept_.push_back(request);
  retired_ = true;
}

// Hands the request its outcome.
void ExtensionSession::complete(const std::shared_ptr<Request>& request) {
  RequestRunOutcome& outcome = request->outcome;
  outcome.started = true;
  outcome.ready = ready_;
  outcome.memoryLimitBytes = request->limits.memoryLimitBytes;
  outcome.timeLimitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(request->limits.timeLimit).count();
  // The folder is held for the outcome by a handle of its own, whose
  // release lets the sweep remove what belonged to the request alone.
  sweep_->answered(request->sequence, outcome.answered == protocol::Answered::kNone
                                          ? nlohmann::json()
                                          : outcome.content);
  outcome.folder = std::shared_ptr<PrivateFolder>(
      folder_.get(), [folder = folder_, sweep = sweep_,
                      sequence = request->sequence](PrivateFolder*) { sweep->released(sequence); });
  request->finish();
}

void ExtensionSession::fail(const std::shared_ptr<Request>& request, std::string failure) {
  request->outcome.failure = std::move(failure);
  settle(request);
}

void ExtensionSession::sendQueued() {
  std::vector<std::shared_ptr<Request>> taken;
  {
    std::lock_guard lock(mutex_);
    while (!queued_.empty()) {
      auto request = std::move(queued_.front());
      queued_.pop_front();
      request->peak = sampler_->lastBytes();
      limitBytes_ = request->limits.memoryLimitBytes;
      outstanding_[request->identifier] = request;
      taken.push_back(std::move(request));
    }
  }
  for (auto& request : taken) {
    request->sequence = ++sent_;
    sweep_->sent(request->sequence);
    request->expireAt = Clock::now() + ticks(request->limits.timeLimit);
    process_->send(protocol::encode(
        protocol::HostMessage(protocol::Request{request->identifier, request->content})));
  }
}

// The earliest deadline of the outstanding requests; max() when none.
Clock::time_point ExtensionSession::nextDeadline() {
  Clock::time_point deadline = Clock::time_point::max();
  std::lock_guard lock(mutex_);
  for (auto& [identifier, request] : outstanding_)
    deadline =
        std::min(deadline, request->outcome.expirySent ? request->graceEnd : request->expireAt);
  return deadline;
}

// Expiry notices for requests past their time limit; requests past their
// grace period get their reason.
void ExtensionSession::handleDeadlines() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Request>> outstanding;
  {
    std::lock_guard lock(mutex_);
    for (auto& [identifier, request] : outstanding_)
      outstanding.push_back(request);
  }
  for (auto& request : outstanding) {
    if (!request->outcome.expirySent && now >= request->expireAt) {
      process_->send(
          protocol::encode(protocol::HostMessage(protocol::Expire{request->identifier})));
      request->outcome.expirySent = true;
      request->graceEnd = now + ticks(request->limits.grace);
      log("notification-host: the time limit of " + seconds(request->limits.timeLimit) +
          " has passed for request " + request->identifier + "; sent the expiry notice");
    } else if (request->outcome.expirySent && now >= request->graceEnd) {
      // A process that lets a request pass its grace period takes no new
      // ones (from before its caller hears of it); it ends once the others
      // are answered.
      retired_ = true;
      {
        std::lock_guard lock(mutex_);
        accepting_ = false;
      }
      fail(request, "The extension did not answer within the time limit of " +
                        seconds(request->limits.timeLimit) + ", nor within " +
                        seconds(request->limits.grace) +
                        " of the expiry notice; its serviceExtensionTimeWillExpire must hand "
                        "the best attempt (or the original content) to the content handler at "
                        "once.");
    }
  }
}

void ExtensionSession::handleOutput(const std::string& line) {
  protocol::DecodeFailure failure;
  auto message = protocol::decodeExtensionMessage(line, &failure);
  if (!message) {
    noteAll(unreadLineNote(line, failure));
    return;
  }
  if (auto* ready = std::get_if<protocol::Ready>(&*message)) {
    if (ready_.is_null())
      ready_ = readyRecord(*ready);
    else
      noteAll("The extension sent a second \"ready\" line.");
  } else if (auto* deliver = std::get_if<protocol::Deliver>(&*message)) {
    if (auto request = deliver->identifier.empty() ? nullptr : find(deliver->identifier)) {
      request->outcome.answered =
          request->outcome.expirySent ? protocol::Answered::kExpiry : protocol::Answered::kHandler;
      request->outcome.content = std::move(deliver->content);
      settle(request);
    } else if (auto kept = findKept(deliver->identifier)) {
      kept->outcome.notes.push_back(
          kept->outcome.answered != protocol::Answered::kNone
              ? "The extension delivered a second content for the request; only the first one "
                "is shown."
              : "The extension delivered a content after the host had stopped waiting; it is "
                "not shown.");
    } else if (oneShot_) {
      noteAll("The extension delivered a content for a request it was not given (\"" +
              deliver->identifier + "\").");
    } else {
      // Given up on already, or never ours; nobody waits for it.
      log("notification-host: the extension delivered a content for \"" + deliver->identifier +
          "\", which is not outstanding; it is not shown");
    }
  } else if (auto* dropped = std::get_if<protocol::Dropped>(&*message)) {
    if (auto kept = findKept(dropped->identifier)) {
      kept->outcome.notes.push_back(
          "The extension handed a later content to the request's content handler; the "
          "platform dropped it, as the first delivery wins.");
    } else {
      // A later content for an answered request whose outcome has gone to
      // its caller.
      log("notification-host: the extension handed a later content to request \"" +
          dropped->identifier + "\"; the platform dropped it");
    }
  } else if (auto* error = std::get_if<protocol::Error>(&*message)) {
    std::string identifier = error->identifier.value_or("");
    if (auto request = identifier.empty() ? nullptr : find(identifier)) {
      fail(request, "The extension refused the request: " + error->message);
    } else if (auto kept = identifier.empty() ? nullptr : findKept(identifier)) {
      // An expiry notice that crossed the answer on its way is no fault.
      if (!kept->outcome.expirySent)
        kept->outcome.notes.push_back("The extension refused the request: " + error->message);
    } else if (identifier.empty()) {
      if (ready_.is_null())
        startError_ = error->message;
      noteAll("The extension reported: " + error->message);
    }
    // An error naming a request whose outcome has gone to its caller is an
    // expiry notice that crossed the answer on its way: no fault.
  }
}

void ExtensionSession::handleLog(const std::string& line) {
  log(line);
  std::string identifier;
  nlohmann::json record;
  if (!line.empty() && line.front() == '{') {
    record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object())
      identifier = textOf(record, "requestIdentifier");
  }
  if (!identifier.empty()) {
    auto request = find(identifier);
    // Progress matters only while the request is outstanding.
    if (request && request->onProgress && textOf(record, "event") == "download.progress")
      reportProgress(*request, record);
    if (!request)
      request = findKept(identifier);
    if (request)
      request->outcome.log.push_back(line);
    return;
  }
  // A line of no one request belongs to every request it may explain.
  for (auto& request : known())
    request->outcome.log.push_back(line);
}

void ExtensionSession::reportProgress(Request& request, const nlohmann::json& record) {
  auto fields = record.find("fields");
  if (fields == record.end() || !fields->is_object())
    return;
  auto number = [&](const char* key) {
    auto it = fields->find(key);
    return it != fields->end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
  };
  DownloadProgress progress;
  progress.bytes = number("bytes");
  progress.expected = std::max<std::int64_t>(number("expected"), -1);
  if (progress.bytes < 0)
    return;
  request.onProgress(progress);
}

void ExtensionSession::serve() {
  auto lastActive = Clock::now();
  End end = End::kEnded;
  for (bool serving = true; serving;) {
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) {
        end = End::kStopped;
        break;
      }
    }
    sendQueued();
    auto deadline = nextDeadline();
    bool idle = deadline == Clock::time_point::max();
    if (idle) {
      if (retired_) {
        end = End::kRetired;
        break;
      }
      deadline = lastActive + ticks(settings_.idleExit);
    }
    Event event = process_->next(deadline);
    switch (event.kind) {
      case Event::Kind::kOutput:
        handleOutput(event.line);
        lastActive = Clock::now();
        break;
      case Event::Kind::kLog:
        handleLog(event.line);
        break;
      case Event::Kind::kWoken:
        drainWakeup();
        lastActive = Clock::now();
        break;
      case Event::Kind::kEnded:
        end = End::kEnded;
        serving = false;
        break;
      case Event::Kind::kTimedOut:
        break;
      case Event::Kind::kInterrupted:
        end = End::kInterrupted;
        serving = false;
        break;
    }
    // Deadlines are looked at after every event, not only when waiting
    // timed out: an extension that logs without pause must not hold off
    // its expiry notice.
    if (!serving || Clock::now() < deadline)
      continue;
    if (!idle) {
      handleDeadlines();
    } else if (lastActive + ticks(settings_.idleExit) <= Clock::now()) {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        accepting_ = false;
        end = End::kIdle;
        serving = false;
      }
    }
  }
  finishProcess(end);
}

void ExtensionSession::finishProcess(End end) {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  sampler_->stop();
  std::uint64_t limit;
  {
    std::lock_guard lock(mutex_);
    limit = overLimitBytes_;
  }
  const bool overLimit = limit > 0;
  const bool interrupted = end == End::kStopped || end == End::kInterrupted;
  auto exitBy = end == End::kInterrupted ? Clock::now() : Clock::now() + ticks(settings_.exitWait);
  auto ending = process_->stop(exitBy, [&](const Event& event) {
    if (event.kind == Event::Kind::kOutput)
      handleOutput(event.line);
    else if (event.kind == Event::Kind::kLog)
      handleLog(event.line);
  });
  if (ending.killed && !overLimit) {
    const std::string text = "The extension did not exit within " + seconds(settings_.exitWait) +
                             " of its input closing and was killed.";
    noteAll(text);
    log("notification-host: the extension did not exit within " + seconds(settings_.exitWait) +
        " of its input closing and was killed");
  }

  std::string reason;
  if (interrupted) {
    reason = "The host was interrupted before the extension answered.";
  } else if (overLimit) {
    reason = "The extension went over the device's memory limit of " + megabytesText(limit) +
             " (peak " + megabytesText(sampler_->peakBytes()) + ") and was ended.";
  } else if (!startError_.empty() && ready_.is_null()) {
    reason = "The extension could not start: " + startError_ + " (it " + ending.description + ").";
  } else {
    reason = "The extension " + ending.description + " while the request was outstanding.";
  }
  std::vector<std::shared_ptr<Request>> unsent, outstanding;
  {
    std::lock_guard lock(mutex_);
    unsent.assign(queued_.begin(), queued_.end());
    queued_.clear();
    for (auto& [identifier, request] : outstanding_)
      outstanding.push_back(request);
  }
  for (auto& request : outstanding) {
    request->outcome.overMemoryLimit = overLimit;
    request->outcome.interrupted = interrupted;
    request->outcome.ending = ending.description;
    fail(request,
         reason + (request->outcome.expirySent ? " It had been sent the expiry notice." : ""));
  }
  for (auto& request : unsent) {
    if (interrupted) {
      request->outcome.interrupted = true;
      fail(request, reason);
    } else {
      request->retry = true;
      request->finish();
    }
  }
  for (auto& request : kept_) {
    request->outcome.ending = ending.description;
    complete(request);
  }
  kept_.clear();
  // The folder goes once no outcome holds it any more.
  folder_.reset();
  process_.reset();
  if (settings_.onEnded) {
    settings_.onEnded(overLimit              ? "memory-limit"
                      : interrupted          ? "stopped"
                      : end == End::kIdle    ? "idle"
                      : end == End::kRetired ? "grace-passed"
                                             : "exited");
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
}

}  // namespace device
