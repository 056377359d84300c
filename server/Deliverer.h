// Delivery of one stored push to its virtual device: the payload goes
// through the device core as notification-host delivers a payload file, and
// what the device shows comes back as the one-shot host's --json report.
//
// A Deliverer is called from the delivery queue's worker threads, several at
// once (--concurrency): implementations are thread-safe. `deliver` blocks
// until the delivery ended; `abandon` (from any thread) makes running and
// later deliveries end at once with `abandoned` set, for shutdown.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "server/PushLog.h"

struct DeliveryOutcome {
  // "shown" or "not-displayed" (the device refused the payload, or it has
  // nothing to show).
  std::string status = "shown";
  // The one-shot report; for "not-displayed" also "notDisplayedReason".
  nlohmann::json report = nlohmann::json::object();
  // `report` as the push log keeps it, encoded by the delivery queue's
  // worker so that the event loop does not spend its time on it.
  std::string reportText;
  // The report's members as they follow the fixed ones of the "shown" line
  // (JSON text without braces; "event", "apnsId", "deviceToken" and
  // "status" left out), encoded there too.
  std::string reportMembers;
  // The readable line's text after the push's names ("shown" lines without
  // --json), made on the worker, which then frees the report's tree.
  std::string readable;
  // The delivery was cut off by shutdown: nothing is recorded and the push
  // stays pending for the next start.
  bool abandoned = false;
};

class Deliverer {
 public:
  virtual ~Deliverer() = default;
  virtual DeliveryOutcome deliver(const StoredPush& push) = 0;
  // True for a payload the device shows nothing for and runs no extension
  // for (its outcome is known at once, as for a background push): the server
  // then delivers it, on a worker of the accepting loop's own, before writing
  // it, in one write with its outcome. A cheap look at the bytes; a payload
  // it wrongly takes for one is still delivered right, only its answer waits
  // for the delivery.
  virtual bool decidesAtOnce(const std::string& payload) const {
    (void)payload;
    return false;
  }
  virtual void abandon() = 0;
};

// Whether a report shows anything: a title, subtitle, body or attachment.
bool reportShowsSomething(const nlohmann::json& report);
