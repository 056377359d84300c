#include "posix/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace posix {

std::string randomUuid(UuidCase letters) {
  unsigned char bytes[16];
  std::size_t got = 0;
  // Sixteen bytes from an initialised pool come whole; a signal may still
  // cut a call short.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const char* digits = letters == UuidCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      ++at;  // the dash already there
    text[at++] = digits[bytes[i] >> 4];
    text[at++] = digits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace posix
