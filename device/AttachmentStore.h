// The attachment store: where the device keeps the media files of the
// notifications it shows, out of the extension's temporary folder (which goes
// when the extension ends).
//
// The extension is a separate program, and its answer names files by URL: a
// file is taken only when it is a regular file inside the extension's private
// temporary folder. It is moved (rename, or copy and remove across file
// systems) under a new unique name that keeps its extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// $XDG_DATA_HOME/notification-host/attachments, or
// ~/.local/share/notification-host/attachments.
std::string defaultAttachmentStore();

struct StoredAttachment {
  std::string path;  // inside the store
  std::uint64_t size = 0;
};

class AttachmentStore {
 public:
  // `folder` is the store (made when first needed); `privateFolder` the
  // extension's temporary folder, symbolic links resolved.
  AttachmentStore(std::string folder, std::string privateFolder);

  // Moves the file `urlText` names into the store as `<baseName>.<ext>` (or
  // `<baseName>-2.<ext>`… when taken). Nothing with `*reason` set to why,
  // in words, when the file is not taken; the file is then left alone.
  std::optional<StoredAttachment> take(const std::string& urlText,
                                       const std::string& baseName,
                                       std::string* reason);

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string privateFolder_;
};
