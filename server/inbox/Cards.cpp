#include "server/inbox/Cards.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "device/DeliveryRecord.h"
#include "device/Preview.h"
#include "server/apns/Validation.h"

namespace push_server {

using namespace device;
using namespace apns;

namespace {

using nlohmann::json;

std::string escaped(const std::string& text) {
  return htmlEscape(text);
}

std::string textOf(const json& object, const char* key) {
  if (!object.is_object())
    return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON text laid out two spaces a level, every byte of its names and
// values as it is (a JSON text is valid: its strings are closed).
std::string indentedJSON(std::string_view text) {
  std::string out;
  int depth = 0;
  auto newLine = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"')
        end += text[end] == '\\' ? 2 : 1;
      out.append(text.substr(i, end + 1 - i));
      i = end;
    } else if (c == '{' || c == '[') {
      // An empty object or array stays on its line.
      std::size_t next = text.find_first_not_of(" \t\r\n", i + 1);
      if (next != std::string_view::npos && text[next] == (c == '{' ? '}' : ']')) {
        out += c;
        out += text[next];
        i = next;
        continue;
      }
      out += c;
      ++depth;
      newLine();
    } else if (c == '}' || c == ']') {
      --depth;
      newLine();
      out += c;
    } else if (c == ',') {
      out += c;
      newLine();
    } else if (c == ':') {
      out += ": ";
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      out += c;
    }
  }
  return out;
}

std::string megabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// What the status badge says.
std::string statusText(const StoredPush& stored) {
  if (stored.status == "rejected")
    return "rejected " + std::to_string(stored.httpStatus) +
           (stored.reason.empty() ? "" : " " + stored.reason);
  return stored.status;
}

void fact(std::string& out, const char* label, const char* field, const std::string& value) {
  if (value.empty())
    return;
  out += "<dt>";
  out += label;
  out += "</dt><dd data-field=\"";
  out += field;
  out += "\">";
  out += escaped(value);
  out += "</dd>";
}

std::string apnsFacts(const StoredPush& stored) {
  const AcceptedPush& push = stored.push;
  std::string out = "<dl class=\"facts apns\" data-part=\"apns\">";
  fact(out, "Device token", "device-token", push.deviceToken);
  fact(out, "apns-id", "apns-id", push.apnsId);
  fact(out, "Push type", "push-type", push.pushType);
  if (stored.status != "rejected" || push.priority != 0)
    fact(out, "Priority", "priority", std::to_string(push.priority));
  fact(out, "Topic", "topic", push.topic);
  fact(out, "Collapse id", "collapse-id", push.collapseId);
  if (push.expiration)
    fact(out, "Expiration", "expiration",
         *push.expiration == 0
             ? std::string("0 (now or never)")
             : std::to_string(*push.expiration) + " (" + utcText(*push.expiration * 1000) + ")");
  fact(out, "Authentication", "authentication", push.authentication);
  fact(out, "Received", "received", utcText(stored.receivedAtMs));
  if (stored.deliveredAtMs)
    fact(out, "Delivered", "delivered", utcText(*stored.deliveredAtMs));
  out += "</dl>";
  return out;
}

// A bar of `value` against `limit`, with its numbers in words.
void bar(std::string& out,
         const char* label,
         const char* field,
         std::optional<std::int64_t> value,
         std::optional<std::int64_t> limit,
         std::string (*format)(std::int64_t)) {
  out += "<div class=\"bar\" data-field=\"";
  out += field;
  out += "\"><span class=\"bar-label\">";
  out += label;
  out += "</span>";
  if (!value) {
    out += "<span class=\"bar-text\">not measured</span></div>";
    return;
  }
  if (limit && *limit > 0) {
    out += "<meter min=\"0\" max=\"" + std::to_string(*limit) + "\" low=\"" +
           std::to_string(*limit / 2) + "\" high=\"" + std::to_string(*limit * 9 / 10) +
           "\" optimum=\"0\" value=\"" + std::to_string(std::min(*value, *limit)) + "\"></meter>";
  }
  out += "<span class=\"bar-text\">";
  out += escaped(format(*value));
  if (limit && *limit > 0)
    out += " of " + escaped(format(*limit));
  out += "</span></div>";
}

std::string milliseconds(std::int64_t ms) {
  return std::to_string(ms) + " ms";
}

std::string bars(const DeliveryRecord& record) {
  const ExtensionRecord& extension = record.extension;
  if (!extension.ran)
    return "<div class=\"bars\" data-part=\"bars\"><p class=\"muted\">The extension did not "
           "run: no time or memory of its own.</p></div>";
  std::string out = "<div class=\"bars\" data-part=\"bars\">";
  std::optional<std::int64_t> peak;
  if (extension.peakFootprintBytes)
    peak = static_cast<std::int64_t>(*extension.peakFootprintBytes);
  bar(out, "Time", "time", extension.elapsedMs, extension.timeLimitMs, &milliseconds);
  bar(out, "Memory", "memory", peak, static_cast<std::int64_t>(extension.memoryLimitBytes),
      &megabytes);
  out += "</div>";
  return out;
}

// The name on the banner, as a device shows it: the containing app's (the
// app whose PlugIns/ folder holds the extension bundle), else the one the
// server was given, else the last part of the push's topic (without its push
// type's suffix, such as ".voip").
std::string bannerAppName(const ShownNotification& shown,
                          const StoredPush& stored,
                          const CardContext& context) {
  if (!shown.bundle.empty())
    if (std::optional<std::string> app = containingAppName(shown.bundle))
      return *app;
  if (!context.appName.empty())
    return context.appName;
  std::string topic = stored.push.topic;
  std::string suffix = topicSuffixFor(stored.push.pushType);
  if (!suffix.empty() && topic.size() > suffix.size() &&
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0)
    topic.resize(topic.size() - suffix.size());
  return topic.substr(topic.rfind('.') == std::string::npos ? 0 : topic.rfind('.') + 1);
}

PreviewOptions previewOptions(const ShownNotification& shown,
                              const StoredPush& stored,
                              const CardContext& context) {
  PreviewOptions options;
  options.appName = bannerAppName(shown, stored, context);
  std::filesystem::path store(context.store);
  options.mediaURL = [store](const std::string& path) -> std::string {
    std::filesystem::path file(path);
    if (store.empty() || file.parent_path() != store)
      return {};
    // The store's names are letters, digits, '.', '-' and '_' (the inbox
    // serves no other); anything else is not linked.
    std::string name = file.filename().string();
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
        return {};
    }
    return name.empty() || name[0] == '.' ? std::string() : "/api/attachments/" + name;
  };
  return options;
}

// The alert texts of a payload not yet delivered.
std::string pendingTexts(const StoredPush& stored) {
  json payload = json::parse(stored.push.payload, nullptr, false);
  std::string title, body;
  if (payload.is_object() && payload.contains("aps") && payload["aps"].is_object()) {
    const json& alert = payload["aps"].value("alert", json());
    if (alert.is_string()) {
      body = alert.get<std::string>();
    } else if (alert.is_object()) {
      title = textOf(alert, "title");
      body = textOf(alert, "body");
    }
  }
  std::string out = "<div class=\"waiting\">";
  if (!title.empty())
    out += "<p class=\"title\" data-field=\"title\">" + escaped(title) + "</p>";
  if (!body.empty())
    out += "<p class=\"body\" data-field=\"body\">" + escaped(body) + "</p>";
  out += "</div>";
  return out;
}

std::string cardHead(const StoredPush& stored, bool link) {
  std::string seq = std::to_string(stored.seq);
  std::string out = "<header class=\"push-head\"><span class=\"status status-" +
                    escaped(stored.status) + "\" data-field=\"status\">" +
                    escaped(statusText(stored)) + "</span>";
  std::string name = stored.push.apnsId.empty() ? "request " + seq : stored.push.apnsId;
  if (link)
    out += "<a class=\"push-link\" href=\"/pushes/" + seq + "\">" + escaped(name) + "</a>";
  else
    out += "<code class=\"push-link\">" + escaped(name) + "</code>";
  out += "<span class=\"received\">" + escaped(utcText(stored.receivedAtMs)) + "</span></header>";
  return out;
}

// The parts of a card below its head.
std::string cardBody(const StoredPush& stored, const CardContext& context, bool full) {
  std::string out = "<div class=\"push-columns\">";
  std::optional<DeliveryRecord> record =
      stored.status == "rejected" || stored.status == "pending" || stored.status == "expired"
          ? std::nullopt
          : recordOf(stored);
  if (record && record->status == DeliveryStatus::kNotDisplayed) {
    // Nothing reached the screen: no banner is drawn, and the verdict says
    // why the device shows nothing.
    out += "<div class=\"push-facts\">";
    out +=
        "<p class=\"verdict not-displayed\" data-field=\"verdict\">Not displayed: <span "
        "data-field=\"not-displayed-reason\">" +
        escaped(record->notDisplayedReason) + "</span></p>";
    if (record->extension.ran)
      out += bars(*record);
    out += apnsFacts(stored);
  } else if (record) {
    ShownNotification shown = shownNotification(*record, context.store);
    PreviewOptions options = previewOptions(shown, stored, context);
    // The banner tells how long ago the device showed it.
    options.shownAtMs = stored.deliveredAtMs.value_or(stored.receivedAtMs);
    PreviewParts parts = renderPreviewParts(shown, options);
    out += parts.device;
    out += "<div class=\"push-facts\">";
    out += bars(*record);
    out += apnsFacts(stored);
    out += parts.panel;
  } else {
    out += "<div class=\"push-facts\">";
    if (stored.status == "rejected") {
      out += "<p class=\"verdict rejected\" data-field=\"verdict\">Turned away with status " +
             std::to_string(stored.httpStatus) + ": <code data-field=\"reason\">" +
             escaped(stored.reason) + "</code></p>";
    } else if (stored.status == "pending") {
      out +=
          "<p class=\"verdict pending\" data-field=\"verdict\">Waiting for the device to "
          "show it.</p>";
      out += pendingTexts(stored);
    } else if (stored.status == "expired") {
      out +=
          "<p class=\"verdict expired\" data-field=\"verdict\">Not delivered: its "
          "expiration passed first.</p>";
    } else if (stored.status == "discarded") {
      out +=
          "<p class=\"verdict discarded\" data-field=\"verdict\">Not delivered: stored "
          "while the device was offline, then discarded for a later push to the same "
          "app.</p>";
    } else {
      out += "<p class=\"verdict\" data-field=\"verdict\">No report of its delivery.</p>";
    }
    out += apnsFacts(stored);
  }
  out += "</div></div>";
  (void)full;
  return out;
}

// A card's line in the compact list: status, app, title and body (a line
// each), thumbnail, the device token shortened, push type and how long ago.
// The whole line links to the push; the script opens it beside the list.
std::string cardRow(const StoredPush& stored, const CardContext& context) {
  std::string seq = std::to_string(stored.seq);
  std::string title, body, thumbnail, app;
  std::optional<DeliveryRecord> record =
      stored.status == "shown" || stored.status == "replaced" || stored.status == "not-displayed"
          ? recordOf(stored)
          : std::nullopt;
  if (record && record->status == DeliveryStatus::kNotDisplayed) {
    title = "Not displayed";
    body = record->notDisplayedReason;
  } else if (record && record->content) {
    title = record->content->title();
    if (!record->content->subtitle().empty())
      title += (title.empty() ? "" : " · ") + record->content->subtitle();
    body = record->content->body();
    for (const auto& attachment : record->attachments) {
      std::string extension = std::filesystem::path(attachment.storeName).extension().string();
      bool image = extension == ".jpg" || extension == ".jpeg" || extension == ".png" ||
                   extension == ".gif" || extension == ".webp";
      bool plain = !attachment.storeName.empty() && attachment.storeName[0] != '.';
      for (char c : attachment.storeName)
        plain = plain &&
                (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
      if (image && plain) {
        thumbnail = "/api/attachments/" + attachment.storeName;
        break;
      }
    }
  } else if (stored.status == "rejected") {
    title = "Turned away: " + std::to_string(stored.httpStatus);
    body = stored.reason;
  } else {
    json payload = json::parse(stored.push.payload, nullptr, false);
    if (payload.is_object() && payload.contains("aps") && payload["aps"].is_object()) {
      const json& alert = payload["aps"].value("alert", json());
      if (alert.is_string()) {
        body = alert.get<std::string>();
      } else if (alert.is_object()) {
        title = textOf(alert, "title");
        body = textOf(alert, "body");
      }
    }
  }
  if (!context.appName.empty()) {
    app = context.appName;
  } else {
    ShownNotification none;
    app = bannerAppName(none, stored, context);
  }
  const std::string& token = stored.push.deviceToken;
  std::string shortToken = token.size() > 12 ? token.substr(0, 8) + "…" : token;
  std::string out = "<a class=\"row\" href=\"/pushes/" + seq + "\" data-seq=\"" + seq + "\">";
  out += "<span class=\"row-status status-" + escaped(stored.status) + "\">" +
         escaped(stored.status) + "</span>";
  out += "<span class=\"row-app\">" + escaped(app) + "</span>";
  out += "<span class=\"row-text\"><span class=\"row-title\">" + escaped(title) +
         "</span><span class=\"row-body\">" + escaped(body) + "</span></span>";
  if (!thumbnail.empty())
    out += "<img class=\"row-thumb\" alt=\"\" src=\"" + escaped(thumbnail) + "\">";
  out += "<code class=\"row-token\" title=\"" + escaped(token) + "\">" + escaped(shortToken) +
         "</code>";
  out += "<span class=\"row-type\">" + escaped(stored.push.pushType) + "</span>";
  std::int64_t at = stored.deliveredAtMs.value_or(stored.receivedAtMs);
  out += "<time class=\"ago\" data-time=\"" + std::to_string(at) + "\" title=\"" +
         escaped(utcText(at)) + "\">" + escaped(utcText(at)) + "</time></a>";
  return out;
}

}  // namespace

std::string utcText(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts))
    return std::to_string(ms);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::optional<DeliveryRecord> recordOf(const StoredPush& stored) {
  if (stored.record.empty())
    return std::nullopt;
  std::string error;
  return decodeDeliveryRecord(stored.record, &error);
}

std::string renderPushCard(const StoredPush& stored, const CardContext& context) {
  std::string seq = std::to_string(stored.seq);
  std::string out = "<li class=\"push\" id=\"push-" + seq + "\" data-seq=\"" + seq +
                    "\" data-status=\"" + escaped(stored.status) + "\" data-device-token=\"" +
                    escaped(stored.push.deviceToken) + "\" data-apns-id=\"" +
                    escaped(stored.push.apnsId) + "\">";
  out += cardRow(stored, context);
  out += cardHead(stored, true);
  out += cardBody(stored, context, false);
  out += "</li>";
  return out;
}

std::string inboxPageHead(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
         escaped(title) +
         "</title>\n<link rel=\"stylesheet\" href=\"/inbox/preview.css\">\n"
         "<link rel=\"stylesheet\" href=\"/inbox/inbox.css\">\n"
         "<script src=\"/inbox/inbox.js\" defer></script>\n</head>\n<body>\n";
}

std::string renderPushPage(const StoredPush& stored, const CardContext& context) {
  std::string seq = std::to_string(stored.seq);
  std::string name = stored.push.apnsId.empty() ? "request " + seq : stored.push.apnsId;
  std::string out = inboxPageHead("Push " + name);
  out += "<main class=\"inbox push-page\" data-seq=\"" + seq + "\">";
  out += "<nav class=\"crumbs\"><a href=\"/\">Inbox</a></nav>";
  out += "<article class=\"push\" id=\"push-" + seq + "\" data-seq=\"" + seq + "\" data-status=\"" +
         escaped(stored.status) + "\" data-device-token=\"" + escaped(stored.push.deviceToken) +
         "\" data-apns-id=\"" + escaped(stored.push.apnsId) + "\">";
  out += cardHead(stored, false);
  if (stored.status != "rejected" && stored.status != "pending") {
    out += "<p class=\"actions\"><button type=\"button\" class=\"redeliver\" data-apns-id=\"" +
           escaped(stored.push.apnsId) + "\">Deliver again</button></p>";
  }
  out += cardBody(stored, context, true);

  // The payload as sent (its members in their order, its numbers as the
  // backend wrote them), laid out when it is JSON.
  const std::string& sent = stored.push.payload;
  std::string payloadText = json::accept(sent) ? indentedJSON(sent) : sent;
  out += "<section class=\"panel\" data-part=\"payload\"><h2>Payload</h2><pre class=\"log\">" +
         escaped(payloadText) + "</pre></section>";

  // The events of its delivery: arrival, the extension's structured log
  // records, the end.
  out += "<section class=\"panel\" data-part=\"events\"><h2>Delivery</h2><ol class=\"events\">";
  out += "<li>" + escaped(utcText(stored.receivedAtMs)) + ": received, " +
         escaped(stored.status == "rejected"
                     ? "answered " + std::to_string(stored.httpStatus) + " " + stored.reason
                     : std::string("answered 200")) +
         "</li>";
  std::optional<DeliveryRecord> record = recordOf(stored);
  const std::vector<std::string> log = record ? record->extension.log : std::vector<std::string>();
  for (const auto& line : log) {
    // A structured record, or a line of the platform's log.
    json record = json::parse(line, nullptr, false);
    std::string text;
    if (record.is_object() && record.contains("event")) {
      text = textOf(record, "category") + " " + textOf(record, "event");
      if (auto message = textOf(record, "message"); !message.empty())
        text += ": " + message;
    } else {
      text = line;
    }
    out += "<li>" + escaped(text) + "</li>";
  }
  if (stored.deliveredAtMs)
    out +=
        "<li>" + escaped(utcText(*stored.deliveredAtMs)) + ": " + escaped(stored.status) + "</li>";
  out += "</ol></section>";

  out += "<section class=\"panel\" data-part=\"extension-log\"><h2>The extension's log</h2>";
  if (log.empty()) {
    out += "<p class=\"muted\">Nothing logged.</p>";
  } else {
    out += "<pre class=\"log\">";
    for (const auto& line : log)
      out += escaped(line) + "\n";
    out += "</pre>";
  }
  out += "</section></article></main></body></html>\n";
  return out;
}

}  // namespace push_server
