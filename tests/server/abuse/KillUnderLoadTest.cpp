// kill -9 under load: the real notification-host-serve (h2c, four event loops
// and the push log's writer thread) takes 20,000
// background pushes, each with its own apns-id, from a load client on
// libnghttp2's client session (many streams at once, as h2load sends them,
// but remembering what each push was answered), while the server is killed
// with SIGKILL at random moments and started again on the same data folder.
// Afterwards: every push answered 200 is in the push log and delivered, none
// is delivered twice (one log row and at most one "shown" line per apns-id),
// none answered with an error (every 50th push has a bad priority) is
// delivered, nothing stays pending.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "posix/Base64.h"
#include "server/PushLog.h"
#include "tests/hostile/Measure.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

using namespace apns;
using namespace push_server;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

#ifdef QB_SANITIZED
constexpr int kDefaultPushes = 2000;
#else
constexpr int kDefaultPushes = 20000;
#endif
constexpr int kInFlight = 64;

// The suite's run is bounded; the benchmark (bench/run.sh --restarts) asks
// for more kills and pushes through these.
int fromEnvironment(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : otherwise;
}
const int kPushes = fromEnvironment("QB_KILL_UNDER_LOAD_PUSHES", kDefaultPushes);
const int kKills = fromEnvironment("QB_KILL_UNDER_LOAD_KILLS", 4);

std::string apnsIdOf(int index) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", index);
  return text;
}

std::string token() {
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return posix::base64UrlEncode(R"({"alg":"ES256","kid":"KEY1234567"})") + "." +
         posix::base64UrlEncode(R"({"iss":"TEAM123456","iat":)" + std::to_string(now) + "}") + "." +
         posix::base64UrlEncode(std::string(64, '\x01'));
}

// The server process; started again on the same folders after each kill,
// its output lines kept across runs.
class Serve {
 public:
  explicit Serve(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "tmp");
    start();
  }
  void start() {
    process_ = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{QB_SERVE, "--json", "--plaintext", "--listen", "127.0.0.1:0",
                                 "--inbox", "127.0.0.1:0", "--data", (root_ / "data").string(),
                                 // Every push stays in the log to be counted.
                                 "--concurrency", "8", "--threads", "4", "--keep", "0"},
        std::map<std::string, std::optional<std::string>>{
            {"TMPDIR", (root_ / "tmp").string()}, {"XDG_DATA_HOME", (root_ / "xdg").string()}});
    bool up = process_->waitForOutput([](const auto& lines) { return !lines.empty(); }, 60s);
    if (!up)
      throw std::runtime_error("no listening line: " + logText());
    json line = json::parse(process_->outputLines().front());
    std::string apns = line["apns"], inbox = line["inbox"];
    port = std::stoi(apns.substr(apns.rfind(':') + 1));
    inboxPort = std::stoi(inbox.substr(inbox.rfind(':') + 1));
    if (topic.empty())  // the same every time; read by the load's thread
      topic = line.value("topic", "");
  }
  void kill() {
    ::kill(process_->pid(), SIGKILL);
    process_->waitForExit(60s);
    keepLines();
  }
  std::optional<int> terminate() {
    ::kill(process_->pid(), SIGTERM);
    auto status = process_->waitForExit(120s);
    keepLines();
    return status;
  }
  std::string logText() const {
    std::string text;
    for (const auto& line : process_->logLines())
      text += line + "\n";
    return text;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  fs::path logFile() const { return root_ / "data" / "pushes.sqlite"; }

  std::atomic<int> port{0};
  int inboxPort = 0;
  std::string topic;

 private:
  void keepLines() {
    process_->outputEnded(10s);
    for (auto& line : process_->outputLines())
      lines_.push_back(line);
  }
  fs::path root_;
  std::unique_ptr<test_support::ChildProcess> process_;
  std::vector<std::string> lines_;
};

// Sends pushes 0..count-1 in order, kInFlight at a time, to whatever port
// the server listens on now; a push whose connection broke before its
// answer is left unanswered (0) and not sent again.
class Load {
 public:
  Load(Serve& server, int count) : server_(server), status_(std::size_t(count), 0) {}

  void run() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
    while (next_ < int(status_.size()) && !abandon) {
      if (!session(callbacks))
        std::this_thread::sleep_for(20ms);  // the server is down: try again
    }
    nghttp2_session_callbacks_del(callbacks);
  }

  int answered() const { return answered_; }
  int statusOf(int index) const {
    std::lock_guard lock(mutex_);
    return status_[std::size_t(index)];
  }
  std::atomic<bool> abandon{false};

 private:
  struct Stream {
    int index;
    std::string payload;
    std::size_t sent = 0;
    int status = 0;
  };

  // One connection, until it breaks or every push was sent; false when it
  // could not connect.
  bool session(nghttp2_session_callbacks* callbacks) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(server_.port.load()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::string bearer = "bearer " + token();
    open_ = 0;
    while (!abandon) {
      while (open_ < kInFlight && next_ < int(status_.size())) {
        auto stream = std::make_unique<Stream>();
        stream->index = next_++;
        stream->payload =
            R"({"aps":{"content-available":1},"n":)" + std::to_string(stream->index) + "}";
        std::string path = "/3/device/0a1b2c3d4e5f", id = apnsIdOf(stream->index);
        const std::pair<std::string, std::string> headers[] = {
            {":method", "POST"},
            {":scheme", "http"},
            {":authority", "127.0.0.1"},
            {":path", path},
            {"authorization", bearer},
            {"apns-topic", server_.topic},
            {"apns-id", id},
            {"apns-push-type", "background"},
            // Every 50th is refused (400 BadPriority) and must never arrive.
            {"apns-priority", stream->index % 50 == 49 ? "7" : "5"}};
        std::vector<nghttp2_nv> nv;
        for (const auto& [name, value] : headers)
          nv.push_back({(uint8_t*)name.data(), (uint8_t*)value.data(), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.source.ptr = stream.get();
        provider.read_callback = readPayload;
        std::int32_t id32 =
            nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), &provider, stream.get());
        if (id32 < 0)
          break;
        ++open_;
        streams_[id32] = std::move(stream);
      }
      if (open_ == 0 && next_ >= int(status_.size()))
        break;
      if (nghttp2_session_send(session) != 0)
        break;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0)
        break;
      uint8_t buffer[16384];
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0 || nghttp2_session_mem_recv(session, buffer, size_t(got)) < 0)
        break;
    }
    nghttp2_session_del(session);
    streams_.clear();  // what is still open stays unanswered
    ::close(fd_);
    return true;
  }

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* self = static_cast<Load*>(user);
    ssize_t sent = ::send(self->fd_, data, length, MSG_NOSIGNAL);
    return sent < 0 ? ssize_t(NGHTTP2_ERR_CALLBACK_FAILURE) : sent;
  }
  static ssize_t readPayload(nghttp2_session*,
                             std::int32_t,
                             uint8_t* buffer,
                             size_t length,
                             uint32_t* flags,
                             nghttp2_data_source* source,
                             void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t count = std::min(length, stream->payload.size() - stream->sent);
    std::memcpy(buffer, stream->payload.data() + stream->sent, count);
    stream->sent += count;
    if (stream->sent == stream->payload.size())
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(count);
  }
  static int onHeader(nghttp2_session* session,
                      const nghttp2_frame* frame,
                      const uint8_t* name,
                      size_t nameLength,
                      const uint8_t* value,
                      size_t valueLength,
                      uint8_t,
                      void*) {
    if (frame->hd.type != NGHTTP2_HEADERS ||
        std::string_view((const char*)name, nameLength) != ":status")
      return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream)
      stream->status = std::atoi(std::string((const char*)value, valueLength).c_str());
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, uint32_t error, void* user) {
    auto* self = static_cast<Load*>(user);
    auto found = self->streams_.find(id);
    if (found == self->streams_.end())
      return 0;
    std::unique_ptr<Stream> stream = std::move(found->second);
    self->streams_.erase(found);
    --self->open_;
    // Only a whole answer counts: the status and the end of the stream.
    if (error == NGHTTP2_NO_ERROR && stream->status != 0) {
      std::lock_guard lock(self->mutex_);
      self->status_[std::size_t(stream->index)] = stream->status;
      ++self->answered_;
    }
    return 0;
  }

  Serve& server_;
  mutable std::mutex mutex_;
  std::vector<int> status_;
  std::atomic<int> answered_{0};
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;  // open ones, by stream id
  int next_ = 0;
  int open_ = 0;
  int fd_ = -1;
};

// Pending pushes in the log, through the inbox API; -1 when it cannot be read.
int pendingCount(const Serve& server) {
  httplib::Client inbox("127.0.0.1", server.inboxPort);
  inbox.set_read_timeout(10, 0);
  auto answer = inbox.Get("/api/notifications?status=pending&limit=10000");
  if (!answer || answer->status != 200)
    return -1;
  auto list = json::parse(answer->body, nullptr, false);
  if (list.is_object() && list.contains("notifications"))
    list = list["notifications"];
  return list.is_array() ? int(list.size()) : -1;
}

TEST(KillUnderLoad, EveryAcceptedPushDeliveredOnceNoRefusedOneDelivered) {
  test_support::TemporaryFolder root;
  Serve server(root.path());
  Load load(server, kPushes);
  std::thread loader([&] { load.run(); });

  std::mt19937 random(std::random_device{}());
  int kills = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    // Somewhere in this fifth of the load.
    int at = kPushes * kill / (kKills + 1) + int(random() % unsigned(kPushes / (kKills + 1) / 2)) -
             kPushes / (kKills + 1) / 4;
    for (int i = 0; i < 12000 && load.answered() < at; ++i)
      std::this_thread::sleep_for(10ms);
    server.kill();
    ++kills;
    server.start();
  }
  // The rest of the load, then every delivery.
  loader.join();
  int pending = -1;
  for (int i = 0; i < 6000 && pending != 0; ++i) {
    pending = pendingCount(server);
    if (pending != 0)
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pending, 0) << server.logText();
  EXPECT_EQ(server.terminate(), std::optional<int>(0));

  std::string error;
  PushLog::OpenFailure failure;
  auto log = PushLog::open(server.logFile(), &error, &failure);
  ASSERT_TRUE(log) << error;
  PushFilter all;
  all.limit = 10 * kPushes;
  std::map<std::string, std::vector<std::string>> rows;  // apns-id: the statuses of its rows
  for (const auto& row : log->list(all))
    rows[row.push.apnsId].push_back(row.status);
  std::map<std::string, int> shownLines;
  for (const auto& line : server.lines()) {
    auto event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "shown")
      ++shownLines[event.value("apnsId", "")];
  }

  auto delivered = [](const std::string& status) {
    return status == "shown" || status == "not-displayed";
  };
  int accepted = 0, refused = 0, unanswered = 0, deliveredCount = 0, lost = 0, twice = 0,
      refusedDelivered = 0;
  for (int i = 0; i < kPushes; ++i) {
    std::string id = apnsIdOf(i);
    int status = load.statusOf(i);
    const auto& statuses = rows[id];
    int deliveries = int(std::count_if(statuses.begin(), statuses.end(), delivered));
    deliveredCount += deliveries;
    if (statuses.size() > 1 || shownLines[id] > 1)
      ++twice;
    if (status == 200) {
      ++accepted;
      if (deliveries != 1)
        ++lost;
    } else if (status != 0) {
      ++refused;
      if (deliveries != 0)
        ++refusedDelivered;
    } else {
      ++unanswered;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(refusedDelivered, 0);
  EXPECT_GT(accepted, kPushes / 2);
  EXPECT_GT(refused, 0);
  std::printf(
      "[kill -9] %d pushes sent, %d kills survived: %d answered 200, %d answered with an error, "
      "%d unanswered (connection killed); %d delivered, %d answered 200 and lost, %d delivered "
      "twice, %d refused and delivered\n",
      kPushes, kills, accepted, refused, unanswered, deliveredCount, lost, twice, refusedDelivered);
}

}  // namespace
