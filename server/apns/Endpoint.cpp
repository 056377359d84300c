#include "server/apns/Endpoint.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "posix/Clock.h"
#include "server/apns/Validation.h"

namespace apns {

namespace {

// Output waiting in a connection's buffer past which the session produces no
// more frames and the connection reads no more, until the peer took it.
constexpr std::size_t kOutputHighWater = 64 * 1024;
constexpr std::size_t kRejectedPayloadBytes = 4096;
// A body over the limit is answered at once, and what follows is read and
// dropped up to this many bytes (so that clients that send the whole body
// before they read get their 413), then the stream is reset.
constexpr std::size_t kDiscardLimit = 1 << 20;
// CONTINUATION frames one header block may take. A longer block is past any
// header list this endpoint reads, and decoding it still costs: the client
// is dropped.
constexpr int kMaxContinuations = 4;

// GOAWAY with the push service's reason as its data, {"reason": "..."}, as
// the answers to requests carry it.
void sendGoaway(nghttp2_session* session,
                std::int32_t lastStream,
                std::uint32_t error,
                const char* reason) {
  std::string data = nlohmann::json{{"reason", reason}}.dump();
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, lastStream, error,
                        reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// "https://HOST:PORT", or "http://HOST:PORT" in plaintext.
std::string urlOf(const EndpointConfig& config, std::uint16_t port) {
  const std::string& host = config.address;
  bool v6 = host.find(':') != std::string::npos;
  return std::string(config.plaintext ? "http://" : "https://") + (v6 ? "[" : "") + host +
         (v6 ? "]" : "") + ":" + std::to_string(port);
}

std::string openSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty())
      text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

struct Stream {
  std::int32_t id = 0;
  std::string method, path;
  HeaderList headers;
  std::size_t headerBytes = 0;
  std::string body;
  bool bodyTooLarge = false;
  bool answered = false;
  bool held = false;  // its answer waits for ApnsEndpoint::releaseAnswers
  // Body bytes read past the limit and dropped; past kDiscardLimit the
  // stream is reset.
  std::size_t discarded = 0;
  bool reset = false;
  bool openedBeforeShutdown = true;
  std::string responseBody;
  std::size_t responseSent = 0;
};

}  // namespace

struct Connection;

// What every event loop of the endpoint shares: the configuration, the one
// TLS context (so that a session resumes on any loop), the counts the caps
// hold across loops, and the handshake failures told.
struct ApnsEndpoint::Shared {
  EndpointConfig config;
  SSL_CTX* ssl = nullptr;
  evconnlistener* listener = nullptr;  // on the first loop
  std::uint16_t port = 0;
  std::atomic<bool> shuttingDown{false};
  // Connections open, and those of them still in their TLS handshake, on
  // every loop.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  std::vector<std::unique_ptr<Impl>> loops;
  std::size_t nextLoop = 0;  // the loop the next connection is handed to
  // Handshakes that failed, told once when they start failing (or fail for
  // another cause) and once when a handshake succeeds again, with the count
  // in between: a client retrying in a loop must not fill the log.
  std::mutex warnMutex;
  EndpointWarningSink warn;
  struct {
    bool failing = false;
    std::string cause;
    std::uint64_t failures = 0;
  } handshakeFailures;

  ~Shared();
  // On the first loop: a connection just accepted goes to the next loop in
  // turn.
  void handOver(evutil_socket_t fd);
  void handshakeFailed(const std::string& cause);
  void handshakeSucceeded();
};

// One event loop's part of the endpoint: its connections, on its thread.
struct ApnsEndpoint::Impl {
  Impl(Shared& shared, event_base* base, PushSink sink, RejectionObserver observer)
      : shared(shared),
        base(base),
        config(shared.config),
        shuttingDown(shared.shuttingDown),
        ssl(shared.ssl),
        sink(std::move(sink)),
        observer(std::move(observer)) {}
  Shared& shared;
  event_base* base;
  const EndpointConfig& config;
  const std::atomic<bool>& shuttingDown;
  SSL_CTX* ssl;
  PushSink sink;
  RejectionObserver observer;
  std::set<Connection*> connections;
  // Connections still in their TLS handshake, oldest first: at the limit of
  // unfinished handshakes or of connections the oldest gives way to a new
  // client, so that a flood of handshakes never finished cannot lock others
  // out until they time out.
  std::list<Connection*> handshaking;
  // Answers kept back until releaseAnswers (group commit).
  struct HeldAnswer {
    Connection* connection;
    std::int32_t stream;
    ApnsResponse response;
  };
  bool holding = false;
  // In the order the sink took them in; a closed connection's stay as
  // blanks (connection null) so that later answers keep their place.
  std::deque<HeldAnswer> held;
  // New connections handed over by the first loop, and its call to shut
  // down.
  std::mutex incomingMutex;
  std::vector<evutil_socket_t> incoming;
  event* incomingEvent = nullptr;
  event* shutdownEvent = nullptr;

  ~Impl();
  void accept(evutil_socket_t fd);
  void close(Connection* connection);
  void shutDown();
  void handshakeFailed(const std::string& cause) { shared.handshakeFailed(cause); }
  void handshakeSucceeded() { shared.handshakeSucceeded(); }
};

struct Connection {
  ApnsEndpoint::Impl* owner = nullptr;
  bufferevent* bev = nullptr;
  event* handshakeTimer = nullptr;
  std::optional<std::list<Connection*>::iterator> handshakeEntry;  // in owner->handshaking
  nghttp2_session* session = nullptr;
  ConnectionAuthState auth;
  bool fullStreamsAdvertised = false;
  bool goawaySent = false;
  // A plaintext connection's first bytes are read before its session
  // starts, to tell an HTTP/1.x client (answered in HTTP/1.1) from HTTP/2.
  enum class Opening { kStarted, kAwaitingPreface, kRefusingHttp1 } opening = Opening::kStarted;
  std::uint32_t resets = 0;
  int continuations = 0;  // of the header block being read
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;

  ~Connection() {
    if (session)
      nghttp2_session_del(session);
    if (handshakeTimer)
      event_free(handshakeTimer);
    if (bev)
      bufferevent_free(bev);
  }

  Stream* stream(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // Starts the HTTP/2 session once the transport is ready.
  bool start();
  // Hands the session's frames to the socket, as far as the output allows.
  // False when the connection is done and was closed.
  bool flush();
  // Feeds what arrived to the session. False when the connection was closed.
  bool receive();
  // Reads a plaintext connection's first bytes: the HTTP/2 preface starts the
  // session, an HTTP/1.x request is answered with an HTTP/1.1 error.
  void readOpening();
  void answer(Stream& stream,
              int status,
              const std::string& reason,
              const std::string& apnsId,
              const std::string& uniqueId,
              std::optional<std::int64_t> timestamp);
  void handleRequest(Stream& stream);
  void advertiseFullStreams();
};

namespace {

// ---- nghttp2 callbacks -------------------------------------------------------

ssize_t readResponseBody(nghttp2_session*,
                         std::int32_t,
                         uint8_t* buffer,
                         size_t length,
                         uint32_t* flags,
                         nghttp2_data_source* source,
                         void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t left = stream->responseBody.size() - stream->responseSent;
  std::size_t count = std::min(left, length);
  std::memcpy(buffer, stream->responseBody.data() + stream->responseSent, count);
  stream->responseSent += count;
  if (stream->responseSent == stream->responseBody.size())
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(count);
}

int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* header, void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (header->type == NGHTTP2_HEADERS)
    connection->continuations = 0;
  else if (header->type == NGHTTP2_CONTINUATION && ++connection->continuations > kMaxContinuations)
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto stream = std::make_unique<Stream>();
  stream->id = frame->hd.stream_id;
  stream->openedBeforeShutdown = !connection->owner->shuttingDown;
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  connection->streams[stream->id] = std::move(stream);
  return 0;
}

int onHeader(nghttp2_session*,
             const nghttp2_frame* frame,
             const uint8_t* name,
             size_t nameLength,
             const uint8_t* value,
             size_t valueLength,
             uint8_t,
             void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  Stream* stream = connection->stream(frame->hd.stream_id);
  if (!stream)
    return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32.
  stream->headerBytes += nameLength + valueLength + 32;
  if (stream->headerBytes > connection->owner->config.limits.maxHeaderListBytes)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  std::string key(reinterpret_cast<const char*>(name), nameLength);
  std::string text(reinterpret_cast<const char*>(value), valueLength);
  if (key == ":method")
    stream->method = std::move(text);
  else if (key == ":path")
    stream->path = std::move(text);
  else if (!key.empty() && key[0] != ':')
    stream->headers.emplace_back(std::move(key), std::move(text));
  return 0;
}

int onDataChunk(nghttp2_session*,
                uint8_t,
                std::int32_t id,
                const uint8_t* data,
                size_t length,
                void* user) {
  auto* connection = static_cast<Connection*>(user);
  Stream* stream = connection->stream(id);
  if (!stream)
    return 0;
  if (stream->bodyTooLarge || stream->answered) {
    stream->discarded += length;
    if (stream->discarded > kDiscardLimit && !stream->reset) {
      // The stream's state goes when nghttp2 closes it (its answer may
      // still be read from it until then).
      stream->reset = true;
      nghttp2_submit_rst_stream(connection->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return 0;
  }
  const auto& limits = connection->owner->config.limits;
  std::size_t most = std::max(limits.maxPayloadBytes, limits.maxVoipPayloadBytes);
  if (stream->body.size() + length > most) {
    // Answered now; the rest of the body is dropped.
    stream->bodyTooLarge = true;
    stream->discarded = length;
    connection->handleRequest(*stream);
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* data) {
  auto* connection = static_cast<Connection*>(data);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (Stream* stream = connection->stream(frame->hd.stream_id); stream && !stream->answered)
          connection->handleRequest(*stream);
      }
      break;
    case NGHTTP2_RST_STREAM:
      // Streams opened and cancelled before their answer went out cost work
      // and return nothing. A reset of a stream whose answer was sent whole
      // (its state is gone) costs nothing: some client libraries reset every
      // stream they are done with, and must not be cut off after a thousand
      // pushes.
      if (connection->stream(frame->hd.stream_id) == nullptr)
        break;
      if (++connection->resets > connection->owner->config.limits.maxResetStreams &&
          !connection->goawaySent) {
        connection->goawaySent = true;
        sendGoaway(connection->session,
                   nghttp2_session_get_last_proc_stream_id(connection->session),
                   NGHTTP2_ENHANCE_YOUR_CALM, "TooManyRequests");
      }
      break;
    default:
      break;
  }
  return 0;
}

int onStreamClose(nghttp2_session* session, std::int32_t id, uint32_t, void* data) {
  auto* connection = static_cast<Connection*>(data);
  nghttp2_session_set_stream_user_data(session, id, nullptr);
  connection->streams.erase(id);
  return 0;
}

// The library's own limit on resets counts every RST_STREAM, also those of
// streams whose answer went out whole, which some client libraries send for
// every stream they are done with: at its default (33 a second after a burst
// of 1000) such a client is sent away after about a thousand pushes. Resets
// of unanswered streams, which are what costs work, are limited per
// connection in onFrameReceived; the library's limit is only a backstop.
nghttp2_option* sessionOptions() {
  static nghttp2_option* options = [] {
    nghttp2_option* made = nullptr;
    nghttp2_option_new(&made);
    nghttp2_option_set_stream_reset_rate_limit(made, 1000, 10000);
    return made;
  }();
  return options;
}

nghttp2_session_callbacks* sessionCallbacks() {
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    nghttp2_session_callbacks_new(&made);
    nghttp2_session_callbacks_set_on_begin_frame_callback(made, onBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(made, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(made, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, onFrameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, onStreamClose);
    return made;
  }();
  return callbacks;
}

// ---- libevent callbacks ------------------------------------------------------

void onRead(bufferevent*, void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (connection->session)
    connection->receive();
  else if (connection->opening != Connection::Opening::kStarted)
    connection->readOpening();
}

void onWrite(bufferevent* bev, void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (connection->session) {
    connection->flush();
  } else if (connection->opening == Connection::Opening::kRefusingHttp1) {
    // The answer went out: no more is sent, and what the client still sends
    // is read and dropped until it closes, so that its socket does not reset
    // the answer away.
    ::shutdown(bufferevent_getfd(bev), SHUT_WR);
  }
}

// What a plaintext connection's first bytes are.
enum class FirstBytes { kTooFew, kHttp2, kHttp1 };

FirstBytes classifyFirstBytes(std::string_view bytes) {
  constexpr std::string_view kPreface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
  std::size_t common = std::min(bytes.size(), kPreface.size());
  if (bytes.substr(0, common) == kPreface.substr(0, common))
    return common == kPreface.size() ? FirstBytes::kHttp2 : FirstBytes::kTooFew;
  // An HTTP/1.x request line opens with its method (capital letters) and a
  // space. Anything else is not HTTP: the session refuses it.
  constexpr std::size_t kLongestMethod = 16;
  std::size_t letters = 0;
  while (letters < bytes.size() && letters <= kLongestMethod && bytes[letters] >= 'A' &&
         bytes[letters] <= 'Z')
    ++letters;
  if (letters == bytes.size() && letters <= kLongestMethod)
    return FirstBytes::kTooFew;
  return letters > 0 && letters <= kLongestMethod && bytes[letters] == ' ' ? FirstBytes::kHttp1
                                                                           : FirstBytes::kHttp2;
}

// The answer to an HTTP/1.x request on the plaintext port, which speaks
// HTTP/2 with prior knowledge only (`url` is the endpoint's).
std::string http1Refusal(bool head, const std::string& url) {
  std::string body =
      "This is an APNs provider endpoint: it speaks HTTP/2 only, and on this plaintext port "
      "HTTP/2 with prior knowledge (h2c, no upgrade from HTTP/1.1). Send the request that way, "
      "e.g. curl --http2-prior-knowledge " +
      url + "/3/device/TOKEN\n";
  return "HTTP/1.1 505 HTTP Version Not Supported\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (head ? "" : body);
}

constexpr const char* kNoHttp2 =
    "the client did not offer HTTP/2 (ALPN \"h2\"), which APNs requires";

// Why the TLS handshake on `bev` failed, in OpenSSL's words for its reasons
// (the connection's own error queue), else the socket's error; empty when
// neither says anything (a client that hung up).
std::string handshakeFailure(bufferevent* bev) {
  std::string text;
  while (unsigned long code = bufferevent_get_openssl_error(bev)) {
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_NO_APPLICATION_PROTOCOL)
      return kNoHttp2;
    const char* reason = ERR_reason_error_string(code);
    if (!reason || ERR_GET_LIB(code) == 0)
      continue;
    if (!text.empty())
      text += "; ";
    text += reason;
  }
  if (text.empty() && EVUTIL_SOCKET_ERROR() != 0)
    text = evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR());
  return text;
}

void onEvent(bufferevent* bev, short events, void* data) {
  auto* connection = static_cast<Connection*>(data);
  if (events & BEV_EVENT_CONNECTED) {
    if (!connection->start())
      connection->owner->close(connection);
    return;
  }
  if ((events & BEV_EVENT_ERROR) && connection->handshakeEntry) {
    std::string cause = handshakeFailure(bev);
    if (!cause.empty())
      connection->owner->handshakeFailed(cause);
  }
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))
    connection->owner->close(connection);
}

void onHandshakeTimeout(evutil_socket_t, short, void* data) {
  auto* connection = static_cast<Connection*>(data);
  connection->owner->close(connection);
}

void onAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* data) {
  static_cast<ApnsEndpoint::Shared*>(data)->handOver(fd);
}

void onIncoming(evutil_socket_t, short, void* data) {
  auto* loop = static_cast<ApnsEndpoint::Impl*>(data);
  std::vector<evutil_socket_t> fds;
  {
    std::lock_guard lock(loop->incomingMutex);
    fds.swap(loop->incoming);
  }
  for (evutil_socket_t fd : fds)
    loop->accept(fd);
}

void onShutdown(evutil_socket_t, short, void* data) {
  static_cast<ApnsEndpoint::Impl*>(data)->shutDown();
}

int selectAlpn(SSL*,
               const unsigned char** out,
               unsigned char* outLength,
               const unsigned char* in,
               unsigned int inLength,
               void*) {
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kH2, sizeof kH2, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// OpenSSL decodes a certificate's extensions the first time a handshake
// needs them, under the certificate's lock; later handshakes find them
// decoded through a lock-free load inside libcrypto. Decoding those of every
// certificate the context holds here, before any loop's thread runs, spares
// the first handshake that work, and leaves the thread sanitizer (which
// cannot see that load) no unordered first use to report.
void decodeCertificateExtensions(SSL_CTX* context) {
  auto decode = [](X509* certificate) {
    if (certificate)
      X509_check_purpose(certificate, -1, 0);  // -1: decode only
  };
  decode(SSL_CTX_get0_certificate(context));
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(context, &chain) == 1 && chain) {
    for (int i = 0; i < sk_X509_num(chain); ++i)
      decode(sk_X509_value(chain, i));
  }
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i)
    decode(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i)));
}

// The subject UID of a client certificate: the topic it was issued for.
std::optional<std::string> certificateTopic(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_userId, -1);
  if (index < 0)
    return std::nullopt;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  int length = ASN1_STRING_to_UTF8(&text, value);
  if (length <= 0)
    return std::nullopt;
  std::string topic(reinterpret_cast<char*>(text), std::size_t(length));
  OPENSSL_free(text);
  return topic;
}

}  // namespace

// ---- Connection --------------------------------------------------------------

bool Connection::start() {
  if (handshakeTimer)
    event_del(handshakeTimer);
  if (handshakeEntry) {
    owner->handshaking.erase(*handshakeEntry);
    handshakeEntry.reset();
    --owner->shared.handshakes;
  }
  if (SSL* ssl = bufferevent_openssl_get_ssl(bev)) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    if (length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
      owner->handshakeFailed(kNoHttp2);
      return false;
    }
    owner->handshakeSucceeded();
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      auth.certificateTopic = certificateTopic(peer);
      auth.certificateBad = !auth.certificateTopic;
      X509_free(peer);
    }
  }
  if (nghttp2_session_server_new2(&session, sessionCallbacks(), this, sessionOptions()) != 0)
    return false;
  const auto& limits = owner->config.limits;
  // A connection that authenticates with tokens gets a single stream until
  // one of its tokens proved good.
  fullStreamsAdvertised = auth.certificateTopic.has_value() || !limits.singleStreamUntilToken;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
       fullStreamsAdvertised ? limits.maxConcurrentStreams : 1},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, std::uint32_t(limits.maxHeaderListBytes)},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2) != 0)
    return false;
  timeval idle{limits.idleTimeoutSeconds, 0};
  timeval stalled{limits.writeTimeoutSeconds, 0};
  bufferevent_set_timeouts(bev, &idle, &stalled);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  if (owner->shuttingDown) {
    goawaySent = true;
    sendGoaway(session, 0, NGHTTP2_NO_ERROR, "Shutdown");
  }
  return receive();
}

bool Connection::receive() {
  evbuffer* input = bufferevent_get_input(bev);
  std::size_t length = evbuffer_get_length(input);
  if (length > 0) {
    const unsigned char* bytes = evbuffer_pullup(input, -1);
    ssize_t used = nghttp2_session_mem_recv(session, bytes, length);
    if (used < 0) {
      owner->close(this);
      return false;
    }
    evbuffer_drain(input, std::size_t(used));
  }
  return flush();
}

void Connection::readOpening() {
  evbuffer* input = bufferevent_get_input(bev);
  std::size_t length = evbuffer_get_length(input);
  if (opening == Opening::kRefusingHttp1) {
    evbuffer_drain(input, length);
    return;
  }
  std::size_t looked = std::min<std::size_t>(length, NGHTTP2_CLIENT_MAGIC_LEN);
  std::string_view first(reinterpret_cast<const char*>(evbuffer_pullup(input, ssize_t(looked))),
                         looked);
  switch (classifyFirstBytes(first)) {
    case FirstBytes::kTooFew:
      return;
    case FirstBytes::kHttp2:
      opening = Opening::kStarted;
      if (!start())
        owner->close(this);
      return;
    case FirstBytes::kHttp1: {
      opening = Opening::kRefusingHttp1;
      bool head = first.rfind("HEAD ", 0) == 0;
      evbuffer_drain(input, length);
      std::string refusal = http1Refusal(head, urlOf(owner->config, owner->shared.port));
      bufferevent_write(bev, refusal.data(), refusal.size());
      // A client that neither reads nor closes is not waited for long.
      timeval linger{owner->config.limits.handshakeTimeoutSeconds, 0};
      bufferevent_set_timeouts(bev, &linger, &linger);
      return;
    }
  }
}

void Connection::advertiseFullStreams() {
  if (fullStreamsAdvertised)
    return;
  fullStreamsAdvertised = true;
  nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
                               owner->config.limits.maxConcurrentStreams};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &entry, 1);
}

bool Connection::flush() {
  evbuffer* output = bufferevent_get_output(bev);
  while (evbuffer_get_length(output) < kOutputHighWater && nghttp2_session_want_write(session)) {
    const uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session, &data);
    if (length < 0) {
      owner->close(this);
      return false;
    }
    if (length == 0)
      break;
    evbuffer_add(output, data, std::size_t(length));
  }
  // A peer that does not take what it is sent is not read from either.
  if (evbuffer_get_length(output) >= kOutputHighWater)
    bufferevent_disable(bev, EV_READ);
  else
    bufferevent_enable(bev, EV_READ);
  if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) &&
      evbuffer_get_length(output) == 0) {
    owner->close(this);
    return false;
  }
  return true;
}

void Connection::answer(Stream& stream,
                        int status,
                        const std::string& reason,
                        const std::string& apnsId,
                        const std::string& uniqueId,
                        std::optional<std::int64_t> timestamp) {
  stream.answered = true;
  std::string statusText = std::to_string(status);
  std::vector<nghttp2_nv> headers;
  auto add = [&](const char* name, const std::string& value) {
    headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                       std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kJson = "application/json";
  add(":status", statusText);
  if (!apnsId.empty())
    add("apns-id", apnsId);
  if (status == 200) {
    if (!uniqueId.empty())
      add("apns-unique-id", uniqueId);
    nghttp2_submit_response(session, stream.id, headers.data(), headers.size(), nullptr);
    return;
  }
  nlohmann::json body = {{"reason", reason}};
  if (status == 410)
    body["timestamp"] = timestamp.value_or(posix::unixMilliseconds());
  stream.responseBody = body.dump();
  add("content-type", kJson);
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = readResponseBody;
  nghttp2_submit_response(session, stream.id, headers.data(), headers.size(), &provider);
}

void Connection::handleRequest(Stream& stream) {
  if (owner->shuttingDown && !stream.openedBeforeShutdown) {
    answer(stream, 503, "Shutdown", "", "", std::nullopt);
    return;
  }
  auto outcome =
      validateApnsRequest(stream.method, stream.path, stream.headers, stream.body, owner->config,
                          auth, posix::unixSeconds(), stream.bodyTooLarge);
  if (auth.validTokenSeen)
    advertiseFullStreams();
  if (!outcome.accepted()) {
    if (owner->observer) {
      RejectedRequest rejected;
      rejected.status = outcome.status;
      rejected.reason = outcome.reason;
      rejected.apnsId = outcome.apnsId;
      rejected.deviceToken = outcome.deviceToken;
      rejected.path = stream.path;
      rejected.topic = outcome.topic;
      rejected.pushType = outcome.pushType;
      rejected.payload = stream.body.substr(0, kRejectedPayloadBytes);
      rejected.authentication = outcome.authentication;
      owner->observer(rejected);
    }
    answer(stream, outcome.status, outcome.reason, outcome.apnsId, "", std::nullopt);
    return;
  }
  const AcceptedPush& push = *outcome.push;
  ApnsResponse response;
  if (owner->sink)
    response = owner->sink(push);
  if (response.apnsId.empty())
    response.apnsId = push.apnsId;
  if (response.uniqueId.empty())
    response.uniqueId = push.uniqueId;
  if (response.status != 200 && response.reason.empty())
    response.reason = "InternalServerError";
  if (owner->holding) {
    stream.held = true;
    owner->held.push_back({this, stream.id, std::move(response)});
    return;
  }
  answer(stream, response.status, response.reason, response.apnsId, response.uniqueId,
         response.timestamp);
}

// ---- Impl --------------------------------------------------------------------

ApnsEndpoint::Impl::~Impl() {
  for (Connection* connection : connections)
    delete connection;
  connections.clear();
  for (evutil_socket_t fd : incoming)
    ::close(fd);
  if (incomingEvent)
    event_free(incomingEvent);
  if (shutdownEvent)
    event_free(shutdownEvent);
}

ApnsEndpoint::Shared::~Shared() {
  loops.clear();
  if (listener)
    evconnlistener_free(listener);
  if (ssl)
    SSL_CTX_free(ssl);
}

void ApnsEndpoint::Impl::accept(evutil_socket_t fd) {
  // A new client takes the place of the oldest unfinished handshake when
  // there are as many as allowed, or no room is left otherwise.
  if (ssl && !shuttingDown && !handshaking.empty() &&
      (shared.handshakes >= config.limits.maxUnfinishedHandshakes ||
       shared.connections >= config.limits.maxConnections))
    close(handshaking.front());
  // Counted before it is made, so that loops taking clients at once never
  // pass the cap together.
  if (shuttingDown) {
    ::close(fd);
    return;
  }
  if (shared.connections.fetch_add(1) >= config.limits.maxConnections) {
    --shared.connections;
    ::close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connection = std::make_unique<Connection>();
  connection->owner = this;
  if (ssl) {
    SSL* session = SSL_new(ssl);
    connection->bev = bufferevent_openssl_socket_new(base, fd, session, BUFFEREVENT_SSL_ACCEPTING,
                                                     BEV_OPT_CLOSE_ON_FREE);
  } else {
    connection->bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  }
  if (!connection->bev) {
    --shared.connections;
    ::close(fd);
    return;
  }
  Connection* raw = connection.release();
  connections.insert(raw);
  bufferevent_setcb(raw->bev, onRead, onWrite, onEvent, raw);
  if (ssl) {
    // The whole handshake has this long, however slowly its bytes trickle.
    raw->handshakeTimer = evtimer_new(base, onHandshakeTimeout, raw);
    raw->handshakeEntry = handshaking.insert(handshaking.end(), raw);
    ++shared.handshakes;
    timeval limit{config.limits.handshakeTimeoutSeconds, 0};
    evtimer_add(raw->handshakeTimer, &limit);
    bufferevent_enable(raw->bev, EV_READ | EV_WRITE);
  } else {
    // The session starts once the client's first bytes are HTTP/2's.
    raw->opening = Connection::Opening::kAwaitingPreface;
    timeval limit{config.limits.handshakeTimeoutSeconds, 0};
    bufferevent_set_timeouts(raw->bev, &limit, &limit);
    bufferevent_enable(raw->bev, EV_READ | EV_WRITE);
  }
}

void ApnsEndpoint::Shared::handshakeFailed(const std::string& cause) {
  std::lock_guard lock(warnMutex);
  auto& handshakes = handshakeFailures;
  if (handshakes.failing && handshakes.cause == cause) {
    ++handshakes.failures;
    return;
  }
  if (handshakes.failing && handshakes.failures > 1 && warn)
    warn(std::to_string(handshakes.failures) + " TLS handshakes failed: " + handshakes.cause);
  handshakes.failing = true;
  handshakes.cause = cause;
  handshakes.failures = 1;
  if (warn)
    warn("a TLS handshake failed: " + cause +
         " (told again when handshakes succeed or fail for another cause)");
}

void ApnsEndpoint::Shared::handshakeSucceeded() {
  std::lock_guard lock(warnMutex);
  auto& handshakes = handshakeFailures;
  if (!handshakes.failing)
    return;
  if (warn)
    warn("TLS handshakes succeed again; " + std::to_string(handshakes.failures) +
         (handshakes.failures == 1 ? " handshake" : " handshakes") +
         " had failed: " + handshakes.cause);
  handshakes.failing = false;
  handshakes.cause.clear();
  handshakes.failures = 0;
}

void ApnsEndpoint::Impl::close(Connection* connection) {
  if (connections.erase(connection)) {
    for (HeldAnswer& answer : held)
      if (answer.connection == connection)
        answer.connection = nullptr;
    if (connection->handshakeEntry) {
      handshaking.erase(*connection->handshakeEntry);
      --shared.handshakes;
    }
    delete connection;
    --shared.connections;
  }
}

void ApnsEndpoint::Shared::handOver(evutil_socket_t fd) {
  Impl& loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  if (&loop == loops.front().get()) {
    loop.accept(fd);
    return;
  }
  bool first;
  {
    std::lock_guard lock(loop.incomingMutex);
    first = loop.incoming.empty();
    loop.incoming.push_back(fd);
  }
  if (first)
    event_active(loop.incomingEvent, EV_READ, 0);
}

void ApnsEndpoint::Impl::shutDown() {
  std::vector<Connection*> open(connections.begin(), connections.end());
  for (Connection* connection : open) {
    if (!connection->session) {
      close(connection);
      continue;
    }
    if (!connection->goawaySent) {
      connection->goawaySent = true;
      sendGoaway(connection->session, nghttp2_session_get_last_proc_stream_id(connection->session),
                 NGHTTP2_NO_ERROR, "Shutdown");
    }
    connection->flush();
  }
}

// ---- ApnsEndpoint -----------------------------------------------------------

ApnsEndpoint::ApnsEndpoint(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
ApnsEndpoint::~ApnsEndpoint() = default;

std::unique_ptr<ApnsEndpoint> ApnsEndpoint::create(event_base* base,
                                                   EndpointConfig config,
                                                   PushSink sink,
                                                   RejectionObserver observer,
                                                   std::string* error) {
  std::vector<Loop> loops;
  loops.push_back({base, std::move(sink), std::move(observer)});
  return create(std::move(loops), std::move(config), error);
}

std::unique_ptr<ApnsEndpoint> ApnsEndpoint::create(std::vector<Loop> loops,
                                                   EndpointConfig config,
                                                   std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error)
      *error = text;
    return nullptr;
  };
  if (loops.empty())
    return fail("no event loop to serve on");
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Shared>();
  impl->config = std::move(config);
  const EndpointConfig& settings = impl->config;
  event_base* base = loops.front().base;

  if (!settings.plaintext) {
    impl->ssl = SSL_CTX_new(TLS_server_method());
    SSL_CTX* context = impl->ssl;
    if (!context)
      return fail("cannot set up TLS: " + openSslErrors());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(
        context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2 suites that HTTP/2 allows (forward secret AEAD); TLS 1.3's
    // are all allowed.
    SSL_CTX_set_cipher_list(context,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1)
      return fail("cannot load the TLS certificate " + settings.certFile + ": " + openSslErrors());
    if (SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1)
      return fail("cannot load the TLS key " + settings.keyFile + ": " + openSslErrors());
    SSL_CTX_set_alpn_select_cb(context, selectAlpn, nullptr);
    // Sessions resume: TLS 1.3 tickets and TLS 1.2 session ids (the
    // server's cache), both issued by this one context whichever loop
    // accepted the connection. Without a session id context, OpenSSL
    // refuses to resume a session once peers are verified and ends the
    // handshake with an internal error alert, so it is set always.
    static const unsigned char kSessionContext[] = "notification-host-serve apns";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    if (!settings.clientCaFile.empty()) {
      if (SSL_CTX_load_verify_locations(context, settings.clientCaFile.c_str(), nullptr) != 1)
        return fail("cannot load the client CA " + settings.clientCaFile + ": " + openSslErrors());
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.clientCaFile.c_str()))
        SSL_CTX_set_client_CA_list(context, names);
      // A client certificate is optional (token clients show none), but one
      // that our CA did not issue ends the handshake.
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    decodeCertificateExtensions(context);
  }

  sockaddr_storage address{};
  socklen_t addressLength = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, settings.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(settings.port);
    addressLength = sizeof *v4;
  } else if (inet_pton(AF_INET6, settings.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(settings.port);
    addressLength = sizeof *v6;
  } else {
    return fail("not a numeric address: " + settings.address);
  }
  for (auto& loop : loops) {
    impl->loops.push_back(
        std::make_unique<Impl>(*impl, loop.base, std::move(loop.sink), std::move(loop.observer)));
    Impl& part = *impl->loops.back();
    part.incomingEvent = event_new(loop.base, -1, 0, onIncoming, &part);
    part.shutdownEvent = event_new(loop.base, -1, 0, onShutdown, &part);
  }
  impl->listener = evconnlistener_new_bind(
      base, onAccept, impl.get(), LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
      128, reinterpret_cast<sockaddr*>(&address), int(addressLength));
  if (!impl->listener)
    return fail("cannot listen on " + settings.address + ":" + std::to_string(settings.port) +
                ": " + std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(evconnlistener_get_fd(impl->listener), reinterpret_cast<sockaddr*>(&bound),
              &boundLength);
  impl->port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<ApnsEndpoint>(new ApnsEndpoint(std::move(impl)));
}

std::uint16_t ApnsEndpoint::port() const {
  return shared_->port;
}

std::string ApnsEndpoint::url() const {
  return urlOf(shared_->config, shared_->port);
}

void ApnsEndpoint::beginShutdown() {
  if (shared_->shuttingDown)
    return;
  shared_->shuttingDown = true;
  // Closed rather than paused, so that new clients are refused at once
  // instead of waiting in the backlog.
  evconnlistener_free(shared_->listener);
  shared_->listener = nullptr;
  for (auto& loop : shared_->loops) {
    if (loop == shared_->loops.front())
      loop->shutDown();
    else
      event_active(loop->shutdownEvent, EV_READ, 0);
  }
}

void ApnsEndpoint::setWarningSink(EndpointWarningSink sink) {
  std::lock_guard lock(shared_->warnMutex);
  shared_->warn = std::move(sink);
}

void ApnsEndpoint::holdAnswers() {
  for (auto& loop : shared_->loops)
    loop->holding = true;
}

void ApnsEndpoint::releaseAnswers(const std::vector<ApnsResponse>& answers) {
  releaseAnswers(0, answers);
}

void ApnsEndpoint::releaseAnswers(std::size_t loopIndex, const std::vector<ApnsResponse>& answers) {
  Impl& loop = *shared_->loops.at(loopIndex);
  std::vector<Connection*> touched;
  for (const ApnsResponse& response : answers) {
    if (loop.held.empty())
      break;
    Impl::HeldAnswer held = std::move(loop.held.front());
    loop.held.pop_front();
    Connection* connection = held.connection;
    if (!connection)
      continue;
    auto found = connection->streams.find(held.stream);
    if (found == connection->streams.end() || found->second->answered)
      continue;
    connection->answer(*found->second, response.status, response.reason,
                       response.apnsId.empty() ? held.response.apnsId : response.apnsId,
                       response.uniqueId.empty() ? held.response.uniqueId : response.uniqueId,
                       response.timestamp);
    if (touched.empty() || touched.back() != connection)
      touched.push_back(connection);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (Connection* connection : touched) {
    // An earlier flush may have closed another connection: only those still
    // open are flushed.
    if (loop.connections.count(connection))
      connection->flush();
  }
}

std::size_t ApnsEndpoint::connectionCount() const {
  return shared_->connections;
}

}  // namespace apns
