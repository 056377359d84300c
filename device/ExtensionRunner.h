// How the device core runs the extension for one notification request. The
// one-shot runner (OneShotRunner.h) starts a process per request; a pooled
// runner keeps one process serving many. deliverNotification takes either.
//
// `run` may be called from any number of threads at once on one runner; it
// blocks until the request's outcome is known and never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "device/RequestRun.h"

// The time a request has: its time limit, then the expiry notice and the
// grace period after it.
struct ExtensionLimits {
  std::chrono::duration<double> timeLimit{30};
  std::chrono::duration<double> grace{2};
  // The footprint (private dirty plus swapped) at which the extension is
  // ended, as the device ends it; 0 for none.
  std::uint64_t memoryLimitBytes = kDefaultMemoryLimitBytes;
};

class ExtensionRunner {
 public:
  virtual ~ExtensionRunner() = default;

  // Runs request `identifier` with `content` (the line protocol's CONTENT).
  // `outcome.folder` holds the private folder the answer's files lie in, for
  // as long as the outcome holds it.
  virtual RequestRunOutcome run(const std::string& identifier,
                                const nlohmann::json& content,
                                const ExtensionLimits& limits) = 0;

  // The caller has taken what it keeps of the answer's files. The one-shot
  // runner removes the folder (false with `*error` set when something is
  // left); a runner whose folder outlives the request lets it go, and its
  // session then removes what in the folder belongs to no request.
  virtual bool release(RequestRunOutcome& outcome, std::string* /*error*/) {
    outcome.folder.reset();
    return true;
  }
};
