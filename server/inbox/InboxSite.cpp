#include "server/inbox/InboxSite.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "device/Preview.h"
#include "server/PushServer.h"
#include "server/apns/Validation.h"
#include "server/inbox/Cards.h"
#include "server/inbox/InboxAssets.h"

namespace push_server {

using namespace device;

namespace {

using nlohmann::json;

// Scripts only from the inbox itself, no inline script or style, nothing
// from elsewhere; images may also be data: URLs.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// How often an idle event stream gets a comment, so that a client that went
// away is noticed.
constexpr int kKeepAliveSeconds = 15;

// The pushes the list shows at once; scrolling to its end loads as many
// older ones.
constexpr std::int64_t kListed = 50;

const char* kStatuses[] = {"pending",   "shown",   "not-displayed", "replaced",
                           "discarded", "expired", "rejected"};

std::string lowercase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isStatus(const std::string& status) {
  for (const char* known : kStatuses) {
    if (status == known)
      return true;
  }
  return false;
}

void reply(InboxAnswer& answer, int status, const char* type, std::string body) {
  answer.status = status;
  answer.addHeader("Content-Type", type);
  answer.addHeader("Cache-Control", "no-store");
  answer.body = std::move(body);
}

void replyJSON(InboxAnswer& answer, int status, const json& body) {
  reply(answer, status, "application/json; charset=utf-8",
        body.dump(-1, ' ', false, json::error_handler_t::replace));
}

void replyError(InboxAnswer& answer, int status, const std::string& message) {
  std::string page = inboxPageHead("Inbox: " + std::to_string(status)) +
                     "<main class=\"inbox\"><nav class=\"crumbs\"><a href=\"/\">Inbox</a></nav>"
                     "<p class=\"verdict rejected\">" +
                     htmlEscape(message) + "</p></main></body></html>\n";
  reply(answer, status, "text/html; charset=utf-8", page);
}

CardContext cardContext(PushServer& server, const std::string& appName) {
  CardContext context;
  context.store = server.store();
  context.appName = appName;
  return context;
}

// The "progress" event of a push being delivered.
std::string progressEvent(const DeliveryQueue::Progress& progress) {
  json event{{"seq", progress.seq},
             {"apnsId", progress.apnsId},
             {"deviceToken", progress.deviceToken},
             {"bytes", progress.download.bytes},
             {"expected",
              progress.download.expected >= 0 ? json(progress.download.expected) : json(nullptr)}};
  return "event: progress\ndata: " + event.dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n\n";
}

std::string selectOption(const char* value, const char* label, const std::string& chosen) {
  return std::string("<option value=\"") + value + "\"" + (chosen == value ? " selected" : "") +
         ">" + label + "</option>";
}

}  // namespace

void InboxSite::addSecurityHeaders(InboxAnswer& answer) {
  answer.addHeader("Content-Security-Policy", kPolicy);
  answer.addHeader("X-Content-Type-Options", "nosniff");
  answer.addHeader("Referrer-Policy", "no-referrer");
  answer.addHeader("X-Frame-Options", "DENY");
}

InboxSite::InboxSite(event_base* base, PushServer& server) : server_(server) {
  server_.setOnChange([this](std::int64_t seq) { changed(seq); });
  server_.setOnProgress([this](const DeliveryQueue::Progress& progress) { progressed(progress); });
  keepAlive_ = event_new(base, -1, EV_PERSIST, &InboxSite::onKeepAlive, this);
  timeval interval{kKeepAliveSeconds, 0};
  event_add(keepAlive_, &interval);
}

InboxSite::~InboxSite() {
  server_.setOnChange(nullptr);
  server_.setOnProgress(nullptr);
  event_free(keepAlive_);
  // Freeing the evhttp server closed every stream (onClosed) already.
  subscribers_.clear();
}

bool InboxSite::answer(const InboxRequest& request,
                       const InboxTarget& target,
                       InboxAnswer& answer) {
  const auto& parts = target.parts;
  bool get = request.method == "GET" || request.method == "HEAD";
  auto onlyGet = [&] {
    if (get)
      return true;
    answer.addHeader("Allow", "GET");
    replyError(answer, 405, "Only GET is answered here.");
    return false;
  };

  if (parts.empty()) {
    if (onlyGet())
      servePage(target, answer);
    return true;
  }
  if (parts[0] == "inbox" && parts.size() == 2) {
    if (!onlyGet())
      return true;
    auto asset = inboxAsset(parts[1]);
    if (!asset) {
      replyError(answer, 404, "No such file.");
      return true;
    }
    answer.status = 200;
    answer.addHeader("Content-Type", asset->type);
    answer.addHeader("Cache-Control", "no-cache");
    answer.body.assign(asset->bytes.data(), asset->bytes.size());
    return true;
  }
  if (parts[0] == "pushes" && parts.size() == 2) {
    if (onlyGet())
      servePushPage(parts[1], answer);
    return true;
  }
  if (parts[0] != "api" || parts.size() < 2)
    return false;
  if (parts[1] == "events" && parts.size() == 2) {
    if (!onlyGet())
      return true;
    auto token = target.query.find("deviceToken");
    answer.status = 200;
    answer.addHeader("Content-Type", "text/event-stream; charset=utf-8");
    answer.addHeader("Cache-Control", "no-store");
    answer.eventStream = token == target.query.end() ? "" : lowercase(token->second);
    return true;
  }
  if (parts[1] == "notifications" && parts.size() == 4 && parts[3] == "redeliver") {
    if (request.method != "POST") {
      answer.addHeader("Allow", "POST");
      replyJSON(answer, 405, {{"error", "method not allowed here; use POST"}});
      return true;
    }
    redeliver(lowercase(parts[2]), answer);
    return true;
  }
  if (parts[1] == "notifications" && parts.size() == 2 && request.method == "DELETE") {
    // The API empties the log once this returns; the pages drop the cards
    // of the pushes it removes (all but the pending ones).
    for (auto& subscriber : subscribers_)
      send(subscriber, "event: cleared\ndata: {}\n\n");
    return false;
  }
  return false;
}

void InboxSite::servePage(const InboxTarget& target, InboxAnswer& answer) {
  auto value = [&](const char* name) {
    auto found = target.query.find(name);
    return found == target.query.end() ? std::string() : found->second;
  };
  PushFilter filter;
  filter.limit = kListed;
  filter.deviceToken = lowercase(value("deviceToken"));
  filter.status = value("status");
  // Every filter that is not one, each told.
  std::string problem;
  if (!filter.deviceToken.empty() && !apns::isDeviceToken(filter.deviceToken)) {
    problem = "A device token is hex digits, an even number of them; showing every device.";
    filter.deviceToken.clear();
  }
  if (!filter.status.empty() && !isStatus(filter.status)) {
    problem += std::string(problem.empty() ? "" : " ") + "There is no status \"" + filter.status +
               "\"; showing every status.";
    filter.status.clear();
  }
  filter.text = value("q");
  filter.pushType = value("pushType");
  filter.topic = value("topic");
  auto tell = [&](const std::string& what) {
    problem += std::string(problem.empty() ? "" : " ") + what;
  };
  if (filter.text.size() > 256) {
    tell("A search is at most 256 characters; showing every push.");
    filter.text.clear();
  }
  bool plainType = filter.pushType.size() <= 64;
  for (char c : filter.pushType)
    plainType = plainType && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  if (!plainType) {
    tell("A push type is a word such as alert or background; showing every type.");
    filter.pushType.clear();
  }
  if (filter.topic.size() > 255) {
    tell("A topic is at most 255 characters; showing every topic.");
    filter.topic.clear();
  }
  if (std::string before = value("before"); !before.empty()) {
    char* end = nullptr;
    long long seq = std::strtoll(before.c_str(), &end, 10);
    if (end && !*end && seq > 0 && seq < (1LL << 62))
      filter.before = seq;
  }

  // The push the address names (?push=SEQ), drawn at once beside the list;
  // the script keeps it current.
  std::string chosen;
  if (std::string seqText = value("push"); !seqText.empty()) {
    char* end = nullptr;
    long long seq = std::strtoll(seqText.c_str(), &end, 10);
    std::optional<StoredPush> push;
    if (end && !*end && seq > 0)
      push = server_.log().find(static_cast<std::int64_t>(seq));
    if (push) {
      std::string page = renderPushPage(*push, cardContext(server_, appName_));
      std::size_t from = page.find("<article");
      std::size_t to = page.rfind("</article>");
      if (from != std::string::npos && to != std::string::npos && to > from)
        chosen = "<button type=\"button\" class=\"back\" id=\"back\">Back to the list</button>" +
                 page.substr(from, to + std::strlen("</article>") - from);
    }
  }

  std::string out = inboxPageHead("Inbox");
  out += std::string("<main class=\"inbox\"") + (chosen.empty() ? "" : " data-view=\"detail\"") +
         " data-device-token=\"" + htmlEscape(filter.deviceToken) + "\" data-status=\"" +
         htmlEscape(filter.status) + "\" data-q=\"" + htmlEscape(filter.text) +
         "\" data-push-type=\"" + htmlEscape(filter.pushType) + "\" data-topic=\"" +
         htmlEscape(filter.topic) + "\">";
  out +=
      "<header class=\"inbox-head\"><div class=\"inbox-title\"><h1>Inbox</h1><p>Every push "
      "this server received, newest first, as the device shows it.</p></div>"
      "<p class=\"live\" id=\"live\" data-state=\"connecting\">connecting</p></header>";
  out += "<form class=\"filters\" id=\"filters\" method=\"get\" action=\"/\">";
  out +=
      "<label>Device token <input name=\"deviceToken\" id=\"filter-token\" "
      "autocomplete=\"off\" spellcheck=\"false\" placeholder=\"any\" value=\"" +
      htmlEscape(filter.deviceToken) + "\"></label>";
  out += "<label>Status <select name=\"status\" id=\"filter-status\">";
  out += selectOption("", "any", filter.status);
  for (const char* status : kStatuses)
    out += selectOption(status, status, filter.status);
  out += "</select></label>";
  out +=
      "<label class=\"search\">Search <input type=\"search\" name=\"q\" id=\"filter-q\" "
      "autocomplete=\"off\" placeholder=\"title, body, token, topic, apns-id, collapse id\" "
      "value=\"" +
      htmlEscape(filter.text) + "\"></label>";
  out +=
      "<label>Push type <input name=\"pushType\" id=\"filter-type\" autocomplete=\"off\" "
      "spellcheck=\"false\" placeholder=\"any\" list=\"push-types\" value=\"" +
      htmlEscape(filter.pushType) + "\"></label><datalist id=\"push-types\">";
  for (const char* type : {"alert", "background", "voip", "liveactivity", "complication",
                           "fileprovider", "location", "mdm", "pushtotalk", "widgets"})
    out += std::string("<option value=\"") + type + "\"></option>";
  out +=
      "</datalist><label>Topic <input name=\"topic\" id=\"filter-topic\" autocomplete=\"off\" "
      "spellcheck=\"false\" placeholder=\"any\" value=\"" +
      htmlEscape(filter.topic) + "\"></label>";
  out += "<button type=\"submit\">Filter</button>";
  out += "<button type=\"button\" id=\"clear\" class=\"danger\">Clear</button></form>";
  if (!problem.empty())
    out += "<p class=\"verdict rejected\" id=\"filter-problem\">" + htmlEscape(problem) + "</p>";

  auto pushes = server_.log().list(filter);
  // The list, and beside it (or instead of it on a narrow screen) the push
  // chosen in it.
  out += "<div class=\"split\"><div class=\"list-pane\">";
  out += std::string("<p class=\"empty\" id=\"empty\"") + (pushes.empty() ? "" : " hidden") +
         ">No pushes yet. Send one to the server's APNs address and it appears here.</p>";
  out += "<ol class=\"pushes\" id=\"pushes\">";
  CardContext context = cardContext(server_, appName_);
  for (const auto& push : pushes)
    out += renderPushCard(push, context);
  out += "</ol>";
  // A full page may have older pushes behind it: the script loads them
  // when this comes into view.
  if (std::int64_t(pushes.size()) == kListed)
    out += "<p class=\"more\" id=\"more\" data-before=\"" + std::to_string(pushes.back().seq) +
           "\">Older pushes…</p>";
  out += "</div><section class=\"detail\" id=\"detail\" aria-live=\"polite\"" +
         std::string(chosen.empty() ? " hidden" : "") + ">" + chosen + "</section></div>";
  out += "</main></body></html>\n";
  reply(answer, 200, "text/html; charset=utf-8", std::move(out));
}

void InboxSite::servePushPage(const std::string& seqText, InboxAnswer& answer) {
  char* end = nullptr;
  long long seq = std::strtoll(seqText.c_str(), &end, 10);
  std::optional<StoredPush> push;
  if (!seqText.empty() && end && !*end && seq > 0)
    push = server_.log().find(static_cast<std::int64_t>(seq));
  if (!push) {
    replyError(answer, 404, "There is no push " + seqText + " in the inbox.");
    return;
  }
  reply(answer, 200, "text/html; charset=utf-8",
        renderPushPage(*push, cardContext(server_, appName_)));
}

void InboxSite::redeliver(const std::string& apnsId, InboxAnswer& answer) {
  auto push = server_.log().find(apnsId);
  if (!push) {
    replyJSON(answer, 404, {{"error", "no push with apns-id " + apnsId + " in the log"}});
    return;
  }
  if (push->status == "rejected" || push->status == "pending") {
    replyJSON(answer, 409,
              {{"error", "a " + push->status + " push is not delivered again: only one the " +
                             "device has had"}});
    return;
  }
  auto seq = server_.redeliver(*push);
  if (!seq) {
    replyJSON(answer, 500,
              {{"error", "the push log cannot be written: " + server_.log().lastError()}});
    return;
  }
  auto again = server_.log().find(*seq);
  replyJSON(answer, 202,
            {{"seq", *seq},
             {"apnsId", again ? again->push.apnsId : std::string()},
             {"page", "/pushes/" + std::to_string(*seq)}});
}

void InboxSite::subscribe(evhttp_request* request, const InboxAnswer& answer) {
  evkeyvalq* headers = evhttp_request_get_output_headers(request);
  for (const auto& [name, value] : answer.headers)
    evhttp_add_header(headers, name.c_str(), value.c_str());
  const std::string deviceToken = answer.eventStream.value_or("");
  evhttp_connection* connection = evhttp_request_get_connection(request);
  // The stream stays open for as long as the page does.
  evhttp_connection_set_timeout(connection, 24 * 60 * 60);
  evhttp_send_reply_start(request, answer.status, "OK");
  subscribers_.push_back({request, connection, deviceToken});
  evhttp_connection_set_closecb(connection, &InboxSite::onClosed, this);
  send(subscribers_.back(), "retry: 1000\n: the inbox's pushes, as they come\n\n");
  for (const auto& [seq, progress] : progress_) {
    if (deviceToken.empty() || deviceToken == progress.deviceToken)
      send(subscribers_.back(), progressEvent(progress));
  }
}

void InboxSite::send(Subscriber& subscriber, const std::string& text) {
  evbuffer* buffer = evbuffer_new();
  evbuffer_add(buffer, text.data(), text.size());
  evhttp_send_reply_chunk(subscriber.request, buffer);
  evbuffer_free(buffer);
}

void InboxSite::onClosed(evhttp_connection* connection, void* self) {
  auto* site = static_cast<InboxSite*>(self);
  site->subscribers_.remove_if([connection](const Subscriber& subscriber) {
    if (subscriber.connection != connection)
      return false;
    // A stream the client closed was taken off its connection and is ours
    // to end, which frees it; one still on its connection (the server is
    // being freed) goes with the connection.
    if (!evhttp_request_get_connection(subscriber.request))
      evhttp_send_reply_end(subscriber.request);
    return true;
  });
}

void InboxSite::onKeepAlive(int, short, void* self) {
  auto* site = static_cast<InboxSite*>(self);
  for (auto& subscriber : site->subscribers_)
    site->send(subscriber, ": still here\n\n");
}

void InboxSite::progressed(const DeliveryQueue::Progress& progress) {
  progress_[progress.seq] = progress;
  if (subscribers_.empty())
    return;
  std::string text = progressEvent(progress);
  for (auto& subscriber : subscribers_) {
    if (subscriber.deviceToken.empty() || subscriber.deviceToken == progress.deviceToken)
      send(subscriber, text);
  }
}

void InboxSite::changed(std::int64_t seq) {
  // Progress comes before the row's change that ends the delivery.
  progress_.erase(seq);
  if (subscribers_.empty())
    return;
  if (seq == 0) {
    PushFilter newest;
    newest.limit = 1;
    auto rows = server_.log().list(newest);
    if (rows.empty())
      return;
    seq = rows.front().seq;
  }
  publish(seq);
}

void InboxSite::publish(std::int64_t seq) {
  auto push = server_.log().find(seq);
  if (!push)
    return;
  std::vector<StoredPush> rows{*push};
  CardContext context = cardContext(server_, appName_);
  for (const auto& row : rows) {
    json event{{"seq", row.seq},
               {"apnsId", row.push.apnsId},
               {"deviceToken", row.push.deviceToken},
               {"pushType", row.push.pushType},
               {"topic", row.push.topic},
               {"status", row.status},
               {"html", renderPushCard(row, context)}};
    std::string text =
        "event: push\ndata: " + event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    for (auto& subscriber : subscribers_) {
      if (subscriber.deviceToken.empty() || subscriber.deviceToken == row.push.deviceToken)
        send(subscriber, text);
    }
  }
}

}  // namespace push_server
