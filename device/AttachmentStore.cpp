#include "device/AttachmentStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "posix/Directory.h"
#include "posix/FileDescriptor.h"

namespace device {

namespace {

// An attachment's URL as the answer names it. The device reads file URLs
// only: "file:" then an empty or "localhost" authority and a percent-encoded
// absolute path. Any other absolute URL is told apart from text that is no
// URL at all, so that the reason can say which it is.
struct AnswerURL {
  bool isFile = false;
  std::string path;  // percent-decoded, for a file URL
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::optional<AnswerURL> readAnswerURL(std::string_view text) {
  // RFC 3986: the characters a URI may hold, '%' only before two hex digits,
  // and a scheme (a letter, then letters, digits, '+', '-' or '.') before ':'.
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "-._~:/?#[]@!$&'()*+,;=%";
  if (text.empty() || text.find_first_not_of(kAllowed) != std::string_view::npos)
    return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' &&
        (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])))
      return std::nullopt;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  AnswerURL url;
  if (scheme != "file")
    return url;
  url.isFile = true;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && authority != "localhost")
      return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      url.path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      url.path += rest[i];
    }
  }
  return url;
}

// Every attachment in the store has this mode, wherever it came from.
constexpr mode_t kStoredMode = 0644;

std::string errnoText(int error) {
  return std::strerror(error);
}

// The name's extension without the dot, when it is a plausible one (letters
// and digits, at most 16 of them); otherwise empty.
std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    return {};
  std::string extension = name.substr(dot + 1);
  if (extension.size() > 16)
    return {};
  for (char c : extension) {
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric)
      return {};
  }
  return extension;
}

// The reason for a store that has no room left: a full file system or a
// used-up quota.
bool isOutOfSpace(int error) {
  return error == ENOSPC || error == EDQUOT;
}

std::string noSpaceReason(const std::string& folder, int error) {
  return "the device has no space for the attachment (the attachment store " + folder +
         " is full: " + errnoText(error) + "); free some space on its file system";
}

// Copies all of `from` into `to`; false with errno set on failure.
bool copyData(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (!posix::writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n))))
      return false;
  }
}

}  // namespace

std::optional<std::string> answerFilePath(std::string_view urlText) {
  std::optional<AnswerURL> url = readAnswerURL(urlText);
  if (!url || !url->isFile)
    return std::nullopt;
  return url->path;
}

std::string defaultAttachmentStore() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (dataHome && dataHome[0] == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* entry = ::getpwuid(::getuid());
      home = entry ? entry->pw_dir : nullptr;
    }
    base = std::string(home && *home ? home : ".") + "/.local/share";
  }
  return base + "/notification-host/attachments";
}

AttachmentStore::AttachmentStore(std::string folder, std::string privateFolder)
    : folder_(std::filesystem::absolute(folder).lexically_normal().string()),
      privateFolder_(std::move(privateFolder)) {
  while (folder_.size() > 1 && folder_.back() == '/')
    folder_.pop_back();
}

std::optional<StoredAttachment> AttachmentStore::take(const std::string& urlText,
                                                      const std::string& baseName,
                                                      std::string* reason) {
  std::optional<AnswerURL> url = readAnswerURL(urlText);
  if (!url) {
    *reason = "its URL \"" + urlText + "\" is not a URL";
    return std::nullopt;
  }
  if (!url->isFile) {
    *reason = "its URL " + urlText +
              " is not a file URL; an attachment is a file the extension has downloaded";
    return std::nullopt;
  }
  const std::string& path = url->path;
  auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash + 1 == path.size()) {
    *reason = "its URL " + urlText + " does not name a file by its full path";
    return std::nullopt;
  }
  std::string name = path.substr(slash + 1);
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);

  const std::string outside = path + " is outside the extension's temporary folder " +
                              privateFolder_ +
                              "; attach files the extension downloaded into its own temporary "
                              "folder (TMPDIR)";
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (!resolved) {
    *reason = "there is no file at " + path + " (" + errnoText(errno) + ")";
    return std::nullopt;
  }
  std::string resolvedParent(resolved);
  ::free(resolved);
  if (resolvedParent != privateFolder_ && resolvedParent.rfind(privateFolder_ + "/", 0) != 0) {
    *reason = outside;
    return std::nullopt;
  }
  std::string source = resolvedParent + "/" + name;

  struct stat info;
  if (::lstat(source.c_str(), &info) != 0) {
    *reason = "there is no file at " + path + " (" + errnoText(errno) + ")";
    return std::nullopt;
  }
  if (S_ISLNK(info.st_mode)) {
    *reason = path + " is a symbolic link; attach the downloaded file itself";
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = path + " is not a regular file";
    return std::nullopt;
  }
  if (info.st_nlink != 1) {
    *reason = path +
              " has other hard links, so it may be a file from outside the extension's "
              "temporary folder";
    return std::nullopt;
  }
  posix::FileDescriptor input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat opened;
  if (input.get() < 0 || ::fstat(input.get(), &opened) != 0 || opened.st_dev != info.st_dev ||
      opened.st_ino != info.st_ino) {
    *reason = path + " cannot be read (" + errnoText(errno) + ")";
    return std::nullopt;
  }

  std::error_code failure;
  std::filesystem::create_directories(folder_, failure);
  if (failure) {
    *reason = isOutOfSpace(failure.value())
                  ? noSpaceReason(folder_, failure.value())
                  : "the attachment store " + folder_ + " cannot be made (" + failure.message() +
                        "); pass --store with a writable folder";
    return std::nullopt;
  }

  std::string extension = extensionOf(name);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::string destination = folder_ + "/" + baseName;
    if (attempt > 1)
      destination += "-" + std::to_string(attempt);
    if (!extension.empty())
      destination += "." + extension;

    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
        0) {
      ::fchmod(input.get(), kStoredMode);
      return StoredAttachment{destination, static_cast<std::uint64_t>(opened.st_size)};
    }
    int cause = errno;
    if (cause == EEXIST)
      continue;
    if (cause == EINVAL || cause == ENOSYS) {
      // A file system without RENAME_NOREPLACE: look first, then rename.
      struct stat existing;
      if (::lstat(destination.c_str(), &existing) == 0)
        continue;
      if (::rename(source.c_str(), destination.c_str()) == 0) {
        ::fchmod(input.get(), kStoredMode);
        return StoredAttachment{destination, static_cast<std::uint64_t>(opened.st_size)};
      }
      cause = errno;
    }
    if (cause != EXDEV && isOutOfSpace(cause)) {
      *reason = noSpaceReason(folder_, cause);
      return std::nullopt;
    }
    if (cause != EXDEV) {
      *reason =
          "it cannot be moved into the attachment store " + folder_ + " (" + errnoText(cause) + ")";
      return std::nullopt;
    }

    // Another file system: copy, then remove the original.
    posix::FileDescriptor output(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (output.get() < 0 && errno == EEXIST)
      continue;
    if (output.get() < 0 && isOutOfSpace(errno)) {
      *reason = noSpaceReason(folder_, errno);
      return std::nullopt;
    }
    if (output.get() < 0) {
      *reason = "it cannot be copied into the attachment store " + folder_ + " (" +
                errnoText(errno) + ")";
      return std::nullopt;
    }
    // The mode is set on the descriptor: the umask has no say in it.
    if (!copyData(input.get(), output.get()) || ::fchmod(output.get(), kStoredMode) != 0 ||
        ::close(output.release()) != 0) {
      int copyError = errno;
      ::unlink(destination.c_str());
      *reason = isOutOfSpace(copyError) ? noSpaceReason(folder_, copyError)
                                        : "it cannot be copied into the attachment store " +
                                              folder_ + " (" + errnoText(copyError) + ")";
      return std::nullopt;
    }
    ::unlink(source.c_str());
    return StoredAttachment{destination, static_cast<std::uint64_t>(opened.st_size)};
  }
  *reason = "the attachment store " + folder_ + " has no free name for it";
  return std::nullopt;
}

bool AttachmentStore::isStoreName(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.size() > 255)
    return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  }
  return true;
}

std::string AttachmentStore::pathOf(std::string_view name) const {
  return isStoreName(name) ? folder_ + "/" + std::string(name) : std::string();
}

bool AttachmentStore::remove(std::string_view name) const {
  std::string path = pathOf(name);
  struct stat info;
  if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  return ::unlink(path.c_str()) == 0;
}

bool pruneAttachmentStore(const std::string& folder,
                          std::chrono::duration<double> age,
                          StorePruning* pruning,
                          std::string* error) {
  auto directory = posix::Directory::open(folder);
  if (!directory) {
    if (errno == ENOENT)
      return true;  // nothing kept yet
    *error = "the attachment store " + folder + " cannot be read (" + errnoText(errno) + ")";
    return false;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double cutoff =
      static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - age.count();
  const int fd = directory->fd();
  while (auto entry = directory->next()) {
    const std::string& name = entry->name;
    struct stat info;
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;  // only the files the store keeps; never a link or a folder
    double changed =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    if (changed >= cutoff) {
      ++pruning->kept;
      continue;
    }
    std::string path = folder + "/" + name;
    if (::unlinkat(fd, name.c_str(), 0) != 0) {
      pruning->failures.push_back(path + " (" + errnoText(errno) + ")");
      continue;
    }
    pruning->removed.push_back(path);
    pruning->removedBytes += static_cast<std::uint64_t>(info.st_size);
  }
  return true;
}

}  // namespace device
