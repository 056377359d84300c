// Delivers a push through the device core with one long-lived extension
// process serving every push (the extension pool), as a device reuses its
// extension: the same payload check, content, limits, attachment store and
// report as notification-host. Thread-safe; see Deliverer.
#pragma once

#include <atomic>
#include <memory>

#include "device/Delivery.h"
#include "device/ExtensionPool.h"
#include "server/Deliverer.h"

namespace push_server {

using device::DeliveryOptions;
using device::ExtensionPool;
using device::ProgressObserver;

class DeviceDeliverer : public Deliverer {
 public:
  // `options` are used for every push (bundle, store, limits); `pool` runs
  // the extension and outlives the deliverer.
  DeviceDeliverer(DeliveryOptions options, ExtensionPool& pool)
      : options_(std::move(options)), pool_(pool) {}
  DeliveryOutcome deliver(const StoredPush& push) override;
  DeliveryOutcome deliverWithProgress(const StoredPush& push,
                                      const ProgressObserver& onProgress) override;
  // Ends the extension process: running deliveries come back abandoned and
  // stay pending.
  void abandon() override;
  // A payload that names none of what is shown nor "mutable-content" (a
  // background push): the device shows nothing and runs no extension.
  bool decidesAtOnce(const std::string& payload) const override {
    for (const char* word : {"mutable-content", "alert", "badge", "sound"})
      if (payload.find(word) != std::string::npos)
        return false;
    return true;
  }

 private:
  const DeliveryOptions options_;
  ExtensionPool& pool_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace push_server
