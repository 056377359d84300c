// The line protocol between the device side (notification-host) and the
// extension process: one JSON object per line. See docs/extension-protocol.md.
//
// Pure functions; safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "content/UNNotificationContent.h"

namespace protocol {

nlohmann::json contentToJSON(const UNNotificationContent& content);

// A content from its JSON form; throws std::invalid_argument naming the
// member when a member has the wrong kind. Attachments are not read.
std::shared_ptr<UNMutableNotificationContent> contentFromJSON(const nlohmann::json& json);

// One message as one line, with the trailing newline. Text that is not valid
// UTF-8 is replaced, never an exception.
std::string line(const nlohmann::json& message);

}  // namespace protocol
