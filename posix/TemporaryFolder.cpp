#include "posix/TemporaryFolder.h"

#include <cstdlib>

namespace posix {

std::string temporaryFolder() {
  const char* value = std::getenv("TMPDIR");
  std::string folder = value && *value ? value : "/tmp";
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

}  // namespace posix
