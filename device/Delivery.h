// One push notification delivered the way the device delivers it: the
// payload checked and its content built, the extension bundle run on it
// through an ExtensionRunner, the answer's attachments moved into the store,
// and what is shown reported. Front ends (notification-host's command line,
// the push server) call deliverNotification and print or store the result.
//
// deliverNotification keeps no state of its own: several threads may call it
// at once with one shared runner (which must allow that; both runners in
// device/ do).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device/ExtensionRunner.h"
#include "device/Footprint.h"
#include "device/Report.h"

namespace device {

class AppStrings;

struct DeliveryOptions {
  // The extension bundle folder.
  std::string bundle;
  // The attachment store; empty for defaultAttachmentStore().
  std::string store;
  // The request's time limit, grace period and memory limit.
  ExtensionLimits limits;
  // The app's strings for localised alerts, or null for none.
  const AppStrings* strings = nullptr;
  // The request identifier; empty for a new random one.
  std::string requestIdentifier;
  // Called with each line of the extension's log, readable, as it arrives
  // (for a verbose front end); may be empty. Used with the one-shot runner.
  std::function<void(const std::string&)> onLogLine;
  // Told the progress of the extension's download while it runs, on the
  // thread that serves the extension process (the calling thread for the
  // one-shot runner); may be empty.
  ProgressObserver onProgress;
};

struct Delivery {
  // Set when the payload is refused: nothing is shown. Says what to change.
  std::string payloadError;
  // The run was interrupted (the host was asked to stop): nothing is shown.
  bool interrupted = false;
  // What is shown, when neither of the above.
  ShownNotification shown;
};

// Delivers `payload`. With no `runner`, the bundle is checked the way the
// device checks it and the extension runs as a process of its own for this
// request (a OneShotRunner); a front end that keeps a runner of its own
// (a pool of long-lived processes) passes it and has checked the bundle.
Delivery deliverNotification(const DeliveryOptions& options,
                             std::string_view payload,
                             ExtensionRunner* runner = nullptr);

}  // namespace device
