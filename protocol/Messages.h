// The line protocol between the device side and the extension process
// (docs/extension-protocol.md) as types: the host's messages (request,
// expire), the extension's (ready, deliver, dropped, error) and the records
// of the extension's log. One encoder and one decoder serve both ends.
//
// Pure functions and plain values; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// How a request was answered: through its content handler before the expiry
// notice, after the notice, or not at all.
enum class Answered { kNone, kHandler, kExpiry };

// "none", "handler" or "expiry": the spelling reports use.
const char* answeredName(Answered answered);
std::optional<Answered> answeredNamed(std::string_view name);

}  // namespace protocol
