// The attachment store: where the device keeps the media files of the
// notifications it shows, out of the extension's temporary folder (which goes
// when the extension ends).
//
// The extension is a separate program, and its answer names files by URL: a
// file is taken only when it is a regular file inside the extension's private
// temporary folder. It is moved (rename, or copy and remove across file
// systems) under a new unique name that keeps its extension, and given the
// mode 0644 (rw-r--r--) whatever mode it had and wherever it came from, so
// that the programs showing it (a browser opening the preview) can read it.
// The store's own folder decides who else may reach it.
//
// Several threads and processes may take files into one store at once (a
// name is claimed with RENAME_NOREPLACE or O_EXCL); one AttachmentStore
// object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// What pruneAttachmentStore did.
struct StorePruning {
  std::vector<std::string> removed;  // the files removed, full paths
  std::uint64_t removedBytes = 0;
  std::size_t kept = 0;  // attachments younger than the age
  // Files that are old enough but could not be removed, each with why.
  std::vector<std::string> failures;
};

// Removes the attachments (regular files) in the store `folder` whose last
// change is more than `age` ago; other entries are left alone. A store that
// does not exist yet has nothing to remove. False with `*error` set when the
// folder cannot be read.
bool pruneAttachmentStore(const std::string& folder,
                          std::chrono::duration<double> age,
                          StorePruning* pruning,
                          std::string* error);

// The path (percent-decoded) that `urlText`, an attachment URL of an
// extension's answer, names when it is a file URL the device reads; nothing
// for any other text.
std::optional<std::string> answerFilePath(std::string_view urlText);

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

  // Whether `name` is a name the store gives its files (and the only kind
  // a reader may ask for): no folder part, no hidden name, nothing but
  // letters, digits, '.', '-' and '_'.
  static bool isStoreName(std::string_view name);
  // The path of the store's file `name`; empty for a name that is not a
  // store name.
  std::string pathOf(std::string_view name) const;
  // Removes the store's file `name` when it is a regular file there (never a
  // link or a folder); false when there is none.
  bool remove(std::string_view name) const;

 private:
  std::string folder_;
  std::string privateFolder_;
};

}  // namespace device
