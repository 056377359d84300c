// notification-host-serve as its users reach it: a backend's APNs client
// library from the npm registry (configured only with our host, port and CA)
// sending with a provider token, and a terminal's Ctrl-C reaching the
// server's whole process group while a delivery runs. Each case starts the
// real server in its own folder under TMPDIR (its data folder and TMPDIR
// too) and removes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/HoldingMediaServer.h"
#include "tests/support/ServeProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TemporaryFolder;

const std::string kServe = QB_SERVE;
const fs::path kNpmClient = QB_NPM_CLIENT;
const std::string kToken = "8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f5e7a9c1b3d5f7e9a1c3e5f7a9b1d3f5e";
const std::string kKeyId = "ABC123DEFG";
const std::string kTeamId = "DEF123GHIJ";
// One generous limit for each wait on a child process. It is reached only when something is stuck,
// so it does not slow a passing run.
const auto kWait = 60s;

// `name` found on PATH, or empty.
fs::path onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  // Takes one folder per round: "/usr/bin:/bin" tries /usr/bin first and then /bin. Without a
  // colon substr takes the whole rest, which is then set empty to end the loop. An unset PATH
  // skips the loop altogether.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return {};
}

// Runs a command to its end; its exit status, or -1.
int run(const std::vector<std::string>& argv, const fs::path& tmp) {
  ChildProcess process(argv, {{"TMPDIR", tmp.string()}});
  // Closing the input gives a command that reads it an end of file, so it cannot sit waiting for
  // more.
  process.closeInput();
  auto status = process.waitForExit(kWait);
  process.outputEnded(kWait);
  // Covers both a command that ran out of time and one ended by a signal. Exit statuses run from 0
  // to 255, so -1 cannot be mistaken for one.
  if (!status || !WIFEXITED(*status))
    return -1;
  return WEXITSTATUS(*status);
}

// Four event loops whatever the machine: a client's second connection is
// served by another loop than its first (connections go to the loops in
// turn), as a resumed TLS session then is.
std::vector<std::string> withLoops(std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"--threads", "4"});
  return extra;
}

// A running notification-host-serve. With `ownSession` it is started through
// setsid(1), as a shell starts a job: the server leads a process group of its
// own, which a terminal's Ctrl-C signals as a whole.
class Server {
 public:
  Server(const fs::path& root, std::vector<std::string> extra, bool ownSession = false)
      : serve_(
            kServe,
            root,
            withLoops(std::move(extra)),
            kWait,
            ownSession ? std::vector<std::string>{"/usr/bin/setsid"} : std::vector<std::string>{}) {
    if (!serve_.started()) {
      ADD_FAILURE() << "the server printed no listening line; stderr:\n" << logText();
      return;
    }
    EXPECT_EQ(serve_.listening().value("event", ""), "listening") << serve_.firstLine();
  }

  pid_t pid() const { return serve_.pid(); }
  std::string value(const std::string& name) const { return serve_.value(name); }
  // The port of the provider API, from "https://HOST:PORT".
  int apnsPort() const { return serve_.apnsPort(); }
  std::optional<int> waitForExit() { return serve_.process().waitForExit(kWait); }

  // Waits for the event `name` about `apnsId` and returns it.
  json waitForEvent(const std::string& name, const std::string& apnsId) {
    return serve_.waitForEvent(name, apnsId, kWait);
  }

  // Gives null without an answer or with a status other than 200, and a discarded value when the
  // body is not JSON, as parsing is told not to throw. Neither is an object, so is_object() is
  // enough for callers to check.
  json notification(const std::string& apnsId) const {
    auto answer = serve_.inbox().Get("/api/notifications/" + apnsId);
    if (!answer || answer->status != 200)
      return nullptr;
    return json::parse(answer->body, nullptr, false);
  }

  std::string logText() const { return serve_.logText(); }

 private:
  test_support::ServeProcess serve_;
};

TEST(ServeNpmClientTest, TheLibrarySendsWithAProviderTokenAndHearsTheServersReason) {
  fs::path node = onPath("node");
  if (node.empty())
    GTEST_SKIP() << "node is not installed; the npm client case needs it (scripts/test.sh "
                    "installs the client with npm ci when node is present)";
  if (!fs::exists(kNpmClient / "node_modules" / "@parse" / "node-apn" / "package.json"))
    GTEST_SKIP() << "the npm client is not installed: run `npm ci` in " << kNpmClient.string();

  TemporaryFolder root;
  // Made before the first command runs, because each child process gets this folder as its TMPDIR
  // and would not create it.
  fs::create_directories(root.path() / "tmp");
  fs::path key = root.path() / "provider.p8";
  ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-out", key.string()},
                root.path() / "tmp"),
            0);
  // Server and client are given the same key file, key id and team id. The client signs its
  // provider token with them and the server checks the token against them, so all three have to
  // agree.
  Server server(root.path(), {"--key", key.string(), "--key-id", kKeyId, "--team-id", kTeamId});
  ASSERT_GT(server.apnsPort(), 0) << server.logText();

  // Travels to the script as one JSON argument. The server's own CA file lets the client accept
  // its certificate, and the second push has a token that is not hexadecimal, so one run covers
  // both an accepted and a refused push.
  json options{
      {"address", "127.0.0.1"},
      {"port", server.apnsPort()},
      {"ca", server.value("caFile")},
      {"key", key.string()},
      {"keyId", kKeyId},
      {"teamId", kTeamId},
      {"topic", server.value("topic")},
      {"pushes",
       {{{"token", kToken}, {"title", "From npm"}}, {{"token", "not-hex"}, {"title", "Refused"}}}}};
  ChildProcess client({node.string(), (kNpmClient / "send.js").string(), options.dump()},
                      {{"TMPDIR", (root.path() / "tmp").string()}});
  client.closeInput();
  auto status = client.waitForExit(kWait);
  client.outputEnded(kWait);
  std::string clientLog;
  for (const auto& line : client.logLines())
    clientLog += line + "\n";
  // The client has to exit with 0 although one of its pushes is refused: a refusal is a result to
  // report, not a failure of the run.
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << clientLog << server.logText();
  ASSERT_FALSE(client.outputLines().empty()) << clientLog;
  // Only the last line is read as the result, so anything printed before it does no harm. Text
  // that is not JSON gives a value that fails the array check below instead of throwing.
  json results = json::parse(client.outputLines().back(), nullptr, false)["results"];
  ASSERT_TRUE(results.is_array() && results.size() == 2) << client.outputLines().back();

  json sent = results[0];
  EXPECT_EQ(sent.value("token", ""), kToken);
  ASSERT_TRUE(sent.value("sent", false)) << sent.dump() << server.logText();
  std::string apnsId = sent.value("apnsId", "");
  ASSERT_EQ(apnsId.size(), 36u) << sent.dump();
  // A push is accepted before it is delivered. Without this wait, the status read below could
  // still be that of an unfinished delivery.
  ASSERT_FALSE(server.waitForEvent("shown", apnsId).is_null()) << server.logText();
  json push = server.notification(apnsId);
  ASSERT_TRUE(push.is_object());
  EXPECT_EQ(push["status"], "shown");
  EXPECT_EQ(push["title"], "From npm");
  EXPECT_EQ(push["pushType"], "alert");
  EXPECT_EQ(push["authentication"], "token") << push.dump(2);
  EXPECT_TRUE(push["extension"]["ran"].get<bool>()) << push.dump(2);

  json refused = results[1];
  // The defaults are the opposite of what is expected, so a result lacking the field fails. The
  // accepted push above uses false for the same reason.
  EXPECT_FALSE(refused.value("sent", true));
  EXPECT_EQ(refused.value("status", 0), 400) << refused.dump();
  EXPECT_EQ(refused.value("reason", ""), "BadDeviceToken") << refused.dump();
}

// ---- TLS sessions -------------------------------------------------------------

// Each line of a child's stdout and stderr, one after another.
std::string allOutput(const ChildProcess& process) {
  std::string text;
  for (const auto& line : process.outputLines())
    text += line + "\n";
  for (const auto& line : process.logLines())
    text += line + "\n";
  return text;
}

struct ResumptionCase {
  const char* name;
  const char* version;  // s_client's option
  const char* reused;   // what s_client prints for the second connection
};

class ServeTlsResumptionTest : public ::testing::TestWithParam<ResumptionCase> {};

// openssl s_client saves the session the server gave it (-sess_out) and
// offers it on the next connection (-sess_in): a TLS 1.3 ticket or a TLS 1.2
// session id, and the server resumes it.
TEST_P(ServeTlsResumptionTest, OpensslResumesTheSessionItSaved) {
  const ResumptionCase& row = GetParam();
  TemporaryFolder root;
  fs::create_directories(root.path() / "tmp");
  Server server(root.path(), {});
  ASSERT_GT(server.apnsPort(), 0) << server.logText();
  std::string address = "127.0.0.1:" + std::to_string(server.apnsPort());
  fs::path session = root.path() / "session.pem";
  std::map<std::string, std::optional<std::string>> env{{"TMPDIR", (root.path() / "tmp").string()}};

  // The first connection stays open until its session was written: a TLS 1.3
  // ticket comes after the handshake.
  ChildProcess first({"/usr/bin/openssl", "s_client", row.version, "-connect", address, "-alpn",
                      "h2", "-CAfile", server.value("caFile"), "-sess_out", session.string()},
                     env);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!(fs::exists(session) && fs::file_size(session) > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  first.closeInput();
  ASSERT_TRUE(first.waitForExit(kWait));
  first.outputEnded(kWait);
  ASSERT_TRUE(fs::exists(session) && fs::file_size(session) > 0) << allOutput(first);

  ChildProcess second({"/usr/bin/openssl", "s_client", row.version, "-connect", address, "-alpn",
                       "h2", "-CAfile", server.value("caFile"), "-sess_in", session.string()},
                      env);
  second.closeInput();
  ASSERT_TRUE(second.waitForExit(kWait));
  second.outputEnded(kWait);
  std::string said = allOutput(second);
  EXPECT_NE(said.find(row.reused), std::string::npos) << said << server.logText();
  EXPECT_EQ(said.find("alert"), std::string::npos) << said;
  EXPECT_EQ(server.logText().find("handshake"), std::string::npos) << server.logText();
}

INSTANTIATE_TEST_SUITE_P(
    Versions,
    ServeTlsResumptionTest,
    ::testing::Values(ResumptionCase{"Tls13Ticket", "-tls1_3", "Reused, TLSv1.3"},
                      ResumptionCase{"Tls12SessionId", "-tls1_2", "Reused, TLSv1.2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that opens a second connection offers the session of its first,
// as APNs client libraries do: both connections' pushes are answered 200, the
// second over the resumed session.
TEST(ServeTlsSessionTest, AClientReconnectingWithItsSessionHasEveryPushAnswered) {
  fs::path node = onPath("node");
  if (node.empty())
    GTEST_SKIP() << "node is not installed; this case needs it";
  TemporaryFolder root;
  fs::create_directories(root.path() / "tmp");
  Server server(root.path(), {});
  ASSERT_GT(server.apnsPort(), 0) << server.logText();
  json options{{"address", "127.0.0.1"},
               {"port", server.apnsPort()},
               {"ca", server.value("caFile")},
               {"token", test_support::unverifiedProviderToken()},
               {"deviceToken", kToken},
               {"topic", server.value("topic")},
               {"connections", 3}};
  ChildProcess client({node.string(), (kNpmClient / "resume.js").string(), options.dump()},
                      {{"TMPDIR", (root.path() / "tmp").string()}});
  client.closeInput();
  auto status = client.waitForExit(kWait);
  client.outputEnded(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << allOutput(client);
  ASSERT_FALSE(client.outputLines().empty()) << allOutput(client);
  json connections = json::parse(client.outputLines().back(), nullptr, false)["connections"];
  ASSERT_TRUE(connections.is_array() && connections.size() == 3) << allOutput(client);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const json& connection = connections[i];
    SCOPED_TRACE("connection " + std::to_string(i + 1) + ": " + connection.dump());
    EXPECT_TRUE(connection["error"].is_null()) << server.logText();
    EXPECT_EQ(connection.value("status", 0), 200);
    EXPECT_EQ(connection["reused"], i > 0);
    std::string apnsId = connection.value("apnsId", "");
    ASSERT_EQ(apnsId.size(), 36u);
    EXPECT_FALSE(server.waitForEvent("shown", apnsId).is_null()) << server.logText();
  }
}

// A client that cannot speak HTTP/2 fails its handshake again and again: the
// server says so once when it starts, with what to fix, and once when a
// handshake succeeds again, with the count, not once a connection.
TEST(ServeTlsSessionTest, RepeatedHandshakeFailuresAreToldWhenTheyStartAndWhenTheyEnd) {
  TemporaryFolder root;
  fs::create_directories(root.path() / "tmp");
  Server server(root.path(), {});
  ASSERT_GT(server.apnsPort(), 0) << server.logText();
  std::string address = "127.0.0.1:" + std::to_string(server.apnsPort());
  auto connect = [&](const std::string& alpn) {
    ChildProcess client({"/usr/bin/openssl", "s_client", "-connect", address, "-alpn", alpn,
                         "-CAfile", server.value("caFile")},
                        {{"TMPDIR", (root.path() / "tmp").string()}});
    client.closeInput();
    ASSERT_TRUE(client.waitForExit(kWait));
    client.outputEnded(kWait);
  };
  for (int i = 0; i < 4; ++i)
    connect("http/1.1");
  connect("h2");
  // The server writes its lines as the events happen; the last one follows
  // the good handshake.
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    log = server.logText();
    if (log.find("succeed again") != std::string::npos)
      break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("a TLS handshake failed: the client did not offer HTTP/2 (ALPN \"h2\")"), 1u)
      << log;
  EXPECT_EQ(count("TLS handshakes succeed again; 4 handshakes had failed"), 1u) << log;
  // Nothing else about handshakes: two lines in all.
  std::size_t lines = 0;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = std::min(log.find('\n', start), log.size());
    lines += log.substr(start, end - start).find("handshake") != std::string::npos;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2u) << log;
}

// ---- A client that always dials port 443 of Apple's hosts --------------------

// The executable `name` in the usual system folders or on PATH, or empty.
fs::path systemTool(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return onPath(name);
}

// docs/server.md's recipe for a client that cannot be given another host or
// port (apns2 dials 443 of api.sandbox.push.apple.com): the server listens on
// 127.0.0.1:443 in a user and network namespace of the test's own, whose
// /etc/hosts (a file of the test's bound over it in the namespace's mount
// namespace) names api.sandbox.push.apple.com 127.0.0.1; the client runs in
// the same namespaces with the server's CA in NODE_EXTRA_CA_CERTS. Nothing
// of the machine is changed, and no privilege is needed where unprivileged
// user namespaces are allowed.
TEST(ServeOn443, Apns2SendsOneAndThenManyThroughTheDocumentedRecipe) {
  fs::path node = onPath("node");
  if (node.empty())
    GTEST_SKIP() << "node is not installed; the apns2 case needs it";
  if (!fs::exists(kNpmClient / "node_modules" / "apns2" / "package.json"))
    GTEST_SKIP() << "the npm client is not installed: run `npm ci` in " << kNpmClient.string();
  fs::path unshare = systemTool("unshare"), nsenter = systemTool("nsenter"), ip = systemTool("ip");
  if (unshare.empty() || nsenter.empty() || ip.empty())
    GTEST_SKIP() << "unshare and nsenter (util-linux) and ip (iproute2) are needed";

  TemporaryFolder root;
  fs::create_directories(root.path() / "tmp");
  fs::path hosts = root.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost api.sandbox.push.apple.com\n::1 localhost\n";
  // In the namespaces: loopback up, the hosts file in place, then the command.
  std::vector<std::string> inNamespaces{unshare.string(),
                                        "--user",
                                        "--map-root-user",
                                        "--net",
                                        "--mount",
                                        "/bin/sh",
                                        "-c",
                                        "\"$0\" link set lo up && mount --bind \"$1\" /etc/hosts "
                                        "&& shift && exec \"$@\"",
                                        ip.string(),
                                        hosts.string()};
  std::vector<std::string> probe = inNamespaces;
  probe.push_back("/bin/true");
  if (run(probe, root.path() / "tmp") != 0)
    GTEST_SKIP() << "cannot make a user, network and mount namespace here (unprivileged user "
                    "namespaces are not allowed, or mount or ip failed in one): the recipe "
                    "cannot be tried";

  fs::path key = root.path() / "provider.p8";
  ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-out", key.string()},
                root.path() / "tmp"),
            0);
  test_support::ServeProcess server(kServe, root.path(),
                                    {"--listen", "127.0.0.1:443", "--key", key.string(), "--key-id",
                                     kKeyId, "--team-id", kTeamId},
                                    kWait, inNamespaces);
  ASSERT_TRUE(server.started()) << server.logText();
  ASSERT_EQ(server.value("apns"), "https://127.0.0.1:443") << server.firstLine();

  json options{{"key", key.string()},   {"keyId", kKeyId},
               {"teamId", kTeamId},     {"topic", server.value("topic")},
               {"deviceToken", kToken}, {"many", 3}};
  ChildProcess client(
      {nsenter.string(), "--target", std::to_string(server.pid()), "--user", "--net", "--mount",
       "--preserve-credentials", node.string(), (kNpmClient / "apns2.js").string(), options.dump()},
      {{"TMPDIR", (root.path() / "tmp").string()},
       {"NODE_EXTRA_CA_CERTS", server.value("caFile")}});
  client.closeInput();
  auto status = client.waitForExit(kWait);
  client.outputEnded(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << allOutput(client) << server.logText();
  ASSERT_FALSE(client.outputLines().empty()) << allOutput(client);
  json result = json::parse(client.outputLines().back(), nullptr, false);
  ASSERT_TRUE(result.is_object()) << allOutput(client);
  EXPECT_EQ(result["send"], json({{"ok", true}})) << result.dump() << server.logText();
  EXPECT_EQ(result["sendMany"], json::array({{{"ok", true}}, {{"ok", true}}, {{"ok", true}}}))
      << result.dump() << server.logText();

  // Each answered 200 and shown, as the server's lines tell.
  auto counted = [](const std::vector<std::string>& lines, const std::string& event) {
    std::size_t n = 0;
    for (const auto& line : lines) {
      json parsed = json::parse(line, nullptr, false);
      n += parsed.is_object() && parsed.value("event", "") == event &&
           (event != "push" || parsed.value("status", 0) == 200);
    }
    return n;
  };
  EXPECT_TRUE(server.process().waitForOutput(
      [&](const std::vector<std::string>& lines) { return counted(lines, "shown") == 4; }, kWait))
      << server.logText();
  EXPECT_EQ(counted(server.lines(), "push"), 4u);
}

// On SIGTERM the server stops as an APNs server does: a connection open then
// is sent GOAWAY (NO_ERROR, last stream the one it answered, data
// {"reason":"Shutdown"}), and a new connection finds the port closed.
TEST(ServeSignalTest, SigtermSendsAnOpenConnectionGoawayShutdownAndRefusesNewOnes) {
  fs::path node = onPath("node");
  if (node.empty())
    GTEST_SKIP() << "node is not installed; this case needs it";
  TemporaryFolder root;
  Server server(root.path(), {"--plaintext"});
  ASSERT_GT(server.apnsPort(), 0) << server.logText();
  json options{{"port", server.apnsPort()},
               {"token", test_support::unverifiedProviderToken()},
               {"deviceToken", kToken},
               {"topic", server.value("topic")}};
  ChildProcess client({node.string(), (kNpmClient / "goaway.js").string(), options.dump()},
                      {{"TMPDIR", (root.path() / "tmp").string()}});
  client.closeInput();
  ASSERT_TRUE(client.waitForOutput(
      [](const std::vector<std::string>& lines) { return !lines.empty(); }, kWait))
      << allOutput(client);
  EXPECT_EQ(client.outputLines().front(), R"({"ready":200})") << allOutput(client);

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  auto status = client.waitForExit(kWait);
  client.outputEnded(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << allOutput(client) << server.logText();
  json result = json::parse(client.outputLines().back(), nullptr, false);
  EXPECT_EQ(result["goaway"],
            json({{"errorCode", 0}, {"lastStreamID", 1}, {"data", R"({"reason":"Shutdown"})"}}))
      << allOutput(client);
  EXPECT_EQ(result["reconnect"], "ECONNREFUSED") << allOutput(client);
  auto stopped = server.waitForExit();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0)
      << test_support::describeWaitStatus(*stopped) << server.logText();
}

using test_support::HoldingMediaServer;

TEST(ServeSignalTest, CtrlCToTheServersProcessGroupLetsTheRunningDeliveryFinish) {
  if (::access("/usr/bin/setsid", X_OK) != 0)
    GTEST_SKIP() << "setsid(1) is not installed (util-linux)";
  TemporaryFolder root;
  // Holds back its answer until release(), which keeps the delivery running for as long as the
  // test needs.
  HoldingMediaServer media;
  Server server(root.path(), {"--plaintext", "--concurrency", "1"}, true);
  ASSERT_GT(server.apnsPort(), 0) << server.logText();
  // The signal below goes to the negative pid, which addresses a process group. Unless the server
  // leads a group of its own, that number would not name the group it is in.
  ASSERT_EQ(::getpgid(server.pid()), server.pid()) << "the server leads no process group";

  // The mutable-content flag is what lets a service extension change the notification, and the
  // attachment URL leads that extension to the held server.
  json payload{{"aps", {{"alert", {{"title", "Held"}, {"body", "Body"}}}, {"mutable-content", 1}}},
               {"ab", {{"att", {{"url", media.url()}, {"type", "jpg"}}}}}};
  std::string payloadFile = (root.path() / "payload.json").string();
  {
    // Closed before curl starts, so the buffered text is on disk when curl reads the file named
    // after the "@".
    std::FILE* file = std::fopen(payloadFile.c_str(), "wb");
    ASSERT_TRUE(file);
    std::string text = payload.dump();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  // Headers go to standard output and the body to /dev/null, so the output lines hold nothing but
  // headers. A plaintext connection has no TLS handshake in which to agree on HTTP/2, so curl is
  // told to speak it from the start.
  ChildProcess curl(
      {"/usr/bin/curl", "-sS", "-D", "-", "-o", "/dev/null", "--max-time", "30",
       "--http2-prior-knowledge", "-H", "apns-topic: " + server.value("topic"), "-H",
       "apns-push-type: alert", "-H",
       "authorization: bearer " + test_support::unverifiedProviderToken(), "--data-binary",
       "@" + payloadFile,
       "http://127.0.0.1:" + std::to_string(server.apnsPort()) + "/3/device/" + kToken},
      {{"TMPDIR", (root.path() / "tmp").string()}});
  curl.closeInput();
  // The request ends while the picture is still held back, so the server answers on acceptance and
  // does not wait for the delivery.
  ASSERT_TRUE(curl.waitForExit(kWait));
  curl.outputEnded(kWait);
  std::string apnsId;
  for (auto line : curl.outputLines()) {
    if (line.rfind("apns-id:", 0) == 0) {
      // The header name and its colon take 8 characters, so the search for the value starts at
      // index 8 and skips the space. Header lines end in CRLF, and the carriage return left over
      // is removed below so that the id has its 36 characters.
      apnsId = line.substr(line.find_first_not_of(' ', 8));
      if (!apnsId.empty() && apnsId.back() == '\r')
        apnsId.pop_back();
    }
  }
  ASSERT_EQ(apnsId.size(), 36u) << server.logText();
  // Makes sure the download has begun. A signal sent earlier could find no delivery running, and
  // the test would pass without showing anything.
  ASSERT_TRUE(media.waitForFirstRequest()) << server.logText();

  // What a terminal does on Ctrl-C: SIGINT to every process of the group.
  ASSERT_EQ(::kill(-server.pid(), SIGINT), 0);
  // Released only after the signal has been sent, so the delivery was certainly unfinished at that
  // moment. The server cannot finish the picture without this, and the wait for its exit would run
  // out.
  media.release();
  auto stopped = server.waitForExit();
  ASSERT_TRUE(stopped);
  // Exiting with 0 means the server handled the signal and shut down by itself. Death by SIGINT
  // would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0)
      << test_support::describeWaitStatus(*stopped) << server.logText();

  // The extension was not interrupted: its download made the attachment.
  json shown = server.waitForEvent("shown", apnsId);
  // The server has already exited, so this event is one it printed before it ended, and its HTTP
  // interface can no longer be asked.
  ASSERT_TRUE(shown.is_object()) << server.logText();
  EXPECT_EQ(shown["status"], "shown");
  EXPECT_EQ(shown["extension"].value("answered", ""), "handler") << shown["extension"].dump(2);
  EXPECT_EQ(shown["attachments"].size(), 1u) << shown.dump(2);
}

}  // namespace
