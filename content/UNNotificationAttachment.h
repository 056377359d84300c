// UNNotificationAttachment: a media file that a notification carries.
//
// Creation checks the file the way the device does: it must be a regular,
// readable file; its name's extension must name a supported media type; its
// size must be within that type's limit; and its content, sniffed, must be of
// the same kind (an HTML page saved as .jpg is refused). Attachments are
// immutable once made and may be shared across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "content/NSError.h"
#include "content/URL.h"
#include "content/UserInfo.h"

class UNNotificationAttachment {
 public:
  // The attachment for the file at `url`, or null with `*error` set (when
  // `error` is not null) to the reason. With no options, the type is told by
  // the file name's extension.
  static std::shared_ptr<UNNotificationAttachment> attachmentWithIdentifier(
      const std::string& identifier,
      const URL& url,
      const std::optional<UserInfoDictionary>& options,
      std::shared_ptr<NSError>* error);

  const std::string& identifier() const { return identifier_; }
  const URL& url() const { return url_; }
  // The uniform type identifier of the media, e.g. "public.jpeg".
  const std::string& type() const { return type_; }
  // The MIME type the content was sniffed as, e.g. "image/jpeg".
  const std::string& mimeType() const { return mimeType_; }
  std::uint64_t size() const { return size_; }

  UNNotificationAttachment(std::string identifier,
                           URL url,
                           std::string type,
                           std::string mimeType,
                           std::uint64_t size)
      : identifier_(std::move(identifier)),
        url_(std::move(url)),
        type_(std::move(type)),
        mimeType_(std::move(mimeType)),
        size_(size) {}

 private:
  std::string identifier_;
  URL url_;
  std::string type_;
  std::string mimeType_;
  std::uint64_t size_;
};
