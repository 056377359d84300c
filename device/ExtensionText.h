// Small text helpers shared by the runners that talk to an extension process
// (the one-shot run and the pool): durations and protocol lines as they appear
// in notes and reasons. Pure functions; safe on any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/Messages.h"

namespace device {

namespace extension_text {

// "2.5 s".
inline std::string seconds(std::chrono::duration<double> duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", duration.count());
  return text;
}

// `text` cut to its first 200 bytes, with its length, for a note.
inline std::string shortened(const std::string& text) {
  constexpr std::size_t kShown = 200;
  if (text.size() <= kShown)
    return text;
  return text.substr(0, kShown) + "… (" + std::to_string(text.size()) + " bytes)";
}

// The extension's "ready" line as the report keeps it.
inline nlohmann::json readyRecord(const protocol::Ready& ready) {
  return {{"principalClass", ready.principalClass},
          {"runtimeClass", ready.runtimeClass},
          {"pid", ready.pid}};
}

// The note for an extension stdout line that the protocol did not read.
inline std::string unreadLineNote(const std::string& line, const protocol::DecodeFailure& failure) {
  if (failure.unknownType)
    return "The extension sent a message of " + failure.reason + ".";
  return "The extension wrote a line on stdout that is not a protocol message (its log belongs on "
         "stderr): " +
         shortened(line);
}

// The text member `key` of a protocol message, or empty.
inline std::string textOf(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

}  // namespace extension_text

}  // namespace device
