// The extension's private temporary folder: a new folder of the host's own
// under $TMPDIR (or /tmp), made with mkdtemp, that becomes the extension's
// TMPDIR and working folder. Removed with everything in it by `remove()` or on
// destruction.
//
// A live folder is marked by a lock: the object holds an flock on the
// folder's own descriptor (not passed to the extension) for as long as it
// lives. A host that was killed (kill -9) leaves its folder behind unlocked;
// the next `create` under the same $TMPDIR removes every such folder of its
// own prefix, "notification-host-", whose lock it can take, and never one a
// running host or push server still holds. The folder is locked under a
// hidden name first (".notification-host-…") and then renamed, so that no
// sweep sees it unlocked.
//
// One object per thread; any number of threads and processes may create
// folders under one $TMPDIR at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace device {

class PrivateFolder {
 public:
  // The new folder, or null with `*error` set to why it cannot be made.
  static std::unique_ptr<PrivateFolder> create(std::string* error);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // The folder's path with every symbolic link resolved.
  const std::string& path() const { return path_; }
  // Removes the folder and everything in it; false with `*error` set when
  // something is left. A second call does nothing.
  bool remove(std::string* error);

 private:
  PrivateFolder(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::string path_;
  int lock_ = -1;  // the folder's descriptor, flocked while it lives
  bool removed_ = false;
};

// Removes the folders under `base` named "notification-host-…" that belong
// to this user and are not locked by a live host: left by one that was
// killed. The paths removed.
std::vector<std::string> removeAbandonedPrivateFolders(const std::string& base);

}  // namespace device
