#include "device/RequestRun.h"

#include "posix/Uuid.h"

namespace device {

std::string randomRequestIdentifier() {
  return posix::randomUuid(posix::UuidCase::kUpper);
}

}  // namespace device
