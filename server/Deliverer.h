// Delivery of one stored push to its virtual device: the payload goes
// through the device core as notification-host delivers a payload file, and
// what the device shows comes back as its delivery record
// (device/DeliveryRecord.h), the one notification-host --json prints.
//
// A Deliverer is called from the delivery queue's worker threads, several at
// once (--concurrency): implementations are thread-safe. `deliver` blocks
// until the delivery ended; `abandon` (from any thread) makes running and
// later deliveries end at once with `abandoned` set, for shutdown.
#pragma once

#include <optional>
#include <string>

#include "device/DeliveryRecord.h"
#include "device/ExtensionRunner.h"
#include "server/PushLog.h"

namespace push_server {

using device::DeliveryRecord;
using device::ProgressObserver;

struct DeliveryOutcome {
  // "shown", "not-displayed" (the device refused the payload, or it has
  // nothing to show); a delivered push never expires (only one stored for
  // an offline device does, in the push log).
  std::string status = "shown";
  // The device's record of the delivery, when it made one. The delivery
  // queue's worker encodes it into the two texts below and frees it there,
  // on the thread that built it, so that the event loop spends no time on
  // it.
  std::optional<DeliveryRecord> record;
  // The record as the push log keeps it (RecordForm::kStored, compact;
  // "null" for none).
  std::string recordText;
  // What the readable line tells of it: the not-displayed reason, or the
  // title, body and number of attachments; empty for none.
  std::string summary;
  // The delivery was cut off by shutdown: nothing is recorded and the push
  // stays pending for the next start.
  bool abandoned = false;
  // How long the delivery took (the queue's worker measures it).
  double seconds = 0;
};

class Deliverer {
 public:
  virtual ~Deliverer() = default;
  virtual DeliveryOutcome deliver(const StoredPush& push) = 0;
  // The same, telling `onProgress` how far the extension's download has
  // come while it runs (a few times a second at most, from a thread of the
  // deliverer's; it must not block). A deliverer that runs no download
  // tells nothing.
  virtual DeliveryOutcome deliverWithProgress(const StoredPush& push,
                                              const ProgressObserver& onProgress) {
    (void)onProgress;
    return deliver(push);
  }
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

}  // namespace push_server
