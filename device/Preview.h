// The preview page (--preview FILE): one self-contained HTML file showing the
// delivered notification as the device shows it, a lock-screen banner with
// the attachment's thumbnail and the expanded view with the full attachment,
// beside a panel telling what the extension did.
//
// The page needs nothing but itself: no script (its Content-Security-Policy
// forbids every script), no font or style sheet from elsewhere. A small
// attachment is embedded as a data: URL; a larger one is referenced by its
// file:// URL in the attachment store, so the page works opened from disk.
// Every text from the payload, the extension's answer and its log is
// HTML-escaped; the only URLs in the page are the data: and file:// URLs
// built here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device/PreviewHtml.h"
#include "device/PreviewImage.h"
#include "device/Report.h"

namespace device {

struct PreviewOptions {
  // The name on the banner: see previewAppName().
  std::string appName;
  // Attachments of at most this many bytes are embedded in the page.
  std::uint64_t embedLimit = 2 * 1024 * 1024;
  // When set, the attachment is loaded from the URL this gives for its
  // stored file (a server's own URL for it, say): never embedded, never
  // named by its file:// URL. An empty answer: the page cannot show it.
  std::function<std::string(const std::string& storedPath)> mediaURL;
  // When the notification was shown, in milliseconds since the epoch: the
  // banner tells it as a phone does, relative to `nowMs` (see
  // relativeTimeText), and carries it in a data-time attribute for a page's
  // script to keep current. Unset: "now", as on the page of one delivery.
  std::optional<std::int64_t> shownAtMs;
  // The time it is told relative to; unset: the clock's.
  std::optional<std::int64_t> nowMs;
};

// A time as a phone's notification list tells it, `nowMs` being now: "now"
// under a minute (and for a time ahead of the clock), "5m ago" under an hour,
// "3h ago" under a day, and then the date and time ("2027-01-02 14:05 UTC").
std::string relativeTimeText(std::int64_t shownAtMs, std::int64_t nowMs);

// The page for `shown`. Reads the first attachment's file (to embed it, or to
// learn an image's pixel size from its header); changes nothing.
std::string renderPreview(const ShownNotification& shown, const PreviewOptions& options);

// The page's two parts for a page of another's making, each one element
// styled by previewStyleSheet(): the device's view (the banner with the
// thumbnail and the expanded view) and the panel telling what the extension
// did. Escaped as the page is.
struct PreviewParts {
  std::string device;
  std::string panel;
};
PreviewParts renderPreviewParts(const ShownNotification& shown, const PreviewOptions& options);

// The style sheet of the page and of its parts (device/preview.css, built
// in).
std::string_view previewStyleSheet();

// The app name the banner shows for the bundle at `bundleFolder`: the
// containing app's (containingAppName) when the bundle lies in one, else its
// Info.plist's CFBundleDisplayName, else its CFBundleName, else the folder's
// name without ".appex".
std::string previewAppName(const std::string& bundleFolder);

// The name of the app that holds the extension bundle at `bundleFolder`, as a
// device shows it on the extension's notifications: when the bundle lies in
// an app's `PlugIns/` folder (`Name.app/PlugIns/Ext.appex`), that app's
// CFBundleDisplayName, else its CFBundleName, else its folder's name without
// ".app"; nothing when the bundle lies in no app.
std::optional<std::string> containingAppName(const std::string& bundleFolder);

// `page` written to the file `path` (replaced when it exists). False with
// `*error` set to why, in words, when it cannot be written.
bool writePreview(const std::string& path, const std::string& page, std::string* error);

}  // namespace device
