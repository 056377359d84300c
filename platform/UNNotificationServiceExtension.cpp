#include "platform/UNNotificationServiceExtension.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/Log.h"
#include "posix/TemporaryFolder.h"

namespace {

// The temporary folder downloads are staged in, as a canonical path.
std::filesystem::path temporaryFolder() {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(posix::temporaryFolder(), ignored);
}

}  // namespace

// Anything but a regular file directly in the temporary folder is not the
// platform's to remove.
void removeStagedAttachmentFiles(const UNNotificationContent& content) {
  const std::filesystem::path folder = temporaryFolder();
  for (const auto& attachment : content.attachments()) {
    if (!attachment || !attachment->url().isFileURL())
      continue;
    std::error_code ignored;
    std::filesystem::path file(attachment->url().path());
    if (std::filesystem::weakly_canonical(file.parent_path(), ignored) != folder)
      continue;
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      ::unlink(file.c_str());
  }
}

void UNNotificationServiceExtension::didReceiveNotificationRequest(
    std::shared_ptr<UNNotificationRequest> request,
    UNNotificationContentHandler contentHandler) {
  if (contentHandler)
    contentHandler(request->content());
}

UNNotificationContentHandler makeContentHandlerForRequest(std::string requestIdentifier,
                                                          UNNotificationContentAcceptor accept,
                                                          std::function<void()> dropped) {
  // Shared by every copy of the handler; the first answer takes `accept`.
  struct State {
    ~State() {
      if (!answered.load())
        std::move(accept).dismiss();  // the request ends unanswered
    }
    std::atomic<bool> answered{false};
    std::string identifier;
    UNNotificationContentAcceptor accept;
    std::function<void()> dropped;
  };
  auto state = std::make_shared<State>();
  state->identifier = std::move(requestIdentifier);
  state->accept = std::move(accept);
  state->dropped = std::move(dropped);
  return [state](std::shared_ptr<UNNotificationContent> content) {
    if (!content) {
      platformLog(LogLevel::kError, "UserNotifications",
                  "request " + state->identifier + ": the extension answered with no content");
      return;
    }
    if (state->answered.exchange(true)) {
      platformLogEvent(LogLevel::kInfo, "UserNotifications", "content.dropped",
                       {{"identifier", state->identifier}},
                       "request " + state->identifier +
                           ": dropped a later content; the first answer is the one shown");
      removeStagedAttachmentFiles(*content);
      if (state->dropped)
        state->dropped();
      return;
    }
    // Only the thread that set `answered` gets here, once.
    std::move(state->accept)(content->copy());
  };
}
