/*
 * Hands each request to the one session that accepts work, starting a process when there is none,
 * and tries again when that session ended before sending it. mutex_ guards the sessions, the start
 * count and the shutdown flag. It is held while a session is picked or started but not while a
 * request waits, so several runs can share one process. Sessions that no longer accept stay in
 * sessions_ until they have ended and are reaped, or until shutdown.
 */
#include "device/ExtensionPool.h"

#include <utility>

#include "device/ExtensionSession.h"

namespace device {

namespace {

// How often a request is handed to a new process when the one it was given
// to ended before the request could be sent.
constexpr int kAttempts = 4;

}  // namespace

ExtensionPool::ExtensionPool(ExtensionPoolSettings settings) : settings_(std::move(settings)) {}

ExtensionPool::~ExtensionPool() {
  shutDown();
}

void ExtensionPool::shutDown() {
  std::vector<std::shared_ptr<ExtensionSession>> sessions;
  {
    // The list is taken out under the lock and joined without it, so other callers are not held up
    // by ending processes. A second call, such as the destructor's, finds it empty.
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    sessions.swap(sessions_);
    serving_.reset();
  }
  // All are asked to stop before any is joined, so they can end side by side.
  for (auto& session : sessions)
    session->requestStop();
  for (auto& session : sessions)
    session->join();
}

pid_t ExtensionPool::servingPid() const {
  std::lock_guard lock(mutex_);
  // A session that has stopped accepting may still be in serving_, hence the second test.
  return serving_ && serving_->accepting() ? serving_->pid() : -1;
}

std::size_t ExtensionPool::processesStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// Call with mutex_ held.
void ExtensionPool::reapEndedSessions() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->ended()) {
      (*it)->join();
      if (serving_ == *it)
        serving_.reset();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<ExtensionSession> ExtensionPool::servingSession(RequestRunOutcome* outcome) {
  std::lock_guard lock(mutex_);
  // Read under the lock that shutDown sets it under, so no session can be added after the list was
  // taken and be left unjoined.
  if (shutDown_) {
    outcome->interrupted = true;
    outcome->failure = "The host was interrupted before the extension answered.";
    return nullptr;
  }
  reapEndedSessions();
  if (serving_ && serving_->accepting())
    return serving_;
  ExtensionSessionSettings sessionSettings;
  sessionSettings.executable = settings_.executable;
  sessionSettings.exitWait = settings_.exitWait;
  sessionSettings.idleExit = settings_.idleExit;
  sessionSettings.onLogLine = settings_.onLogLine;
  sessionSettings.onEnded = settings_.onProcessEnded;
  auto session = std::make_shared<ExtensionSession>(std::move(sessionSettings));
  std::string failure;
  // A failed start is neither counted nor stored, and `run` returns its failure without another
  // attempt.
  if (!session->start(&failure)) {
    outcome->failure = failure;
    return nullptr;
  }
  ++started_;
  serving_ = session;
  sessions_.push_back(session);
  return session;
}

RequestRunOutcome ExtensionPool::run(const std::string& identifier,
                                     const nlohmann::json& content,
                                     const ExtensionLimits& limits,
                                     const ProgressObserver& onProgress) {
  auto request = std::make_shared<ExtensionSession::Request>();
  request->identifier = identifier;
  request->content = content;
  request->limits = limits;
  request->onProgress = onProgress;
  request->begin = ExtensionSession::Clock::now();
  for (int attempt = 1;; ++attempt) {
    RequestRunOutcome failure;
    auto session = servingSession(&failure);
    if (!session)
      return failure;
    auto taken = session->submit(request);
    if (taken == ExtensionSession::Taken::kDuplicate) {
      failure.started = true;
      failure.failure = "A request with the identifier \"" + identifier +
                        "\" is already outstanding; it was not run again.";
      return failure;
    }
    // Any other answer means the session did not take the request, which goes on to the next
    // attempt just as `retry` does after the wait.
    if (taken == ExtensionSession::Taken::kYes) {
      request->wait();
      if (!request->retry)
        return std::move(request->outcome);
    }
    // With kAttempts at 4, three failed attempts loop and the fourth returns here.
    if (attempt == kAttempts) {
      failure.failure = "The extension process ended " + std::to_string(kAttempts) +
                        " times before the request could be sent to it.";
      return failure;
    }
    // The same request object is submitted again, so it is reset first.
    request->reset();
  }
}

}  // namespace device
