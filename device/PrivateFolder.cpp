#include "device/PrivateFolder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "posix/TemporaryFolder.h"

namespace {

// Gives the owner full access to `folder` and every folder below it, so that
// a folder the extension made unreadable can still be emptied.
void makeRemovable(const std::filesystem::path& folder) {
  ::chmod(folder.c_str(), S_IRWXU);
  std::error_code failure;
  for (std::filesystem::directory_iterator it(folder, failure), end; !failure && it != end;
       it.increment(failure)) {
    if (it->is_directory(failure) && !it->is_symlink(failure))
      makeRemovable(it->path());
  }
}

}  // namespace

std::unique_ptr<PrivateFolder> PrivateFolder::create(std::string* error) {
  std::string base = posix::temporaryFolder();
  std::string pattern = base;
  if (pattern.back() != '/')
    pattern += '/';
  pattern += "notification-host-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    *error = "cannot make a temporary folder in " + base + " (" + std::strerror(errno) +
             "); point TMPDIR at a writable folder";
    return nullptr;
  }
  char* resolved = ::realpath(pattern.c_str(), nullptr);
  if (!resolved) {
    int cause = errno;
    ::rmdir(pattern.c_str());
    *error = "cannot resolve the temporary folder " + pattern + " (" + std::strerror(cause) + ")";
    return nullptr;
  }
  std::string path(resolved);
  ::free(resolved);
  return std::unique_ptr<PrivateFolder>(new PrivateFolder(std::move(path)));
}

PrivateFolder::~PrivateFolder() {
  std::string ignored;
  remove(&ignored);
}

bool PrivateFolder::remove(std::string* error) {
  if (removed_)
    return true;
  removed_ = true;
  std::error_code failure;
  std::filesystem::remove_all(path_, failure);
  if (failure) {
    makeRemovable(path_);
    failure.clear();
    std::filesystem::remove_all(path_, failure);
  }
  if (failure) {
    *error = "cannot remove the temporary folder " + path_ + ": " + failure.message();
    return false;
  }
  return true;
}
