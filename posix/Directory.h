// A folder open for reading its entries, and the removal of a whole tree:
// for the folders the device side lists and empties while other threads
// serve (the extension's private folders, the attachment store).
//
// Every folder is opened by open(2) and handed to fdopendir(3), never by
// opendir(3) or openat(2). The thread sanitizer learns that a descriptor was
// made only from the calls it knows, open among them, not those two; yet it
// checks each closedir(3) against the last touch it knows of that number.
// When that touch was another thread's, it reports a race, and with no
// making on record it fails inside its own report. The touch is often a
// stale one: libevent's HTTP server takes a connection's socket out of
// epoll after closing it.
//
// One thread uses a Directory at a time.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace posix {

class Directory {
 public:
  struct Entry {
    std::string name;
    ino_t inode = 0;
  };

  // The folder at `path`, never reached through a link when `noFollow`;
  // nullopt with errno set when it cannot be opened.
  static std::optional<Directory> open(const std::string& path, bool noFollow = false);

  ~Directory();
  Directory(Directory&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The next entry but "." and ".."; nullopt once all have been read.
  std::optional<Entry> next();
  // The folder's descriptor, for the *at calls; owned by the Directory.
  int fd() const;

 private:
  explicit Directory(DIR* stream) : stream_(stream) {}
  DIR* stream_ = nullptr;
};

// Removes `path` and, when it is a folder, everything in it, never following
// a link. True when nothing of it is left, also when it was never there;
// false with errno set (for the first entry that stayed) otherwise.
bool removeTree(const std::string& path);

}  // namespace posix
