#include "service/NotificationService.h"

#include "payload/AttachmentPayload.h"
#include "platform/Log.h"
#include "platform/ObjectRuntime.h"
#include "service/ReasonText.h"

namespace {
constexpr std::string_view kLogCategory = "NotificationService";

// The content goes out as it came, because of `why` (the reason text).
void logFallback(const std::string& requestIdentifier, const std::string& why) {
  platformLogEvent(
      LogLevel::kInfo, kLogCategory, "fallback",
      {{"identifier", requestIdentifier}, {"stage", "intake"}, {"reason", why}},
      "request " + requestIdentifier + ": " + why + " Showing the notification unaltered.");
}

// A mutable copy of the request's content, or nothing when the copy is of
// another kind.
std::shared_ptr<UNMutableNotificationContent> mutableCopyOf(const UNNotificationRequest& request) {
  return std::dynamic_pointer_cast<UNMutableNotificationContent>(request.content()->mutableCopy());
}
}  // namespace

NotificationService::NotificationService() = default;

NotificationService::~NotificationService() {
  // Handler first, then the two copies.
  fields_.contentHandler.reset();
  fields_.bestAttemptContent.reset();
  fields_.originalContent.reset();
}

NotificationService::Fields NotificationService::fields() const {
  std::lock_guard lock(fieldsMutex_);
  return fields_;
}

void NotificationService::didReceiveNotificationRequest(
    std::shared_ptr<UNNotificationRequest> request,
    UNNotificationContentHandler contentHandler) {
  const std::string& requestIdentifier = request->identifier();

  // The handler and both copies are in place before the payload is read. They
  // replace the previous request's in one step, so that a download of that
  // request still running sees either the old three or the new three; the
  // old ones are released after the guard is let go.
  Fields next{
      std::make_shared<const UNNotificationContentHandler>(std::move(contentHandler)),
      mutableCopyOf(*request),
      mutableCopyOf(*request),
  };
  if (!next.bestAttemptContent || !next.originalContent) {
    platformLogEvent(LogLevel::kError, kLogCategory, "content.notMutable",
                     {{"identifier", requestIdentifier}},
                     "request " + requestIdentifier +
                         ": the platform's mutable copy of the content is not a mutable content");
  }
  Fields current = next;
  {
    std::lock_guard lock(fieldsMutex_);
    std::swap(fields_, next);
  }
  next = {};  // the previous request's handler and copies

  std::optional<AttachmentPayload> payload = readAttachmentPayload(request->content()->userInfo());
  if (!payload) {
    logFallback(requestIdentifier,
                "The payload names no attachment (it needs \"ab\" → \"att\" → \"url\" and "
                "\"type\").");
    deliver(current, current.originalContent);
    return;
  }
  if (!payload->urlText) {
    logFallback(requestIdentifier, "The payload's \"ab\" → \"att\" → \"url\" is not text.");
    deliver(current, current.originalContent);
    return;
  }
  std::optional<URL> url = URL::fromString(*payload->urlText);
  if (!url) {
    logFallback(requestIdentifier, cannotParseURLReason(payload->urlText));
    deliver(current, current.originalContent);
    return;
  }
  fetchAttachment(*url, std::move(payload->fileExtension));
}

void NotificationService::serviceExtensionTimeWillExpire() {
  Fields current = fields();
  deliver(current, current.originalContent);
}

void NotificationService::deliver(const Fields& fields,
                                  std::shared_ptr<UNNotificationContent> content) const {
  // `fields` and `content` are the caller's own strong references: they stay
  // alive for the whole call, whatever a later request does to the service.
  if (!fields.contentHandler || !*fields.contentHandler) {
    platformLogEvent(LogLevel::kError, kLogCategory, "deliver.noHandler", nullptr,
                     "no content handler to deliver to; nothing sent");
    return;
  }
  if (!content) {
    platformLogEvent(LogLevel::kError, kLogCategory, "deliver.noContent", nullptr,
                     "no content to deliver; nothing sent");
    return;
  }
  (*fields.contentHandler)(std::move(content));
}

// The class as the object runtime lists it: constant data, found by name when
// the platform starts the extension. Nothing runs to register it.
namespace {
std::shared_ptr<UNNotificationServiceExtension> makeNotificationService() {
  return std::make_shared<NotificationService>();
}
constexpr RuntimeClass kNotificationServiceClass{
    "_TtC23quillobraneNotification19NotificationService", &makeNotificationService};
}  // namespace
QB_RUNTIME_CLASS_LIST_ENTRY(kNotificationServiceClassListEntry, kNotificationServiceClass);
