// One notification request through the extension process, as the device
// runs it: start the executable, send the request, and wait for its answer
// until the time limit; then send the expiry notice and wait a short grace
// period more. The first `deliver` for the request wins; anything later is
// noted. Afterwards the child's stdin is closed, it gets a moment to exit, and
// it is killed if it has not; it is always reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "protocol/Messages.h"

class PrivateFolder;

struct RequestRunSettings {
  std::string executable;
  // The private temporary folder: the child's TMPDIR and working folder.
  std::string folder;
  std::chrono::duration<double> timeLimit{30};
  std::chrono::duration<double> grace{2};
  // How long the child has to exit once its input is closed.
  std::chrono::duration<double> exitWait{1};
  // The footprint (private dirty plus swapped) at which the extension is
  // ended, as the device ends it; 0 for none.
  std::uint64_t memoryLimitBytes = kDefaultMemoryLimitBytes;
  // Called with each log line as it arrives (for --verbose); may be empty.
  std::function<void(const std::string&)> onLogLine;
};

struct RequestRunOutcome {
  // False when the executable could not be started; `failure` says why.
  bool started = false;
  // Before the expiry notice, after it, or not at all.
  protocol::Answered answered = protocol::Answered::kNone;
  // The answer's content member, when there was an answer.
  nlohmann::json content;
  // Why there is no answer, in words, when there is none.
  std::string failure;
  // The `ready` message, or null when none came.
  nlohmann::json ready;
  // Protocol events worth telling: later deliveries, error lines, lines that
  // are no protocol message.
  std::vector<std::string> notes;
  // The extension's stderr, line by line.
  std::vector<std::string> log;
  // How the process ended, in words.
  std::string ending;
  bool expirySent = false;
  bool interrupted = false;
  // From the start of the process to its answer (or to giving up on one).
  long long elapsedMs = 0;
  // The time limit the request had.
  long long timeLimitMs = 0;
  // The largest footprint of the extension process seen while the request
  // was outstanding, and the limit it had (0: none).
  std::uint64_t peakFootprintBytes = 0;
  std::uint64_t memoryLimitBytes = 0;
  // Whether the extension was ended for going over the limit.
  bool overMemoryLimit = false;
  // The private folder the answer's files are in, when the run keeps it
  // only for as long as the outcome holds it (a long-lived extension
  // process's folder); null when the caller owns the folder.
  std::shared_ptr<PrivateFolder> folder;
};

RequestRunOutcome runRequest(const RequestRunSettings& settings,
                             const std::string& identifier,
                             const nlohmann::json& content);

// A new random request identifier in the form of a UUID (version 4).
std::string randomRequestIdentifier();
