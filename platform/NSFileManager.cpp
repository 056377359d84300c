#include "platform/NSFileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Log.h"

namespace {

// rename(2) replaces an existing destination; the move must not. renameat2
// with RENAME_NOREPLACE refuses atomically. Where the file system does not
// support the flag, a hard link (which also refuses an existing name) and an
// unlink of the source do the same without copying data.
int renameNoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
#endif
  struct stat info;
  if (::lstat(from, &info) != 0)
    return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (::link(from, to) != 0)
    return -1;
  if (::unlink(from) != 0) {
    int saved = errno;
    ::unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

std::shared_ptr<NSError> moveError(int code,
                                   const URL& source,
                                   const URL& destination,
                                   const std::string& why) {
  return NSError::errorWithDomain(
      NSCocoaErrorDomain, code,
      "Cannot move \"" + source.path() + "\" to \"" + destination.path() + "\": " + why + ".");
}

}  // namespace

std::shared_ptr<NSFileManager> NSFileManager::defaultManager() {
  static const auto manager = std::make_shared<NSFileManager>();
  return manager;
}

bool NSFileManager::moveItemAtURL(const URL& source,
                                  const URL& destination,
                                  std::shared_ptr<NSError>* error) {
  std::shared_ptr<NSError> failure;
  if (!source.isFileURL() || !destination.isFileURL()) {
    failure =
        moveError(NSFileWriteUnknownError, source, destination, "both places must be file URLs");
  } else if (hasNul(source.path()) || hasNul(destination.path())) {
    // The system's calls end a path at its first NUL: the move would reach
    // another name than the one asked for.
    failure = moveError(NSFileWriteInvalidFileNameError, source, destination,
                        "a path contains a NUL character");
  } else if (renameNoReplace(source.path().c_str(), destination.path().c_str()) != 0) {
    int code = NSFileWriteUnknownError;
    std::string why = std::strerror(errno);
    if (errno == EEXIST) {
      code = NSFileWriteFileExistsError;
      why = "an item already exists at the destination";
    } else if (errno == ENOENT) {
      code = NSFileNoSuchFileError;
    } else if (errno == EACCES || errno == EPERM) {
      code = NSFileWriteNoPermissionError;
    } else if (errno == EXDEV) {
      why = "the two places are on different file systems";
    }
    failure = moveError(code, source, destination, why);
  }
  if (!failure)
    return true;
  platformLogEvent(
      LogLevel::kError, "FileManager", "move.refused",
      {{"from", source.isFileURL() ? source.path() : source.absoluteString()},
       {"to", destination.isFileURL() ? destination.path() : destination.absoluteString()},
       {"code", failure->code()},
       {"description", failure->localizedDescription()}},
      failure->localizedDescription());
  if (error)
    *error = std::move(failure);
  return false;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}
