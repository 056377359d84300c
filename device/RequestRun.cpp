#include "device/RequestRun.h"

#include "posix/Uuid.h"

std::string randomRequestIdentifier() {
  return posix::randomUuid(posix::UuidCase::kUpper);
}
