#include "content/UNNotificationAttachment.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "content/AttachmentTypes.h"
#include "platform/Log.h"
#include "platform/ProcessInfo.h"
#include "platform/URLLoadingText.h"
#include "posix/FileDescriptor.h"

#ifndef QB_MEDIA_MAGIC_DEFAULT
#error "QB_MEDIA_MAGIC_DEFAULT must name the media magic file to use when none is installed"
#endif

namespace {

constexpr std::string_view kLogCategory = "UserNotifications";
constexpr std::uint64_t kMegabyte = 1024 * 1024;

struct KindInfo {
  std::string_view mimePrefix;  // the part of a MIME type before '/'
  std::string_view noun;        // as in "not an image"
  std::string_view plural;      // as in "the limit for images"
  std::string_view formats;     // what the database recognises of the kind
  std::uint64_t sizeLimit;
};

const KindInfo& kindInfo(AttachmentKind kind) {
  static const KindInfo kImage{"image", "an image", "images", "JPEG, PNG or GIF", 10 * kMegabyte};
  static const KindInfo kAudio{"audio", "audio", "audio", "AIFF, WAV, MP3 or MPEG-4 audio",
                               5 * kMegabyte};
  static const KindInfo kVideo{"video", "a video", "videos", "MPEG, MPEG-2, MPEG-4 or AVI",
                               50 * kMegabyte};
  switch (kind) {
    case AttachmentKind::kImage:
      return kImage;
    case AttachmentKind::kAudio:
      return kAudio;
    case AttachmentKind::kVideo:
      break;
  }
  return kVideo;
}

std::string supportedExtensionList() {
  std::string list;
  for (const auto& entry : kAttachmentTypes) {
    if (!list.empty())
      list += ", ";
    list += '.';
    list += entry.extension;
  }
  return list;
}

std::string sizeText(std::uint64_t bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  if (bytes % kMegabyte == 0)
    text = std::to_string(bytes / kMegabyte) + " MB (" + text + ")";
  return text;
}

std::string fileTypeName(mode_t mode) {
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO (named pipe)";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  return "not a regular file";
}

// The content sniffer: libmagic with only our own media database loaded.
// Loaded once per process, on first use; a handle serves one call at a time.
class MediaSniffer {
 public:
  static MediaSniffer& shared() {
    static MediaSniffer sniffer;
    static std::once_flag loaded;
    std::call_once(loaded, [] { sniffer.load(); });
    return sniffer;
  }

  // Empty when the database is loaded; otherwise why it is not.
  const std::string& loadFailure() const { return loadFailure_; }
  const std::string& databasePath() const { return path_; }

  // The MIME type of `bytes`, or none with `*failure` set.
  std::optional<std::string> mimeType(const std::string& bytes, std::string* failure) {
    std::lock_guard lock(mutex_);
    const char* type = ::magic_buffer(cookie_, bytes.data(), bytes.size());
    if (!type) {
      const char* reason = ::magic_error(cookie_);
      *failure = reason ? reason : "libmagic gave no reason";
      return std::nullopt;
    }
    return std::string(type);  // libmagic reuses its buffer on the next call
  }

 private:
  // The bundle ships the database next to the executable; a build run from
  // its tree uses the copy in the source tree. (libmagic reads a compiled
  // "<path>.mgc" in place of the source file when one lies beside it.)
  static std::string databaseLocation() {
    std::string path = process_info::executableFolder() + "/media.magic";
    struct stat info;
    if (::stat(path.c_str(), &info) == 0)
      return path;
    return QB_MEDIA_MAGIC_DEFAULT;
  }

  void load() {
    path_ = databaseLocation();
    // Everything but the soft magic is off: the built-in tests would name
    // types our database does not list, and some of them read far into the
    // file.
    int flags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_CDF |
                MAGIC_NO_CHECK_TOKENS | MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_JSON |
                MAGIC_NO_CHECK_CSV | MAGIC_NO_CHECK_APPTYPE;
#ifdef MAGIC_NO_CHECK_SIMH
    flags |= MAGIC_NO_CHECK_SIMH;
#endif
    struct stat info;
    if (path_.find(':') != std::string::npos) {
      // libmagic takes ':' as a separator between database files.
      loadFailure_ = "its path contains ':', which libmagic cannot load";
    } else if (::stat(path_.c_str(), &info) != 0) {
      loadFailure_ = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
      // libmagic would load every file in a directory; ours is one file.
      loadFailure_ = "it is not a regular file";
    } else if (!(cookie_ = ::magic_open(flags))) {
      loadFailure_ = std::string("libmagic could not start: ") + std::strerror(errno);
    } else if (::magic_load(cookie_, path_.c_str()) != 0) {
      const char* reason = ::magic_error(cookie_);
      loadFailure_ = reason ? reason : "libmagic gave no reason";
      ::magic_close(cookie_);
      cookie_ = nullptr;
    }
    if (!loadFailure_.empty()) {
      platformLog(LogLevel::kError, kLogCategory,
                  "The media type database " + path_ + " could not be loaded: " + loadFailure_ +
                      ". No attachment can be created.");
    }
  }

  std::mutex mutex_;
  magic_t cookie_ = nullptr;  // kept for the life of the process
  std::string path_;
  std::string loadFailure_;
};

// Reads the first bytes of the file: enough for every signature in the
// database, without reading a whole video. The database tests fixed offsets
// within the first 16 bytes (media.magic); 4 KiB leaves room for formats
// whose signature lies further in, and costs one page.
std::optional<std::string> readHead(int fd, std::string* failure) {
  constexpr std::size_t kHeadBytes = 4 * 1024;
  std::string head(kHeadBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    ssize_t n = ::pread(fd, head.data() + filled, head.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *failure = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0)
      break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

}  // namespace

std::shared_ptr<UNNotificationAttachment> UNNotificationAttachment::attachmentWithIdentifier(
    const std::string& identifier,
    const URL& url,
    const std::optional<UserInfoDictionary>& options,
    std::shared_ptr<NSError>* error) {
  // No option keys are supported yet: the type is always told by the file
  // name's extension.
  (void)options;

  const std::string subject = "Cannot create attachment" +
                              (identifier.empty() ? "" : " \"" + identifier + "\"") + " from " +
                              (url.isFileURL() ? url.path() : url.absoluteString()) + ": ";
  // What is known of the file when it is refused; null until found out.
  nlohmann::json fields{
      {"url",
       url.isFileURL() ? url.path() : url_loading::detail::redactedForLog(url.absoluteString())},
      {"extension", nullptr},
      {"sniffedType", nullptr},
      {"size", nullptr},
      {"limit", nullptr}};
  auto refuse = [&](UNErrorCode code, std::string_view shortReason, const std::string& reason) {
    std::string description = subject + reason;
    fields["reason"] = shortReason;
    platformLogEvent(LogLevel::kError, kLogCategory, "attachment.refused", std::move(fields),
                     description);
    if (error)
      *error = NSError::errorWithDomain(UNErrorDomain, code, std::move(description));
    return std::shared_ptr<UNNotificationAttachment>();
  };

  // The file itself.
  if (!url.isFileURL()) {
    return refuse(UNErrorCodeAttachmentInvalidURL, "not a file URL",
                  "it is not a file URL (its scheme is \"" + url.scheme() +
                      "\"); download the media and attach the local file.");
  }
  const std::string& path = url.path();
  struct stat info;
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    int cause = path.empty() ? ENOENT : errno;
    if (cause == ENOENT || cause == ENOTDIR)
      return refuse(UNErrorCodeAttachmentInvalidURL, "no file", "there is no file at that path.");
    return refuse(UNErrorCodeAttachmentInvalidURL, "unreachable",
                  std::string("the file cannot be reached (") + std::strerror(cause) + ").");
  }
  // Checked before opening: opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(info.st_mode)) {
    return refuse(UNErrorCodeAttachmentInvalidURL, "not a regular file",
                  "it is " + fileTypeName(info.st_mode) + ", not a regular file.");
  }
  posix::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    return refuse(UNErrorCodeAttachmentInvalidURL, "unreadable",
                  std::string("the file cannot be read (") + std::strerror(errno) + ").");
  }
  // The path may have been replaced between the two looks; trust the open file.
  if (::fstat(file.get(), &info) != 0) {
    return refuse(UNErrorCodeAttachmentInvalidURL, "unreadable",
                  std::string("the file cannot be examined (") + std::strerror(errno) + ").");
  }
  if (!S_ISREG(info.st_mode)) {
    return refuse(UNErrorCodeAttachmentInvalidURL, "not a regular file",
                  "it is " + fileTypeName(info.st_mode) + ", not a regular file.");
  }

  // The type its name claims.
  std::string_view name(path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  fields["extension"] = extension.empty() ? std::string() : "." + std::string(extension);
  if (extension.empty()) {
    return refuse(UNErrorCodeAttachmentUnrecognizedType, "no extension",
                  "the file name \"" + std::string(name) +
                      "\" has no extension to tell its type; name it with one of " +
                      supportedExtensionList() + ".");
  }
  const AttachmentType* claimed = attachmentTypeForExtension(extension);
  if (!claimed) {
    return refuse(UNErrorCodeAttachmentUnrecognizedType, "unsupported extension",
                  "the extension \"." + std::string(extension) +
                      "\" is not a supported attachment type; supported are " +
                      supportedExtensionList() + ".");
  }
  const KindInfo& kind = kindInfo(claimed->kind);

  // Its size.
  auto size = static_cast<std::uint64_t>(info.st_size);
  fields["size"] = size;
  fields["limit"] = kind.sizeLimit;
  if (size == 0)
    return refuse(UNErrorCodeAttachmentInvalidFileSize, "empty", "the file is empty (0 bytes).");
  if (size > kind.sizeLimit) {
    return refuse(UNErrorCodeAttachmentInvalidFileSize, "too large",
                  "the file is " + std::to_string(size) + " bytes, over the " +
                      sizeText(kind.sizeLimit) + " limit for " + std::string(kind.plural) + ".");
  }

  // Its content.
  MediaSniffer& sniffer = MediaSniffer::shared();
  if (!sniffer.loadFailure().empty()) {
    return refuse(UNErrorCodeAttachmentUnrecognizedType, "no media type database",
                  "its content cannot be checked, as the media type database " +
                      sniffer.databasePath() + " could not be loaded (" + sniffer.loadFailure() +
                      ").");
  }
  std::string failure;
  std::optional<std::string> head = readHead(file.get(), &failure);
  if (!head) {
    return refuse(UNErrorCodeAttachmentInvalidURL, "unreadable",
                  "the file cannot be read (" + failure + ").");
  }
  std::optional<std::string> mimeType = sniffer.mimeType(*head, &failure);
  if (!mimeType) {
    return refuse(UNErrorCodeAttachmentUnrecognizedType, "content not examined",
                  "its content could not be examined (" + failure + ").");
  }
  fields["sniffedType"] = *mimeType;
  std::string_view sniffedKind(*mimeType);
  sniffedKind = sniffedKind.substr(0, sniffedKind.find('/'));
  if (sniffedKind != kind.mimePrefix) {
    const std::string named =
        "it is named as " + std::string(kind.noun) + " (." + std::string(extension) + ") but ";
    if (*mimeType == "application/octet-stream") {
      return refuse(UNErrorCodeAttachmentUnrecognizedType, "unrecognised content",
                    named + "its content is not a recognised format (" + std::string(kind.formats) +
                        " expected for ." + std::string(extension) + ").");
    }
    std::string hint;
    if (sniffedKind == "text")
      hint = "; the server may have sent an error page in place of the media";
    return refuse(
        UNErrorCodeAttachmentUnrecognizedType, "content of another kind",
        named + "its content is " + *mimeType + ", not " + std::string(kind.noun) + hint + ".");
  }

  return std::make_shared<UNNotificationAttachment>(identifier, url, std::string(claimed->uti),
                                                    std::move(*mimeType), size);
}
