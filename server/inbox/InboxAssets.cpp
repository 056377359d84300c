#include "server/inbox/InboxAssets.h"

#include <cstddef>

#include "device/Preview.h"

// From page/inbox.js and page/inbox.css (EmbedFile.cmake).
extern const char inbox_js[];
extern const std::size_t inbox_js_size;
extern const char inbox_css[];
extern const std::size_t inbox_css_size;

namespace push_server {

using namespace device;

std::optional<InboxAsset> inboxAsset(std::string_view name) {
  if (name == "inbox.js")
    return InboxAsset{"text/javascript; charset=utf-8", {inbox_js, inbox_js_size}};
  if (name == "inbox.css")
    return InboxAsset{"text/css; charset=utf-8", {inbox_css, inbox_css_size}};
  if (name == "preview.css")
    return InboxAsset{"text/css; charset=utf-8", previewStyleSheet()};
  return std::nullopt;
}

}  // namespace push_server
