#include "server/DeviceDeliverer.h"

bool reportShowsSomething(const nlohmann::json& report) {
  if (!report.is_object())
    return false;
  // The device's own word, when the report has it (a background push).
  if (auto displayed = report.find("displayed");
      displayed != report.end() && displayed->is_boolean() && !displayed->get<bool>())
    return false;
  for (const char* key : {"title", "subtitle", "body"}) {
    auto it = report.find(key);
    if (it != report.end() && it->is_string() && !it->get<std::string>().empty())
      return true;
  }
  auto attachments = report.find("attachments");
  return attachments != report.end() && attachments->is_array() && !attachments->empty();
}

DeliveryOutcome DeviceDeliverer::deliver(const StoredPush& push) {
  DeliveryOutcome outcome;
  if (abandoned_) {
    outcome.abandoned = true;
    return outcome;
  }
  Delivery delivery = deliverNotification(options_, push.push.payload, &pool_);
  if (delivery.interrupted || abandoned_) {
    outcome.abandoned = true;
    return outcome;
  }
  if (!delivery.payloadError.empty()) {
    outcome.status = "not-displayed";
    outcome.report["notDisplayedReason"] =
        "The device refused the payload: " + delivery.payloadError;
    return outcome;
  }
  outcome.report = reportJSON(delivery.shown);
  if (!reportShowsSomething(outcome.report)) {
    outcome.status = "not-displayed";
    outcome.report["notDisplayedReason"] =
        outcome.report["displayed"] == false
            ? "The device does not display this push (a background push, or one with no alert)."
            : "The notification has nothing to show: no title, subtitle, body or attachment.";
  }
  return outcome;
}

void DeviceDeliverer::abandon() {
  abandoned_ = true;
  pool_.shutDown();
}
