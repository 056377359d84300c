#include "device/Report.h"

#include <cstdio>

#include "device/Footprint.h"
#include "protocol/LogRecord.h"

namespace device {

namespace {

std::string sizeText(std::uint64_t bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  if (bytes >= 1024) {
    char scaled[32];
    if (bytes >= 1024 * 1024)
      std::snprintf(scaled, sizeof scaled, " (%.1f MB)", static_cast<double>(bytes) / 1048576.0);
    else
      std::snprintf(scaled, sizeof scaled, " (%.1f KB)", static_cast<double>(bytes) / 1024.0);
    text += scaled;
  }
  return text;
}

std::string kindOfMedia(const std::string& mimeType) {
  auto slash = mimeType.find('/');
  std::string kind = mimeType.substr(0, slash);
  if (kind == "image" || kind == "audio" || kind == "video")
    return kind;
  return "media";
}

}  // namespace

std::string reportSummary(const ShownNotification& shown) {
  const UNNotificationContent& content = *shown.content;
  auto attachments = content.attachments();
  std::string out;

  if (!shown.displayed) {
    out += "Not displayed: a background push shows nothing to the user.\n";
  } else if (!attachments.empty()) {
    out += "Shown with the extension's attachment.\n";
  } else if (shown.ran) {
    out += "Shown without an attachment.\n";
  } else {
    out += "Shown as it came: the extension did not run.\n";
  }
  out += "\n";

  auto field = [&](const char* label, const std::string& value) {
    if (value.empty())
      return;
    char padded[16];
    std::snprintf(padded, sizeof padded, "  %-12s", label);
    out += padded;
    out += protocol::escapedControls(value);
    out += "\n";
  };
  field("Title", content.title());
  field("Subtitle", content.subtitle());
  field("Body", content.body());
  if (auto badge = content.badge())
    field("Badge", *badge == 0 ? "0 (clears the app's badge)" : std::to_string(*badge));
  if (auto sound = content.sound()) {
    std::string critical;
    if (content.soundIsCritical()) {
      critical = " (critical";
      if (auto volume = content.soundVolume()) {
        char text[32];
        std::snprintf(text, sizeof text, ", volume %g", *volume);
        critical += text;
      }
      critical += ")";
    }
    field("Sound", *sound + critical);
  }
  if (content.interruptionLevel() != UNNotificationInterruptionLevel::active)
    field("Level", interruptionLevelName(content.interruptionLevel()));
  if (content.relevanceScore() != 0) {
    char score[32];
    std::snprintf(score, sizeof score, "%g", content.relevanceScore());
    field("Relevance", score);
  }
  field("Filter", content.filterCriteria());
  field("Target", content.targetContentIdentifier());
  field("Thread", content.threadIdentifier());
  field("Category", content.categoryIdentifier());
  for (const auto& attachment : attachments) {
    field("Attachment", kindOfMedia(attachment->mimeType()) + ", " + attachment->type() + " (" +
                            attachment->mimeType() + "), " + sizeText(attachment->size()));
    field("", attachment->url().path());
  }
  if (!shown.simulatorTargetBundle.empty())
    field("For app", shown.simulatorTargetBundle + " (Simulator Target Bundle)");
  out += "\n";

  std::string who = "The extension";
  if (shown.ready.is_object() && shown.ready.contains("principalClass") &&
      shown.ready["principalClass"].is_string()) {
    who += " (" + protocol::escapedControls(shown.ready["principalClass"].get<std::string>()) + ")";
  }
  std::string elapsed = std::to_string(shown.elapsedMs) + " ms";
  if (!shown.ran) {
    out += "The extension did not run: " + protocol::escapedControls(shown.notRunReason) + "\n";
  } else if (shown.answered == "handler") {
    out += who + " answered through its content handler in " + elapsed + ".\n";
  } else if (shown.answered == "expiry") {
    out += who + " answered after the expiry notice, " + elapsed +
           " after it started; the time ran out before it finished.\n";
  } else {
    out += who + " gave no answer (after " + elapsed + "); the original content is shown.\n";
  }
  if (shown.ran) {
    char limits[160];
    std::snprintf(limits, sizeof limits, "It took %lld ms of the time limit of %g s; ",
                  shown.elapsedMs, static_cast<double>(shown.timeLimitMs) / 1000);
    out += limits;
    out += "its memory footprint peaked at " + megabytesText(shown.peakFootprintBytes) +
           (shown.memoryLimitBytes > 0
                ? " of the device's limit of " + megabytesText(shown.memoryLimitBytes) + ".\n"
                : " (no limit).\n");
  }
  if (!shown.fallbackReasons.empty()) {
    out += "Why there is no attachment:\n";
    for (const auto& reason : shown.fallbackReasons)
      out += "  - " + protocol::escapedControls(reason) + "\n";
  }
  for (const auto& note : shown.notes)
    out += "Note: " + protocol::escapedControls(note) + "\n";
  for (const auto& warning : shown.warnings)
    out += "Warning: " + protocol::escapedControls(warning) + "\n";
  return out;
}

}  // namespace device
