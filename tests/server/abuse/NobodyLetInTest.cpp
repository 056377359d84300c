// Nobody let in: the real notification-host-serve over TLS with a signing
// key (--key), pushed to with curl. A missing, forged, expired, other team's
// or unknown key's token is answered 403 and never delivered, while a good
// one is; the data folder is the owner's alone and its keys are 0600; and
// neither the signing key, the TLS key nor any provider token shows up in
// the server's output or in the inbox API's answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>

#include "tests/server/apns/SigningKey.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kKeyId = "KEY1234567";
const std::string kTeamId = "TEAM123456";
const std::string kDevice = "0a1b2c3d4e5f";

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct TokenRow {
  std::string name;
  // The authorization header's token from the server's key and another;
  // empty: no authorization header.
  std::function<std::string(const SigningKey& key, const SigningKey& other)> token;
  int status;
  std::string reason;
};

std::vector<TokenRow> tokenRows() {
  return {
      {"Missing", [](auto&, auto&) { return std::string(); }, 403, "MissingProviderToken"},
      {"Forged", [](auto&, auto& other) { return other.token(kKeyId, kTeamId, now()); }, 403,
       "InvalidProviderToken"},
      {"Expired", [](auto& key, auto&) { return key.token(kKeyId, kTeamId, now() - 3700); }, 403,
       "ExpiredProviderToken"},
      {"OtherTeam", [](auto& key, auto&) { return key.token(kKeyId, "OTHERTEAM0", now()); }, 403,
       "InvalidProviderToken"},
      {"UnknownKeyId", [](auto& key, auto&) { return key.token("OTHERKEY00", kTeamId, now()); },
       403, "InvalidProviderToken"},
      {"SignatureOfAnotherToken",
       [](auto& key, auto&) {
         std::string good = key.token(kKeyId, kTeamId, now());
         std::string other = key.token(kKeyId, kTeamId, now() - 60);
         return good.substr(0, good.rfind('.')) + other.substr(other.rfind('.'));
       },
       403, "InvalidProviderToken"},
  };
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The base64 lines of a PEM file's body: what would show if the key leaked.
std::vector<std::string> pemBodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (line.size() >= 40 && line.rfind("-----", 0) != 0)
      lines.push_back(line);
  return lines;
}

// One server for the suite: TLS, one signing key.
class NobodyLetIn : public testing::Test {
 protected:
  struct Shared {
    test_support::TemporaryFolder root;
    SigningKey key, other;
    fs::path keyFile;
    std::unique_ptr<test_support::ChildProcess> server;
    std::string apns, inbox, caFile, topic;
    std::vector<std::string> tokensSent;
    std::vector<std::string> refusedIds;

    Shared() {
      fs::create_directories(root.path() / "tmp");
      keyFile = key.writeTo(root.path() / "AuthKey.p8");
      server = std::make_unique<test_support::ChildProcess>(
          std::vector<std::string>{QB_SERVE, "--json", "--listen", "127.0.0.1:0", "--inbox",
                                   "127.0.0.1:0", "--data", (root.path() / "data").string(),
                                   "--key", keyFile.string(), "--key-id", kKeyId, "--team-id",
                                   kTeamId},
          std::map<std::string, std::optional<std::string>>{
              {"TMPDIR", (root.path() / "tmp").string()},
              {"XDG_DATA_HOME", (root.path() / "xdg").string()}});
      if (!server->waitForOutput([](const auto& lines) { return !lines.empty(); }, 60s))
        throw std::runtime_error("the server did not start");
      json line = json::parse(server->outputLines().front());
      apns = line["apns"];
      inbox = line["inbox"];
      caFile = line["caFile"];
      topic = line.value("topic", "");
    }
    ~Shared() {
      ::kill(server->pid(), SIGTERM);
      server->waitForExit(60s);
    }

    // A push with curl over TLS; the status and the body.
    std::pair<int, std::string> push(const std::string& token, const std::string& apnsId) {
      if (!token.empty())
        tokensSent.push_back(token);
      fs::path body = root.path() / "body";
      fs::remove(body);
      std::string command = "curl -sS --http2 --max-time 30 --cacert '" + caFile + "' -o '" +
                            body.string() + "' -w '%{http_code}' -H 'apns-topic: " + topic +
                            "' -H 'apns-id: " + apnsId +
                            "' --data-binary '{\"aps\":{\"alert\":\"hello\"}}' ";
      if (!token.empty())
        command += "-H 'authorization: bearer " + token + "' ";
      command += apns + "/3/device/" + kDevice + " 2>/dev/null";
      FILE* pipe = ::popen(command.c_str(), "r");
      char buffer[64] = {};
      std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
      ::pclose(pipe);
      return {std::atoi(std::string(buffer, got).c_str()), readAll(body)};
    }

    std::string inboxGet(const std::string& path) {
      httplib::Client client(inbox);
      auto answer = client.Get(path);
      return answer ? answer->body : std::string();
    }
  };

  static void SetUpTestSuite() { shared_ = new Shared; }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static Shared* shared_;
};

NobodyLetIn::Shared* NobodyLetIn::shared_ = nullptr;

std::string idFor(int row) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", row);
  return text;
}

TEST_F(NobodyLetIn, BadTokensAreRefusedOnlyTheGoodOneIsDeliveredAndNoSecretShows) {
  int index = 0;
  for (const auto& row : tokenRows()) {
    SCOPED_TRACE(row.name);
    std::string id = idFor(++index);
    auto [status, body] = shared_->push(row.token(shared_->key, shared_->other), id);
    EXPECT_EQ(status, row.status) << body;
    EXPECT_EQ(json::parse(body, nullptr, false).value("reason", ""), row.reason) << body;
    shared_->refusedIds.push_back(id);
  }
  std::string goodId = idFor(0);
  auto [status, body] = shared_->push(shared_->key.token(kKeyId, kTeamId, now()), goodId);
  ASSERT_EQ(status, 200) << body;

  // The good push delivered (shown or not), the refused ones never.
  std::string delivered;
  for (int i = 0; i < 600; ++i) {
    json push = json::parse(shared_->inboxGet("/api/notifications/" + goodId), nullptr, false);
    delivered = push.is_object() ? push.value("status", "") : "";
    if (delivered != "" && delivered != "pending")
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(delivered == "shown" || delivered == "not-displayed") << delivered;
  std::string listing = shared_->inboxGet("/api/notifications");
  json all = json::parse(listing, nullptr, false);
  if (all.is_object() && all.contains("notifications"))
    all = all["notifications"];
  ASSERT_TRUE(all.is_array()) << listing;
  for (const auto& push : all) {
    std::string id = push.value("apnsId", "");
    if (id == goodId)
      continue;
    std::string status = push.value("status", "");
    EXPECT_TRUE(status != "shown" && status != "not-displayed" && status != "pending")
        << id << " is " << status;
  }
  for (const auto& id : shared_->refusedIds) {
    std::string shown = shared_->inboxGet("/api/notifications/" + id);
    json push = json::parse(shown, nullptr, false);
    if (push.is_object() && push.contains("status")) {
      EXPECT_NE(push.value("status", ""), "shown") << id;
    }
  }

  // The data folder is the owner's alone; every key in it is 0600.
  fs::path data = shared_->root.path() / "data";
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> secrets = pemBodyLines(readAll(shared_->keyFile));
  int keys = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_directory()) {
      EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none)
          << entry.path();
      continue;
    }
    std::string text = readAll(entry.path());
    if (text.find("PRIVATE KEY-----") == std::string::npos)
      continue;
    ++keys;
    EXPECT_EQ(entry.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
    for (const auto& line : pemBodyLines(text))
      secrets.push_back(line);
  }
  EXPECT_GE(keys, 2) << "the CA's and the server's keys";

  // No key and no provider token in what the server printed or the inbox
  // answers.
  std::this_thread::sleep_for(100ms);  // the last lines reach the pipes
  std::string shown = listing + shared_->inboxGet("/api/notifications/" + goodId);
  for (const auto& id : shared_->refusedIds)
    shown += shared_->inboxGet("/api/notifications/" + id);
  for (const auto& line : shared_->server->outputLines())
    shown += line + "\n";
  for (const auto& line : shared_->server->logLines())
    shown += line + "\n";
  for (const auto& secret : secrets)
    EXPECT_EQ(shown.find(secret), std::string::npos) << "a key line shows: " << secret;
  for (const auto& token : shared_->tokensSent) {
    // The signature is the secret part; the header and claims are not.
    std::string signature = token.substr(token.rfind('.') + 1);
    EXPECT_EQ(shown.find(signature), std::string::npos) << "a token shows: " << token;
  }
}

}  // namespace
