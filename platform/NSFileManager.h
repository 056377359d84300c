// NSFileManager: file operations. The shared manager may be used from any
// thread.
#pragma once

#include <memory>

#include "content/NSError.h"
#include "content/URL.h"

class NSFileManager {
 public:
  static std::shared_ptr<NSFileManager> defaultManager();

  // Moves the item at `source` to `destination` without copying its data.
  // Fails, and leaves both places as they were, when an item already exists
  // at `destination`, when either URL is not a file URL, or when the two lie
  // on different file systems. On failure `*error` (when `error` is not null)
  // says why.
  bool moveItemAtURL(const URL& source, const URL& destination, std::shared_ptr<NSError>* error);

  bool fileExistsAtPath(const std::string& path) const;
};
