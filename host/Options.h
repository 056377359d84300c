// notification-host's command line.
#pragma once

#include <optional>
#include <string>

#include "device/Footprint.h"

namespace host {

using device::kDefaultMemoryLimitMB;

struct Options {
  std::string payload;                         // a file, or "-" for stdin
  std::string extension;                       // the bundle folder; empty for the default
  std::string store;                           // the attachment store; empty for the default
  std::string strings;                         // the app's strings, a file or a folder, or empty
  double timeLimit = 30;                       // seconds until the expiry notice
  double grace = 2;                            // seconds after it until the host gives up
  double memoryLimit = kDefaultMemoryLimitMB;  // megabytes of footprint; 0: no limit
  std::string preview;                         // where to write the preview page; empty for none
  std::string caFile;                          // a CA the extension's downloads trust; or empty
  std::optional<double> pruneDays;             // --prune-store: remove attachments this old
  bool json = false;
  bool verbose = false;
  bool noProgress = false;  // no progress meter even on a terminal
  bool help = false;
};

// The options `argv` gives, or nothing with `*error` set to what to change.
std::optional<Options> parseOptions(int argc, const char* const argv[], std::string* error);

std::string usageText();

}  // namespace host
