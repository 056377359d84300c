#include "platform/UNNotificationServiceExtension.h"

#include <atomic>

#include "platform/Log.h"

void UNNotificationServiceExtension::didReceiveNotificationRequest(
    std::shared_ptr<UNNotificationRequest> request,
    UNNotificationContentHandler contentHandler) {
  if (contentHandler)
    contentHandler(request->content());
}

UNNotificationContentHandler makeContentHandlerForRequest(
    std::string requestIdentifier,
    std::function<void(std::shared_ptr<UNNotificationContent>)> accept,
    std::function<void()> dropped) {
  struct State {
    std::atomic<bool> answered{false};
    std::string identifier;
    std::function<void(std::shared_ptr<UNNotificationContent>)> accept;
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
      platformLog(LogLevel::kInfo, "UserNotifications",
                  "request " + state->identifier +
                      ": dropped a later content; the first answer is the one shown");
      if (state->dropped)
        state->dropped();
      return;
    }
    // The first answer is the only one: release the callback once it has run.
    auto accept = std::move(state->accept);
    state->accept = nullptr;
    accept(content->copy());
  };
}
