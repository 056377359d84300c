// The inbox's HTML for the pushes in the log: one push's card in the list
// and its own page, the device's view drawn by the preview's renderer from
// the delivery's stored record. Every text of a push, its payload and its
// report is HTML-escaped; the only URLs written are the inbox's own.
//
// Pure functions of their arguments (the renderer reads the head of an
// attachment's file); safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/DeliveryRecord.h"
#include "server/PushLog.h"

namespace push_server {

using device::DeliveryRecord;

struct CardContext {
  // The attachment store: its files are served under /api/attachments/.
  std::string store;
  // The banner's app name when the extension bundle lies in no app
  // (`--app-name`); empty: the last part of the push's topic.
  std::string appName;
};

// The card of `stored` for the list: an <li class="push" id="push-SEQ">.
std::string renderPushCard(const StoredPush& stored, const CardContext& context);

// The push's own page: its card's parts in full, the payload as sent (laid
// out), the events of its delivery and the extension's log.
std::string renderPushPage(const StoredPush& stored, const CardContext& context);

// The delivery record `stored` holds, decoded; nothing when it has none.
std::optional<DeliveryRecord> recordOf(const StoredPush& stored);

// The page's <head> up to and including <body>, with `title` (escaped) and
// the inbox's style sheets and script.
std::string inboxPageHead(const std::string& title);

// Milliseconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC".
std::string utcText(std::int64_t ms);

}  // namespace push_server
