/*
 * Turns a finished delivery into a record, writes the record as JSON and reads it back.
 * deliveryRecord and refusedPayloadRecord build records, shownNotification goes the other way for
 * the preview, and encodeDeliveryRecord and decodeDeliveryRecord are the two ends of the codec.
 * The user info's numbers travel beside the content as their original texts and are put back only
 * when the JSON text is written. Reading is lenient: the text must be a JSON object with a
 * readable notification, while other missing or mistyped members fall back to defaults.
 */
#include "device/DeliveryRecord.h"

#include <cmath>
#include <stdexcept>

#include "content/UNNotificationAttachment.h"
#include "content/URL.h"
#include "device/JsonMembers.h"
#include "protocol/Content.h"

namespace device {

namespace {

using nlohmann::json;

json textOrNull(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

// The separator goes in only once there is text, so leading empty parts add nothing: "", "a", "b"
// joined with a space give "a b".
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty())
      text += separator;
    text += part;
  }
  return text;
}

// The record's outcome for what `shown` shows.
NotificationOutcome outcomeOf(const ShownNotification& shown) {
  // This test comes first, so a push that is not displayed keeps that outcome even if its content
  // has attachments. Null content counts as unaltered.
  if (!shown.displayed)
    return NotificationOutcome::kNotDisplayed;
  return shown.content && !shown.content->attachments().empty() ? NotificationOutcome::kAttached
                                                                : NotificationOutcome::kUnaltered;
}

// ---- reading a stored record: a member of another kind counts as missing ----

using json_members::member;
using json_members::textOf;

// Tells a missing member from an empty one: an empty string is returned as a value, so a value_or
// at the caller does not replace it.
std::optional<std::string> optionalTextOf(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

bool flagOf(const json& object, const char* key, bool otherwise) {
  const json* value = member(object, key);
  return value && value->is_boolean() ? value->get<bool>() : otherwise;
}

// Reads any JSON number that fits a signed 64-bit integer. The unsigned case has to be tested
// first, because nlohmann's is_number_integer is true for unsigned values as well, and one above
// INT64_MAX would turn negative in the conversion.
std::optional<std::int64_t> integerOf(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value)
    return std::nullopt;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>() <= INT64_MAX
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(value->get<std::uint64_t>()))
               : std::nullopt;
  if (value->is_number_integer())
    return value->get<std::int64_t>();
  // The bound lies just under 2^63 (about 9.223e18), beyond which the cast is undefined. NaN fails
  // the comparison and so counts as missing. The fraction is cut off: 12.9 gives 12.
  if (value->is_number_float() && std::fabs(value->get<double>()) < 9.2e18)
    return static_cast<std::int64_t>(value->get<double>());
  return std::nullopt;
}

std::vector<std::string> linesOf(const json& object, const char* key) {
  std::vector<std::string> lines;
  const json* value = member(object, key);
  if (value && value->is_array()) {
    for (const auto& line : *value) {
      if (line.is_string())
        lines.push_back(line.get<std::string>());
    }
  }
  return lines;
}

// The last segment of a file URL's path, percent-decoded: the store name of
// an attachment that a report of an earlier build names by its URL only.
std::string lastSegmentOf(const std::string& url) {
  // With no slash rfind returns npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // segment.
  std::string segment = url.substr(url.rfind('/') + 1);
  std::string name;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    // Setting bit 0x20 turns an ASCII capital into its small letter, so 'B' and 'b' both give 11.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      return (c | 0x20) - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both digits must lie inside the segment and be hexadecimal; otherwise the percent sign is
    // kept as it stands. "a%20b" becomes "a b" (2 * 16 + 0 = 32, a space), while "50%" stays
    // "50%". Skipping two more characters keeps the digits from being copied too.
    if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 &&
        hex(segment[i + 2]) >= 0) {
      name += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      name += segment[i];
    }
  }
  return name;
}

}  // namespace

const char* deliveryStatusName(DeliveryStatus status) {
  return status == DeliveryStatus::kShown ? "shown" : "not-displayed";
}

const char* notificationOutcomeName(NotificationOutcome outcome) {
  switch (outcome) {
    case NotificationOutcome::kAttached:
      return "attached";
    case NotificationOutcome::kUnaltered:
      return "unaltered";
    case NotificationOutcome::kNotDisplayed:
      break;
  }
  return "not-displayed";
}

DeliveryRecord deliveryRecord(ShownNotification shown) {
  DeliveryRecord record;
  record.outcome = outcomeOf(shown);
  record.requestIdentifier = std::move(shown.requestIdentifier);
  record.displayed = shown.displayed;
  record.content = shown.content;
  if (shown.content) {
    for (const auto& attachment : shown.content->attachments()) {
      // The store name is what follows the last slash: "/store/R-1.png" gives "R-1.png".
      const std::string& path = attachment->url().path();
      record.attachments.push_back({attachment->identifier(), path.substr(path.rfind('/') + 1),
                                    attachment->url().absoluteString(), attachment->type(),
                                    attachment->mimeType(), attachment->size()});
    }
  } else {
    // The content must not be null from here on: the display rule below dereferences it.
    record.content = std::make_shared<UNNotificationContent>();
  }
  record.userInfoNumbers = numberTextsOf(shown.payload, "/userInfo");
  record.notes = std::move(shown.notes);
  record.warnings = std::move(shown.warnings);
  record.simulatorTargetBundle = std::move(shown.simulatorTargetBundle);

  ExtensionRecord& extension = record.extension;
  extension.ran = shown.ran;
  // The report carries the answer as a name; one that is not known becomes kNone.
  extension.answered = protocol::answeredNamed(shown.answered).value_or(protocol::Answered::kNone);
  // Left unset for an extension that did not run, so that a zero is not taken for a measurement.
  if (shown.ran) {
    extension.elapsedMs = shown.elapsedMs;
    extension.peakFootprintBytes = shown.peakFootprintBytes;
  }
  extension.timeLimitMs = shown.timeLimitMs;
  extension.memoryLimitBytes = shown.memoryLimitBytes;
  extension.log = std::move(shown.log);
  if (shown.events.is_array())
    extension.events = std::move(shown.events);
  extension.notRunReason = std::move(shown.notRunReason);
  extension.fallbackReasons = std::move(shown.fallbackReasons);
  extension.principalClass = optionalTextOf(shown.ready, "principalClass");
  extension.runtimeClass = optionalTextOf(shown.ready, "runtimeClass");
  extension.pid = integerOf(shown.ready, "pid");
  extension.ending = std::move(shown.ending);
  extension.bundle = std::move(shown.bundle);

  // The device's rule: what has nothing to show is not displayed.
  const UNNotificationContent& content = *record.content;
  // Sets the status but leaves the outcome alone. A push that is displayed but has no text and no
  // attachment therefore ends with status kNotDisplayed and outcome kUnaltered.
  if (!shown.displayed) {
    record.status = DeliveryStatus::kNotDisplayed;
    record.notDisplayedReason =
        "The device does not display this push (a background push, or one with no alert).";
  } else if (content.title().empty() && content.subtitle().empty() && content.body().empty() &&
             record.attachments.empty()) {
    record.status = DeliveryStatus::kNotDisplayed;
    record.notDisplayedReason =
        "The notification has nothing to show: no title, subtitle, body or attachment.";
  }
  return record;
}

// The extension part keeps its defaults for ran and answered, and its notRunReason repeats the
// sentence that says why nothing is displayed, so either field explains the row.
DeliveryRecord refusedPayloadRecord(const std::string& payloadError,
                                    const std::string& bundle,
                                    long long timeLimitMs,
                                    std::uint64_t memoryLimitBytes) {
  DeliveryRecord record;
  record.status = DeliveryStatus::kNotDisplayed;
  record.outcome = NotificationOutcome::kNotDisplayed;
  record.notDisplayedReason = "The device refused the payload: " + payloadError;
  record.displayed = false;
  record.content = std::make_shared<UNNotificationContent>();
  record.extension.notRunReason = record.notDisplayedReason;
  record.extension.timeLimitMs = timeLimitMs;
  record.extension.memoryLimitBytes = memoryLimitBytes;
  record.extension.bundle = bundle;
  return record;
}

ShownNotification shownNotification(const DeliveryRecord& record, const std::string& store) {
  ShownNotification shown;
  std::shared_ptr<UNMutableNotificationContent> content;
  if (record.content)
    content =
        std::dynamic_pointer_cast<UNMutableNotificationContent>(record.content->mutableCopy());
  // Covers a record without content as well as a copy that is not of the mutable type; the setters
  // below need an object.
  if (!content)
    content = std::make_shared<UNMutableNotificationContent>();
  std::vector<std::shared_ptr<UNNotificationAttachment>> attachments;
  // The URLs are built from the store folder and the store name, not from the recorded URL, so the
  // record can be shown from a store at another place.
  for (const auto& attachment : record.attachments) {
    attachments.push_back(std::make_shared<UNNotificationAttachment>(
        attachment.identifier, URL::fileURLWithPath(store + "/" + attachment.storeName),
        attachment.type, attachment.mimeType, attachment.size));
  }
  content->setAttachments(std::move(attachments));
  shown.content = std::move(content);
  shown.requestIdentifier = record.requestIdentifier;
  shown.displayed = record.displayed;
  shown.simulatorTargetBundle = record.simulatorTargetBundle;
  shown.notes = record.notes;
  shown.warnings = record.warnings;
  const ExtensionRecord& extension = record.extension;
  shown.bundle = extension.bundle;
  shown.ran = extension.ran;
  shown.answered = protocol::answeredName(extension.answered);
  // The shown notification has no unset state for the figures, so an unmeasured one becomes 0; the
  // ran flag tells the two apart.
  shown.elapsedMs = extension.elapsedMs.value_or(0);
  shown.timeLimitMs = extension.timeLimitMs;
  shown.peakFootprintBytes = extension.peakFootprintBytes.value_or(0);
  shown.memoryLimitBytes = extension.memoryLimitBytes;
  shown.log = extension.log;
  shown.events = extension.events;
  shown.ending = extension.ending;
  shown.notRunReason = extension.notRunReason;
  shown.fallbackReasons = extension.fallbackReasons;
  // Rebuilt only when at least one of the three values is known, and then with just the known
  // ones, so that deliveryRecord would read the same values back.
  if (extension.principalClass || extension.runtimeClass || extension.pid) {
    shown.ready = json::object();
    if (extension.principalClass)
      shown.ready["principalClass"] = *extension.principalClass;
    if (extension.runtimeClass)
      shown.ready["runtimeClass"] = *extension.runtimeClass;
    if (extension.pid)
      shown.ready["pid"] = *extension.pid;
  }
  return shown;
}

json deliveryRecordTree(const DeliveryRecord& record, RecordForm form) {
  const bool stored = form == RecordForm::kStored;
  static const UNNotificationContent kNothing;
  // The content's members form the top level of the tree and the record's own members are added
  // beside them. "attachments" is overwritten below with the record's list.
  json tree = protocol::contentToJSON(record.content ? *record.content : kNothing);
  // Scripts read every member without asking whether it is there: what is
  // not known is null, never left out.
  json attachments = json::array();
  for (const auto& attachment : record.attachments) {
    json entry{{"identifier", attachment.identifier},
               {"url", attachment.url},
               {"type", textOrNull(attachment.type)},
               {"mimeType", textOrNull(attachment.mimeType)},
               {"size", attachment.size}};
    if (stored)
      entry["storeName"] = attachment.storeName;
    attachments.push_back(std::move(entry));
  }
  tree["attachments"] = std::move(attachments);
  tree["requestIdentifier"] = record.requestIdentifier;

  const ExtensionRecord& ran = record.extension;
  // elapsedMs, peakFootprintBytes and fallbackReason start as null and are filled in below only
  // when there is a value, so the keys are present in either case.
  json extension{{"ran", ran.ran},
                 {"answered", protocol::answeredName(ran.answered)},
                 {"elapsedMs", nullptr},
                 {"timeLimitMs", ran.timeLimitMs},
                 {"peakFootprintBytes", nullptr},
                 {"memoryLimitBytes", ran.memoryLimitBytes},
                 {"log", ran.log},
                 {"events", ran.events},
                 {"notRunReason", textOrNull(ran.notRunReason)},
                 {"fallbackReason", nullptr},
                 {"principalClass", ran.principalClass ? json(*ran.principalClass) : json()},
                 {"runtimeClass", ran.runtimeClass ? json(*ran.runtimeClass) : json()},
                 {"pid", ran.pid ? json(*ran.pid) : json()},
                 {"ending", textOrNull(ran.ending)},
                 {"bundle", ran.bundle}};
  if (ran.ran && ran.elapsedMs)
    extension["elapsedMs"] = *ran.elapsedMs;
  if (ran.ran && ran.peakFootprintBytes)
    extension["peakFootprintBytes"] = *ran.peakFootprintBytes;
  // One text for people, such as "A. B." for the reasons "A." and "B."; the stored form adds the
  // list itself, because the joined text cannot be split again reliably.
  if (!ran.fallbackReasons.empty())
    extension["fallbackReason"] = joined(ran.fallbackReasons, " ");
  if (stored)
    extension["fallbackReasons"] = ran.fallbackReasons;
  tree["extension"] = std::move(extension);
  tree["displayed"] = record.displayed;
  tree["notes"] = record.notes;
  tree["warnings"] = record.warnings;
  tree["simulatorTargetBundle"] = textOrNull(record.simulatorTargetBundle);
  tree["outcome"] = notificationOutcomeName(record.outcome);
  tree["version"] = record.version;
  if (stored) {
    tree["notDisplayedReason"] = record.status == DeliveryStatus::kNotDisplayed
                                     ? json(record.notDisplayedReason)
                                     : json(nullptr);
  }
  return tree;
}

// The tree alone would lose the payload's spelling: a number written as 1.10 would come out as
// 1.1. The kept texts are therefore handed to the writer with the tree.
std::string encodeDeliveryRecord(const DeliveryRecord& record, RecordForm form, int indent) {
  return dumpWithNumberTexts(deliveryRecordTree(record, form), record.userInfoNumbers, indent);
}

std::optional<DeliveryRecord> decodeDeliveryRecord(std::string_view text, std::string* error) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object. It
  // ends in the same error as valid JSON of another kind, such as an array.
  json tree = json::parse(text, nullptr, false);
  if (!tree.is_object()) {
    *error = "the delivery record is not a JSON object";
    return std::nullopt;
  }
  DeliveryRecord record;
  try {
    auto content = protocol::contentFromJSON(tree);
    // The attachments are read into the record's own list below, so the content's are cleared to
    // leave a single source.
    content->setAttachments({});
    record.content = std::move(content);
  } catch (const std::exception& e) {
    *error = std::string("the delivery record's notification cannot be read: ") + e.what();
    return std::nullopt;
  }
  // Only the user info's texts are kept: the rest of the record is written
  // as nlohmann writes it.
  for (auto& [at, number] : numberTextsOf(text, "", "/userInfo")) {
    // A test for the prefix. The closing slash lets "/userInfo/aps/badge" through but not a
    // sibling whose name merely begins with userInfo.
    if (at.rfind("/userInfo/", 0) == 0)
      record.userInfoNumbers.emplace(at, number);
  }
  record.version = static_cast<int>(integerOf(tree, "version").value_or(kDeliveryRecordVersion));
  record.requestIdentifier = textOf(tree, "requestIdentifier");
  record.displayed = flagOf(tree, "displayed", true);
  if (const json* list = member(tree, "attachments"); list && list->is_array()) {
    for (const auto& entry : *list) {
      RecordedAttachment attachment;
      attachment.identifier = textOf(entry, "identifier");
      attachment.url = textOf(entry, "url");
      // A stored name wins, even an empty one; the URL's last segment serves only when the member
      // is missing or not a string.
      attachment.storeName =
          optionalTextOf(entry, "storeName").value_or(lastSegmentOf(attachment.url));
      attachment.type = textOf(entry, "type");
      attachment.mimeType = textOf(entry, "mimeType");
      auto size = integerOf(entry, "size");
      attachment.size = size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
      record.attachments.push_back(std::move(attachment));
    }
  }
  record.notes = linesOf(tree, "notes");
  record.warnings = linesOf(tree, "warnings");
  record.simulatorTargetBundle = textOf(tree, "simulatorTargetBundle");

  // A static empty object, so that the reference below has something lasting to refer to when
  // "extension" is missing, and each read from it gives its default.
  static const json kNone = json::object();
  const json* found = member(tree, "extension");
  const json& extension = found && found->is_object() ? *found : kNone;
  ExtensionRecord& ran = record.extension;
  ran.ran = flagOf(extension, "ran", false);
  ran.answered =
      protocol::answeredNamed(textOf(extension, "answered")).value_or(protocol::Answered::kNone);
  ran.elapsedMs = integerOf(extension, "elapsedMs");
  // A negative figure is treated as not measured rather than cast to a huge unsigned number.
  if (auto peak = integerOf(extension, "peakFootprintBytes"); peak && *peak >= 0)
    ran.peakFootprintBytes = static_cast<std::uint64_t>(*peak);
  ran.timeLimitMs = integerOf(extension, "timeLimitMs").value_or(0);
  // Raised to 0 before the cast, since -1 would become 2^64 - 1; 0 stands for no limit.
  ran.memoryLimitBytes = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, integerOf(extension, "memoryLimitBytes").value_or(0)));
  ran.log = linesOf(extension, "log");
  if (const json* events = member(extension, "events"); events && events->is_array())
    ran.events = *events;
  ran.notRunReason = textOf(extension, "notRunReason");
  // A list wins even when it is empty. Without one, as in the kReport form, the joined text comes
  // back as a single reason.
  if (const json* reasons = member(extension, "fallbackReasons"); reasons && reasons->is_array())
    ran.fallbackReasons = linesOf(extension, "fallbackReasons");
  else if (auto reason = textOf(extension, "fallbackReason"); !reason.empty())
    ran.fallbackReasons.push_back(reason);
  ran.principalClass = optionalTextOf(extension, "principalClass");
  ran.runtimeClass = optionalTextOf(extension, "runtimeClass");
  ran.pid = integerOf(extension, "pid");
  ran.ending = textOf(extension, "ending");
  ran.bundle = textOf(extension, "bundle");

  // A report of an earlier build has no outcome: it follows from the rest.
  std::string outcome = textOf(tree, "outcome");
  // A written outcome decides. With none, a push that is not displayed comes before the
  // attachments: displayed false with one attachment gives kNotDisplayed, displayed true gives
  // kAttached. Any other word, or no outcome and no attachments, gives kUnaltered.
  if (outcome == "attached")
    record.outcome = NotificationOutcome::kAttached;
  else if (outcome == "not-displayed" || (outcome.empty() && !record.displayed))
    record.outcome = NotificationOutcome::kNotDisplayed;
  else if (outcome.empty() && !record.attachments.empty())
    record.outcome = NotificationOutcome::kAttached;
  else
    record.outcome = NotificationOutcome::kUnaltered;
  record.notDisplayedReason = textOf(tree, "notDisplayedReason");
  // The status has no member of its own in the JSON and follows from the reason, which only the
  // kStored form writes. Whoever sets kNotDisplayed must therefore give a reason too, or the
  // status is lost on the way back.
  record.status =
      record.notDisplayedReason.empty() ? DeliveryStatus::kShown : DeliveryStatus::kNotDisplayed;
  return record;
}

}  // namespace device
