/*
 * The checks run in order and the first one that fails returns with its sentence in *why. Each
 * relies on those before it: the configuration is read only from a real folder, and the
 * executable's path is built only from an accepted name. *why is left untouched on success.
 */
#include "device/ExtensionBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace device {

std::optional<ExtensionBundle> checkExtensionBundle(const std::string& folder, std::string* why) {
  struct stat info {};
  // stat follows symbolic links, so a link to a bundle folder passes here and below.
  if (::stat(folder.c_str(), &info) != 0) {
    *why = "the extension bundle " + folder + " is missing (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode)) {
    *why = "the extension bundle " + folder +
           " is not a folder (a bundle is the folder holding Info.plist and the executable)";
    return std::nullopt;
  }
  std::string error;
  auto configuration = readBundleConfiguration(folder, &error);
  if (!configuration) {
    *why = "the extension bundle " + folder + " cannot be used: " + error;
    return std::nullopt;
  }
  if (configuration->extensionPoint != kNotificationServiceExtensionPoint) {
    *why = "the extension bundle " + folder +
           " is not a notification service extension: its NSExtensionPointIdentifier is \"" +
           configuration->extensionPoint + "\", not \"" +
           std::string(kNotificationServiceExtensionPoint) + "\"";
    return std::nullopt;
  }
  const std::string& name = configuration->executable;
  // The name is joined to the folder next, so it must be one path component. "bin/tool" is refused
  // for its slash; an empty name, "." or ".." would lead to a folder, which can pass the X_OK
  // test.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    *why = "the extension bundle " + folder + " cannot be started: its CFBundleExecutable \"" +
           name + "\" is not a file name";
    return std::nullopt;
  }
  std::string executable = folder + "/" + name;
  if (::access(executable.c_str(), X_OK) != 0) {
    *why = "the extension bundle " + folder + " cannot be started: its executable " + name +
           " is " + (errno == ENOENT ? std::string("missing") : std::string(std::strerror(errno)));
    return std::nullopt;
  }
  // `name` refers into the configuration and must not be used after this move; the path already
  // has its own copy.
  return ExtensionBundle{folder, std::move(executable), std::move(*configuration)};
}

}  // namespace device
