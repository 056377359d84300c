// Facts about the running process. Safe on any thread.
#pragma once

#include <string>

namespace process_info {

// The path of the running executable; empty when it cannot be told.
std::string executablePath();
// The folder the executable lies in ("." when it cannot be told).
std::string executableFolder();
// The executable's file name ("process" when it cannot be told).
std::string executableName();

}  // namespace process_info
