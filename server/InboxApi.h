// The inbox's JSON API over HTTP/1.1 (libevent's evhttp) on the inbox
// port: the pushes in the log, their stored attachment files, and the
// virtual devices' state, with the inbox page (InboxSite) beside it. See
// docs/server.md for the routes. `answer` is every route without the
// socket: the HTTP server reads a request, answers it there and sends the
// answer (the fuzz target calls it directly).
//
// Thread rules: runs on the event loop's thread with the PushServer; create
// and destroy it there.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "server/inbox/InboxHttp.h"

struct event;
struct event_base;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

namespace push_server {

class InboxSite;
class PushServer;

class InboxApi {
 public:
  // Binds `address`:`port` (0 picks a free port); nullptr with `error` set
  // when it cannot.
  static std::unique_ptr<InboxApi> create(event_base* base,
                                          PushServer& server,
                                          const std::string& address,
                                          std::uint16_t port,
                                          std::string* error);
  // Not listening anywhere: requests come only through `answer`.
  InboxApi(event_base* base, PushServer& server);
  ~InboxApi();
  InboxApi(const InboxApi&) = delete;
  InboxApi& operator=(const InboxApi&) = delete;

  std::uint16_t port() const { return port_; }

  // When set, every request needs "Authorization: Bearer TOKEN" or the
  // session cookie; others get 401. A browser gets the cookie (HttpOnly,
  // SameSite=Strict, a random value, never the token) by opening any page
  // with "?token=TOKEN" once, and is sent on to the address without it.
  void setBearerToken(std::string token);
  // The app name on the banners when the extension lies in no app (see
  // CardContext::appName).
  void setAppName(std::string name);

  // One request, every route: the API's, the page's, the attachment files.
  InboxAnswer answer(const InboxRequest& request);

 private:
  // A request answered later (InboxAnswer::wait): no thread of its own,
  // a timer and the server's change notifications.
  struct Waiter {
    InboxApi* api;
    evhttp_request* request;
    evhttp_connection* connection;
    std::string apnsId;
    std::int64_t seq;
    event* timer = nullptr;
  };
  void startWaiting(evhttp_request* request, const InboxAnswer::Wait& wait);
  void finishWaiting(std::list<Waiter>::iterator waiter);
  void changed(std::int64_t seq);
  void checkArrivals();
  static void onArrivals(int, short, void* self);
  static void onWaitTimeout(int, short, void* waiter);
  static void onWaiterClosed(evhttp_connection* connection, void* waiter);
  static void onRequest(evhttp_request* request, void* self);
  void handle(evhttp_request* request);
  void route(const InboxRequest& request, const InboxTarget& target, InboxAnswer& answer);
  bool authenticated(const InboxRequest& request) const;

  PushServer& server_;
  evhttp* http_ = nullptr;
  std::unique_ptr<InboxSite> site_;  // the page, its events and "deliver again"
  event_base* base_;
  std::list<Waiter> waiters_;
  // For the waiters whose push is not in the log yet: the rows up to this
  // seq were looked at; the new ones are read a batch at a time.
  std::int64_t arrivalsChecked_ = 0;
  event* arrivals_ = nullptr;
  bool arrivalsDue_ = false;
  int changeObserver_ = 0;
  std::uint16_t port_ = 0;
  std::string bearerToken_;
  std::string session_;  // the session cookie's value while a token is set
};

}  // namespace push_server
