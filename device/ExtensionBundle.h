// The extension bundle as the device checks it before it runs the extension:
// a folder whose Info.plist reads, names the notification service extension
// point, and names as CFBundleExecutable a file in the folder that this
// process may execute. Every front end and deliverNotification check a
// bundle with this one function, so that they refuse the same bundles for
// the same reasons. Pure apart from reading the bundle; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/BundleConfiguration.h"

namespace device {

struct ExtensionBundle {
  std::string folder;
  // The executable's path: the folder and CFBundleExecutable.
  std::string executable;
  BundleConfiguration configuration;
};

// The bundle in `folder`, or nothing with `*why` set to what is wrong with
// it, in words that begin with "the extension bundle" and end without a
// full stop (the caller adds how to put it right).
std::optional<ExtensionBundle> checkExtensionBundle(const std::string& folder, std::string* why);

}  // namespace device
