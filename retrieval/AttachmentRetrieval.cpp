#include "retrieval/AttachmentRetrieval.h"

#include <vector>

#include "content/UNNotificationAttachment.h"
#include "platform/Log.h"
#include "platform/NSFileManager.h"
#include "service/NotificationService.h"
#include "service/ReasonText.h"

namespace {
constexpr std::string_view kLogCategory = "NotificationService";

// The content goes out as it came, because of `why` (the reason text), at
// `stage` ("download" or "attachment").
void logFallback(std::string_view stage, const std::string& why, const std::string& sentence) {
  platformLogEvent(LogLevel::kInfo, kLogCategory, "fallback", {{"stage", stage}, {"reason", why}},
                   sentence);
}

void logFallback(const std::string& why) {
  logFallback("attachment", why, why + " Showing the notification unaltered.");
}
}  // namespace

NSURLSessionDownloadCompletion attachmentDownloadCompletion(
    std::weak_ptr<NotificationService> service,
    std::string fileExtension) {
  return [weakService = std::move(service), fileExtension = std::move(fileExtension)](
             std::optional<URL> location, std::shared_ptr<NSURLResponse> /*response*/,
             std::shared_ptr<NSError> error) {
    if (std::shared_ptr<NotificationService> strongService = weakService.lock())
      strongService->handleAttachmentDownload(location, error, fileExtension);
  };
}

void NotificationService::fetchAttachment(const URL& url, std::string fileExtension) {
  auto configuration = NSURLSessionConfiguration::defaultSessionConfiguration();
  auto session = NSURLSession::sessionWithConfiguration(configuration);
  auto weakSelf = std::weak_ptr<NotificationService>(
      std::static_pointer_cast<NotificationService>(shared_from_this()));
  auto task = session->downloadTaskWithURL(
      url, attachmentDownloadCompletion(std::move(weakSelf), std::move(fileExtension)));
  task->resume();
  // The platform keeps the session and the task until the completion has run.
}

void NotificationService::handleAttachmentDownload(const std::optional<URL>& location,
                                                   const std::shared_ptr<NSError>& error,
                                                   const std::string& fileExtension) {
  Fields current = fields();

  if (error || !location) {
    // The reason text itself says that the content goes out unaltered.
    std::string why = attachmentFetchFailedReason(
        error ? std::optional<std::string>(error->localizedDescription()) : std::nullopt);
    logFallback("download", why, why);
    deliver(current, current.originalContent);
    return;
  }
  if (fileExtension.find('/') != std::string::npos) {
    logFallback("The payload's \"type\" \"" + fileExtension.substr(1) +
                "\" contains \"/\"; it must be a file-name extension such as jpg, not a path "
                "or a media type.");
    deliver(current, current.originalContent);
    return;
  }

  auto fileManager = NSFileManager::defaultManager();
  std::string stagingPath;
  stagingPath += location->path();
  stagingPath += fileExtension;
  URL stagingURL = URL::fileURLWithPath(stagingPath);

  // The file manager logs why a move fails.
  if (!fileManager->moveItemAtURL(*location, stagingURL, nullptr)) {
    logFallback("The downloaded file could not be renamed to end in \"" + fileExtension + "\".");
    deliver(current, current.originalContent);
    return;
  }

  // The framework logs why it refuses a file; its error adds nothing here.
  std::shared_ptr<NSError> attachmentError;
  auto attachment = UNNotificationAttachment::attachmentWithIdentifier("", stagingURL, std::nullopt,
                                                                       &attachmentError);
  if (attachmentError || !attachment) {
    logFallback("The downloaded file was not accepted as a \"" + fileExtension.substr(1) +
                "\" attachment.");
    deliver(current, current.originalContent);
    return;
  }

  if (!current.bestAttemptContent) {
    logFallback("There is no mutable copy of the content to attach the file to.");
    deliver(current, current.originalContent);
    return;
  }
  current.bestAttemptContent->setAttachments({attachment});
  platformLogEvent(LogLevel::kInfo, kLogCategory, "attachment.staged",
                   {{"type", attachment->type()},
                    {"mimeType", attachment->mimeType()},
                    {"size", attachment->size()},
                    {"path", stagingURL.path()}},
                   "attached " + attachment->type() + " (" + std::to_string(attachment->size()) +
                       " bytes) from " + stagingURL.path());
  deliver(current, current.bestAttemptContent);
}
