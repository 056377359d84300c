// How the device core runs the extension for one notification request. The
// one-shot runner (OneShotRunner.h) starts a process per request; a pooled
// runner keeps one process serving many. deliverNotification takes either.
//
// `run` may be called from any number of threads at once on one runner; it
// blocks until the request's outcome is known and never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "device/RequestRun.h"

namespace device {

// The time a request has: its time limit, then the expiry notice and the
// grace period after it.
struct ExtensionLimits {
  std::chrono::duration<double> timeLimit{30};
  std::chrono::duration<double> grace{2};
  // The footprint (private dirty plus swapped) at which the extension is
  // ended, as the device ends it; 0 for none.
  std::uint64_t memoryLimitBytes = kDefaultMemoryLimitBytes;
};

// How far a download the extension runs for a request has come, as its
// "download.progress" records tell (docs/extension-protocol.md).
struct DownloadProgress {
  std::int64_t bytes = 0;
  // The response's length; -1 when it gave none.
  std::int64_t expected = -1;
};

// Told each progress record of the request's downloads while the request is
// outstanding (a few a second at most), on the thread that serves the
// extension process: it must not block.
using ProgressObserver = std::function<void(const DownloadProgress&)>;

class ExtensionRunner {
 public:
  virtual ~ExtensionRunner() = default;

  // Runs request `identifier` with `content` (the line protocol's CONTENT).
  // `outcome.folder` holds the private folder the answer's files lie in, for
  // as long as the outcome holds it. `onProgress`, when given, is told the
  // progress of the request's downloads.
  virtual RequestRunOutcome run(const std::string& identifier,
                                const nlohmann::json& content,
                                const ExtensionLimits& limits,
                                const ProgressObserver& onProgress = {}) = 0;

  // The caller has taken what it keeps of the answer's files. The one-shot
  // runner removes the folder (false with `*error` set when something is
  // left); a runner whose folder outlives the request lets it go, and its
  // session then removes what in the folder belongs to no request.
  virtual bool release(RequestRunOutcome& outcome, std::string* /*error*/) {
    outcome.folder.reset();
    return true;
  }
};

}  // namespace device
