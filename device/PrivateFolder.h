// The extension's private temporary folder: a new folder of the host's own
// under $TMPDIR (or /tmp), made with mkdtemp, that becomes the extension's
// TMPDIR and working folder. Removed with everything in it by `remove()` or on
// destruction.
#pragma once

#include <memory>
#include <string>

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
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool removed_ = false;
};
