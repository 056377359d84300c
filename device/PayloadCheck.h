// Checks a push payload the way the device does when it arrives, and builds
// the notification request's content from it.
//
// A payload is a JSON object of at most 4096 bytes with an "aps" dictionary.
// The content comes from "aps": "alert" (text for the body, or a dictionary
// with "title", "subtitle" and "body", or their localised forms "title-loc-key",
// "subtitle-loc-key" and "loc-key" with their "…-loc-args", looked up in the
// app's strings), "badge" (an integer; 0 clears it), "sound" (text, or a
// dictionary with "name", "critical" and "volume"), "thread-id", "category",
// "interruption-level", "relevance-score", "filter-criteria" and
// "target-content-id"; the whole payload is the user info. A payload with no
// alert, sound or badge is a background push and is not displayed. The
// extension runs only when "aps" holds "mutable-content" with the value 1 (the
// number, or true) and an alert with something to show. Every key the device
// knows that is not modelled here, or that has a value of the wrong kind, is
// named in a note.
//
// checkPayload is a pure function of its arguments: no files, no clock, no
// environment. Call it from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/UNNotificationContent.h"
#include "device/Strings.h"

namespace device {

inline constexpr std::size_t kMaxPayloadBytes = 4096;

struct PayloadCheck {
  // Set when the device refuses the payload: nothing is shown. Says what to
  // change.
  std::string error;

  // The rest is set when `error` is empty.
  nlohmann::json payload;  // the parsed payload, an object
  std::shared_ptr<UNMutableNotificationContent> content;
  bool runsExtension = false;
  // False for a background push: nothing is shown.
  bool displayed = true;
  // Why the extension does not run, when it does not.
  std::string notRunReason;
  // Values the device ignores because of their kind, keys not modelled
  // here and what some values do, in words.
  std::vector<std::string> notes;
  // The "Simulator Target Bundle" of a simulator push file, or empty.
  std::string simulatorTargetBundle;

  bool ok() const { return error.empty(); }
};

// `strings` are the app's, for localised alerts; without them a device shows
// the key itself.
PayloadCheck checkPayload(std::string_view bytes, const AppStrings* strings = nullptr);

// A warning when a simulator push file's "Simulator Target Bundle" names
// another app than the one the extension bundle (with the CFBundleIdentifier
// `extensionBundleIdentifier`) belongs to; empty when it names that app or
// either is unknown.
std::string simulatorTargetWarning(const std::string& targetBundle,
                                   const std::string& extensionBundleIdentifier);

// The text of "ab" → "att" → "url" when the payload has it, or empty.
std::string attachmentURLText(const nlohmann::json& payload);

}  // namespace device
