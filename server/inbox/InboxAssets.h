// The inbox page's files (its script and style sheets), built into the
// executable from server/inbox/page/ and the preview's style sheet.
//
// Constant data; safe on any thread.
#pragma once

#include <optional>
#include <string_view>

namespace push_server {

struct InboxAsset {
  const char* type;  // the Content-Type it is served with
  std::string_view bytes;
};

// The file called `name` ("inbox.js", "inbox.css", "preview.css"), if any.
std::optional<InboxAsset> inboxAsset(std::string_view name);

}  // namespace push_server
