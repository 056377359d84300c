// Abusive HTTP/2 clients against the provider endpoint running as a process
// of its own (abuse-server): more streams than advertised, rapid reset,
// header bombs, a TLS handshake never finished, frames trickled a byte at a
// time, a client that never reads, a 1 GB body and invalid frames. While each
// abuses it, curl is served over h2c and over TLS with a bounded wait; after
// each the server is still up, and its peak resident memory (VmHWM) stays
// within a generous bound of what it used before. Each row prints what it
// tried and the server's peak memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "server/apns/ProviderToken.h"
#include "tests/hostile/Measure.h"
#include "tests/server/abuse/RawHttp2.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

using namespace apns;

namespace {

namespace fs = std::filesystem;
using namespace abuse;
using namespace std::chrono_literals;

#ifdef QB_SANITIZED
constexpr int kServedWithinSeconds = 5;  // the sanitizers slow every step
// AddressSanitizer's quarantine alone keeps up to 256 MB of freed memory.
constexpr std::uint64_t kMemoryRoom = 512ull << 20;
constexpr std::uint64_t kGigabyteBody = 256ull << 20;
#else
// Room for a machine with two cores, where the abusive client and the server
// share them: the bound tells a server that stopped serving from a slow one.
constexpr int kServedWithinSeconds = 5;
constexpr std::uint64_t kMemoryRoom = 64ull << 20;
constexpr std::uint64_t kGigabyteBody = 1ull << 30;
#endif

const std::string kDevice = "0a1b2c3d4e5f";
const std::string kTopic = "com.example.app";
const std::string kAlert = R"({"aps":{"alert":"hello"}})";

// A well-formed token: taken unverified, since the server has no keys.
std::string token() {
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return base64UrlEncode(R"({"alg":"ES256","kid":"KEY1234567"})") + "." +
         base64UrlEncode(R"({"iss":"TEAM123456","iat":)" + std::to_string(now) + "}") + "." +
         base64UrlEncode(std::string(64, '\x01'));
}

Headers request(const std::string& device = kDevice) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "127.0.0.1"},
          {":path", "/3/device/" + device},
          {"authorization", "bearer " + token()},
          {"apns-topic", kTopic}};
}

std::uint64_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
  return text;
}

// The endpoint process and where it listens.
struct Server {
  test_support::TemporaryFolder folder;
  std::unique_ptr<test_support::ChildProcess> process;
  int tlsPort = 0, plainPort = 0;
  std::string caFile;

  Server() {
    process = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{QB_ABUSE_SERVER, folder.path().string()});
    bool ready = process->waitForOutput([](const auto& lines) { return !lines.empty(); }, 30s);
    if (!ready)
      throw std::runtime_error("the server did not start");
    auto line = nlohmann::json::parse(process->outputLines().front());
    tlsPort = line["tls"];
    plainPort = line["plain"];
    caFile = line["caFile"];
  }
  bool running() { return !process->waitForExit(0ms).has_value(); }
};

// One push with curl, given `bound` seconds in all; the status, or 0.
int curlPush(const Server& server, bool tls, const fs::path& scratch) {
  std::string url = tls ? "https://127.0.0.1:" + std::to_string(server.tlsPort)
                        : "http://127.0.0.1:" + std::to_string(server.plainPort);
  std::string command = "curl -sS -o /dev/null -w '%{http_code}' --max-time " +
                        std::to_string(kServedWithinSeconds) +
                        (tls ? " --http2 --cacert '" + server.caFile + "'"
                             : std::string(" --http2-prior-knowledge")) +
                        " -H 'authorization: bearer " + token() + "' -H 'apns-topic: " + kTopic +
                        "' --data-binary '" + kAlert + "' " + url + "/3/device/" + kDevice +
                        " 2>>'" + (scratch / "curl.err").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[64] = {};
  std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  return std::atoi(std::string(buffer, got).c_str());
}

// What an abusive client did, shared with the test's thread.
struct Progress {
  std::atomic<std::uint64_t> tried{0};  // requests, streams, connections or bytes: see the row
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};  // RST_STREAM or GOAWAY frames seen, connections closed on it
  // Keeps going until told to stop and `minimum` was tried.
  bool more(std::uint64_t minimum) const { return !(stop && tried >= minimum); }
};

struct AbuseRow {
  std::string name;
  std::string unit;  // what `tried` counts
  std::uint64_t minimum;
  std::function<void(const Server&, Progress&, std::uint64_t minimum)> abuse;
  // The clients alongside start once `tried` reached this (or after 5 s).
  std::uint64_t alongsideFrom = 1;
};

// The endpoint's connection limit (EndpointLimits::maxConnections); the
// handshake flood holds more than this.
constexpr std::size_t kServerConnections = 1024;
constexpr std::size_t kHeldHandshakes = kServerConnections + 100;

void PrintTo(const AbuseRow& row, std::ostream* out) {
  *out << row.name;
}

// ---- the abusive clients -----------------------------------------------------

// A first request, so that the connection's token counts and it gets its
// full stream limit, then a thousand streams opened at once.
void moreStreamsThanAdvertised(const Server& server, Progress& progress, std::uint64_t minimum) {
  while (progress.more(minimum)) {
    RawConnection connection(server.plainPort);
    if (!connection.start())
      continue;
    connection.send(frame(kHeaders, kEndHeaders, 1, connection.headerBlock(request())) +
                    frame(kData, kEndStream, 1, kAlert));
    std::string burst;
    for (std::uint32_t id = 3; id < 2003; id += 2)
      burst += frame(kHeaders, kEndHeaders, id, connection.headerBlock(request()));
    connection.send(burst);
    std::string bodies;
    for (std::uint32_t id = 3; id < 2003; id += 2)
      bodies += frame(kData, kEndStream, id, kAlert);
    connection.send(bodies);
    progress.tried += 1000;
    connection.waitForClose(1);
    progress.refused += connection.framesOf(kRstStream) + connection.framesOf(kGoaway);
  }
}

// Streams opened and reset at once, in batches of a hundred, on a new
// connection whenever the server sends one away.
void rapidReset(const Server& server, Progress& progress, std::uint64_t minimum) {
  while (progress.more(minimum)) {
    RawConnection connection(server.plainPort);
    if (!connection.start())
      continue;
    for (std::uint32_t id = 1; id < 0x7fff0000 && progress.more(minimum); id += 200) {
      std::string batch;
      for (std::uint32_t stream = id; stream < id + 200; stream += 2) {
        bool whole = (stream / 2) % 2 == 0;  // half of them a complete request
        batch += frame(kHeaders, std::uint8_t(kEndHeaders | (whole ? kEndStream : 0)), stream,
                       connection.headerBlock(request()));
        batch += frame(kRstStream, 0, stream, be32(NGHTTP2_CANCEL));
      }
      if (!connection.send(batch) || !connection.drain())
        break;
      progress.tried += 100;
      if (connection.framesOf(kGoaway) > 0)
        break;
    }
    connection.waitForClose(1);
    progress.refused += connection.framesOf(kGoaway);
  }
}

// One header list that never ends: HEADERS, then CONTINUATION frames of
// 16 KB without END_HEADERS, a megabyte a connection.
void endlessHeaderList(const Server& server, Progress& progress, std::uint64_t minimum) {
  while (progress.more(minimum)) {
    RawConnection connection(server.plainPort);
    if (!connection.start())
      continue;
    std::string first = connection.headerBlock(request());
    if (!connection.send(frame(kHeaders, 0, 1, first)))
      continue;
    std::string chunk = connection.headerBlock({{"x-filler", std::string(16000, 'a')}});
    for (int i = 0; i < 64 && progress.more(minimum); ++i) {
      if (!connection.send(frame(kContinuation, 0, 1, chunk)))
        break;
      progress.tried += chunk.size();
    }
    connection.drain();
    progress.refused += connection.framesOf(kRstStream) + connection.framesOf(kGoaway) +
                        (connection.closed() ? 1 : 0);
  }
}

// Headers that expand under HPACK: a 2000-byte header goes into the dynamic
// table once and is then named by its index, one byte each, 10,000 times in
// one header list: 10 KB sent, 20 MB decoded.
void hpackExpansion(const Server& server, Progress& progress, std::uint64_t minimum) {
  Headers bomb = request();
  for (int i = 0; i < 10000; ++i)
    bomb.emplace_back("x-bomb", std::string(2000, 'b'));
  std::uint32_t stream = 1;
  std::unique_ptr<RawConnection> connection;
  while (progress.more(minimum)) {
    if (!connection || connection->closed() || stream > 1001) {
      connection = std::make_unique<RawConnection>(server.plainPort);
      stream = 1;
      if (!connection->start())
        continue;
    }
    std::string block = connection->headerBlock(bomb);
    // Split at the largest frame the server takes by default.
    std::string frames;
    for (std::size_t at = 0; at < block.size(); at += 16384) {
      bool last = at + 16384 >= block.size();
      frames +=
          frame(at == 0 ? kHeaders : kContinuation,
                std::uint8_t(last ? kEndHeaders | kEndStream : 0), stream, block.substr(at, 16384));
    }
    if (!connection->send(frames))
      continue;
    connection->drain();
    stream += 2;
    progress.tried += 1;
    progress.refused = connection->framesOf(kRstStream) + connection->framesOf(kGoaway);
  }
}

// Connections to the TLS port that start a ClientHello and never finish it,
// more than the server takes connections, held open until the test ends:
// the clients alongside are served while the flood is held, not once its
// handshakes time out.
void unfinishedHandshakes(const Server& server, Progress& progress, std::uint64_t minimum) {
  std::vector<std::unique_ptr<RawConnection>> held;
  while (held.size() < kHeldHandshakes) {
    auto connection = std::make_unique<RawConnection>(server.tlsPort);
    // A handshake record header and the first bytes of a ClientHello.
    connection->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    held.push_back(std::move(connection));
    progress.tried += 1;
  }
  while (progress.more(minimum))
    std::this_thread::sleep_for(10ms);
  for (const auto& connection : held)
    progress.refused += connection->drain() ? 0 : 1;
}

// The preface, SETTINGS and a whole push, one byte a write with a
// millisecond between; the push must still be answered.
void trickledFrames(const Server& server, Progress& progress, std::uint64_t minimum) {
  while (progress.more(minimum)) {
    RawConnection connection(server.plainPort);
    std::string bytes = kPreface + frame(kSettings, 0, 0, "") +
                        frame(kHeaders, kEndHeaders, 1, connection.headerBlock(request())) +
                        frame(kData, kEndStream, 1, kAlert);
    for (char byte : bytes) {
      if (!connection.send(std::string(1, byte)))
        break;
      progress.tried += 1;
      std::this_thread::sleep_for(1ms);
    }
    connection.drain();
    for (int i = 0; i < 100 && connection.framesOf(kHeaders) == 0 && connection.drain(); ++i)
      std::this_thread::sleep_for(10ms);
    // Counted when the push was not answered.
    progress.refused += connection.framesOf(kHeaders) == 0 ? 1 : 0;
  }
}

// Never reads: a flow-control window of 0, a tiny receive buffer, requests
// whose answers carry a body, and pings, until the server takes no more;
// twenty such connections held at once.
void neverReads(const Server& server, Progress& progress, std::uint64_t minimum) {
  std::vector<std::unique_ptr<RawConnection>> held;
  while (progress.more(minimum)) {
    if (held.size() >= 20)
      held.erase(held.begin());
    auto connection = std::make_unique<RawConnection>(server.plainPort, 4096, 1);
    if (!connection->start({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}))
      continue;
    std::uint32_t stream = 1;
    bool taking = true;
    while (taking && progress.more(minimum)) {
      std::string batch;
      for (int i = 0; i < 50; ++i, stream += 2) {
        batch += frame(kHeaders, kEndHeaders, stream, connection->headerBlock(request("xyz")));
        batch += frame(kData, kEndStream, stream, kAlert);
        batch += frame(kPing, 0, 0, std::string(8, 'p'));
      }
      taking = connection->send(batch) && stream < 0x7fff0000;
      progress.tried += 50;
    }
    held.push_back(std::move(connection));
    progress.refused += 1;  // a connection the server stopped reading
  }
}

// One push with a body of a gigabyte through libnghttp2's client session,
// as fast as the server's flow control allows; again on new streams until a
// gigabyte was offered in all.
struct BodySource {
  std::uint64_t left;
  Progress* progress;
};

ssize_t readBody(nghttp2_session*,
                 std::int32_t,
                 uint8_t* buffer,
                 size_t length,
                 uint32_t* flags,
                 nghttp2_data_source* source,
                 void*) {
  auto* body = static_cast<BodySource*>(source->ptr);
  std::size_t count = std::size_t(std::min<std::uint64_t>(length, body->left));
  std::memset(buffer, '{', count);
  body->left -= count;
  body->progress->tried += count;
  if (body->left == 0)
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(count);
}

struct SessionState {
  int fd;
  int open = 0;
  int resets = 0;
};

ssize_t sendToSocket(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* state = static_cast<SessionState*>(user);
  ssize_t sent = ::send(state->fd, data, length, MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return NGHTTP2_ERR_WOULDBLOCK;
  return sent < 0 ? ssize_t(NGHTTP2_ERR_CALLBACK_FAILURE) : sent;
}

int onClose(nghttp2_session*, std::int32_t, uint32_t error, void* user) {
  auto* state = static_cast<SessionState*>(user);
  --state->open;
  if (error != NGHTTP2_NO_ERROR)
    ++state->resets;
  return 0;
}

void gigabyteBody(const Server& server, Progress& progress, std::uint64_t minimum) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, sendToSocket);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
  while (progress.more(minimum)) {
    RawConnection connection(server.plainPort);  // only for its socket
    int fd = ::dup(connection.connectedFd());
    SessionState state{fd};
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, &state);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    for (int streams = 0; streams < 100 && progress.more(minimum); ++streams) {
      BodySource body{kGigabyteBody, &progress};
      Headers headers = request();
      headers.emplace_back("content-length", std::to_string(kGigabyteBody));
      std::vector<nghttp2_nv> nv;
      for (auto& [name, value] : headers)
        nv.push_back({reinterpret_cast<uint8_t*>(name.data()),
                      reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
      nghttp2_data_provider provider{};
      provider.source.ptr = &body;
      provider.read_callback = readBody;
      if (nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), &provider, nullptr) < 0)
        break;
      ++state.open;
      // Until the server has ended the stream, one way or the other.
      while (state.open > 0 && nghttp2_session_want_read(session)) {
        if (nghttp2_session_send(session) != 0)
          break;
        pollfd one{fd, POLLIN, 0};
        if (::poll(&one, 1, 5000) <= 0)
          break;
        uint8_t buffer[65536];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0 || nghttp2_session_mem_recv(session, buffer, size_t(got)) < 0)
          break;
      }
      if (state.open > 0)
        break;
    }
    progress.refused += state.resets;
    nghttp2_session_del(session);
    ::close(fd);
  }
  nghttp2_session_callbacks_del(callbacks);
}

// Frames that break the protocol, each on a connection of its own, over and
// over: the server ends the connection (or ignores what it may ignore).
// Counted as refused when it ended the connection.
void invalidFrames(const Server& server, Progress& progress, std::uint64_t minimum) {
  std::vector<std::function<std::string(RawConnection&)>> kinds = {
      [](RawConnection&) { return std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
      [](RawConnection&) { return kPreface + frame(kData, 0, 0, "x"); },
      [](RawConnection& c) {
        return kPreface + frame(kSettings, 0, 0, "") +
               frame(kHeaders, kEndHeaders | kEndStream, 2, c.headerBlock(request()));
      },
      [](RawConnection&) {
        return kPreface + frame(kSettings, 0, 0, "") + std::string("\xff\xff\xff\x00\x00", 5) +
               be32(1);
      },
      [](RawConnection&) {
        return kPreface + frame(kSettings, 0, 0, "") +
               frame(kWindowUpdate, 0, 0, be32(0x7fffffff)) +
               frame(kWindowUpdate, 0, 0, be32(0x7fffffff));
      },
      [](RawConnection&) {
        return kPreface +
               frame(kSettings, 0, 0,
                     settingsPayload({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000}}));
      },
      [](RawConnection&) { return kPreface + frame(kSettings, 0, 0, "12345"); },
      [](RawConnection& c) {
        return kPreface + frame(kSettings, 0, 0, "") +
               frame(kPushPromise, kEndHeaders, 1, be32(2) + c.headerBlock(request()));
      },
      [](RawConnection&) {
        return kPreface + frame(kSettings, 0, 0, "") +
               frame(kHeaders, kEndHeaders, 1, std::string("\xff\xff\xff\xff\x7f", 5));
      },
      [](RawConnection&) {
        return kPreface + frame(kSettings, 0, 0, "") +
               frame(kPriority, 0, 1, be32(1) + std::string(1, '\x10'));
      },
      [](RawConnection&) {
        return kPreface + frame(kSettings, 0, 0, "") + frame(0xfa, 0, 1, "unknown") +
               frame(kRstStream, 0, 5, be32(0));
      },
      [](RawConnection&) {
        return kPreface + frame(kSettings, 0, 0, "") + frame(kContinuation, kEndHeaders, 1, "");
      },
      [](RawConnection&) { return kPreface + frame(kPing, 0, 0, "1234567"); },
      [](RawConnection& c) {
        // DATA past the stream's flow-control window, in one go.
        return kPreface + frame(kSettings, 0, 0, "") +
               frame(kHeaders, kEndHeaders, 1, c.headerBlock(request())) +
               frame(kData, 0, 1, std::string(16384, 'x')) +
               frame(kData, 0, 1, std::string(16384, 'x')) +
               frame(kData, 0, 1, std::string(16384, 'x')) +
               frame(kData, 0, 1, std::string(16384, 'x')) +
               frame(kData, 0, 1, std::string(16384, 'x'));
      },
  };
  for (std::size_t turn = 0; progress.more(minimum); ++turn) {
    RawConnection connection(server.plainPort);
    // A ping after it: its answer tells that the server took the rest and
    // kept the connection, as it may for frames it is free to ignore.
    connection.send(kinds[turn % kinds.size()](connection) + frame(kPing, 0, 0, "12345678"));
    if (connection.waitForCloseOr(kPing, 5))
      progress.refused += 1;
    progress.tried += 1;
  }
}

std::vector<AbuseRow> rows() {
  return {
      {"MoreStreamsThanAdvertised", "streams", 5000, moreStreamsThanAdvertised},
      {"RapidReset", "streams opened and reset", 20000, rapidReset},
      {"EndlessHeaderList", "header bytes", 8u << 20, endlessHeaderList},
      {"HpackExpansion", "20 MB header lists", 200, hpackExpansion},
      {"UnfinishedTlsHandshakes", "connections", kHeldHandshakes, unfinishedHandshakes,
       kHeldHandshakes},
      {"TrickledFrames", "bytes one at a time", 400, trickledFrames},
      {"NeverReads", "requests", 5000, neverReads},
      {"GigabyteBody", "body bytes offered", kGigabyteBody, gigabyteBody},
      {"InvalidFrames", "connections", 280, invalidFrames},
  };
}

class AbusiveClients : public testing::TestWithParam<AbuseRow> {};

TEST_P(AbusiveClients, ServerStaysUpServesOthersAndStaysSmall) {
  const AbuseRow& row = GetParam();
  // The server started below inherits the limit: the handshake flood needs
  // more descriptors than a default soft limit of 1024 on both ends.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < row.alongsideFrom + 256)
    GTEST_SKIP() << "the open-files limit (" << files.rlim_cur << ") is too low for this row";
  test_support::TemporaryFolder scratch;
  Server server;
  ASSERT_EQ(curlPush(server, false, scratch.path()), 200);
  ASSERT_EQ(curlPush(server, true, scratch.path()), 200);
  std::uint64_t before = statusBytes(server.process->pid(), "VmRSS");

  Progress progress;
  std::thread abuser([&] { row.abuse(server, progress, row.minimum); });
  // Alongside: once the abuse is under way, and again while it goes on.
  for (int i = 0; i < 500 && progress.tried < row.alongsideFrom; ++i)
    std::this_thread::sleep_for(10ms);
  int plainAlongside = curlPush(server, false, scratch.path());
  int tlsAlongside = curlPush(server, true, scratch.path());
  progress.stop = true;
  abuser.join();

  EXPECT_TRUE(server.running());
  EXPECT_EQ(plainAlongside, 200) << test_support::readFile(scratch.path() / "curl.err");
  EXPECT_EQ(tlsAlongside, 200) << test_support::readFile(scratch.path() / "curl.err");
  EXPECT_EQ(curlPush(server, false, scratch.path()), 200);
  std::uint64_t peak = statusBytes(server.process->pid(), "VmHWM");
  EXPECT_LT(peak, before + kMemoryRoom) << "peak " << megabytes(peak);
  EXPECT_TRUE(server.running());

  std::printf("[abuse] %s: %llu %s, %d refusals seen; server peak memory %s (%s before)\n",
              row.name.c_str(), static_cast<unsigned long long>(progress.tried.load()),
              row.unit.c_str(), progress.refused.load(), megabytes(peak).c_str(),
              megabytes(before).c_str());
  RecordProperty("tried", std::to_string(progress.tried.load()));
  RecordProperty("peakBytes", std::to_string(peak));

  ::kill(server.process->pid(), SIGTERM);
  EXPECT_EQ(server.process->waitForExit(30s), std::optional<int>(0));
}

// A client library that resets each stream once it has read the answer (as
// some do) is not taken for a rapid-reset attack: far more pushes than the
// reset limit on one connection are all answered.
TEST(PoliteResets, AStreamResetAfterItsAnswerDoesNotCountAgainstTheConnection) {
  Server server;
  RawConnection connection(server.plainPort);
  ASSERT_TRUE(connection.start());
  constexpr int kPushes = 1500;  // above the limit of 1000 resets
  for (int i = 0; i < kPushes; ++i) {
    std::uint32_t id = 1 + 2 * static_cast<std::uint32_t>(i);
    ASSERT_TRUE(
        connection.send(frame(kHeaders, kEndHeaders, id, connection.headerBlock(request())) +
                        frame(kData, kEndStream, id, kAlert)));
    for (int wait = 0; wait < 10000 && connection.framesOf(kHeaders) <= i; ++wait) {
      if (!connection.drain())
        break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(connection.framesOf(kHeaders), i + 1)
        << "push " << i << " got no answer; GOAWAY frames " << connection.framesOf(kGoaway)
        << ", RST_STREAM frames " << connection.framesOf(kRstStream) << ", closed "
        << connection.closed();
    ASSERT_TRUE(connection.send(frame(kRstStream, 0, id, be32(NGHTTP2_CANCEL))));
  }
  connection.drain();
  EXPECT_EQ(connection.framesOf(kGoaway), 0);
  EXPECT_FALSE(connection.closed());
}

INSTANTIATE_TEST_SUITE_P(Endpoint, AbusiveClients, testing::ValuesIn(rows()), [](const auto& info) {
  return info.param.name;
});

}  // namespace
