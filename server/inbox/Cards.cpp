#include "server/inbox/Cards.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "device/Preview.h"
#include "device/ReportText.h"
#include "platform/UNNotificationAttachment.h"
#include "platform/URL.h"
#include "protocol/Content.h"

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

// A stored report is read as it is: a member of another kind, or null (what
// a report gives for what was not measured), counts as missing.
bool flagOf(const json& object, const char* key) {
  if (!object.is_object())
    return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::int64_t> numberOf(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object())
    return std::nullopt;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end())
      continue;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX)
      return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && !it->is_number_unsigned())
      return it->get<std::int64_t>();
    if (it->is_number_float() && std::fabs(it->get<double>()) < 9.2e18)
      return static_cast<std::int64_t>(it->get<double>());
  }
  return std::nullopt;
}

const json& extensionOf(const json& report) {
  static const json kNone = json::object();
  if (!report.is_object())
    return kNone;
  auto it = report.find("extension");
  return it != report.end() && it->is_object() ? *it : kNone;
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

std::string bars(const json& report) {
  const json& extension = extensionOf(report);
  if (!flagOf(extension, "ran"))
    return "<div class=\"bars\" data-part=\"bars\"><p class=\"muted\">The extension did not "
           "run: no time or memory of its own.</p></div>";
  std::string out = "<div class=\"bars\" data-part=\"bars\">";
  bar(out, "Time", "time", numberOf(extension, {"elapsedMs"}),
      numberOf(extension, {"timeLimitMs"}).value_or(30000), &milliseconds);
  bar(out, "Memory", "memory",
      numberOf(extension, {"peakFootprintBytes", "peakMemoryBytes", "peakBytes"}),
      numberOf(extension, {"memoryLimitBytes"}).value_or(24 << 20), &megabytes);
  out += "</div>";
  return out;
}

PreviewOptions previewOptions(const ShownNotification& shown, const CardContext& context) {
  PreviewOptions options;
  if (context.appNameFor && !shown.bundle.empty())
    options.appName = context.appNameFor(shown.bundle);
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
  std::optional<ShownNotification> shown =
      stored.status == "rejected" || stored.status == "pending" || stored.status == "expired"
          ? std::nullopt
          : shownFromReport(stored.report);
  if (shown) {
    PreviewOptions options = previewOptions(*shown, context);
    // The banner tells how long ago the device showed it.
    options.shownAtMs = stored.deliveredAtMs.value_or(stored.receivedAtMs);
    PreviewParts parts = renderPreviewParts(*shown, options);
    out += parts.device;
    out += "<div class=\"push-facts\">";
    out += bars(stored.report);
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
    } else {
      out += "<p class=\"verdict\" data-field=\"verdict\">No report of its delivery.</p>";
    }
    out += apnsFacts(stored);
  }
  out += "</div></div>";
  (void)full;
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

std::optional<ShownNotification> shownFromReport(const json& report) {
  if (!report.is_object())
    return std::nullopt;
  ShownNotification shown;
  std::shared_ptr<UNMutableNotificationContent> content;
  try {
    content = extension_protocol::contentFromJSON(report);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<UNNotificationAttachment>> attachments;
  if (auto it = report.find("attachments"); it != report.end() && it->is_array()) {
    for (const auto& item : *it) {
      auto url = URL::fromString(textOf(item, "url"));
      if (!url)
        continue;
      std::uint64_t size = item.contains("size") && item["size"].is_number_unsigned()
                               ? item["size"].get<std::uint64_t>()
                               : 0;
      attachments.push_back(std::make_shared<UNNotificationAttachment>(
          textOf(item, "identifier"), *url, textOf(item, "type"), textOf(item, "mimeType"), size));
    }
  }
  content->setAttachments(std::move(attachments));
  shown.content = content;
  shown.requestIdentifier = textOf(report, "requestIdentifier");
  shown.simulatorTargetBundle = textOf(report, "simulatorTargetBundle");
  const json& extension = extensionOf(report);
  shown.ran = flagOf(extension, "ran");
  shown.answered = textOf(extension, "answered").empty() ? "none" : textOf(extension, "answered");
  shown.elapsedMs = numberOf(extension, {"elapsedMs"}).value_or(0);
  shown.bundle = textOf(extension, "bundle");
  shown.notRunReason = textOf(extension, "notRunReason");
  shown.ending = textOf(extension, "ending");
  if (auto reason = textOf(extension, "fallbackReason"); !reason.empty())
    shown.fallbackReasons.push_back(reason);
  if (auto principal = textOf(extension, "principalClass"); !principal.empty())
    shown.ready = {{"principalClass", principal}};
  auto lines = [](const json& object, const char* key) {
    std::vector<std::string> out;
    if (object.is_object() && object.contains(key) && object[key].is_array()) {
      for (const auto& line : object[key]) {
        if (line.is_string())
          out.push_back(line.get<std::string>());
      }
    }
    return out;
  };
  shown.log = lines(extension, "log");
  shown.notes = lines(report, "notes");
  shown.warnings = lines(report, "warnings");
  return shown;
}

std::string renderPushCard(const StoredPush& stored,
                           const json& described,
                           const CardContext& context) {
  (void)described;
  std::string seq = std::to_string(stored.seq);
  std::string out = "<li class=\"push\" id=\"push-" + seq + "\" data-seq=\"" + seq +
                    "\" data-status=\"" + escaped(stored.status) + "\" data-device-token=\"" +
                    escaped(stored.push.deviceToken) + "\" data-apns-id=\"" +
                    escaped(stored.push.apnsId) + "\">";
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

std::string renderPushPage(const StoredPush& stored,
                           const json& described,
                           const CardContext& context) {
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

  // The payload as sent, pretty-printed when it is JSON.
  json payload =
      described.is_object() && described.contains("payload") ? described["payload"] : json();
  // Its numbers as the backend wrote them (1e2, not 100.0).
  std::string payloadText =
      payload.is_string() ? payload.get<std::string>()
                          : dumpWithNumberTexts(payload, numberTextsOf(stored.push.payload), 2);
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
  const json& extension = extensionOf(stored.report);
  std::vector<std::string> log;
  if (extension.contains("log") && extension["log"].is_array()) {
    for (const auto& line : extension["log"]) {
      if (line.is_string())
        log.push_back(line.get<std::string>());
    }
  }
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
