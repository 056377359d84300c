#include "server/DeviceDeliverer.h"

#include <cmath>

namespace push_server {

using namespace device;

DeliveryOutcome DeviceDeliverer::deliver(const StoredPush& push) {
  return deliverWithProgress(push, ProgressObserver());
}

DeliveryOutcome DeviceDeliverer::deliverWithProgress(const StoredPush& push,
                                                     const ProgressObserver& onProgress) {
  DeliveryOutcome outcome;
  if (abandoned_) {
    outcome.abandoned = true;
    return outcome;
  }
  Delivery delivery;
  if (onProgress) {
    DeliveryOptions options = options_;
    options.onProgress = onProgress;
    delivery = deliverNotification(options, push.push.payload, &pool_);
  } else {
    delivery = deliverNotification(options_, push.push.payload, &pool_);
  }
  if (delivery.interrupted || abandoned_) {
    outcome.abandoned = true;
    return outcome;
  }
  if (!delivery.payloadError.empty()) {
    outcome.record = refusedPayloadRecord(delivery.payloadError, options_.bundle,
                                          std::llround(options_.limits.timeLimit.count() * 1000),
                                          options_.limits.memoryLimitBytes);
  } else {
    outcome.record = deliveryRecord(std::move(delivery.shown));
  }
  outcome.status = deliveryStatusName(outcome.record->status);
  return outcome;
}

void DeviceDeliverer::abandon() {
  abandoned_ = true;
  pool_.shutDown();
}

}  // namespace push_server
