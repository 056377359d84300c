// Random identifiers: UUIDs of version 4 (RFC 4122) from the kernel's random
// source (getrandom), as the push service makes its apns-ids and the device
// its request identifiers. Safe on any thread; no state of its own.
#pragma once

#include <string>

namespace posix {

enum class UuidCase { kLower, kUpper };

// A new random UUID v4 in its canonical 8-4-4-4-12 form. Aborts when the
// kernel gives no random bytes (nothing sensible can be made without them).
std::string randomUuid(UuidCase letters = UuidCase::kLower);

}  // namespace posix
