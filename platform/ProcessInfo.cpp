#include "platform/ProcessInfo.h"

#include <unistd.h>

namespace process_info {

std::string executablePath() {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return {};
  return std::string(path, static_cast<std::size_t>(length));
}

std::string executableFolder() {
  std::string path = executablePath();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string executableName() {
  std::string path = executablePath();
  if (path.empty())
    return "process";
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace process_info
