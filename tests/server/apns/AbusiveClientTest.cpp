// Clients that break HTTP/2's rules, driven through nghttp2's own client
// session over a plain socket: streams opened and reset at once, more
// streams than the server advertised. The server stays up, delivers nothing
// it should not, and serves the next client.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/apns/Endpoint.h"
#include "tests/server/apns/SigningKey.h"

using namespace apns;

namespace {

const std::string kTopic = "com.example.app";
const std::string kPath = "/3/device/0a1b2c3d4e5f";
const std::string kAlert = R"({"aps":{"alert":"hello"}})";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A plaintext endpoint on its own loop thread whose sink counts pushes.
class Server {
 public:
  explicit Server(bool singleStreamUntilToken = true) : base_(event_base_new()) {
    EndpointConfig config;
    config.port = 0;
    config.plaintext = true;
    config.appTopic = kTopic;
    config.limits.singleStreamUntilToken = singleStreamUntilToken;
    std::string error;
    endpoint_ = ApnsEndpoint::create(
        base_, config,
        [this](const AcceptedPush&) {
          ++pushes;
          return ApnsResponse{};
        },
        nullptr, &error);
    if (!endpoint_)
      throw std::runtime_error(error);
    tick_ = event_new(base_, -1, EV_PERSIST, onTick, this);
    timeval interval{0, 20'000};
    event_add(tick_, &interval);
    thread_ = std::thread([this] { event_base_dispatch(base_); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    endpoint_.reset();
    event_free(tick_);
    event_base_free(base_);
  }
  std::uint16_t port() const { return endpoint_->port(); }
  // The endpoint begins its shutdown on its loop's next tick.
  void beginShutdown() { shutdown_ = true; }
  std::atomic<int> pushes{0};

 private:
  static void onTick(evutil_socket_t, short, void* data) {
    auto* self = static_cast<Server*>(data);
    if (self->shutdown_.exchange(false))
      self->endpoint_->beginShutdown();
    if (self->stop_)
      event_base_loopbreak(self->base_);
  }
  event_base* base_;
  event* tick_ = nullptr;
  std::unique_ptr<ApnsEndpoint> endpoint_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> shutdown_{false};
};

// An HTTP/2 client session over a blocking socket, driven step by step.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
    // A guard against a server that never answers, not a measurement.
    timeval guard{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawClient() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  // kPending sends the headers and holds the body back for ever.
  enum class Body { kAlert, kPending };
  std::int32_t request(const std::string& token, Body kind = Body::kAlert) {
    std::string authority = "127.0.0.1";
    std::string bearer = "bearer " + token;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "http"},       {":authority", authority},
        {":path", kPath},    {"authorization", bearer}, {"apns-topic", kTopic}};
    std::vector<nghttp2_nv> headers;
    for (auto& [name, value] : fields)
      headers.push_back({reinterpret_cast<uint8_t*>(name.data()),
                         reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider body;
    body.source.ptr = this;
    body.read_callback = kind == Body::kAlert ? readBody : holdBody;
    std::int32_t id =
        nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, nullptr);
    return id;
  }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  // False once the server no longer takes what is sent.
  bool send() { return nghttp2_session_send(session_) == 0 && !broken_; }
  // Reads until the server closes the connection or `done` holds.
  void receive(const std::function<bool()>& done) {
    unsigned char buffer[16384];
    while (!done()) {
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0)
        return;
      if (nghttp2_session_mem_recv(session_, buffer, std::size_t(count)) < 0)
        return;
      nghttp2_session_send(session_);
    }
  }

  bool settingsReceived = false;
  std::optional<std::uint32_t> goawayError;
  std::string goawayData;                        // its opaque data
  std::map<std::int32_t, std::string> statuses;  // stream → :status
  std::map<std::int32_t, std::uint32_t> closedWith;

 private:
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* self = static_cast<RawClient*>(user);
    ssize_t sent = ::send(self->fd_, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      self->broken_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return sent;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<RawClient*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goawayError = frame->goaway.error_code;
      self->goawayData.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                              frame->goaway.opaque_data_len);
    }
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
      self->settingsReceived = true;
    return 0;
  }
  static int onHeader(nghttp2_session*,
                      const nghttp2_frame* frame,
                      const uint8_t* name,
                      size_t nameLength,
                      const uint8_t* value,
                      size_t valueLength,
                      uint8_t,
                      void* user) {
    if (std::string(reinterpret_cast<const char*>(name), nameLength) == ":status")
      static_cast<RawClient*>(user)->statuses[frame->hd.stream_id] =
          std::string(reinterpret_cast<const char*>(value), valueLength);
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, uint32_t error, void* user) {
    static_cast<RawClient*>(user)->closedWith[id] = error;
    return 0;
  }
  static ssize_t readBody(nghttp2_session*,
                          std::int32_t,
                          uint8_t* buffer,
                          size_t length,
                          uint32_t* flags,
                          nghttp2_data_source*,
                          void*) {
    std::size_t count = std::min(length, kAlert.size());
    std::memcpy(buffer, kAlert.data(), count);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(count);
  }

  static ssize_t holdBody(nghttp2_session*,
                          std::int32_t,
                          uint8_t*,
                          size_t,
                          uint32_t*,
                          nghttp2_data_source*,
                          void*) {
    return NGHTTP2_ERR_DEFERRED;
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool broken_ = false;
};

std::string goodToken() {
  static const SigningKey key;
  return key.token("KEY1234567", "TEAM123456", now());
}

TEST(AbusiveClient, RapidResetIsToldToGoAway) {
  Server server;
  {
    RawClient client(server.port());
    // It keeps to the stream limit the server advertises, so that the
    // server has nothing to answer but the resets.
    ASSERT_TRUE(client.send());
    client.receive([&] { return client.settingsReceived; });
    ASSERT_TRUE(client.settingsReceived);
    // Each stream's headers go out, then at once its reset; the server never
    // sees a whole request.
    for (int i = 0; i < 3000; ++i) {
      std::int32_t id = client.request(goodToken(), RawClient::Body::kPending);
      if (!client.send())
        break;
      client.reset(id);
      if (!client.send())
        break;
    }
    client.receive([&] { return client.goawayError.has_value(); });
    ASSERT_TRUE(client.goawayError.has_value());
    EXPECT_EQ(*client.goawayError, std::uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    // As the push service does: the reason in the GOAWAY's data.
    EXPECT_EQ(client.goawayData, R"({"reason":"TooManyRequests"})");
  }
  EXPECT_EQ(server.pushes, 0);

  RawClient next(server.port());
  std::int32_t id = next.request(goodToken());
  next.send();
  next.receive([&] { return next.closedWith.count(id) > 0; });
  EXPECT_EQ(next.statuses[id], "200");
  EXPECT_EQ(server.pushes, 1);
}

// Not an abusive client: one the server leaves when it shuts down hears why
// in the GOAWAY's data, as the push service tells it.
TEST(ServerShutdown, TellsAnOpenConnectionWhyInTheGoawaysData) {
  Server server;
  RawClient client(server.port());
  std::int32_t id = client.request(goodToken());
  ASSERT_TRUE(client.send());
  client.receive([&] { return client.closedWith.count(id) > 0; });
  ASSERT_EQ(client.statuses[id], "200");
  server.beginShutdown();
  client.receive([&] { return client.goawayError.has_value(); });
  ASSERT_TRUE(client.goawayError.has_value());
  EXPECT_EQ(*client.goawayError, std::uint32_t(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.goawayData, R"({"reason":"Shutdown"})");
}

TEST(AbusiveClient, StreamsPastTheAdvertisedLimitAreRefused) {
  Server server;
  RawClient client(server.port());
  // Fifty requests sent before the server's SETTINGS (one stream) was read.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 50; ++i)
    ids.push_back(client.request(goodToken()));
  ASSERT_TRUE(client.send());
  client.receive([&] { return client.closedWith.size() == ids.size(); });
  ASSERT_EQ(client.closedWith.size(), ids.size());
  int answered = 0, refused = 0;
  for (auto id : ids) {
    if (client.statuses[id] == "200")
      ++answered;
    else if (client.closedWith[id] == NGHTTP2_REFUSED_STREAM)
      ++refused;
  }
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(answered + refused, int(ids.size()));
  EXPECT_EQ(server.pushes, answered);
}

}  // namespace
