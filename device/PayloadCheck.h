// Checks a push payload the way the device does when it arrives, and builds
// the notification request's content from it.
//
// A payload is a JSON object of at most 4096 bytes with an "aps" dictionary.
// The content comes from "aps": "alert" (text for the body, or a dictionary
// with "title", "subtitle" and "body"), "badge" (an integer), "sound" (text,
// or a dictionary with "name"), "thread-id" and "category"; the whole payload
// is the user info. The extension runs only when "aps" holds
// "mutable-content": 1 (the integer) and an alert with something to show.
//
// checkPayload is a pure function of its argument: no files, no clock, no
// environment. Call it from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UNNotificationContent.h"

inline constexpr std::size_t kMaxPayloadBytes = 4096;

struct PayloadCheck {
  // Set when the device refuses the payload: nothing is shown. Says what to
  // change.
  std::string error;

  // The rest is set when `error` is empty.
  nlohmann::json payload;  // the parsed payload, an object
  std::shared_ptr<UNMutableNotificationContent> content;
  bool runsExtension = false;
  // Why the extension does not run, when it does not.
  std::string notRunReason;
  // Values the device ignores because of their kind, in words.
  std::vector<std::string> notes;
  // The "Simulator Target Bundle" of a simulator push file, or empty.
  std::string simulatorTargetBundle;

  bool ok() const { return error.empty(); }
};

PayloadCheck checkPayload(std::string_view bytes);

// The text of "ab" → "att" → "url" when the payload has it, or empty.
std::string attachmentURLText(const nlohmann::json& payload);
