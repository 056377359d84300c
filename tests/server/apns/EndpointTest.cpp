// The endpoint on a free loopback port, driven by real HTTP/2 clients: curl
// over TLS with the local CA, over h2c with prior knowledge, with client
// certificates of our CA and of another, and h2load for many streams.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "server/apns/Endpoint.h"
#include "server/apns/TlsMaterial.h"
#include "server/apns/Validation.h"
#include "tests/server/apns/SigningKey.h"
#include "tests/support/TestSupport.h"

using namespace apns;

namespace {

namespace fs = std::filesystem;

const std::string kKeyId = "KEY1234567";
const std::string kTeamId = "TEAM123456";
const std::string kTopic = "com.example.app";
const std::string kDevice = "0a1b2c3d4e5f0a1b2c3d4e5f0a1b2c3d";
const std::string kGoneDevice = "dead";
const std::string kAlert = R"({"aps":{"alert":"hello","mutable-content":1}})";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An endpoint serving from its own event-loop thread (and `loops` - 1 more
// loops on threads of their own). The sink answers 200, or 410 for
// kGoneDevice, and records every push it saw and the thread it saw it on.
class RunningEndpoint {
 public:
  explicit RunningEndpoint(EndpointConfig config, std::size_t loops = 1) : base_(event_base_new()) {
    std::string error;
    std::vector<ApnsEndpoint::Loop> parts;
    for (std::size_t i = 0; i < loops; ++i) {
      event_base* base = i == 0 ? base_ : extraBases_.emplace_back(event_base_new());
      parts.push_back({base,
                       [this](const AcceptedPush& push) {
                         std::lock_guard lock(mutex_);
                         pushes_.push_back(push);
                         sinkThreads_.insert(std::this_thread::get_id());
                         ApnsResponse response;
                         if (push.deviceToken == kGoneDevice) {
                           response.status = 410;
                           response.reason = "Unregistered";
                           response.timestamp = 1'700'000'000'123;
                         }
                         return response;
                       },
                       [this](const RejectedRequest& rejected) {
                         std::lock_guard lock(mutex_);
                         rejections_.push_back(rejected);
                       }});
    }
    endpoint_ = ApnsEndpoint::create(std::move(parts), std::move(config), &error);
    if (!endpoint_)
      throw std::runtime_error(error);
    tick_ = event_new(base_, -1, EV_PERSIST, onTick, this);
    timeval interval{0, 20'000};
    event_add(tick_, &interval);
    thread_ = std::thread([this] { event_base_dispatch(base_); });
    for (event_base* base : extraBases_) {
      auto& loop = extraLoops_.emplace_back(ExtraLoop{this, base});
      event* tick = extraTicks_.emplace_back(event_new(base, -1, EV_PERSIST, onExtraTick, &loop));
      event_add(tick, &interval);
      extraThreads_.emplace_back([base] { event_base_dispatch(base); });
    }
  }

  ~RunningEndpoint() {
    stop_ = true;
    thread_.join();
    for (auto& thread : extraThreads_)
      thread.join();
    endpoint_.reset();
    event_free(tick_);
    for (event* tick : extraTicks_)
      event_free(tick);
    for (event_base* base : extraBases_)
      event_base_free(base);
    event_base_free(base_);
  }

  // The threads the sink was called on.
  std::size_t sinkThreads() const {
    std::lock_guard lock(mutex_);
    return sinkThreads_.size();
  }

  ApnsEndpoint& endpoint() { return *endpoint_; }
  std::string url(const std::string& path = "") const { return endpoint_->url() + path; }

  // Runs `work` on the loop's thread and waits for it.
  void onLoop(std::function<void()> work) {
    std::promise<void> done;
    {
      std::lock_guard lock(mutex_);
      work_.push_back([&] {
        work();
        done.set_value();
      });
    }
    done.get_future().wait();
  }

  std::vector<AcceptedPush> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  std::vector<RejectedRequest> rejections() const {
    std::lock_guard lock(mutex_);
    return rejections_;
  }

 private:
  struct ExtraLoop {
    RunningEndpoint* self;
    event_base* base;
  };
  static void onExtraTick(evutil_socket_t, short, void* data) {
    auto* loop = static_cast<ExtraLoop*>(data);
    if (loop->self->stop_)
      event_base_loopbreak(loop->base);
  }
  static void onTick(evutil_socket_t, short, void* data) {
    auto* self = static_cast<RunningEndpoint*>(data);
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(self->mutex_);
      work.swap(self->work_);
    }
    for (auto& item : work)
      item();
    if (self->stop_)
      event_base_loopbreak(self->base_);
  }

  event_base* base_;
  event* tick_ = nullptr;
  std::unique_ptr<ApnsEndpoint> endpoint_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<AcceptedPush> pushes_;
  std::vector<RejectedRequest> rejections_;
  std::vector<std::function<void()>> work_;
  std::set<std::thread::id> sinkThreads_;
  std::vector<event_base*> extraBases_;
  std::list<ExtraLoop> extraLoops_;
  std::vector<event*> extraTicks_;
  std::vector<std::thread> extraThreads_;
};

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Run {
  int exitCode = -1;
  std::string output;
};

Run run(const std::vector<std::string>& command, const fs::path& folder) {
  std::string line;
  for (const auto& part : command)
    line += quote(part) + " ";
  line += "2>" + quote((folder / "stderr").string());
  Run result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe)
    throw std::runtime_error("cannot run " + command.front());
  char buffer[4096];
  while (size_t count = fread(buffer, 1, sizeof buffer, pipe))
    result.output.append(buffer, count);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct Answer {
  int curlExit = -1;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string stderrText;
};

// One request with curl; `args` go before the URL.
Answer curl(const fs::path& folder, const std::vector<std::string>& args, const std::string& url) {
  std::vector<std::string> command = {"curl",       "-sS",
                                      "--max-time", "30",
                                      "-D",         (folder / "headers").string(),
                                      "-o",         (folder / "body").string(),
                                      "-w",         "%{http_code}"};
  command.insert(command.end(), args.begin(), args.end());
  command.push_back(url);
  fs::remove(folder / "headers");
  fs::remove(folder / "body");
  auto result = run(command, folder);
  Answer answer;
  answer.curlExit = result.exitCode;
  answer.status = std::atoi(result.output.c_str());
  std::ifstream headers(folder / "headers");
  for (std::string line; std::getline(headers, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    auto colon = line.find(": ");
    if (colon != std::string::npos)
      answer.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  if (fs::exists(folder / "body"))
    answer.body = test_support::readFile(folder / "body");
  answer.stderrText = test_support::readFile(folder / "stderr");
  return answer;
}

// A TLS endpoint with its own CA, verifying tokens signed with one key and
// accepting client certificates of its CA.
class TlsEndpoint : public testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Shared; }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  struct Shared {
    test_support::TemporaryFolder folder;
    SigningKey key;
    TlsFiles tls;
    std::unique_ptr<RunningEndpoint> endpoint;
    Shared() {
      std::string error;
      tls = *ensureLocalTlsMaterial(folder.path() / "tls", &error);
      EndpointConfig config;
      config.address = "127.0.0.1";
      config.port = 0;
      config.certFile = tls.certFile.string();
      config.keyFile = tls.keyFile.string();
      config.clientCaFile = tls.caFile.string();
      config.appTopic = kTopic;
      config.keys.push_back(*ProviderKey::fromPem(key.pem(), kKeyId, kTeamId, &error));
      endpoint = std::make_unique<RunningEndpoint>(std::move(config));
    }
  };

  std::vector<std::string> tlsArgs() const {
    return {"--http2", "--cacert", shared_->tls.caFile.string()};
  }
  std::string goodToken() const { return shared_->key.token(kKeyId, kTeamId, now() - 5); }
  RunningEndpoint& server() const { return *shared_->endpoint; }
  const fs::path& folder() const { return scratch_.path(); }

  static Shared* shared_;
  test_support::TemporaryFolder scratch_;
};

TlsEndpoint::Shared* TlsEndpoint::shared_ = nullptr;

struct CurlRow {
  std::string name;
  std::string device = kDevice;
  std::vector<std::string> headers;  // "-H" values; "TOKEN" is a good bearer token
  std::string body = kAlert;
  std::vector<std::string> extra = {};
  int status = 200;
  std::string reason = "";
};

void PrintTo(const CurlRow& row, std::ostream* out) {
  *out << row.name;
}

class CurlRequests : public TlsEndpoint, public testing::WithParamInterface<CurlRow> {};

TEST_P(CurlRequests, AnsweredAsThePushService) {
  const CurlRow& row = GetParam();
  std::vector<std::string> args = tlsArgs();
  for (auto header : row.headers) {
    if (header == "TOKEN")
      header = "authorization: bearer " + goodToken();
    args.insert(args.end(), {"-H", header});
  }
  auto bodyFile = folder() / "payload.json";
  std::ofstream(bodyFile, std::ios::binary) << row.body;
  args.insert(args.end(), {"--data-binary", "@" + bodyFile.string()});
  args.insert(args.end(), row.extra.begin(), row.extra.end());
  auto before = server().pushes().size();

  auto answer = curl(folder(), args, server().url("/3/device/" + row.device));

  ASSERT_EQ(answer.curlExit, 0) << answer.stderrText;
  EXPECT_EQ(answer.status, row.status) << answer.body;
  ASSERT_TRUE(answer.headers.count("apns-id")) << row.name;
  EXPECT_TRUE(isCanonicalUuid(answer.headers["apns-id"])) << answer.headers["apns-id"];
  if (row.status == 200) {
    EXPECT_TRUE(answer.body.empty()) << answer.body;
    EXPECT_TRUE(isCanonicalUuid(answer.headers["apns-unique-id"]));
    auto pushes = server().pushes();
    ASSERT_EQ(pushes.size(), before + 1);
    EXPECT_EQ(pushes.back().payload, row.body);
    EXPECT_EQ(pushes.back().apnsId, answer.headers["apns-id"]);
    EXPECT_EQ(pushes.back().authentication, "token");
    return;
  }
  auto json = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << answer.body;
  EXPECT_EQ(json.value("reason", ""), row.reason);
  EXPECT_EQ(json.contains("timestamp"), row.status == 410) << answer.body;
  if (row.status == 410) {
    EXPECT_EQ(json["timestamp"], 1'700'000'000'123);
  }
}

std::vector<CurlRow> curlRows() {
  std::vector<CurlRow> rows;
  auto add = [&](CurlRow row) { rows.push_back(std::move(row)); };
  const std::vector<std::string> good = {"TOKEN", "apns-topic: " + kTopic};
  add({.name = "Good", .headers = good, .status = 200});
  add({.name = "SandboxHostName",
       .headers = good,
       .extra = {"--connect-to", "api.sandbox.push.apple.com::127.0.0.1:"},
       .status = 200});
  add({.name = "Tls12", .headers = good, .extra = {"--tls-max", "1.2"}, .status = 200});
  add({.name = "OwnApnsIdEchoed",
       .headers = {"TOKEN", "apns-topic: " + kTopic,
                   "apns-id: 123e4567-e89b-12d3-a456-42661417400a"},
       .status = 200});
  add({.name = "BadDeviceToken",
       .device = "xyz1",
       .headers = good,
       .status = 400,
       .reason = "BadDeviceToken"});
  add({.name = "MissingProviderToken",
       .headers = {"apns-topic: " + kTopic},
       .status = 403,
       .reason = "MissingProviderToken"});
  add({.name = "ForgedToken",
       .headers = {"authorization: bearer " + SigningKey().token(kKeyId, kTeamId, now()),
                   "apns-topic: " + kTopic},
       .status = 403,
       .reason = "InvalidProviderToken"});
  add({.name = "MissingTopic", .headers = {"TOKEN"}, .status = 400, .reason = "MissingTopic"});
  add({.name = "MethodNotAllowed",
       .headers = good,
       .extra = {"-X", "PUT"},
       .status = 405,
       .reason = "MethodNotAllowed"});
  add({.name = "PayloadTooLargeOneMegabyte",
       .headers = good,
       .body = std::string(1 << 20, 'x'),
       .status = 413,
       .reason = "PayloadTooLarge"});
  add({.name = "PayloadEmpty",
       .headers = good,
       .body = "",
       .status = 400,
       .reason = "PayloadEmpty"});
  add({.name = "UnregisteredFromTheSink",
       .device = kGoneDevice,
       .headers = good,
       .status = 410,
       .reason = "Unregistered"});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Tls, CurlRequests, testing::ValuesIn(curlRows()), [](const auto& info) {
  return info.param.name;
});

TEST_F(TlsEndpoint, RejectionsAreReported) {
  auto before = server().rejections().size();
  auto answer = curl(folder(),
                     {"--http2", "--cacert", shared_->tls.caFile.string(), "-H",
                      "apns-topic: " + kTopic, "-H", "apns-push-type: banner", "-H",
                      "authorization: bearer " + goodToken(), "--data-binary", kAlert},
                     server().url("/3/device/" + kDevice));
  ASSERT_EQ(answer.status, 400) << answer.stderrText;
  auto rejections = server().rejections();
  ASSERT_EQ(rejections.size(), before + 1);
  EXPECT_EQ(rejections.back().reason, "InvalidPushType");
  EXPECT_EQ(rejections.back().deviceToken, kDevice);
  EXPECT_EQ(rejections.back().pushType, "banner");
  EXPECT_EQ(rejections.back().payload, kAlert);
}

TEST_F(TlsEndpoint, ClientCertificateOfOurCaIsAcceptedForItsTopic) {
  std::string error;
  ASSERT_TRUE(makeClientCertificate(shared_->tls.caFile, shared_->tls.caKeyFile, kTopic,
                                    folder() / "client.pem", folder() / "client-key.pem", &error))
      << error;
  auto before = server().pushes().size();
  auto answer = curl(folder(),
                     {"--http2", "--cacert", shared_->tls.caFile.string(), "--cert",
                      (folder() / "client.pem").string(), "--key",
                      (folder() / "client-key.pem").string(), "--data-binary", kAlert},
                     server().url("/3/device/" + kDevice));
  ASSERT_EQ(answer.curlExit, 0) << answer.stderrText;
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto pushes = server().pushes();
  ASSERT_EQ(pushes.size(), before + 1);
  EXPECT_EQ(pushes.back().authentication, "certificate");
  EXPECT_EQ(pushes.back().topic, kTopic);
}

TEST_F(TlsEndpoint, ClientCertificateForAnotherTopicIsDisallowed) {
  std::string error;
  ASSERT_TRUE(makeClientCertificate(shared_->tls.caFile, shared_->tls.caKeyFile,
                                    "com.example.other", folder() / "client.pem",
                                    folder() / "client-key.pem", &error));
  auto answer =
      curl(folder(),
           {"--http2", "--cacert", shared_->tls.caFile.string(), "--cert",
            (folder() / "client.pem").string(), "--key", (folder() / "client-key.pem").string(),
            "-H", "apns-topic: " + kTopic, "--data-binary", kAlert},
           server().url("/3/device/" + kDevice));
  EXPECT_EQ(answer.status, 400) << answer.stderrText;
  EXPECT_NE(answer.body.find("TopicDisallowed"), std::string::npos) << answer.body;
}

TEST_F(TlsEndpoint, ClientCertificateOfAnotherCaIsRefusedAtTheHandshake) {
  std::string error;
  auto foreign = ensureLocalTlsMaterial(folder() / "foreign", &error);
  ASSERT_TRUE(foreign) << error;
  ASSERT_TRUE(makeClientCertificate(foreign->caFile, foreign->caKeyFile, kTopic,
                                    folder() / "client.pem", folder() / "client-key.pem", &error));
  auto before = server().pushes().size();
  auto answer = curl(folder(),
                     {"--http2", "--cacert", shared_->tls.caFile.string(), "--cert",
                      (folder() / "client.pem").string(), "--key",
                      (folder() / "client-key.pem").string(), "--data-binary", kAlert},
                     server().url("/3/device/" + kDevice));
  EXPECT_NE(answer.curlExit, 0);
  EXPECT_EQ(answer.status, 0) << answer.body;
  EXPECT_EQ(server().pushes().size(), before);
}

TEST_F(TlsEndpoint, ClientsWithoutHttp2AreRefusedAtTheHandshake) {
  auto answer = curl(folder(),
                     {"--http1.1", "--cacert", shared_->tls.caFile.string(), "-H",
                      "authorization: bearer " + goodToken(), "--data-binary", kAlert},
                     server().url("/3/device/" + kDevice));
  EXPECT_NE(answer.curlExit, 0);
  EXPECT_EQ(answer.status, 0);
}

TEST_F(TlsEndpoint, ServerCertificateIsNotTrustedWithoutTheLocalCa) {
  test_support::TemporaryFolder empty;
  auto answer = curl(folder(),
                     {"--http2", "--capath", empty.path().string(), "--cacert",
                      (empty.path() / "none.pem").string(), "--data-binary", kAlert},
                     server().url("/3/device/" + kDevice));
  EXPECT_NE(answer.curlExit, 0);
}

// Node's own HTTP/2 client, with a token that Node signs: three pushes on one
// session, at once once the token proved good.
TEST_F(TlsEndpoint, NodeHttp2ClientWithItsOwnToken) {
  if (std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed";
  auto keyFile = folder() / "AuthKey.p8";
  shared_->key.writeTo(keyFile);
  auto script = folder() / "push.js";
  std::ofstream(script) << R"JS(
const http2 = require('http2'), crypto = require('crypto'), fs = require('fs');
const [url, ca, keyFile, keyId, teamId, topic, device] = process.argv.slice(2);
const b64 = (x) => Buffer.from(x).toString('base64url');
const signed = b64(JSON.stringify({alg: 'ES256', kid: keyId})) + '.' +
    b64(JSON.stringify({iss: teamId, iat: Math.floor(Date.now() / 1000)}));
const signature = crypto.sign('sha256', Buffer.from(signed),
    {key: fs.readFileSync(keyFile), dsaEncoding: 'ieee-p1363'});
const token = signed + '.' + signature.toString('base64url');
const session = http2.connect(url, {ca: fs.readFileSync(ca)});
session.on('error', (e) => { console.log(JSON.stringify({error: String(e)})); process.exit(1); });
function push(n) {
  return new Promise((resolve) => {
    const req = session.request({':method': 'POST', ':path': '/3/device/' + device,
        'authorization': 'bearer ' + token, 'apns-topic': topic});
    let status = 0, id = '';
    req.on('response', (h) => { status = h[':status']; id = h['apns-id']; });
    req.on('data', () => {});
    req.on('end', () => { console.log(JSON.stringify({n, status, id})); resolve(); });
    req.end(JSON.stringify({aps: {alert: 'push ' + n}}));
  });
}
push(0).then(() => Promise.all([push(1), push(2), push(3)])).then(() => session.close());
)JS";
  auto before = server().pushes().size();
  auto result = run({"node", script.string(), server().url(), shared_->tls.caFile.string(),
                     keyFile.string(), kKeyId, kTeamId, kTopic, kDevice},
                    folder());
  ASSERT_EQ(result.exitCode, 0) << result.output << test_support::readFile(folder() / "stderr");
  std::istringstream lines(result.output);
  int answered = 0;
  for (std::string line; std::getline(lines, line);) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(json.is_object()) << line;
    EXPECT_EQ(json.value("status", 0), 200) << line;
    EXPECT_TRUE(isCanonicalUuid(json.value("id", ""))) << line;
    ++answered;
  }
  EXPECT_EQ(answered, 4);
  auto pushes = server().pushes();
  ASSERT_EQ(pushes.size(), before + 4);
  EXPECT_EQ(pushes.back().authentication, "token");
}

// ---- plaintext -----------------------------------------------------------

EndpointConfig plaintextConfig() {
  EndpointConfig config;
  config.port = 0;
  config.plaintext = true;
  config.appTopic = kTopic;
  return config;
}

std::string unverifiedToken() {
  return SigningKey().token(kKeyId, kTeamId, now());
}

TEST(PlaintextEndpoint, PriorKnowledgeClientGetsAnswered) {
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig());
  EXPECT_EQ(server.url().rfind("http://127.0.0.1:", 0), 0u) << server.url();
  auto answer = curl(folder.path(),
                     {"--http2-prior-knowledge", "-H", "authorization: bearer " + unverifiedToken(),
                      "-H", "apns-topic: " + kTopic, "--data-binary", kAlert},
                     server.url("/3/device/" + kDevice));
  ASSERT_EQ(answer.curlExit, 0) << answer.stderrText;
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(isCanonicalUuid(answer.headers["apns-unique-id"]));
  auto pushes = server.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].authentication, "token-unverified");
}

// An HTTP/1.x client on the plaintext port is answered in HTTP/1.1, with
// what to do instead, not with HTTP/2 frames it cannot read; the port goes on
// serving HTTP/2 with prior knowledge.
TEST(PlaintextEndpoint, AnHttp1ClientIsToldToUseHttp2WithPriorKnowledge) {
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig());
  const std::string bigBody(100 * 1024, 'x');
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool body = true;
  };
  for (const Row& row : std::vector<Row>{
           {"HTTP/1.1", {"--http1.1", "--data-binary", kAlert}},
           {"HTTP/1.0", {"--http1.0", "--data-binary", kAlert}},
           {"upgrade to h2c", {"--http2", "--data-binary", kAlert}},
           {"a body of 100 KB", {"--http1.1", "--data-binary", bigBody}},
           {"HEAD", {"--http1.1", "--head"}, false},
       }) {
    SCOPED_TRACE(row.name);
    auto answer = curl(folder.path(), row.args, server.url("/3/device/" + kDevice));
    ASSERT_EQ(answer.curlExit, 0) << answer.stderrText;
    EXPECT_EQ(answer.status, 505);
    EXPECT_EQ(answer.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(answer.headers["Connection"], "close");
    if (row.body)
      EXPECT_NE(answer.body.find("curl --http2-prior-knowledge " + server.url()), std::string::npos)
          << answer.body;
    else  // curl writes the head where the body would go
      EXPECT_EQ(answer.body.find("This is an APNs"), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(server.pushes().empty());
  auto answer = curl(folder.path(),
                     {"--http2-prior-knowledge", "-H", "authorization: bearer " + unverifiedToken(),
                      "-H", "apns-topic: " + kTopic, "--data-binary", kAlert},
                     server.url("/3/device/" + kDevice));
  EXPECT_EQ(answer.status, 200) << answer.stderrText;
  EXPECT_EQ(server.pushes().size(), 1u);
}

TEST(PlaintextEndpoint, OneStreamUntilAValidTokenThenTheFullLimit) {
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig());
  auto payload = folder.write("payload.json", kAlert);
  auto result = run(
      {"nghttp", "-nv", "-d", payload.string(), "-H", "authorization: bearer " + unverifiedToken(),
       "-H", "apns-topic: " + kTopic, server.url("/3/device/" + kDevice)},
      folder.path());
  ASSERT_EQ(result.exitCode, 0) << result.output;
  // The stream limits the server sent, in order.
  std::vector<std::string> limits;
  const std::string kSetting = "SETTINGS_MAX_CONCURRENT_STREAMS(0x03):";
  for (auto at = result.output.find("recv SETTINGS frame"); at != std::string::npos;
       at = result.output.find("recv SETTINGS frame", at + 1)) {
    auto end = result.output.find("\n[", at);
    auto frame = result.output.substr(at, end == std::string::npos ? end : end - at);
    if (auto setting = frame.find(kSetting); setting != std::string::npos)
      limits.push_back(frame.substr(setting + kSetting.size(),
                                    frame.find(']', setting) - setting - kSetting.size()));
  }
  EXPECT_EQ(limits, (std::vector<std::string>{"1", "100"})) << result.output;
  EXPECT_NE(result.output.find(":status: 200"), std::string::npos) << result.output;
}

TEST(PlaintextEndpoint, ManyStreamsOnFewConnections) {
  test_support::TemporaryFolder folder;
  EndpointConfig config = plaintextConfig();
  config.limits.singleStreamUntilToken = false;
  RunningEndpoint server(config);
  auto payload = folder.write("payload.json", kAlert);
  auto result = run({"h2load", "-n", "300", "-c", "3", "-m", "20", "-d", payload.string(), "-H",
                     "authorization: bearer " + unverifiedToken(), "-H", "apns-topic: " + kTopic,
                     server.url("/3/device/" + kDevice)},
                    folder.path());
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("300 succeeded"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("300 2xx"), std::string::npos) << result.output;
  EXPECT_EQ(server.pushes().size(), 300u);
}

TEST(PlaintextEndpoint, ShutdownRefusesNewClientsAndClosesIdleConnections) {
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig());
  server.onLoop([&] { server.endpoint().beginShutdown(); });
  auto answer = curl(folder.path(),
                     {"--http2-prior-knowledge", "-H", "authorization: bearer " + unverifiedToken(),
                      "-H", "apns-topic: " + kTopic, "--data-binary", kAlert},
                     server.url("/3/device/" + kDevice));
  EXPECT_EQ(answer.curlExit, 7) << answer.stderrText;  // could not connect
  std::size_t open = 1;
  server.onLoop([&] { open = server.endpoint().connectionCount(); });
  EXPECT_EQ(open, 0u);
  EXPECT_TRUE(server.pushes().empty());
}

// ---- several event loops ----------------------------------------------------

constexpr std::size_t kLoops = 3;

// A TCP connection to the endpoint, speaking HTTP/2 without TLS.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The client preface and an empty SETTINGS frame.
  void greet() {
    static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
    ASSERT_EQ(::send(fd_, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL),
              ssize_t(sizeof kPreface - 1));
  }
  // Reads until the server closes (true) or 5 s pass (false); what came.
  bool readsUntilClosed(std::string* received = nullptr) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0)
        return true;
      if (n < 0)
        return errno == ECONNRESET;
      if (received)
        received->append(buffer, std::size_t(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::size_t openConnections(RunningEndpoint& server) {
  std::size_t open = 0;
  server.onLoop([&] { open = server.endpoint().connectionCount(); });
  return open;
}

bool waitForConnections(RunningEndpoint& server, std::size_t count) {
  for (int i = 0; i < 250; ++i) {
    if (openConnections(server) == count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Connections are handed to the loops in turn: every loop serves its
// clients, and every push is answered.
TEST(EndpointLoops, EveryLoopServesItsConnectionsAndEveryPushIsAnswered) {
  test_support::TemporaryFolder folder;
  EndpointConfig config = plaintextConfig();
  config.limits.singleStreamUntilToken = false;
  RunningEndpoint server(config, kLoops);
  auto payload = folder.write("payload.json", kAlert);
  auto result = run({"h2load", "-n", "600", "-c", "6", "-m", "20", "-d", payload.string(), "-H",
                     "authorization: bearer " + unverifiedToken(), "-H", "apns-topic: " + kTopic,
                     server.url("/3/device/" + kDevice)},
                    folder.path());
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("600 2xx"), std::string::npos) << result.output;
  EXPECT_EQ(server.pushes().size(), 600u);
  EXPECT_EQ(server.sinkThreads(), kLoops);
}

// The cap counts the connections of every loop: past it new clients are
// closed at once, whichever loop they are handed to; room made on one loop
// lets a client in on another.
TEST(EndpointLoops, TheConnectionCapCountsEveryLoop) {
  EndpointConfig config = plaintextConfig();
  config.limits.maxConnections = 4;
  RunningEndpoint server(config, kLoops);
  std::vector<std::unique_ptr<RawClient>> admitted;
  for (int i = 0; i < 4; ++i) {
    admitted.push_back(std::make_unique<RawClient>(server.endpoint().port()));
    ASSERT_TRUE(admitted.back()->connected());
    admitted.back()->greet();
  }
  ASSERT_TRUE(waitForConnections(server, 4));
  for (int i = 0; i < int(kLoops); ++i) {
    RawClient refused(server.endpoint().port());
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.readsUntilClosed()) << "client " << i << " past the cap was let in";
  }
  EXPECT_EQ(openConnections(server), 4u);
  admitted.front().reset();
  ASSERT_TRUE(waitForConnections(server, 3));
  RawClient next(server.endpoint().port());
  next.greet();
  EXPECT_TRUE(waitForConnections(server, 4));
}

// Each new connection, whichever loop serves it, gets one stream until its
// token proved good.
TEST(EndpointLoops, OneStreamUntilAValidTokenOnEveryLoop) {
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig(), kLoops);
  auto payload = folder.write("payload.json", kAlert);
  for (std::size_t i = 0; i < kLoops; ++i) {
    auto result = run({"nghttp", "-nv", "-d", payload.string(), "-H",
                       "authorization: bearer " + unverifiedToken(), "-H", "apns-topic: " + kTopic,
                       server.url("/3/device/" + kDevice)},
                      folder.path());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):1]"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]"), std::string::npos)
        << result.output;
  }
  EXPECT_EQ(server.sinkThreads(), kLoops);
}

// Shutdown reaches the connections of every loop: each is sent GOAWAY and
// closed, and new clients are refused.
TEST(EndpointLoops, ShutdownReachesEveryLoop) {
  RunningEndpoint server(plaintextConfig(), kLoops);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < 2 * kLoops; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.endpoint().port()));
    clients.back()->greet();
  }
  ASSERT_TRUE(waitForConnections(server, 2 * kLoops));
  server.onLoop([&] { server.endpoint().beginShutdown(); });
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string received;
    EXPECT_TRUE(clients[i]->readsUntilClosed(&received)) << "client " << i;
    EXPECT_NE(received.find("Shutdown"), std::string::npos) << "client " << i << " got no GOAWAY";
  }
  EXPECT_TRUE(waitForConnections(server, 0));
  EXPECT_FALSE(RawClient(server.endpoint().port()).connected());
}

// ---- clients that break the rules -------------------------------------------

struct AbuseRow {
  std::string name;
  std::vector<std::string> headers;
  std::size_t bodyBytes;
  std::string reason = "";  // when the request is answered rather than reset
};

void PrintTo(const AbuseRow& row, std::ostream* out) {
  *out << row.name;
}

class AbusiveRequests : public testing::TestWithParam<AbuseRow> {};

// The request is refused or its stream reset; nothing reaches the sink, and
// the next well-behaved client is served.
TEST_P(AbusiveRequests, AreNotDeliveredAndTheServerGoesOn) {
  const AbuseRow& row = GetParam();
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig());
  std::string bearer = "authorization: bearer " + unverifiedToken();
  std::vector<std::string> args = {"--http2-prior-knowledge", "-H", bearer, "-H",
                                   "apns-topic: " + kTopic};
  // In a file: a header bomb is longer than one argument may be.
  std::string headerLines;
  for (const auto& header : row.headers)
    headerLines += header + "\n";
  if (!headerLines.empty())
    args.insert(args.end(), {"-H", "@" + folder.write("headers.txt", headerLines).string()});
  auto body = folder.write("request-body", std::string(row.bodyBytes, 'x'));
  args.insert(args.end(), {"--data-binary", "@" + body.string()});
  auto abusive = curl(folder.path(), args, server.url("/3/device/" + kDevice));
  EXPECT_NE(abusive.status, 200) << abusive.stderrText;
  if (abusive.status != 0) {
    EXPECT_EQ(abusive.body, R"({"reason":")" + row.reason + R"("})");
  }
  EXPECT_TRUE(server.pushes().empty());

  auto good = curl(folder.path(),
                   {"--http2-prior-knowledge", "-H", bearer, "-H", "apns-topic: " + kTopic,
                    "--data-binary", kAlert},
                   server.url("/3/device/" + kDevice));
  EXPECT_EQ(good.status, 200) << good.stderrText;
  EXPECT_EQ(server.pushes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Plaintext,
    AbusiveRequests,
    testing::Values(
        AbuseRow{"HeaderListOverTheLimit", {"x-filler: " + std::string(20000, 'h')}, 10},
        AbuseRow{"ManyHeaders", std::vector<std::string>(600, "x-many: 0123456789"), 10},
        AbuseRow{"HeaderBlockInManyFrames", {"x-filler: " + std::string(200000, 'h')}, 10},
        AbuseRow{"SixteenMegabyteBody", {}, 16u << 20, "PayloadTooLarge"}),
    [](const auto& info) { return info.param.name; });

// A client that sends its body without waiting for an answer: it gets its
// 413 at once, and its stream is reset soon after, long before the body ends.
TEST(BodyFarOverTheLimit, IsAnsweredThenItsStreamReset) {
  test_support::TemporaryFolder folder;
  RunningEndpoint server(plaintextConfig());
  constexpr std::size_t kBody = 64u << 20;
  auto body = folder.write("request-body", std::string(kBody, 'x'));
  auto result =
      run({"nghttp", "-v", "-d", body.string(), "-H", "authorization: bearer " + unverifiedToken(),
           "-H", "apns-topic: " + kTopic, server.url("/3/device/" + kDevice)},
          folder.path());
  EXPECT_NE(result.output.find(":status: 413"), std::string::npos) << result.output.substr(0, 4000);
  EXPECT_NE(result.output.find("recv RST_STREAM"), std::string::npos);
  std::size_t sent = 0;
  for (auto at = result.output.find("send DATA frame <length="); at != std::string::npos;
       at = result.output.find("send DATA frame <length=", at + 1))
    sent += std::stoul(result.output.substr(at + 24));
  EXPECT_LT(sent, kBody / 8) << "bytes the server let the client send";
  EXPECT_TRUE(server.pushes().empty());
}

TEST(TlsHandshake, NeverFinishedIsClosed) {
  test_support::TemporaryFolder folder;
  std::string error;
  auto tls = ensureLocalTlsMaterial(folder.path() / "tls", &error);
  ASSERT_TRUE(tls) << error;
  EndpointConfig config;
  config.port = 0;
  config.certFile = tls->certFile.string();
  config.keyFile = tls->keyFile.string();
  config.limits.handshakeTimeoutSeconds = 1;
  RunningEndpoint server(config);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.endpoint().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(fd, "\x16\x03", 2), 2);  // the start of a ClientHello, and no more
  // The server closes its end: the read sees end of file.
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  std::size_t open = 1;
  server.onLoop([&] { open = server.endpoint().connectionCount(); });
  EXPECT_EQ(open, 0u);
}

TEST(PlaintextEndpoint, ListensOnIpv6Loopback) {
  test_support::TemporaryFolder folder;
  EndpointConfig config = plaintextConfig();
  config.address = "::1";
  std::unique_ptr<RunningEndpoint> server;
  try {
    server = std::make_unique<RunningEndpoint>(config);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  EXPECT_EQ(server->url().rfind("http://[::1]:", 0), 0u) << server->url();
  auto answer = curl(folder.path(),
                     {"--http2-prior-knowledge", "-H", "authorization: bearer " + unverifiedToken(),
                      "-H", "apns-topic: " + kTopic, "--data-binary", kAlert},
                     server->url("/3/device/" + kDevice));
  EXPECT_EQ(answer.status, 200) << answer.stderrText;
}

TEST(EndpointSetUp, BadTlsMaterialIsNamed) {
  test_support::TemporaryFolder folder;
  auto bogus = folder.write("cert.pem", "not a certificate");
  event_base* base = event_base_new();
  EndpointConfig config;
  config.port = 0;
  config.certFile = bogus.string();
  config.keyFile = bogus.string();
  std::string error;
  auto endpoint = ApnsEndpoint::create(base, config, nullptr, nullptr, &error);
  EXPECT_FALSE(endpoint);
  EXPECT_NE(error.find(bogus.string()), std::string::npos) << error;
  event_base_free(base);
}

TEST(EndpointSetUp, AddressInUseIsNamed) {
  event_base* base = event_base_new();
  EndpointConfig config = plaintextConfig();
  std::string error;
  auto first = ApnsEndpoint::create(base, config, nullptr, nullptr, &error);
  ASSERT_TRUE(first) << error;
  config.port = first->port();
  auto second = ApnsEndpoint::create(base, config, nullptr, nullptr, &error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find(std::to_string(config.port)), std::string::npos) << error;
  first.reset();
  event_base_free(base);
}

}  // namespace
