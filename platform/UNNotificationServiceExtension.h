// UNNotificationServiceExtension: the base of a notification service
// extension's principal class. The platform creates the object, calls
// `didReceiveNotificationRequest` with a request and a content handler, and may
// later call `serviceExtensionTimeWillExpire`. Both may come on any thread.
//
// Objects are owned through std::shared_ptr; subclasses may hand out weak
// references to themselves through `weak_from_this`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "content/UNNotificationContent.h"
#include "platform/OnceCallback.h"

// The callback through which an extension answers a request with the content
// to display. The platform's handlers may be called from any thread. The
// handler is a copyable handle: an extension keeps its own copy, and every
// copy of one request's handler shares that request's once-only answer
// (see makeContentHandlerForRequest).
using UNNotificationContentHandler = std::function<void(std::shared_ptr<UNNotificationContent>)>;

// The platform's side of one request's answer: runs once, with the content to
// show.
using UNNotificationContentAcceptor = OnceCallback<void(std::shared_ptr<UNNotificationContent>)>;

class UNNotificationServiceExtension
    : public std::enable_shared_from_this<UNNotificationServiceExtension> {
 public:
  UNNotificationServiceExtension() = default;
  virtual ~UNNotificationServiceExtension() = default;
  UNNotificationServiceExtension(const UNNotificationServiceExtension&) = delete;
  UNNotificationServiceExtension& operator=(const UNNotificationServiceExtension&) = delete;

  // The base answers at once with the request's content as it came.
  virtual void didReceiveNotificationRequest(std::shared_ptr<UNNotificationRequest> request,
                                             UNNotificationContentHandler contentHandler);
  // The base does nothing.
  virtual void serviceExtensionTimeWillExpire() {}
};

// The handler the platform hands an extension for one request: `accept` runs
// once, with an immutable copy of the first content handed to the handler or
// any copy of it. Every later content for the same request is dropped, logged
// and reported to `dropped` when given; the files of its attachments that lie
// in the temporary folder ($TMPDIR, else /tmp), staged for a notification
// that will never show them, are removed. When the last copy of the handler
// goes without an answer, `accept` is dismissed unrun. Safe to call from
// several threads at once; exactly one call reaches `accept`.
UNNotificationContentHandler makeContentHandlerForRequest(std::string requestIdentifier,
                                                          UNNotificationContentAcceptor accept,
                                                          std::function<void()> dropped = {});

// Removes the files of `content`'s attachments that are regular files directly
// in the temporary folder ($TMPDIR, else /tmp): those staged for a
// notification that will never be shown. For an `accept` whose answer can no
// longer go anywhere.
void removeStagedAttachmentFiles(const UNNotificationContent& content);
