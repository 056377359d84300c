// The record of one delivery, as the device core knows it when the delivery
// ends: what the notification came to, what is shown, how the extension
// answered, the attachments by their names in the attachment store, the
// reasons, the limits and figures. Front ends print it (notification-host
// --json), store it and read it back (the push server's log and inbox) with
// the one JSON codec here, so that none of them reads a report or a payload
// again to learn what the device already knew.
//
// A plain value; the functions are pure (deliveryRecord reads nothing but its
// argument) and safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/UNNotificationContent.h"
#include "device/Report.h"
#include "device/ReportText.h"
#include "protocol/Messages.h"

namespace device {

// The format of the encoded record (its "version"); raised when a member
// changes meaning or goes.
inline constexpr int kDeliveryRecordVersion = 1;

// What the device does with the notification.
enum class DeliveryStatus {
  kShown,         // it shows something: a text or an attachment
  kNotDisplayed,  // it shows nothing (a background push, nothing to show, a refused payload)
};

// What the notification came to, in one word ("outcome").
enum class NotificationOutcome {
  kAttached,      // shown with the extension's attachment
  kUnaltered,     // shown without one
  kNotDisplayed,  // a background push, or a payload the device refused
};

const char* deliveryStatusName(DeliveryStatus status);             // "shown", "not-displayed"
const char* notificationOutcomeName(NotificationOutcome outcome);  // "attached", …

struct RecordedAttachment {
  std::string identifier;
  // The file's name in the attachment store, and its file:// URL there.
  std::string storeName;
  std::string url;
  // Empty when the extension's answer named none.
  std::string type;
  std::string mimeType;
  std::uint64_t size = 0;
};

struct ExtensionRecord {
  bool ran = false;
  protocol::Answered answered = protocol::Answered::kNone;
  // Measured only when it ran: none when not measured.
  std::optional<long long> elapsedMs;
  std::optional<std::uint64_t> peakFootprintBytes;
  long long timeLimitMs = 0;
  std::uint64_t memoryLimitBytes = 0;               // 0: none
  std::vector<std::string> log;                     // readable lines
  nlohmann::json events = nlohmann::json::array();  // the log's records, as they came
  std::string notRunReason;                         // empty when it ran
  // Why there is no attachment, one sentence each; none when one is shown.
  std::vector<std::string> fallbackReasons;
  // From its `ready` line, when one came.
  std::optional<std::string> principalClass;
  std::optional<std::string> runtimeClass;
  std::optional<std::int64_t> pid;
  std::string ending;  // how its process ended, empty when not started
  std::string bundle;
};

struct DeliveryRecord {
  int version = kDeliveryRecordVersion;
  DeliveryStatus status = DeliveryStatus::kShown;
  NotificationOutcome outcome = NotificationOutcome::kUnaltered;
  // Why the device shows nothing; empty when it shows something.
  std::string notDisplayedReason;
  std::string requestIdentifier;
  // False for a background push and a refused payload.
  bool displayed = true;
  // What is shown; its attachments are `attachments` (the content's own are
  // not read).
  std::shared_ptr<const UNNotificationContent> content;
  std::vector<RecordedAttachment> attachments;
  // The texts of the user info's numbers as the payload wrote them, by JSON
  // pointer under "/userInfo" (device/ReportText.h).
  NumberTexts userInfoNumbers;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::string simulatorTargetBundle;  // empty: not a simulator push file
  ExtensionRecord extension;
};

// The record of what `shown` shows, with the device's rule for whether it is
// displayed at all: a background push, and a notification with no title,
// subtitle, body or attachment, show nothing. Its log and texts are moved
// from `shown` (pass a copy to keep them).
DeliveryRecord deliveryRecord(ShownNotification shown);

// The record of a payload the device refused (`payloadError` says why), for
// a front end that keeps a row for every push: nothing is shown, nothing ran.
DeliveryRecord refusedPayloadRecord(const std::string& payloadError,
                                    const std::string& bundle,
                                    long long timeLimitMs,
                                    std::uint64_t memoryLimitBytes);

// The shown notification `record` tells of, for the preview's renderer; its
// attachments' files are named in the store folder `store`.
ShownNotification shownNotification(const DeliveryRecord& record, const std::string& store);

// The encoded forms. kReport is notification-host --json's object (README's
// table). kStored adds what a reader needs to get the record back whole:
// "notDisplayedReason" (null when shown), "extension.fallbackReasons" (the
// reasons one by one) and "attachments[].storeName".
enum class RecordForm { kReport, kStored };

// The record as a JSON tree (its user info's numbers as nlohmann keeps them:
// write it with dumpWithNumberTexts and `record.userInfoNumbers`).
nlohmann::json deliveryRecordTree(const DeliveryRecord& record, RecordForm form);

// The record as JSON text: compact (indent -1) or indented; the user info's
// numbers as the payload wrote them.
std::string encodeDeliveryRecord(const DeliveryRecord& record, RecordForm form, int indent = -1);

// The record that `text` (either form, or a report stored by an earlier
// build, which lacks the later members) tells of; nothing with `*error` set
// when it is not one.
std::optional<DeliveryRecord> decodeDeliveryRecord(std::string_view text, std::string* error);

}  // namespace device
