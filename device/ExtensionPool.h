// Runs notification requests through one long-lived extension process, as a
// device reuses its extension: the process is started for the first request,
// serves every later one over the line protocol (several outstanding at once,
// answers matched by identifier), and exits after an idle time; it is started
// again for the next request after that, after it died, after it went over
// the memory limit, or after it let a request pass its grace period.
//
// Each request has the time limit, then the expiry notice, then the grace
// period, as in the one-shot run, and the process is ended when its
// footprint goes over the memory limit of the requests it serves. A request
// outstanding on a process that ends gets no answer and says why; a request
// is never left waiting.
//
// `run` may be called from any number of threads at once; it blocks until
// the request's outcome is known. Each process has a thread of its own that
// does all its I/O. `shutDown` ends every process: requests outstanding then,
// and any run after it, come back as interrupted. Destroy the pool once no
// `run` is in progress (the destructor shuts it down first).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/ExtensionRunner.h"

namespace device {

class ExtensionSession;

struct ExtensionPoolSettings {
  // The extension's executable inside its bundle.
  std::string executable;
  // How long a process has to exit once its input is closed.
  std::chrono::duration<double> exitWait{1};
  // A process with nothing to do for this long is ended.
  std::chrono::duration<double> idleExit{30};
  // Called with each log line of every process as it arrives, on the
  // process's thread; may be empty.
  std::function<void(const std::string&)> onLogLine;
  // Called when a process ended, with why (ExtensionSessionSettings::onEnded),
  // on the process's thread; may be empty.
  std::function<void(const char* reason)> onProcessEnded;
};

class ExtensionPool : public ExtensionRunner {
 public:
  explicit ExtensionPool(ExtensionPoolSettings settings);
  ~ExtensionPool();
  ExtensionPool(const ExtensionPool&) = delete;
  ExtensionPool& operator=(const ExtensionPool&) = delete;

  // One request through the serving process (started when there is none).
  // The outcome holds the process's private folder, so that the answer's
  // files stay until the caller has taken them and released the outcome;
  // what of the folder then belongs to no request is removed.
  RequestRunOutcome run(const std::string& identifier,
                        const nlohmann::json& content,
                        const ExtensionLimits& limits,
                        const ProgressObserver& onProgress = {}) override;

  // Ends every process and takes no more requests. Returns once the
  // processes have been reaped.
  void shutDown();

  // The pid of the process that takes new requests, or -1 when none does.
  pid_t servingPid() const;
  // How many processes have been started so far.
  std::size_t processesStarted() const;

 private:
  // The session that takes new requests, started when there is none; null
  // with `outcome` filled in when none can be started.
  std::shared_ptr<ExtensionSession> servingSession(RequestRunOutcome* outcome);
  void reapEndedSessions();

  const ExtensionPoolSettings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<ExtensionSession> serving_;
  std::vector<std::shared_ptr<ExtensionSession>> sessions_;
  std::size_t started_ = 0;
  bool shutDown_ = false;
};

}  // namespace device
