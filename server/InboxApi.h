// The inbox's JSON API over HTTP/1.1 (libevent's evhttp) on the inbox
// port: the pushes in the log, their stored attachment files, and the
// virtual devices' state. See docs/server.md for the routes.
//
// Thread rules: runs on the event loop's thread with the PushServer; create
// and destroy it there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct event_base;
struct evhttp;
struct evhttp_request;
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
  ~InboxApi();
  InboxApi(const InboxApi&) = delete;
  InboxApi& operator=(const InboxApi&) = delete;

  std::uint16_t port() const { return port_; }

  // When set, every request needs "Authorization: Bearer TOKEN"; others get
  // 401.
  void setBearerToken(std::string token) { bearerToken_ = std::move(token); }

 private:
  InboxApi(PushServer& server, evhttp* http);
  static void onRequest(evhttp_request* request, void* self);
  void handle(evhttp_request* request);

  PushServer& server_;
  evhttp* http_;
  std::unique_ptr<InboxSite> site_;  // the page, its events and "deliver again"
  std::uint16_t port_ = 0;
  std::string bearerToken_;
};

// The path of a request split at '/' and each part decoded; "/" gives none.
std::vector<std::string> inboxPathParts(const std::string& path);

// Whether `token` is a device token: hex digits, an even number of them.
bool isDeviceToken(const std::string& token);
