/*
 * Lists a folder through a DIR stream owned by one Directory at a time, and deletes trees by
 * recursing over such listings. Failed opens and removals leave their cause in errno.
 */
#include "posix/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string_view>

namespace posix {

std::optional<Directory> Directory::open(const std::string& path, bool noFollow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0)
    return std::nullopt;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    // close may overwrite errno, where the caller looks for fdopendir's cause.
    int cause = errno;
    ::close(fd);
    errno = cause;
    return std::nullopt;
  }
  return Directory(stream);
}

Directory::~Directory() {
  if (stream_)
    ::closedir(stream_);
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (stream_)
      ::closedir(stream_);
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

std::optional<Directory::Entry> Directory::next() {
  assert(stream_ && "a moved-from Directory");
  while (dirent* entry = ::readdir(stream_)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      return Entry{std::string(name), entry->d_ino};
  }
  return std::nullopt;
}

int Directory::fd() const {
  assert(stream_ && "a moved-from Directory");
  return ::dirfd(stream_);
}

bool removeTree(const std::string& path) {
  struct stat info;
  // lstat doesn't follow links, so a symbolic link to a folder is itself unlinked and its target
  // left untouched.
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT;
  if (!S_ISDIR(info.st_mode))
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  // A failed child doesn't stop the loop; the first errno is kept because rmdir would then report
  // only that the folder isn't empty.
  int firstFailure = 0;
  if (auto folder = Directory::open(path, /*noFollow=*/true)) {
    while (auto entry = folder->next()) {
      if (!removeTree(path + "/" + entry->name) && firstFailure == 0)
        firstFailure = errno;
    }
  } else if (errno != ENOENT) {
    firstFailure = errno;
  }
  // Tried even after a failed open, since an empty unreadable folder can still be removed.
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
    return true;
  if (firstFailure != 0)
    errno = firstFailure;
  return false;
}

}  // namespace posix
