// The clocks: `seconds()` for measuring spans (monotonic: never jumps with
// the wall clock), and the wall clock as UNIX time for what is stored or
// sent (APNs expiry and timestamps). Safe on any thread.
#pragma once

#include <cstdint>

namespace posix {

// Seconds on the monotonic clock since some fixed point (the boot).
double seconds();

// Seconds and milliseconds since 1970-01-01 UTC.
std::int64_t unixSeconds();
std::int64_t unixMilliseconds();

}  // namespace posix
