#include "device/PrivateFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/Directory.h"
#include "posix/TemporaryFolder.h"

namespace device {

namespace {

// Gives the owner full access to `folder` and every folder below it, so that
// a folder the extension made unreadable can still be emptied.
void makeRemovable(const std::string& folder) {
  ::chmod(folder.c_str(), S_IRWXU);
  auto directory = posix::Directory::open(folder, /*noFollow=*/true);
  if (!directory)
    return;
  while (auto entry = directory->next()) {
    std::string path = folder + "/" + entry->name;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      makeRemovable(path);
  }
}

constexpr std::string_view kPrefix = "notification-host-";
constexpr std::string_view kHiddenPrefix = ".notification-host-";

// The folder at `path`, opened and locked; -1 when it cannot be, or another
// process holds the lock.
int lockFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool removeAll(const std::string& path, std::string* error) {
  if (posix::removeTree(path))
    return true;
  makeRemovable(path);
  if (posix::removeTree(path))
    return true;
  *error = std::strerror(errno);
  return false;
}

}  // namespace

std::vector<std::string> removeAbandonedPrivateFolders(const std::string& base) {
  std::vector<std::string> removed;
  auto directory = posix::Directory::open(base);
  if (!directory)
    return removed;
  std::vector<std::string> candidates;
  while (auto entry = directory->next()) {
    std::string_view name = entry->name;
    if (name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix)
      candidates.emplace_back(name);
  }
  directory.reset();
  std::string folder = base;
  if (folder.back() != '/')
    folder += '/';
  for (const auto& name : candidates) {
    std::string path = folder + name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    int lock = lockFolder(path);
    if (lock < 0)
      continue;  // a live host's, or not ours to open
    std::string ignored;
    if (removeAll(path, &ignored))
      removed.push_back(path);
    ::close(lock);
  }
  return removed;
}

std::unique_ptr<PrivateFolder> PrivateFolder::create(std::string* error) {
  std::string base = posix::temporaryFolder();
  removeAbandonedPrivateFolders(base);
  std::string folder = base;
  if (folder.back() != '/')
    folder += '/';
  for (int attempt = 0;; ++attempt) {
    // Made and locked under the hidden name, then shown under its own.
    std::string hidden = folder + std::string(kHiddenPrefix) + "XXXXXX";
    if (!::mkdtemp(hidden.data())) {
      *error = "cannot make a temporary folder in " + base + " (" + std::strerror(errno) +
               "); point TMPDIR at a writable folder";
      return nullptr;
    }
    int lock = lockFolder(hidden);
    if (lock < 0) {
      int cause = errno;
      ::rmdir(hidden.c_str());
      *error = "cannot lock the temporary folder " + hidden + " (" + std::strerror(cause) + ")";
      return nullptr;
    }
    std::string pattern = folder + std::string(kPrefix) + hidden.substr(hidden.size() - 6);
    if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, pattern.c_str(), RENAME_NOREPLACE) != 0) {
      int cause = errno;
      ::rmdir(hidden.c_str());
      ::close(lock);
      if (cause == EEXIST && attempt < 100)
        continue;
      *error = "cannot name the temporary folder " + pattern + " (" + std::strerror(cause) + ")";
      return nullptr;
    }
    char* resolved = ::realpath(pattern.c_str(), nullptr);
    if (!resolved) {
      int cause = errno;
      ::rmdir(pattern.c_str());
      ::close(lock);
      *error = "cannot resolve the temporary folder " + pattern + " (" + std::strerror(cause) + ")";
      return nullptr;
    }
    std::string path(resolved);
    ::free(resolved);
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(std::move(path), lock));
  }
}

PrivateFolder::~PrivateFolder() {
  std::string ignored;
  remove(&ignored);
}

bool PrivateFolder::remove(std::string* error) {
  if (removed_)
    return true;
  removed_ = true;
  std::string why;
  bool removed = removeAll(path_, &why);
  // Unlocked only once it is gone (or cannot be removed by this host).
  if (lock_ >= 0)
    ::close(lock_);
  lock_ = -1;
  if (!removed) {
    *error = "cannot remove the temporary folder " + path_ + ": " + why;
    return false;
  }
  return true;
}

}  // namespace device
