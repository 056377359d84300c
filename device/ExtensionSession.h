// One extension process and the exchange with it over the line protocol
// (docs/extension-protocol.md), for both runners: the process (an
// ExtensionProcess) with its private folder and its footprint sampler, each
// request's time limit, expiry notice and grace period, answers matched by
// identifier, and the sentences that say why a request has no answer. A
// request handed to a session is never left waiting: it ends answered,
// refused or with its reason.
//
// A pooled session (the extension pool) serves any number of requests, on a
// thread of its own that does all of the process's I/O; each outcome is
// handed over as soon as it is known, and the process ends after an idle
// time, when it dies, goes over the memory limit or lets a request pass its
// grace period. A one-shot session (runOnce) serves one request on the
// calling thread and ends the process as soon as that request is settled;
// the outcome is handed over once the process has ended, with what it wrote
// meanwhile (a later content, a dropped one) and how it ended.
//
// Thread rule: submit, requestStop, accepting, ended and pid may be called
// from any thread; the rest from the session's owner. A request's outcome
// belongs to the session's serving thread until the request has finished.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/ExtensionProcess.h"
#include "device/ExtensionRunner.h"
#include "device/Footprint.h"

namespace device {

class PrivateFolder;

namespace extension_session {
class FolderSweep;
}

struct ExtensionSessionSettings {
  // The extension's executable inside its bundle.
  std::string executable;
  // How long the process has to exit once its input is closed.
  std::chrono::duration<double> exitWait{1};
  // A pooled process with nothing to do for this long is ended.
  std::chrono::duration<double> idleExit{30};
  // Called with each log line of the process as it arrives, on the thread
  // that serves the session; may be empty.
  std::function<void(const std::string&)> onLogLine;
  // Called once the process has ended, on the session's thread, with why:
  // "idle", "exited" (on its own, or it died), "memory-limit",
  // "grace-passed" (a request passed its grace period) or "stopped"; may be
  // empty.
  std::function<void(const char* reason)> onEnded;
};

class ExtensionSession {
 public:
  using Clock = ExtensionProcess::Clock;

  // A request on its way through a session.
  struct Request {
    std::string identifier;
    nlohmann::json content;
    ExtensionLimits limits;
    // Told the progress of its downloads while it is outstanding; may be
    // empty.
    ProgressObserver onProgress;
    Clock::time_point begin;
    // The rest belongs to the thread of the session serving the request, up
    // to `finish()`.
    Clock::time_point expireAt;
    Clock::time_point graceEnd;
    // Under the session's mutex: the sampler's thread writes it.
    std::uint64_t peak = 0;
    // Its number on the session it was sent to.
    std::uint64_t sequence = 0;
    RequestRunOutcome outcome;
    // The request was never sent because its process ended first.
    bool retry = false;

    void finish();
    void wait();
    // For another attempt on another session.
    void reset();

   private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
  };

  enum class Taken { kYes, kNotTaking, kDuplicate };

  // A pooled session; `start` it.
  explicit ExtensionSession(ExtensionSessionSettings settings);
  ~ExtensionSession();
  ExtensionSession(const ExtensionSession&) = delete;
  ExtensionSession& operator=(const ExtensionSession&) = delete;

  // One request through a process of its own, started for it on the calling
  // thread and ended once the request is settled.
  static RequestRunOutcome runOnce(const ExtensionSessionSettings& settings,
                                   const std::string& identifier,
                                   const nlohmann::json& content,
                                   const ExtensionLimits& limits,
                                   const ProgressObserver& onProgress = {});

  // Starts the process and the thread that serves it; false with
  // `*failure` set to a sentence saying why it cannot be.
  bool start(std::string* failure);

  Taken submit(const std::shared_ptr<Request>& request);
  bool accepting() const;
  bool ended() const;
  pid_t pid() const { return pid_; }

  // Asks the session to end its process; requests outstanding on it come
  // back interrupted.
  void requestStop();
  void join();

 private:
  enum class End { kEnded, kIdle, kRetired, kStopped, kInterrupted };
  using Event = ExtensionProcess::Event;

  ExtensionSession(ExtensionSessionSettings settings, bool oneShot);
  bool startProcess(std::string* failure);
  void wake();
  void drainWakeup();
  void onSample(std::uint64_t bytes);
  void log(const std::string& line);
  std::shared_ptr<Request> find(const std::string& identifier);
  std::shared_ptr<Request> findKept(const std::string& identifier);
  std::vector<std::shared_ptr<Request>> known();
  void noteAll(const std::string& text);
  void settle(const std::shared_ptr<Request>& request);
  void complete(const std::shared_ptr<Request>& request);
  void fail(const std::shared_ptr<Request>& request, std::string failure);
  void sendQueued();
  Clock::time_point nextDeadline();
  void handleDeadlines();
  void handleOutput(const std::string& line);
  void handleLog(const std::string& line);
  void reportProgress(Request& request, const nlohmann::json& record);
  void serve();
  void finishProcess(End end);

  const ExtensionSessionSettings settings_;
  // One request, kept until the process has ended.
  const bool oneShot_;
  std::shared_ptr<PrivateFolder> folder_;
  std::shared_ptr<extension_session::FolderSweep> sweep_;
  std::unique_ptr<ExtensionProcess> process_;
  std::unique_ptr<FootprintSampler> sampler_;
  int wakeup_ = -1;
  pid_t pid_ = -1;
  std::thread thread_;
  // The serving thread's own.
  std::uint64_t sent_ = 0;
  nlohmann::json ready_;
  std::string startError_;
  bool retired_ = false;
  // Settled requests of a one-shot session, handed over at its end.
  std::vector<std::shared_ptr<Request>> kept_;

  mutable std::mutex mutex_;
  bool accepting_ = true;
  bool stopRequested_ = false;
  // The memory limit of the latest request sent, and the limit the process
  // went over (0 until it does).
  std::uint64_t limitBytes_ = 0;
  std::uint64_t overLimitBytes_ = 0;
  bool ended_ = false;
  std::deque<std::shared_ptr<Request>> queued_;
  std::map<std::string, std::shared_ptr<Request>> outstanding_;
};

}  // namespace device
