// The inbox's web page on the inbox port, beside the JSON API: the list of
// pushes at "/", each push's own page at "/pushes/SEQ", the page's script
// and style sheets under "/inbox/", the live feed "GET /api/events"
// (Server-Sent Events: one "push" event, with the card's HTML, each time a
// row of the log is added or changes; "progress", with the bytes so far and
// the expected length, while a pending push's download runs, the latest
// figure of each again to a stream that opens meanwhile; "cleared" when the
// inbox is emptied)
// and "POST /api/notifications/APNSID/redeliver". Every answer of the inbox
// port carries addSecurityHeaders()'s policy: the page runs only the script
// it is served, and loads nothing from elsewhere.
//
// Thread rules: the event loop's thread only, with the PushServer it was
// made for; it must outlive no PushServer and be destroyed after the evhttp
// server whose requests it answered has been freed.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "server/DeliveryQueue.h"
#include "server/inbox/InboxHttp.h"

struct event;
struct event_base;
struct evhttp_connection;
struct evhttp_request;

namespace push_server {

class PushServer;

class InboxSite {
 public:
  InboxSite(event_base* base, PushServer& server);
  ~InboxSite();
  InboxSite(const InboxSite&) = delete;
  InboxSite& operator=(const InboxSite&) = delete;

  // Answers `request` in `answer` when its path is the site's; false to
  // leave it to the API. The event stream is only asked for here
  // (answer.eventStream): the server then calls subscribe.
  bool answer(const InboxRequest& request, const InboxTarget& target, InboxAnswer& answer);
  // Starts the event stream on `request` with `answer`'s status and headers.
  void subscribe(evhttp_request* request, const InboxAnswer& answer);

  // The app name on the banners when the extension lies in no app.
  void setAppName(std::string name) { appName_ = std::move(name); }

  // The inbox's Content-Security-Policy and its companions, for any answer.
  static void addSecurityHeaders(InboxAnswer& answer);

 private:
  struct Subscriber {
    evhttp_request* request;
    evhttp_connection* connection;
    std::string deviceToken;  // the filter it asked for; empty: any
  };
  void changed(std::int64_t seq);
  void progressed(const DeliveryQueue::Progress& progress);
  void publish(std::int64_t seq);
  void send(Subscriber& subscriber, const std::string& text);
  void servePage(const InboxTarget& target, InboxAnswer& answer);
  void servePushPage(const std::string& seq, InboxAnswer& answer);
  void redeliver(const std::string& apnsId, InboxAnswer& answer);
  static void onClosed(evhttp_connection* connection, void* self);
  static void onKeepAlive(int, short, void* self);

  PushServer& server_;
  std::string appName_;
  std::list<Subscriber> subscribers_;
  // The latest progress of each push being delivered, by seq, until its row
  // changes (it is delivered, or replaced).
  std::map<std::int64_t, DeliveryQueue::Progress> progress_;
  event* keepAlive_ = nullptr;
};

}  // namespace push_server
