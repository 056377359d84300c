// What became of one notification request run through the extension
// process (by an ExtensionSession, for either runner): its answer or why
// there is none, with what the extension said and wrote on the way. A value;
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/Messages.h"

namespace device {

class PrivateFolder;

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
  // How the process ended, in words, when it ended before the outcome was
  // handed over (always for a one-shot run).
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
  // The private folder the answer's files are in, held for as long as the
  // outcome holds it (ExtensionRunner::release lets go of it); null when the
  // extension never ran.
  std::shared_ptr<PrivateFolder> folder;
};

// A new random request identifier in the form of a UUID (version 4).
std::string randomRequestIdentifier();

}  // namespace device
