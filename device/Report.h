// What notification-host tells about one notification: what is shown and
// what the extension did, as the device core gathers it during a delivery,
// and its readable summary. Its JSON form (--json) is the delivery record's
// (device/DeliveryRecord.h).
//
// A plain value; reportSummary is a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/UNNotificationContent.h"

namespace device {

struct ShownNotification {
  // What is shown; its attachments' URLs point into the attachment store.
  std::shared_ptr<UNNotificationContent> content;
  std::string requestIdentifier;
  // The payload as it came; the report writes the user info's numbers as
  // they are in it (see device/ReportText.h).
  std::string payload;
  std::string bundle;
  std::string simulatorTargetBundle;
  // False for a background push, which shows nothing.
  bool displayed = true;

  bool ran = false;
  std::string answered = "none";  // "handler", "expiry" or "none"
  long long elapsedMs = 0;
  long long timeLimitMs = 0;
  // The extension's largest footprint seen (private dirty plus swapped) and
  // the limit it had (0: none).
  std::uint64_t peakFootprintBytes = 0;
  std::uint64_t memoryLimitBytes = 0;
  std::vector<std::string> log;                     // readable lines
  nlohmann::json events = nlohmann::json::array();  // the log's records
  nlohmann::json ready;                             // the extension's `ready` message, or null
  std::string ending;                               // how the extension process ended, in words

  // Why the extension did not run, when it did not.
  std::string notRunReason;
  // Why the notification shows no attachment although the extension ran,
  // one sentence or log message each.
  std::vector<std::string> fallbackReasons;
  // Things the push developer should know: values the device ignored,
  // protocol events, plain-http loads.
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
};

std::string reportSummary(const ShownNotification& shown);

}  // namespace device
