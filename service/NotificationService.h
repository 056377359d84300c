// NotificationService: the extension's principal object. The platform makes
// one, hands it a notification request with a content handler, and may later
// tell it that its time is running out.
//
// For each request the service keeps the handler and two separate mutable
// copies of the content: `bestAttemptContent`, which receives the downloaded
// attachment, and `originalContent`, which is never changed and is what every
// fallback and the expiry notice deliver. When the payload names an attachment
// the download runs in the background and answers later, from a platform
// thread; it holds the service only weakly, so a service released meanwhile
// gets no delivery.
//
// Threads: the platform may call the service on any thread, and the download's
// answer arrives on another. The three fields are guarded, and each delivery
// works from one consistent copy of them; no lock is held while a content
// handler runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "content/NSError.h"
#include "content/URL.h"
#include "platform/UNNotificationServiceExtension.h"

class NotificationService : public UNNotificationServiceExtension {
 public:
  // The service's whole state, as one request left it.
  struct Fields {
    // The service's own copy of the latest request's content handler.
    std::shared_ptr<const UNNotificationContentHandler> contentHandler;
    std::shared_ptr<UNMutableNotificationContent> bestAttemptContent;
    std::shared_ptr<UNMutableNotificationContent> originalContent;
  };

  NotificationService();
  ~NotificationService() override;

  void didReceiveNotificationRequest(std::shared_ptr<UNNotificationRequest> request,
                                     UNNotificationContentHandler contentHandler) override;
  // Delivers `originalContent`, never the attachment, whatever the download's
  // stage.
  void serviceExtensionTimeWillExpire() override;

  // A consistent copy of the three fields.
  Fields fields() const;

  // Attachment retrieval (retrieval/AttachmentRetrieval.cpp).

  // Starts downloading `url` and returns at once; the download's completion
  // carries `fileExtension` to `handleAttachmentDownload`.
  void fetchAttachment(const URL& url, std::string fileExtension);
  // Turns a finished download into the answer: stages the file under its own
  // name followed by `fileExtension`, attaches it to `bestAttemptContent` and
  // delivers that, or delivers `originalContent` on any failure. Exactly one
  // delivery per call.
  void handleAttachmentDownload(const std::optional<URL>& location,
                                const std::shared_ptr<NSError>& error,
                                const std::string& fileExtension);

 private:
  // Hands `content` to the handler in `fields`. Records nothing: the platform
  // decides what a second delivery for one request means.
  void deliver(const Fields& fields, std::shared_ptr<UNNotificationContent> content) const;

  mutable std::mutex fieldsMutex_;
  Fields fields_;
};
