// notification-host-serve end to end: the real server process on free
// loopback ports in its own data folder, pushes sent with Debian's curl over
// HTTP/2 (TLS with the server's CA, or h2c with prior knowledge), the real
// extension bundle loading attachments from a loopback media server, and the
// inbox API read over HTTP/1.1. Every case has its own folder under TMPDIR
// (the server's TMPDIR and data folder too) and removes it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "device/Footprint.h"
#include "server/PushLog.h"
#include "server/apns/TlsMaterial.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HoldingMediaServer.h"
#include "tests/support/Payloads.h"
#include "tests/support/ServeProcess.h"
#include "tests/support/TestSupport.h"

using namespace device;
using namespace apns;
using namespace push_server;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::LoopbackServer;
using test_support::TemporaryFolder;

// QB_SERVE is a macro the build has to supply as a string. The path does more than start the
// server: HostReportMembersTest looks for notification-host in the same folder, so the two
// binaries must stay side by side.
const std::string kServe = QB_SERVE;
const std::string kCurl = "/usr/bin/curl";
// Two distinct well-formed device tokens, 64 and 32 hex digits long. Cases that need a second,
// unaffected device use the other one, so the two must differ.
const std::string kToken = "8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f5e7a9c1b3d5f7e9a1c3e5f7a9b1d3f5e";
const std::string kOtherToken = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
// An upper bound for one wait, not a delay: a wait ends as soon as its condition holds, and a hung
// process turns into a failed assertion after a minute.
const auto kWait = 60s;

// What curl got back.
struct HttpAnswer {
  // Stays 0 when curl got no HTTP answer, for instance when the connection was refused. Comparing
  // it with 200 therefore fails in that case too, and the SIGTERM case tells a refused connection
  // from an HTTP refusal by it.
  int status = 0;
  // A header name that comes twice keeps its last value, because the parser in push() assigns
  // rather than appends.
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
  std::string error;  // curl's own complaint, when it failed
};

// A running notification-host-serve, and the folders it uses.
class Server {
 public:
  // The root folder need not exist, since making its tmp folder makes the parents too. The launch
  // itself is in start(), because gtest's fatal assertions need a function returning void and
  // because restart() runs the same steps again.
  Server(const fs::path& root, std::vector<std::string> extra, bool plaintext)
      : root_(root), plaintext_(plaintext) {
    fs::create_directories(root_ / "tmp");
    start(std::move(extra));
  }

  // Takes the options by value: restart() passes extra_, which is assigned again further down, so
  // a reference would alias the member being written.
  void start(std::vector<std::string> extra) {
    // Four event loops whatever the machine: every test here runs across
    // loops (connections are handed to the loops in turn).
    std::vector<std::string> arguments{"--time-limit", "10", "--threads", "4"};
    if (plaintext_)
      arguments.push_back("--plaintext");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Remembers the caller's options without the fixed ones above. Storing the whole argument list
    // would repeat --time-limit, --threads and --plaintext with each restart.
    extra_ = extra;
    serve_ = std::make_unique<test_support::ServeProcess>(kServe, root_, arguments, kWait);
    // Without a listening line the addresses keep their old values, empty on a first start. The
    // case then goes on with this failure recorded and fails again at its first push, so this
    // message with the server's stderr is the one to read.
    if (!serve_->started()) {
      ADD_FAILURE() << "the server printed no listening line; stderr:\n" << logText();
      return;
    }
    const std::string first = serve_->firstLine();
    // rfind with position 0 is a starts-with test. It checks the raw text, so the event member has
    // to be written first in the line, which the parsed object below could no longer show.
    EXPECT_EQ(first.rfind(R"({"event":"listening",)", 0), 0u) << first;
    const json& line = serve_->listening();
    // A fatal assertion returns from start() alone; the test that built the Server carries on.
    ASSERT_TRUE(line.is_object() && line.value("event", "") == "listening") << first;
    // Read again after each start, since the server listens on free ports and a restarted one may
    // get others. An address or client taken from the earlier run must not be used after a
    // restart.
    apns_ = serve_->value("apns");
    inbox_ = serve_->value("inbox");
    caFile_ = serve_->value("caFile");
    topic_ = serve_->value("topic");
  }

  // Stops it with kill -9 and starts it again on the same data folder;
  // the lines of the first run are kept.
  void killAndRestart() {
    ::kill(serve_->process().pid(), SIGKILL);
    // SIGKILL is asynchronous. Waiting here makes sure the old process is gone before another one
    // opens the same data folder.
    serve_->process().waitForExit(kWait);
    restart();
  }

  // Starts it again once it has exited.
  void restart() {
    // Lines the old process wrote may still be on their way through the pipe. Reading to the end
    // first keeps its last events, which shownEvents() counts to prove that nothing is shown
    // twice.
    serve_->process().outputEnded(kWait);
    for (auto& line : serve_->process().outputLines())
      earlierLines_.push_back(line);
    // Drops the old process object before start() builds the next one. Assigning straight over it
    // would create the new server while the old object still existed.
    serve_.reset();
    start(extra_);
  }

  // SIGTERM; the wait status.
  std::optional<int> terminate() {
    // Asks for an orderly stop and waits for it. An empty result means that the server was still
    // running when the wait ran out, so callers check it before they read the status.
    signal(SIGTERM);
    return waitForExit();
  }
  // Sends the signal and returns at once, so a case can act while the server is shutting down;
  // waitForExit() is the other half. Within this class the name hides the C library's signal().
  void signal(int number) { ::kill(serve_->process().pid(), number); }
  // Its exit status, once it ended and its output was read to the end.
  std::optional<int> waitForExit() {
    auto status = serve_->process().waitForExit(kWait);
    // Reading the output to its end lets lines() include what was printed last, such as the
    // "stopped" line the SIGTERM case checks.
    serve_->process().outputEnded(kWait);
    return status;
  }
  // The current run's output alone; lines from before a restart are in earlierLines_ and are
  // looked at by shownEvents().
  std::vector<std::string> lines() const { return serve_->process().outputLines(); }

  fs::path data() const { return root_ / "data"; }
  const std::string& topic() const { return topic_; }
  const std::string& apnsURL() const { return apns_; }
  const std::string& caFile() const { return caFile_; }
  // For a server started with --tls-cert, whose listening line names no CA file: curl then has to
  // be told which CA to verify with. A restart overwrites the value.
  void setCaFile(std::string file) { caFile_ = std::move(file); }

  // POST /3/device/<token> with curl over HTTP/2.
  // A header given with an empty value is left out; `curlArgs` go before
  // the URL.
  HttpAnswer push(const std::string& token,
                  const std::string& payload,
                  const std::map<std::string, std::string>& headers = {},
                  const std::vector<std::string>& curlArgs = {}) {
    // The counter is raised before use, so the first body is payload-1.json. A file of its own for
    // each push keeps every payload in the root folder for the length of the case and spares the
    // payload any command-line quoting.
    fs::path body = root_ / ("payload-" + std::to_string(++pushes_) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl opens it.
    std::ofstream(body, std::ios::binary) << payload;
    // With "-D -" the response headers go to standard output ahead of the body, so one stream
    // holds both for the parser below. The 30 second limit is below kWait, so that curl gives up
    // first and leaves its own error text.
    std::vector<std::string> argv{kCurl, "-sS", "-D", "-", "-X", "POST", "--max-time", "30"};
    if (plaintext_) {
      // Without TLS there is no ALPN to agree on HTTP/2, so curl is told to speak it from the
      // first byte. Over TLS, --http2 negotiates it and the CA file lets curl verify the server.
      argv.push_back("--http2-prior-knowledge");
    } else {
      argv.insert(argv.end(), {"--http2", "--cacert", caFile_});
    }
    std::map<std::string, std::string> sent{
        {"apns-topic", topic_},
        {"authorization", "bearer " + test_support::unverifiedProviderToken()}};
    // The caller's headers replace the defaults by exact name, so they must be written in
    // lowercase. "Authorization" would be a second key, and both headers would be sent.
    for (const auto& [name, value] : headers)
      sent[name] = value;
    for (const auto& [name, value] : sent) {
      // An empty value is how a case removes a default: pushes by client certificate pass an empty
      // authorization and an empty apns-topic, so that neither header goes out.
      if (!value.empty())
        argv.insert(argv.end(), {"-H", name + ": " + value});
    }
    argv.insert(argv.end(), curlArgs.begin(), curlArgs.end());
    // --data-binary sends the file's bytes unchanged, line breaks included; plain -d would strip
    // them. The byte-for-byte payload checks depend on it.
    argv.insert(argv.end(), {"--data-binary", "@" + body.string(), apns_ + "/3/device/" + token});
    ChildProcess curl(argv);
    curl.closeInput();
    auto status = curl.waitForExit(kWait);
    curl.outputEnded(kWait);
    HttpAnswer answer;
    // curl runs without --fail, so a 400 or 410 answer still exits with 0 and is parsed below. A
    // failure here is one of transport: no connection, a TLS error or a timeout. The answer then
    // keeps status 0 and carries curl's messages.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      for (const auto& line : curl.logLines())
        answer.error += line + "\n";
      return answer;
    }
    // Header lines come first, and the first blank one switches to the body.
    bool inHeaders = true;
    for (auto line : curl.outputLines()) {
      // Header lines end in CR LF and the line reader leaves the CR. Without removing it the blank
      // separator would not look empty and header values would end in a stray character.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (inHeaders) {
        if (line.empty()) {
          inHeaders = false;
        } else if (line.rfind("HTTP/", 0) == 0) {
          // Takes the number after the first blank: from "HTTP/2 200 " it parses "200 " to 200.
          // stoi stops at the blank that follows, and no reason phrase is needed.
          answer.status = std::stoi(line.substr(line.find(' ') + 1));
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          // tolower is undefined for negative values, hence the detour through unsigned char.
          for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // Skips the blanks after the colon: in "apns-id: 1a2b" the colon is at 7 and the value
          // begins at 9.
          answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
      } else {
        // Line breaks between body lines are not put back. The provider API's bodies here are
        // empty or JSON, which means the same without them.
        answer.body += line;
      }
    }
    return answer;
  }

  // Builds a new client for the current inbox address at each call, so a request made after a
  // restart reaches the new port. Cases that keep one client must not restart the server in
  // between.
  httplib::Client inbox() const {
    httplib::Client client(inbox_);
    client.set_read_timeout(30, 0);
    return client;
  }

  // The query is appended as it stands and must bring its own question mark. A failed request is
  // recorded and gives an empty array, so that callers which loop or search find nothing instead
  // of throwing. The list comes newest first.
  json notifications(const std::string& query = "") const {
    auto answer = inbox().Get("/api/notifications" + query);
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "GET /api/notifications" << query << " failed";
      return json::array();
    }
    return json::parse(answer->body);
  }

  // The "shown" events for `apnsId`, over every run of the server.
  std::vector<json> shownEvents(const std::string& apnsId) const {
    std::vector<json> events;
    // Copies the lines of earlier runs and adds the current ones after them, which keeps the
    // events in the order they were printed across a restart.
    auto lines = earlierLines_;
    for (auto& line : serve_->process().outputLines())
      lines.push_back(line);
    for (const auto& line : lines) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
      // no object and is passed over.
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "shown" &&
          event.value("apnsId", "") == apnsId)
        events.push_back(event);
    }
    return events;
  }

  // Waits until the server printed the event `name` for `apnsId`.
  bool waitForEvent(const std::string& name, const std::string& apnsId) {
    // Looks at the current run alone, so after a restart an event printed before it is not found.
    // The predicate gets the lines as a list, so an event that came before the call counts. An
    // event without an apnsId matches the empty id, which is how the "resumed" line is awaited.
    return serve_->process().waitForOutput(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            json event = json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == name &&
                event.value("apnsId", "") == apnsId)
              return true;
          }
          return false;
        },
        kWait);
  }

  std::string logText() const {
    std::string text;
    // There is no process object between the reset in restart() and the next launch; the text is
    // then empty.
    if (serve_) {
      for (const auto& line : serve_->process().logLines())
        text += line + "\n";
    }
    return text;
  }

 private:
  // A path, not the folder's owner: the TemporaryFolder belongs to the fixture or the case and has
  // to outlive this object. Tests get that by making the Server a local variable while the folder
  // is a fixture member.
  fs::path root_;
  bool plaintext_;
  std::vector<std::string> extra_;
  std::unique_ptr<test_support::ServeProcess> serve_;
  // Output of the runs before the current one, added to by restart() and read by shownEvents()
  // alone.
  std::vector<std::string> earlierLines_;
  std::string apns_, inbox_, caFile_, topic_;
  int pushes_ = 0;
};

// Derives the body from the title and returns the payload as text ready to send. With no
// attachment URL, an empty one is handed on.
std::string alertPayload(const std::string& title, const std::string& attachmentURL = "") {
  return test_support::alertPayload(title, "Body of " + title, attachmentURL).dump();
}

// Returns JSON null when no row has the id. Indexing that null by name yields null again, so a
// check such as ["status"] fails with a readable comparison and does not throw.
json findPush(const json& list, const std::string& apnsId) {
  for (const auto& push : list) {
    if (push.value("apnsId", "") == apnsId)
      return push;
  }
  return nullptr;
}

// gtest makes a new fixture object for each test, so each gets an empty folder. Locals of the test
// body, the Server among them, are destroyed before this member and so before the folder is
// removed.
class ServeTest : public ::testing::Test {
 protected:
  TemporaryFolder root_;
};

// The data folder's name: the attachments are found in the store, served
// and removed by their names, whatever the folder's path holds (a blank is
// percent-encoded in the attachment's file URL).
class AttachmentServedTest : public ::testing::TestWithParam<std::string> {
 protected:
  TemporaryFolder root_;
};

TEST_P(AttachmentServedTest, AlertWithAttachmentOverTlsIsShownAndItsFileServed) {
  const std::string photo = test_support::jpegBytes(20000);
  // Declared after the photo its handler refers to and before the server that downloads from it,
  // so destruction runs the other way round: server, media server, photo.
  LoopbackServer media;
  media.server().Get("/photo.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(photo, "image/jpeg");
  });
  media.start();
  const fs::path root = root_.path() / GetParam();
  Server server(root, {}, false);

  HttpAnswer answer = server.push(kToken, alertPayload("Harbour", media.url("/photo.jpg")),
                                  {{"apns-push-type", "alert"}});
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body << server.logText();
  EXPECT_EQ(answer.body, "");
  std::string apnsId = answer.headers["apns-id"];
  // The length of a UUID in its usual form: 32 hex digits and 4 hyphens.
  ASSERT_EQ(apnsId.size(), 36u);
  EXPECT_FALSE(answer.headers["apns-unique-id"].empty());
  // The 200 says that the push was accepted, not that it was delivered. Reading the inbox before
  // this event could find the row still pending and without its attachment.
  ASSERT_TRUE(server.waitForEvent("shown", apnsId)) << server.logText();

  json push = findPush(server.notifications(), apnsId);
  ASSERT_TRUE(push.is_object());
  EXPECT_EQ(push["status"], "shown");
  EXPECT_EQ(push["deviceToken"], kToken);
  EXPECT_EQ(push["pushType"], "alert");
  // No apns-priority header was sent, so this is the default that the server fills in.
  EXPECT_EQ(push["priority"], 10);
  EXPECT_EQ(push["title"], "Harbour");
  EXPECT_TRUE(push["extension"]["ran"].get<bool>());
  ASSERT_EQ(push["attachments"].size(), 1u) << push.dump(2);
  std::string fileURL = push["attachments"][0].value("inboxURL", "");
  ASSERT_FALSE(fileURL.empty()) << push.dump(2);

  auto file = server.inbox().Get(fileURL);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, photo);
  EXPECT_EQ(file->get_header_value("Content-Type"), "image/jpeg");
  // Every file goes with the type its extension names in the attachment
  // types' table, the one the sniffer gave such content; others as bytes.
  {
    // The files are put straight into the store, so the type comes from the name alone; the
    // one-byte content is no real media. "b.AVI" shows that the extension's case does not matter,
    // and "h" has none at all.
    const fs::path store = server.data() / "attachments";
    const std::pair<const char*, const char*> types[] = {{"a.wav", "audio/x-wav"},
                                                         {"b.AVI", "video/x-msvideo"},
                                                         {"c.aifc", "audio/x-aiff"},
                                                         {"d.m4v", "video/mp4"},
                                                         {"e.m4a", "audio/mp4"},
                                                         {"f.jpe", "image/jpeg"},
                                                         {"g.heic", "application/octet-stream"},
                                                         {"h", "application/octet-stream"}};
    for (const auto& [name, type] : types) {
      std::ofstream(store / name) << "x";
      auto served = server.inbox().Get(std::string("/api/attachments/") + name);
      ASSERT_TRUE(served);
      EXPECT_EQ(served->status, 200) << name;
      EXPECT_EQ(served->get_header_value("Content-Type"), type) << name;
      // Each probe file is removed again because the count below expects the photo to be alone in
      // the store.
      fs::remove(store / name);
    }
  }

  auto one = server.inbox().Get("/api/notifications/" + apnsId);
  ASSERT_TRUE(one && one->status == 200);
  EXPECT_EQ(json::parse(one->body)["apnsId"], apnsId);

  // Nothing outside the store is served.
  for (std::string path : {"/api/attachments/..%2Fpushes.sqlite", "/api/attachments/.hidden",
                           "/api/attachments/%2Fetc%2Fpasswd", "/api/attachments/nothing.jpg"}) {
    // Decoded, the first path is ../pushes.sqlite, the push log one folder above the store. That
    // file exists, so its 404 cannot come from a missing file, as it does for nothing.jpg.
    auto refused = server.inbox().Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << path;
  }

  const fs::path store = server.data() / "attachments";
  ASSERT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1);

  // Cleared: the push and its file are gone.
  auto cleared = server.inbox().Delete("/api/notifications");
  ASSERT_TRUE(cleared && cleared->status == 200);
  // Compares the whole object, so an additional member in the answer would fail as well. The
  // single file is the photo; the eight probes are gone by now.
  EXPECT_EQ(json::parse(cleared->body), (json{{"removed", 1}, {"removedFiles", 1}}));
  EXPECT_TRUE(server.notifications().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 0);
  auto gone = server.inbox().Get(fileURL);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  auto stopped = server.terminate();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0)
      << test_support::describeWaitStatus(*stopped);
}

// gtest allows only letters, digits and underscores in a test's name, so the folder with blanks
// needs a name made for it.
INSTANTIATE_TEST_SUITE_P(DataFolders,
                         AttachmentServedTest,
                         ::testing::Values("plain", "a folder with spaces"),
                         [](const auto& info) {
                           return info.param == "plain" ? std::string("Plain")
                                                        : std::string("WithSpaces");
                         });

// The numbers of a push's payload, in its "shown" line and in the inbox API,
// as the backend wrote them (nlohmann-json would write 1e2 as 100.0).
TEST_F(ServeTest, PayloadNumbersAreWrittenAsSentInTheShownLineAndTheInboxApi) {
  Server server(root_.path(), {}, false);
  // Spellings that a parse and reprint could change: an exponent, a negative zero, 2 to the power
  // of 64, which is one more than an unsigned 64-bit integer holds, and a trailing zero.
  const std::string numbers = R"({"n":1e2,"z":-0,"big":18446744073709551616,"r":1.50})";
  // Members out of name order, and blanks between them: the API gives the
  // payload back byte for byte.
  const std::string payload = R"({"aps": {"alert":"Numbers"}, "numbers":)" + numbers + "}";
  HttpAnswer answer = server.push(kToken, payload);
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body << server.logText();
  std::string apnsId = answer.headers["apns-id"];
  ASSERT_TRUE(server.waitForEvent("shown", apnsId)) << server.logText();

  // The user info is the device's, its members ordered by name.
  const std::string written = R"({"big":18446744073709551616,"n":1e2,"r":1.50,"z":-0})";
  // Looks in the raw text because parsing the line would lose the very spellings under test. One
  // push was sent, so there is one shown line to find.
  std::string shown;
  for (const auto& line : server.lines()) {
    if (line.find(R"("event":"shown")") != std::string::npos)
      shown = line;
  }
  EXPECT_NE(shown.find(R"("userInfo":{"aps":{"alert":"Numbers"},"numbers":)" + written),
            std::string::npos)
      << shown;

  for (const std::string& path :
       {std::string("/api/notifications"), "/api/notifications/" + apnsId}) {
    auto body = server.inbox().Get(path);
    ASSERT_TRUE(body && body->status == 200) << path;
    // The payload is searched for with its blanks and its member order, while the user info below
    // has to be compact and sorted. The same answer therefore carries two renderings of the same
    // data.
    EXPECT_NE(body->body.find(R"("payload":)" + payload), std::string::npos)
        << path << ": " << body->body;
    EXPECT_NE(body->body.find(R"("userInfo":{"aps":{"alert":"Numbers"},"numbers":)" + written),
              std::string::npos)
        << path << ": " << body->body;
    // Text copied in as it was sent must still leave a well-formed document around it.
    EXPECT_TRUE(nlohmann::json::accept(body->body)) << path << ": " << body->body;
  }
}

// --strings as notification-host takes it: a localised alert's keys are
// looked up in the app's strings and their formats filled from the args; a
// key the strings lack is shown as it is, as a device shows it.
TEST_F(ServeTest, LocalisedAlertsAreShownInTheAppsStrings) {
  fs::path strings = root_.path() / "Localizable.strings";
  std::ofstream(strings, std::ios::binary)
      << "/* The app's alerts */\n"
         "\"ORDER_TITLE\" = \"Order %@\";\n"
         "\"ORDER_SHIPPED\" = \"%2$@ items are on their way to %1$@\";\n";
  // The strings file is complete on disk at this point, since the stream that wrote it was a
  // temporary. Its second format takes its arguments by position: with "Lisbon" first and "3"
  // second, %2$@ gives 3 and %1$@ gives Lisbon.
  Server server(root_.path(), {"--strings", strings.string()}, true);
  struct Row {
    json alert;
    std::string title, body;
  };
  for (const Row& row : std::vector<Row>{
           {{{"title-loc-key", "ORDER_TITLE"},
             {"title-loc-args", {"#1042"}},
             {"loc-key", "ORDER_SHIPPED"},
             {"loc-args", {"Lisbon", "3"}}},
            "Order #1042",
            "3 items are on their way to Lisbon"},
           {{{"title", "Plain"}, {"loc-key", "NOT_IN_THE_STRINGS"}}, "Plain", "NOT_IN_THE_STRINGS"},
       }) {
    SCOPED_TRACE(row.alert.dump());
    HttpAnswer answer = server.push(kToken, json{{"aps", {{"alert", row.alert}}}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body << server.logText();
    std::string apnsId = answer.headers["apns-id"];
    ASSERT_TRUE(server.waitForEvent("shown", apnsId)) << server.logText();
    json push = findPush(server.notifications(), apnsId);
    ASSERT_TRUE(push.is_object());
    EXPECT_EQ(push["status"], "shown") << push.dump(2);
    EXPECT_EQ(push["title"], row.title) << push.dump(2);
    EXPECT_EQ(push["body"], row.body) << push.dump(2);
  }
}

TEST_F(ServeTest, AClientCertificateFromTheSubcommandIsAcceptedForItsTopic) {
  fs::path certificates = root_.path() / "client";
  const std::string topic = "com.quillobrane.app";
  {
    // The subcommand works on the same data folder as the server started further down. That shared
    // folder is what lets the server recognise the certificate, so --data must match the Server's
    // root/data.
    ChildProcess make({kServe, "make-client-cert", "--topic", topic, "--out", certificates.string(),
                       "--data", (root_.path() / "data").string()},
                      {{"TMPDIR", (root_.path() / "tmp").string()}});
    make.closeInput();
    auto status = make.waitForExit(kWait);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  fs::path cert = certificates / (topic + ".cert.pem");
  fs::path key = certificates / (topic + ".key.pem");
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
  // The private key has to be readable and writable by its owner and nobody else, mode 0600. The
  // mask drops the bits above the nine permission bits before comparing.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Server server(root_.path(), {"--topic", topic}, false);
  // Neither a token nor a topic header is sent, so both the right to push and the topic can come
  // from the client certificate alone, as the last two checks confirm.
  HttpAnswer answer = server.push(kToken, alertPayload("By certificate"),
                                  {{"authorization", ""}, {"apns-topic", ""}},
                                  {"--cert", cert.string(), "--key", key.string()});
  ASSERT_EQ(answer.status, 200) << answer.body << answer.error << server.logText();
  ASSERT_TRUE(server.waitForEvent("shown", answer.headers["apns-id"])) << server.logText();
  json push = findPush(server.notifications(), answer.headers["apns-id"]);
  EXPECT_EQ(push["authentication"], "certificate");
  EXPECT_EQ(push["topic"], topic);
}

// Requests turned away, each row with how the request authenticated: its
// connection's client certificate whatever the fault, its token once the
// token was read, nothing when it was turned away before.
TEST_F(ServeTest, RejectedRowsSayHowTheRequestAuthenticated) {
  fs::path certificates = root_.path() / "client";
  const std::string topic = "com.quillobrane.app";
  {
    ChildProcess make({kServe, "make-client-cert", "--topic", topic, "--out", certificates.string(),
                       "--data", (root_.path() / "data").string()},
                      {{"TMPDIR", (root_.path() / "tmp").string()}});
    make.closeInput();
    auto status = make.waitForExit(kWait);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  // Arguments for curl's TLS client authentication, passed through push() ahead of the URL in the
  // cases that use the certificate.
  const std::vector<std::string> byCertificate{
      "--cert", (certificates / (topic + ".cert.pem")).string(), "--key",
      (certificates / (topic + ".key.pem")).string()};
  const std::map<std::string, std::string> noToken{{"authorization", ""}, {"apns-topic", ""}};
  // The reason is what the provider API answers, and the authentication is what the inbox row
  // says. An empty authentication means that the request was turned away before the row could name
  // one.
  struct Case {
    std::string name;
    bool certificate;
    std::string deviceToken;
    std::map<std::string, std::string> headers;
    std::string reason;
    std::string authentication;
  };
  const std::vector<Case> cases{
      {"certificate, bad device token", true, "xyz", {}, "BadDeviceToken", "certificate"},
      {"certificate, bad priority",
       true,
       kToken,
       {{"apns-priority", "7"}},
       "BadPriority",
       "certificate"},
      {"token, bad priority",
       false,
       kToken,
       {{"apns-priority", "7"}},
       "BadPriority",
       "token-unverified"},
      {"token, bad device token (before the token is read)",
       false,
       "xyz",
       {},
       "BadDeviceToken",
       ""},
      {"a token that is none",
       false,
       kToken,
       {{"authorization", "bearer nonsense"}},
       "InvalidProviderToken",
       ""},
  };

  Server server(root_.path(), {"--topic", topic}, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers = c.certificate ? noToken : c.headers;
    // insert keeps an existing key, so the empty authorization and topic of noToken win over the
    // case's headers. A certificate case thus cannot bring a token by this route, while
    // apns-priority is added.
    if (c.certificate)
      headers.insert(c.headers.begin(), c.headers.end());
    HttpAnswer answer = server.push(c.deviceToken, alertPayload("Turned away"), headers,
                                    c.certificate ? byCertificate : std::vector<std::string>{});
    ASSERT_EQ(json::parse(answer.body, nullptr, false).value("reason", ""), c.reason)
        << answer.body << answer.error;
    std::string apnsId = answer.headers["apns-id"];
    // Refused requests print a "push" line, not a "shown" one. The answer can arrive before the
    // row is written, so the row is read after this line.
    ASSERT_TRUE(server.waitForEvent("push", apnsId)) << server.logText();
    json row = findPush(server.notifications("?status=rejected"), apnsId);
    ASSERT_TRUE(row.is_object()) << apnsId;
    EXPECT_EQ(row["authentication"], c.authentication) << row.dump(2);
    EXPECT_EQ(row["rejection"]["reason"], c.reason);
  }
}

// Every member of a JSON object by its path ("extension.ran",
// "attachments[].url"). The user info and the extension's log records are
// the payload's and the run's own: they are not gone into.
void collectMembers(const json& value, const std::string& at, std::set<std::string>& paths) {
  // An object adds its members' paths and goes into them; an array adds nothing itself and merges
  // its items under one path. {"a":{"b":1},"c":[{"d":2}]} gives a, a.b, c and c[].d. An empty
  // array contributes no item paths, so missing members of its items go unnoticed.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string path = at.empty() ? key : at + "." + key;
      paths.insert(path);
      // The path is inserted before this test, so userInfo and extension.events must themselves be
      // present; just their contents are left out.
      if (path != "userInfo" && path != "extension.events")
        collectMembers(member, path, paths);
    }
  } else if (value.is_array()) {
    for (const auto& item : value)
      collectMembers(item, at + "[]", paths);
  }
}

std::set<std::string> membersOf(const json& value) {
  std::set<std::string> paths;
  collectMembers(value, "", paths);
  return paths;
}

// The shown line and the inbox API carry every member of notification-host
// --json for the same payload, with the same outcome and version, so that a
// script written for the one reads the others.
struct HostReportCase {
  // Also the test's name in the listing, so it has to be unique and made of letters and digits.
  std::string name;
  // Chooses the payload: an alert whose photo comes from the media server, or a background push
  // that displays nothing.
  bool attachment;
  std::map<std::string, std::string> headers;
  // The outcome is notification-host's word for how the run ended, while the status is the push
  // log's. They can differ for one push: "attached" goes with "shown".
  std::string outcome;
  std::string status;
  // gtest finds this by argument-dependent lookup and prints the name in place of the object's raw
  // bytes.
  friend void PrintTo(const HostReportCase& c, std::ostream* out) { *out << c.name; }
};

class HostReportMembersTest : public ::testing::TestWithParam<HostReportCase> {
 protected:
  TemporaryFolder root_;
};

TEST_P(HostReportMembersTest, AreInTheShownLineAndTheInboxApi) {
  const HostReportCase& c = GetParam();
  const std::string photo = test_support::jpegBytes(20000);
  LoopbackServer media;
  media.server().Get("/photo.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(photo, "image/jpeg");
  });
  media.start();
  // The payload text is made once and given to both programs, so a difference between the reports
  // cannot come from the input.
  const std::string payload = c.attachment
                                  ? alertPayload("Members", media.url("/photo.jpg"))
                                  : json{{"aps", {{"content-available", 1}}}, {"n", 1e2}}.dump();

  Server server(root_.path(), {}, false);
  HttpAnswer answer = server.push(kToken, payload, c.headers);
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body << server.logText();
  std::string apnsId = answer.headers["apns-id"];
  ASSERT_TRUE(server.waitForEvent("shown", apnsId)) << server.logText();
  std::vector<json> shown = server.shownEvents(apnsId);
  // A background push prints a "shown" event as well; its status in that line is "not-displayed".
  ASSERT_EQ(shown.size(), 1u);
  auto one = server.inbox().Get("/api/notifications/" + apnsId);
  ASSERT_TRUE(one && one->status == 200);
  json api = json::parse(one->body);

  fs::path payloadFile = root_.path() / "payload.json";
  std::ofstream(payloadFile, std::ios::binary) << payload;
  // notification-host is taken from the server's own folder and given a store of its own, so the
  // run leaves the server's attachments alone. The media server is still up and serves the photo a
  // second time.
  ChildProcess host({(fs::path(kServe).parent_path() / "notification-host").string(), "--json",
                     "--store", (root_.path() / "host-store").string(), payloadFile.string()},
                    {{"TMPDIR", (root_.path() / "tmp").string()}});
  host.closeInput();
  auto status = host.waitForExit(kWait);
  host.outputEnded(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::string hostText;
  // The report may be spread over several lines, so they are joined before parsing.
  for (const auto& line : host.outputLines())
    hostText += line + "\n";
  json report = json::parse(hostText);
  EXPECT_EQ(report["outcome"], c.outcome);

  const std::set<std::string> hostMembers = membersOf(report);
  // The comparison goes one way: the shown line and the API may have members that
  // notification-host lacks, but none of its members may be missing from them.
  for (const auto& [where, object] : {std::pair{"shown line", shown[0]}, std::pair{"API", api}}) {
    SCOPED_TRACE(where);
    const std::set<std::string> members = membersOf(object);
    for (const auto& member : hostMembers)
      EXPECT_TRUE(members.count(member)) << member << " is missing: " << object.dump(2);
    EXPECT_EQ(object["outcome"], c.outcome);
    EXPECT_EQ(object["version"], report["version"]);
    EXPECT_EQ(object["status"], c.status);
    EXPECT_EQ(object["displayed"], report["displayed"]);
    // Whether the extension ran is compared with the other program's result and not with a
    // constant, so the row holds for the alert and for the background push.
    EXPECT_EQ(object["extension"]["ran"], report["extension"]["ran"]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads,
    HostReportMembersTest,
    ::testing::Values(HostReportCase{"WithAnAttachment", true, {}, "attached", "shown"},
                      HostReportCase{"Background",
                                     false,
                                     {{"apns-push-type", "background"}, {"apns-priority", "5"}},
                                     "not-displayed",
                                     "not-displayed"}),
    [](const auto& info) { return info.param.name; });

// The memory limit the extension runs under, as its report tells it: the
// device's default without the option, 0 for none, as notification-host
// takes them.
TEST_F(ServeTest, TheMemoryLimitIsTheDefaultTheOneGivenOrNoneForZero) {
  struct Row {
    std::vector<std::string> options;
    // The limit expected in the report, in bytes, while the option takes mebibytes: 48 shifted
    // left by 20 bits is 50,331,648.
    std::uint64_t limitBytes;
  };
  for (const Row& row : std::vector<Row>{{{}, kDefaultMemoryLimitBytes},
                                         {{"--memory-limit", "0"}, 0},
                                         {{"--memory-limit", "48"}, std::uint64_t{48} << 20}}) {
    SCOPED_TRACE(row.options.empty() ? "no --memory-limit" : row.options.back());
    // A folder for each row in place of the fixture's, so that no server starts on the data of the
    // row before.
    TemporaryFolder root;
    Server server(root.path(), row.options, true);
    HttpAnswer answer = server.push(kToken, alertPayload("Limited"));
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body << server.logText();
    std::string apnsId = answer.headers["apns-id"];
    ASSERT_TRUE(server.waitForEvent("shown", apnsId)) << server.logText();
    json push = findPush(server.notifications(), apnsId);
    ASSERT_TRUE(push.is_object());
    // The fallback is 1 because 0 is an expected value here: a report without the member would
    // otherwise pass for the row with no limit.
    EXPECT_EQ(push["extension"].value("memoryLimitBytes", std::uint64_t{1}), row.limitBytes)
        << push["extension"].dump(2);
  }
}

// Every option `serve --help` lists is in the synopsis of docs/server.md.
TEST(ServeHelpTest, TheDocsSynopsisNamesEveryOptionOfTheHelp) {
  // A plain TEST, as printing the help needs neither a data folder nor a running server.
  ChildProcess help({kServe, "--help"});
  help.closeInput();
  auto status = help.waitForExit(kWait);
  help.outputEnded(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::ifstream doc(QB_SERVER_DOC);
  std::stringstream text;
  text << doc.rdbuf();
  std::string docs = text.str();
  auto open = docs.find("```\nnotification-host serve");
  ASSERT_NE(open, std::string::npos) << "no synopsis in " << QB_SERVER_DOC;
  // The search for the closing fence starts three characters in, past the opening one; from the
  // start it would find the opening fence again and give an empty synopsis.
  std::string synopsis = docs.substr(open, docs.find("```", open + 3) - open);
  std::vector<std::string> options;
  for (const auto& line : help.outputLines()) {
    // Option entries are the lines indented by exactly two blanks and then dashes. Headings and
    // continuation lines fail this test and are passed over.
    if (line.rfind("  --", 0) != 0)
      continue;
    // The option, and the others its column names (--key's ids).
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    // The column ends at the first run of two blanks. In a line such as "  --key FILE  text" it is
    // "--key FILE", which splits into two words, of which the one with dashes is kept.
    std::istringstream words(column);
    for (std::string word; words >> word;) {
      if (word.rfind("--", 0) == 0 && word != "--help")
        options.push_back(word);
    }
  }
  // Keeps the loop below from passing on an empty list, as it would if the layout of the help
  // changed and no line matched any more.
  ASSERT_GT(options.size(), 10u);
  // A blank or a closing bracket has to follow the name. Without that, --key would be found inside
  // --key-id and its absence from the docs would go unnoticed.
  for (const auto& option : options)
    EXPECT_TRUE(synopsis.find(option + " ") != std::string::npos ||
                synopsis.find(option + "]") != std::string::npos)
        << option << " is not in\n"
        << synopsis;
}

TEST_F(ServeTest, OwnTlsCertificateAndKeyAreServed) {
  // A certificate and key made elsewhere: here, by another server's CA.
  fs::path other = root_.path() / "other";
  {
    // Running a server once is enough to fill its data folder with a CA and a server certificate.
    // It is stopped and out of scope before its files are used.
    Server maker(other, {}, false);
    ASSERT_TRUE(maker.terminate());
  }
  fs::path tls = other / "data" / "tls";
  Server server(
      root_.path(),
      {"--tls-cert", (tls / "server.pem").string(), "--tls-key", (tls / "server-key.pem").string()},
      false);
  // Given a certificate from elsewhere, the server does not know the CA behind it. The next line
  // therefore hands curl the other server's CA file.
  EXPECT_EQ(server.caFile(), "") << "the listening line names no CA of its own";
  server.setCaFile((tls / "ca.pem").string());
  HttpAnswer answer = server.push(kToken, alertPayload("Own certificate"));
  EXPECT_EQ(answer.status, 200) << answer.body << answer.error;
}

TEST_F(ServeTest, MediaOverHttpsFromALocalCaIsAttachedWithCaFileAndUnalteredWithout) {
  // A media server with a certificate of a CA made for the case.
  std::string error;
  auto media = ensureLocalTlsMaterial(root_.path() / "media-tls", &error);
  ASSERT_TRUE(media) << error;
  const std::string photo = test_support::jpegBytes(5000);
  httplib::SSLServer https(media->certFile.c_str(), media->keyFile.c_str());
  https.Get("/photo.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(photo, "image/jpeg");
  });
  // Binding comes before the thread starts, so the port is known for the URL and a failure shows
  // up here and not on the other thread.
  int port = https.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { https.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/photo.jpg";

  // The same URL goes to two servers, each in its own folder, so what the first one stored cannot
  // help the second.
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "with --ca-file" : "without --ca-file");
    fs::path root = root_.path() / (trusted ? "trusted" : "untrusted");
    std::vector<std::string> extra;
    if (trusted)
      extra = {"--ca-file", media->caFile.string()};
    Server server(root, extra, false);
    HttpAnswer answer =
        server.push(kToken, alertPayload("Over https", url), {{"apns-push-type", "alert"}});
    // The push is accepted in both rounds. A download that fails during delivery changes what is
    // shown, not the provider's answer.
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body << server.logText();
    std::string apnsId = answer.headers["apns-id"];
    ASSERT_TRUE(server.waitForEvent("shown", apnsId)) << server.logText();
    json push = findPush(server.notifications(), apnsId);
    ASSERT_TRUE(push.is_object());
    if (trusted) {
      EXPECT_EQ(push["attachments"].size(), 1u) << push.dump(2);
    } else {
      EXPECT_EQ(push["attachments"].size(), 0u) << push.dump(2);
      // Searches the whole row, since the check is about the reason being reported at all and not
      // about which member holds it.
      EXPECT_NE(push.dump().find("is not trusted"), std::string::npos) << push.dump(2);
    }
    ASSERT_TRUE(server.terminate());
  }
  // Stop before join: the thread is inside listen_after_bind and would not return otherwise.
  https.stop();
  serving.join();
}

// What a virtual device answers after the inbox API changed its state.
struct DeviceCase {
  std::string name;
  // (path under /api/devices/<token>/, JSON body) posted before the pushes.
  std::vector<std::pair<std::string, std::string>> setup;
  // The answers to consecutive pushes: status and reason.
  std::vector<std::pair<int, std::string>> answers;
};

void PrintTo(const DeviceCase& c, std::ostream* out) {
  *out << c.name;
}

class DeviceStateTest : public ::testing::TestWithParam<DeviceCase> {
 protected:
  TemporaryFolder root_;
};

TEST_P(DeviceStateTest, PushesGetTheDevicesAnswers) {
  const DeviceCase& c = GetParam();
  Server server(root_.path(), {}, true);
  // The moment the inbox API reported for the unregistration. The provider API's 410 has to carry
  // the same number as its timestamp.
  std::int64_t unregisteredAt = 0;
  for (const auto& [action, body] : c.setup) {
    auto answer =
        server.inbox().Post("/api/devices/" + kToken + "/" + action, body, "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    json state = json::parse(answer->body);
    // Registering a device again need not report a number; the older value then stays here, which
    // is harmless because such a case expects no 410.
    if (state["unregisteredAt"].is_number())
      unregisteredAt = state["unregisteredAt"].get<std::int64_t>();
  }
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    const auto& [status, reason] = c.answers[i];
    HttpAnswer answer = server.push(kToken, alertPayload("Push " + std::to_string(i)));
    ASSERT_EQ(answer.status, status) << "push " << i << ": " << answer.body << answer.error;
    // An accepted push has an empty body, so there is no reason to parse.
    if (status == 200) {
      EXPECT_EQ(answer.body, "");
      continue;
    }
    json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body.value("reason", ""), reason);
    if (reason == "Unregistered") {
      ASSERT_TRUE(body["timestamp"].is_number()) << answer.body;
      EXPECT_EQ(body["timestamp"].get<std::int64_t>(), unregisteredAt);
    }
  }
  // Every answer is in the inbox: the refused ones as "rejected".
  json rejected = server.notifications("?status=rejected&deviceToken=" + kToken);
  std::size_t refusals = 0;
  // The comparison adds 1 for each refusal: the answers 400, 400, 429 and 200 make 3 rejected
  // rows.
  for (const auto& [status, reason] : c.answers)
    refusals += status != 200;
  EXPECT_EQ(rejected.size(), refusals);
  // Another device is not affected.
  EXPECT_EQ(server.push(kOtherToken, alertPayload("Other")).status, 200);
}

// The rows fix the order in which a device answers. Queued rejections come out first in, first
// out, and one without a count is used once, so BadTopic twice is followed by TooManyRequests
// once. A queued rejection also goes ahead of the unregistered state: 500 first, then 410.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    DeviceStateTest,
    ::testing::Values(
        DeviceCase{"Unregistered",
                   {{"unregister", ""}},
                   {{410, "Unregistered"}, {410, "Unregistered"}}},
        DeviceCase{"RegisteredAgain", {{"unregister", ""}, {"register", ""}}, {{200, ""}}},
        DeviceCase{"QueuedRejectionsThenAccepted",
                   {{"rejections", R"({"status":400,"reason":"BadTopic","count":2})"},
                    {"rejections", R"({"status":429,"reason":"TooManyRequests"})"}},
                   {{400, "BadTopic"}, {400, "BadTopic"}, {429, "TooManyRequests"}, {200, ""}}},
        DeviceCase{"QueuedRejectionBeforeUnregistered",
                   {{"unregister", ""},
                    {"rejections", R"({"status":500,"reason":"InternalServerError"})"}},
                   {{500, "InternalServerError"}, {410, "Unregistered"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServeTest, BadDeviceRequestsAreRefused) {
  Server server(root_.path(), {}, true);
  struct Bad {
    std::string path, body;
    int status;
  };
  // Covers each way a request can be wrong: the token in the path, a body that is no JSON, a
  // status that is no refusal, a reason with characters it may not have, a count of zero, and an
  // unknown action or path, which are 404 and not 400.
  for (const Bad& bad : std::vector<Bad>{
           {"/api/devices/xyz/unregister", "", 400},
           {"/api/devices/abc/unregister", "", 400},
           {"/api/devices/" + kToken + "/rejections", "not json", 400},
           {"/api/devices/" + kToken + "/rejections", R"({"status":200,"reason":"Fine"})", 400},
           {"/api/devices/" + kToken + "/rejections", R"({"status":400,"reason":"<b>"})", 400},
           {"/api/devices/" + kToken + "/rejections",
            R"({"status":400,"reason":"BadTopic","count":0})", 400},
           {"/api/devices/" + kToken + "/explode", "", 404},
           {"/api/nothing", "", 404}}) {
    auto answer = server.inbox().Post(bad.path, bad.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, bad.status) << bad.path << " " << bad.body;
    // contains() is false for a discarded value, so an answer that is no JSON fails this check and
    // does not throw.
    EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains("error")) << answer->body;
  }
  // Nothing was queued by the refused requests.
  EXPECT_EQ(server.push(kToken, alertPayload("Still fine")).status, 200);
}

TEST_F(ServeTest, WithAnInboxTokenEveryInboxRequestNeedsIt) {
  Server server(root_.path(), {"--inbox-token", "s3cret-token"}, true);
  auto client = server.inbox();
  // No header, a wrong token, and the right one with a character added; the last would get through
  // if only the beginning were compared.
  for (const auto& headers : std::vector<httplib::Headers>{
           {}, {{"Authorization", "Bearer wrong"}}, {{"Authorization", "Bearer s3cret-token2"}}}) {
    auto refused = client.Get("/api/notifications", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto notUnregistered =
        client.Post("/api/devices/" + kToken + "/unregister", headers, "", "application/json");
    ASSERT_TRUE(notUnregistered);
    EXPECT_EQ(notUnregistered->status, 401);
  }
  // Checks two things at once: the refused unregister requests did not touch the device, and the
  // provider API does not ask for the inbox token.
  EXPECT_EQ(server.push(kToken, alertPayload("Still registered")).status, 200);
  auto allowed = client.Get("/api/notifications", {{"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(json::parse(allowed->body).size(), 1u);
}

// A browser cannot send the bearer header for a typed address or an
// EventSource: it opens an address with ?token= once, gets a session cookie
// (never the token itself) and is sent on to the address without it.
TEST_F(ServeTest, WithAnInboxTokenABrowserSignsInOnceAndThenUsesTheCookie) {
  const std::string kSecret = "s3cret-token";
  Server server(root_.path(), {"--inbox-token", kSecret}, true);
  ASSERT_EQ(server.push(kToken, alertPayload("Hello")).status, 200);
  auto client = server.inbox();

  struct SignIn {
    std::string target, location;
  };
  // The token is cut out of the query and the other parameters keep their order. The last row
  // matters for the Location header: a target that begins with two slashes is read by browsers as
  // another host, so it has to become the plain root.
  for (const SignIn& row :
       std::vector<SignIn>{{"/?token=" + kSecret, "/"},
                           {"/?status=shown&token=" + kSecret + "&deviceToken=" + kToken,
                            "/?status=shown&deviceToken=" + kToken},
                           {"/pushes/1?token=" + kSecret, "/pushes/1"},
                           {"//elsewhere.example/?token=" + kSecret, "/"}}) {
    auto answer = client.Get(row.target);
    ASSERT_TRUE(answer) << row.target;
    // httplib's client does not follow redirects unless told to, so the 303 and its headers can be
    // read here.
    EXPECT_EQ(answer->status, 303) << row.target;
    EXPECT_EQ(answer->get_header_value("Location"), row.location) << row.target;
    std::string cookie = answer->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
    // Goes over all the headers, since the token could come back in Location or in the cookie as
    // easily as in the body.
    for (const auto& [name, value] : answer->headers)
      EXPECT_EQ(value.find(kSecret), std::string::npos) << name << ": " << value;
    EXPECT_EQ(answer->body.find(kSecret), std::string::npos);
  }

  auto signedIn = client.Get("/?token=" + kSecret);
  ASSERT_TRUE(signedIn);
  std::string pair = signedIn->get_header_value("Set-Cookie");
  // Keeps the name and value in front of the first semicolon, the part a browser would send back;
  // the attributes after it are for the browser alone.
  pair = pair.substr(0, pair.find(';'));
  ASSERT_EQ(pair.rfind("inbox_session=", 0), 0u) << pair;
  // Another cookie stands in front, so the session has to be found inside the list and not just at
  // its start.
  httplib::Headers withCookie{{"Cookie", "theme=dark; " + pair}};
  auto page = client.Get("/", withCookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Hello"), std::string::npos);
  auto list = client.Get("/api/notifications", withCookie);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(json::parse(list->body).size(), 1u);
  // Signing in by cookie also allows requests that change something. The device stays unregistered
  // from here on, which the last check of the case relies on.
  auto unregister =
      client.Post("/api/devices/" + kToken + "/unregister", withCookie, "", "application/json");
  ASSERT_TRUE(unregister);
  EXPECT_EQ(unregister->status, 200);

  // A wrong token signs nobody in; a made-up cookie, the token as the
  // cookie, or the token in the address of a request that changes something
  // are all refused, and no answer repeats what was sent.
  struct Refused {
    std::string method, target;
    httplib::Headers headers;
  };
  // The near misses have their reasons: the token with one more character, a cookie of the right
  // name with a made-up value, a cookie whose name merely ends in the right one ("x" in front of
  // it), and the session pair offered as a bearer token. POST and DELETE with a valid token in the
  // address must fail too.
  for (const Refused& row :
       std::vector<Refused>{{"GET", "/?token=wrong-token", {}},
                            {"GET", "/?token=" + kSecret + "x", {}},
                            {"GET", "/", {{"Cookie", "inbox_session=" + std::string(64, '0')}}},
                            {"GET", "/api/notifications", {{"Cookie", "inbox_session=" + kSecret}}},
                            {"GET", "/api/notifications", {{"Cookie", "x" + pair}}},
                            {"GET", "/api/notifications", {{"Authorization", "Bearer " + pair}}},
                            {"POST", "/api/devices/" + kToken + "/register?token=" + kSecret, {}},
                            {"DELETE", "/api/notifications?token=" + kSecret, {}}}) {
    // The client has a function for each method, so the row's method picks the call; anything
    // other than GET and POST is sent as DELETE.
    auto answer = row.method == "GET"    ? client.Get(row.target, row.headers)
                  : row.method == "POST" ? client.Post(row.target, row.headers, "", "text/plain")
                                         : client.Delete(row.target, row.headers);
    ASSERT_TRUE(answer) << row.target;
    EXPECT_EQ(answer->status, 401) << row.method << " " << row.target;
    // A refusal that set a cookie would sign the client in all the same.
    EXPECT_FALSE(answer->has_header("Set-Cookie")) << row.target;
    EXPECT_EQ(answer->body.find("wrong-token"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find(kSecret), std::string::npos) << answer->body;
  }
  // The device is still unregistered: the refused register did nothing.
  EXPECT_EQ(server.push(kToken, alertPayload("Gone")).status, 410);
}

TEST_F(ServeTest, ALaterPushWithTheSameCollapseIdReplacesTheShownOne) {
  // With one worker, and with the wait after each push, the order of delivery is the order of
  // sending, so it is certain which push replaces which.
  Server server(root_.path(), {"--concurrency", "1"}, true);
  std::vector<std::string> ids;
  // All three share one collapse id. The first two go to the same device, the third to another,
  // where the id has nothing to replace.
  for (const auto& [token, title] : std::vector<std::pair<std::string, std::string>>{
           {kToken, "Score 1-0"}, {kToken, "Score 2-0"}, {kOtherToken, "Score 1-0"}}) {
    HttpAnswer answer = server.push(token, alertPayload(title), {{"apns-collapse-id", "score"}});
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
    ASSERT_TRUE(server.waitForEvent("shown", ids.back())) << server.logText();
  }
  json list = server.notifications();
  EXPECT_EQ(findPush(list, ids[0])["status"], "replaced");
  EXPECT_EQ(findPush(list, ids[1])["status"], "shown");
  EXPECT_EQ(findPush(list, ids[1])["collapseId"], "score");
  EXPECT_EQ(findPush(list, ids[2])["status"], "shown");  // another device
  EXPECT_EQ(server.notifications("?status=replaced").size(), 1u);
}

// h2load opens all its streams before it reads SETTINGS; with the option a
// token connection takes them all at once, and every 200 (group-committed
// with the other pushes of its pass) is in the log.
TEST_F(ServeTest, WithStreamsAllowedBeforeTheTokenEveryStreamOfALoadToolIsAnswered) {
  Server server(root_.path(), {"--allow-streams-before-token"}, false);
  fs::path payload = root_.path() / "background.json";
  std::ofstream(payload) << R"({"aps":{"content-available":1}})";
  // 300 requests over 3 connections, up to 20 streams at a time on each. With -d h2load sends the
  // file as a POST body, so these are ordinary pushes.
  ChildProcess h2load({"/usr/bin/h2load", "-n", "300", "-c", "3", "-m", "20", "-d",
                       payload.string(), "-H",
                       "authorization: bearer " + test_support::unverifiedProviderToken(), "-H",
                       "apns-topic: " + server.topic(), "-H", "apns-push-type: background", "-H",
                       "apns-priority: 5", server.apnsURL() + "/3/device/" + kToken});
  h2load.closeInput();
  auto status = h2load.waitForExit(kWait);
  h2load.outputEnded(kWait);
  std::string output;
  for (const auto& line : h2load.outputLines())
    output += line + "\n";
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
  // h2load can exit with 0 although requests failed, so its summary is checked as well: 300
  // completed, and 300 answered with a 2xx status.
  EXPECT_NE(output.find("300 succeeded, 0 failed"), std::string::npos) << output;
  EXPECT_NE(output.find("300 2xx"), std::string::npos) << output;
  // The limit is set above the 300 rows expected, so that the length of the list is the number of
  // rows and not the size of a page.
  EXPECT_EQ(server.notifications("?limit=1000").size(), 300u);
}

// A background push shows nothing and runs no extension: it is delivered
// before it is written, and its 200 comes once its row holds the outcome (it
// is never seen pending), in the order the pushes came.
TEST_F(ServeTest, ABackgroundPushIsWrittenOnceWithItsOutcome) {
  Server server(root_.path(), {}, true);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    HttpAnswer answer =
        server.push(kToken, R"({"aps":{"content-available":1},"n":)" + std::to_string(i) + "}",
                    {{"apns-push-type", "background"}, {"apns-priority", "5"}});
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
    // Read right after the 200, without waiting for an event. That is the point of the case: a
    // wait would hide a row that was still pending when the answer went out.
    auto row = server.inbox().Get("/api/notifications/" + ids.back());
    ASSERT_TRUE(row && row->status == 200);
    json push = json::parse(row->body);
    EXPECT_EQ(push["status"], "not-displayed") << push.dump(2);
    EXPECT_TRUE(push["deliveredAt"].is_number()) << push.dump(2);
    EXPECT_EQ(push["displayed"], false) << push.dump(2);
  }
  json list = server.notifications();
  ASSERT_EQ(list.size(), 5u);
  // The list is newest first and the ids are oldest first, so they are compared from opposite
  // ends: with five pushes, ids[0] belongs at list[4].
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(list[ids.size() - 1 - i]["apnsId"], ids[i]) << "newest first, in the order sent";
  EXPECT_EQ(server.notifications("?status=pending").size(), 0u);
}

using test_support::HoldingMediaServer;

// A push that reached an online device has been delivered as far as APNs is
// concerned: a past expiration, 0, or one that passes while the push waits
// behind busy workers expires nothing.
TEST_F(ServeTest, APushToAnOnlineDeviceIsDeliveredWhateverItsExpiration) {
  // Made before the server, so it is destroyed after it and is still there for a download in
  // progress.
  HoldingMediaServer media;
  Server server(root_.path(), {"--concurrency", "1"}, true);
  HttpAnswer held = server.push(kToken, alertPayload("Held", media.url()));
  ASSERT_EQ(held.status, 200) << held.body << held.error;
  // Until the download has begun, the single worker might not have picked up the push. From here
  // on it is busy, and what is sent next has to wait in the queue.
  ASSERT_TRUE(media.waitForFirstRequest());
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<std::string> ids;
  // Unix seconds: 1000 lies in 1970, 0 is the value that asks for no storing, and the third is
  // about a second ahead and so still valid when it is sent.
  for (const std::string& expiration :
       std::vector<std::string>{"1000", "0", std::to_string(now + 1)}) {
    HttpAnswer answer = server.push(kToken, alertPayload("Expiration " + expiration),
                                    {{"apns-expiration", expiration}});
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
  }
  // The last one's expiration passes while it waits behind the held one.
  std::this_thread::sleep_for(2500ms);
  media.release();
  for (const auto& id : ids) {
    ASSERT_TRUE(server.waitForEvent("shown", id)) << server.logText();
    EXPECT_EQ(findPush(server.notifications(), id)["status"], "shown");
  }
}

// Pushes that race with a device going offline and online again: each is
// either delivered or discarded by a later stored one, none is left pending
// once the device is back online, and none is shown twice.
TEST_F(ServeTest, PushesRacingWithOfflineAndOnlineAreEachDeliveredOrDiscarded) {
  // The option lets h2load open its streams at once. Over plaintext the server prints an http
  // address, which h2load takes as HTTP/2 without TLS.
  Server server(root_.path(), {"--allow-streams-before-token"}, true);
  fs::path payload = root_.path() / "alert.json";
  std::ofstream(payload) << alertPayload("Racing");
  const int kPushes = 300;
  ChildProcess h2load({"/usr/bin/h2load", "-n", std::to_string(kPushes), "-c", "3", "-m", "4", "-d",
                       payload.string(), "-H",
                       "authorization: bearer " + test_support::unverifiedProviderToken(), "-H",
                       "apns-topic: " + server.topic(), server.apnsURL() + "/3/device/" + kToken});
  h2load.closeInput();
  auto inbox = server.inbox();
  // Offline and online in turn for as long as the pushes come.
  std::optional<int> status;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Even rounds take the device offline and odd ones bring it online again. The deadline keeps a
  // stuck h2load from turning this into an endless loop.
  for (int i = 0; !status && std::chrono::steady_clock::now() < deadline; ++i) {
    auto toggled =
        inbox.Post("/api/devices/" + kToken + (i % 2 ? "/online" : "/offline"), "", "text/plain");
    ASSERT_TRUE(toggled && toggled->status == 200);
    // A short wait that does two jobs: it paces the switches at about one in five milliseconds,
    // and it ends the loop once h2load has exited.
    status = h2load.waitForExit(5ms);
  }
  h2load.outputEnded(kWait);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The loop can stop after an even round, with the device offline. Without this last switch the
  // stored push would stay pending and the wait below would run out.
  auto online = inbox.Post("/api/devices/" + kToken + "/online", "", "text/plain");
  ASSERT_TRUE(online && online->status == 200);
  deadline = std::chrono::steady_clock::now() + kWait;
  // Delivery goes on after the device is back, so the list is polled until nothing is pending. If
  // the time runs out, the status check below reports what was left.
  while (!server.notifications("?status=pending").empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  json list = server.notifications("?limit=1000");
  ASSERT_EQ(list.size(), std::size_t(kPushes));
  std::map<std::string, int> counts;
  for (const auto& push : list) {
    counts[push["status"]]++;
    EXPECT_TRUE(push["status"] == "shown" || push["status"] == "discarded") << push["status"];
    if (push["status"] == "shown") {
      // A push that was stored and then delivered as the device came online could be handed out by
      // both paths. Counting its events shows whether it was.
      EXPECT_EQ(server.shownEvents(push["apnsId"]).size(), 1u);
    }
  }
  // Both outcomes have to occur, or the run had no race to speak of and the checks above proved
  // nothing.
  EXPECT_GT(counts["shown"], 0);
  EXPECT_GT(counts["discarded"], 0) << "no push was stored while the device was offline";
}

// After a restart the readable output says that pending pushes resumed.
TEST_F(ServeTest, ARestartSaysInWordsThatPendingPushesResumed) {
  HoldingMediaServer media;
  Server server(root_.path(), {}, true);
  HttpAnswer held = server.push(kToken, alertPayload("Held", media.url()));
  ASSERT_EQ(held.status, 200) << held.body << held.error;
  ASSERT_TRUE(media.waitForFirstRequest());
  // Killed and not asked to stop, while the download is held, so the push is still pending in the
  // log that the next process finds.
  server.signal(SIGKILL);
  ASSERT_TRUE(server.waitForExit());
  // Started by hand on the same data folder because the subject is the output in words, which the
  // Server class, reading JSON lines, cannot follow. XDG_DATA_HOME points into the case's folder
  // as well.
  ChildProcess readable({kServe, "--plaintext", "--listen", "127.0.0.1:0", "--inbox", "127.0.0.1:0",
                         "--data", server.data().string()},
                        {{"TMPDIR", (root_.path() / "tmp").string()},
                         {"XDG_DATA_HOME", (root_.path() / "xdg").string()}});
  const std::string said =
      "resumed 1 pending push from the log (0 expired while stored, 0 still stored for offline "
      "devices)";
  // The whole line has to match, counts included: one pending, none expired, none stored.
  EXPECT_TRUE(readable.waitForOutput(
      [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines)
          if (line == said)
            return true;
        return false;
      },
      kWait))
      << [&] {
           // gtest evaluates the streamed message on failure alone, so this lambda collects the
           // output at the moment the wait has run out.
           std::string all;
           for (const auto& line : readable.outputLines())
             all += line + "\n";
           return all;
         }();
  media.release();
}

// Store-and-forward: while a device is offline its pushes get 200 and wait
// as "pending"; a later one for the same topic discards the earlier stored
// one; expiration 0 stores nothing; one whose expiration passes while stored
// (running, or while the server is down) expires; the state survives a
// restart; coming online delivers what is stored.
TEST_F(ServeTest, AnOfflineDeviceStoresTheLatestPushUntilItComesBackOnline) {
  const std::string kThirdToken = "c0ffee00c0ffee00c0ffee00c0ffee00";
  Server server(root_.path(), {}, true);
  for (const auto& token : {kToken, kOtherToken, kThirdToken}) {
    auto offline = server.inbox().Post("/api/devices/" + token + "/offline", "", "text/plain");
    ASSERT_TRUE(offline && offline->status == 200);
    EXPECT_EQ(json::parse(offline->body)["state"], "offline") << offline->body;
  }
  // The reference for the expirations below and for the wait while the server is down; both have
  // to count from the same moment.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  struct Case {
    std::string token;
    std::string title;
    std::string expiration;  // empty: no header
    std::string whileOffline;
    std::string atTheEnd;
  };
  // The order is part of the case. "Latest" discards "First" as the newer push for the same device
  // and topic. "Now or never" comes after it but is not stored, so it must expire without
  // discarding "Latest". The 6 seconds of the last row have to outlast the checks made while the
  // server is up.
  std::vector<Case> cases{
      {kToken, "First", "", "discarded", "discarded"},
      {kToken, "Latest", std::to_string(now + 3600), "pending", "shown"},
      {kToken, "Now or never", "0", "expired", "expired"},
      {kOtherToken, "Passes while stored", std::to_string(now + 1), "expired", "expired"},
      {kThirdToken, "Passes while down", std::to_string(now + 6), "pending", "expired"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // For an empty expiration push() leaves the header out, which is not the same as sending 0.
    HttpAnswer answer =
        server.push(c.token, alertPayload(c.title), {{"apns-expiration", c.expiration}});
    ASSERT_EQ(answer.status, 200) << c.title << ": " << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
  }
  // The fourth push expires by itself about a second after it was stored. Waiting for its event
  // first makes the statuses read below final for this phase.
  ASSERT_TRUE(server.waitForEvent("expired", ids[3])) << server.logText();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(findPush(server.notifications(), ids[i])["status"], cases[i].whileOffline)
        << cases[i].title;

  // Leaves a rejected row with a token that names no device. The list of devices further down must
  // still have three entries.
  HttpAnswer malformed = server.push("xyz", alertPayload("No device"));
  ASSERT_EQ(malformed.status, 400) << malformed.body << malformed.error;
  auto devices = server.inbox().Get("/api/devices");
  ASSERT_TRUE(devices && devices->status == 200);
  json list = json::parse(devices->body);
  json first;
  for (const auto& device : list)
    if (device["deviceToken"] == kToken)
      first = device;
  ASSERT_TRUE(first.is_object()) << list.dump(2);
  EXPECT_EQ(first["state"], "offline");
  EXPECT_TRUE(first["lastPushAt"].is_number());
  // An exact comparison, so statuses with no push must be absent and not listed as zero.
  EXPECT_EQ(first["counts"], json({{"discarded", 1}, {"pending", 1}, {"expired", 1}}))
      << first.dump(2);
  EXPECT_EQ(list.size(), 3u) << "a malformed token is no device: " << list.dump(2);

  // Down until the third device's stored push has expired.
  ASSERT_TRUE(server.terminate());
  // One second past the last row's expiration of now + 6, so the push is overdue when the server
  // comes back. The system clock is used because expirations are given in it.
  while (std::chrono::system_clock::now().time_since_epoch() < std::chrono::seconds(now + 7))
    std::this_thread::sleep_for(100ms);
  server.restart();
  ASSERT_TRUE(server.waitForEvent("expired", ids[4])) << server.logText();
  // This event belongs to no push and has no apnsId, so it is looked up with the empty id.
  ASSERT_TRUE(server.waitForEvent("resumed", "")) << server.logText();
  bool resumed = false;
  for (const auto& line : server.lines()) {
    json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == "resumed") {
      // What the log held at the restart: "Passes while down" had expired, and "Latest" stays
      // stored because its device is still offline. Nothing was left over for an online device,
      // hence 0 pending.
      EXPECT_EQ(event["pending"], 0) << line;
      EXPECT_EQ(event["expired"], 1) << line;
      EXPECT_EQ(event["stored"], 1) << line;
      resumed = true;
    }
  }
  EXPECT_TRUE(resumed) << server.logText();
  auto state = server.inbox().Get("/api/devices/" + kToken);
  ASSERT_TRUE(state && state->status == 200);
  EXPECT_EQ(json::parse(state->body)["state"], "offline") << "the state survives a restart";
  EXPECT_EQ(findPush(server.notifications(), ids[1])["status"], "pending");

  // The other two devices come online as well, although their pushes have expired, so a wrong late
  // delivery would show up in the event counts below.
  for (const auto& token : {kToken, kOtherToken, kThirdToken}) {
    auto online = server.inbox().Post("/api/devices/" + token + "/online", "", "text/plain");
    ASSERT_TRUE(online && online->status == 200);
    EXPECT_EQ(json::parse(online->body)["state"], "online") << online->body;
  }
  ASSERT_TRUE(server.waitForEvent("shown", ids[1])) << server.logText();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(findPush(server.notifications(), ids[i])["status"], cases[i].atTheEnd)
        << cases[i].title;
    // Counted over both runs of the server, so a push shown before the stop and again after it
    // would be caught.
    EXPECT_EQ(server.shownEvents(ids[i]).size(), cases[i].atTheEnd == "shown" ? 1u : 0u)
        << cases[i].title;
  }
  // Online again: a push is delivered at once.
  HttpAnswer after = server.push(kToken, alertPayload("After"));
  ASSERT_EQ(after.status, 200) << after.body << after.error;
  ASSERT_TRUE(server.waitForEvent("shown", after.headers["apns-id"])) << server.logText();
}

TEST_F(ServeTest, KilledMidDeliveryThenRestartedDeliversEachPushExactlyOnce) {
  HoldingMediaServer media;
  // Two workers: one is tied up by the held download while the other delivers the quick push.
  Server server(root_.path(), {"--concurrency", "2"}, true);
  HttpAnswer held = server.push(kToken, alertPayload("Held", media.url()));
  ASSERT_EQ(held.status, 200) << held.body << held.error;
  ASSERT_TRUE(media.waitForFirstRequest());
  HttpAnswer quick = server.push(kOtherToken, alertPayload("Quick"));
  ASSERT_EQ(quick.status, 200) << quick.body << quick.error;
  // The quick push has to be finished before the kill. Otherwise it would be a second interrupted
  // delivery and prove nothing about finished ones being left alone.
  ASSERT_TRUE(server.waitForEvent("shown", quick.headers["apns-id"])) << server.logText();

  server.killAndRestart();
  // The held push is delivered again, this time with its download.
  ASSERT_TRUE(server.waitForEvent("shown", held.headers["apns-id"])) << server.logText();

  // The held push had printed no shown line when the server was killed, so its one event comes
  // from the second run, and the quick push's from the first.
  EXPECT_EQ(server.shownEvents(held.headers["apns-id"]).size(), 1u);
  EXPECT_EQ(server.shownEvents(quick.headers["apns-id"]).size(), 1u);
  json list = server.notifications();
  EXPECT_EQ(list.size(), 2u) << list.dump(2);
  json heldPush = findPush(list, held.headers["apns-id"]);
  EXPECT_EQ(heldPush["status"], "shown");
  // The case does not call release(), so it depends on the media server answering the repeated
  // download by itself.
  EXPECT_EQ(heldPush["attachments"].size(), 1u) << heldPush.dump(2);
  EXPECT_EQ(findPush(list, quick.headers["apns-id"])["status"], "shown");
  EXPECT_TRUE(server.notifications("?status=pending").empty());
}

TEST_F(ServeTest, SigtermLetsTheRunningDeliveryFinishAndKeepsTheRestForTheNextStart) {
  HoldingMediaServer media;
  // With a single worker the held download keeps the second push in the queue, where the signal
  // finds it.
  Server server(root_.path(), {"--concurrency", "1"}, true);
  HttpAnswer held = server.push(kToken, alertPayload("Held", media.url()));
  ASSERT_EQ(held.status, 200) << held.body << held.error;
  ASSERT_TRUE(media.waitForFirstRequest());
  HttpAnswer queued = server.push(kOtherToken, alertPayload("Queued"));
  ASSERT_EQ(queued.status, 200) << queued.body << queued.error;

  server.signal(SIGTERM);
  // Once it stops taking requests, the held download may end. A push sent
  // before the server took the signal in is taken, and waits too.
  HttpAnswer refused;
  int takenAfterTheSignal = 0;
  // The signal takes effect at some moment after it was sent, so pushes are tried until one is
  // turned away. The count of attempts is a limit against a server that goes on accepting.
  for (int attempt = 0; attempt < 600; ++attempt) {
    refused = server.push(kToken, alertPayload("Refused"));
    if (refused.status != 200)
      break;
    // These pushes were answered with 200 and so belong in the log; the count of pending ones in
    // the "stopped" line has to include them.
    ++takenAfterTheSignal;
  }
  EXPECT_NE(refused.status, 200) << "still accepting pushes after SIGTERM";
  // Two endings are right: no HTTP answer at all, once the port is closed, or an answer with the
  // reason "Shutdown".
  if (refused.status != 0) {
    EXPECT_EQ(json::parse(refused.body, nullptr, false).value("reason", ""), "Shutdown");
  }
  // Released only after a push was refused. Earlier, the worker could finish the held push and
  // take the queued one before the server had begun to stop, and the checks below would depend on
  // timing.
  media.release();
  auto stopped = server.waitForExit();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0)
      << test_support::describeWaitStatus(*stopped);
  EXPECT_EQ(server.shownEvents(held.headers["apns-id"]).size(), 1u) << server.logText();
  EXPECT_TRUE(server.shownEvents(queued.headers["apns-id"]).empty());
  auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  json last = json::parse(lines.back(), nullptr, false);
  EXPECT_EQ(last.value("event", ""), "stopped");
  // The queued push plus those taken after the signal: with two of them the line has to say 3. The
  // fallback of -1 makes a missing count fail.
  EXPECT_EQ(last.value("pending", -1), 1 + takenAfterTheSignal) << lines.back();

  // The process has already ended, so this is a plain restart. It keeps the first run's lines, and
  // the held push's single event is counted over both runs.
  server.restart();
  ASSERT_TRUE(server.waitForEvent("shown", queued.headers["apns-id"])) << server.logText();
  EXPECT_EQ(server.shownEvents(held.headers["apns-id"]).size(), 1u);
  EXPECT_EQ(server.shownEvents(queued.headers["apns-id"]).size(), 1u);
}

// The extension as a device runs it: one process serves push after push,
// and a new one is started after it died.
TEST_F(ServeTest, OneExtensionProcessServesPushesAndIsStartedAgainAfterItDies) {
  // The scripted extension is built by other tests; without it the case is skipped and not failed.
  if (!fs::exists(fs::path(QB_SCRIPTED_BUNDLE) / "scripted-extension"))
    GTEST_SKIP() << "the device tests' scripted extension is not built (tests/device)";
  Server server(root_.path(), {"--concurrency", "1", "--extension", QB_SCRIPTED_BUNDLE}, true);
  // Builds an alert with mutable-content, without which the extension would not be run, and a
  // "script" member that tells the scripted extension what to do. An empty script asks for nothing
  // special.
  auto scripted = [](const std::string& title, const json& script) {
    json payload{{"aps", {{"alert", {{"title", title}, {"body", "Body"}}}, {"mutable-content", 1}}},
                 {"script", script}};
    return payload.dump();
  };
  std::vector<std::pair<std::string, json>> pushes{{"First", json::object()},
                                                   {"Second", json::object()},
                                                   {"Crash", {{"exit", 3}}},
                                                   {"After", json::object()}};
  std::vector<json> shown;
  for (const auto& [title, script] : pushes) {
    HttpAnswer answer = server.push(kToken, scripted(title, script));
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    // One at a time: each push has to be finished before the next is sent, so that reuse of the
    // process and the crash fall on known pushes.
    ASSERT_TRUE(server.waitForEvent("shown", answer.headers["apns-id"])) << server.logText();
    shown.push_back(findPush(server.notifications(), answer.headers["apns-id"]));
    ASSERT_EQ(shown.back()["status"], "shown") << title;
  }
  // A missing or null pid becomes -1, which fails the checks for a positive pid and cannot be
  // taken for a real process.
  auto pid = [](const json& push) {
    const json& pid = push["extension"]["pid"];  // null without a `ready` line
    return pid.is_number_integer() ? pid.get<int>() : -1;
  };
  EXPECT_GT(pid(shown[0]), 0) << shown[0].dump(2);
  // The same pid for two pushes is the evidence of reuse, and the changed body below shows that
  // the process did handle the second one.
  EXPECT_EQ(pid(shown[1]), pid(shown[0])) << "the second push started another process";
  EXPECT_NE(shown[1]["body"].get<std::string>().find("answered by"), std::string::npos);
  // The crashed request shows its original content; the next one gets a new
  // process.
  EXPECT_EQ(shown[2]["body"], "Body");
  EXPECT_NE(pid(shown[3]), pid(shown[0]));
  EXPECT_GT(pid(shown[3]), 0);
  // The metrics tell the two starts and the crash.
  auto metrics = server.inbox().Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  // The line breaks on both sides tie the match to a whole line, so a value of 20 or a comment
  // line with the metric's name would not pass for 2.
  EXPECT_NE(metrics->body.find("\nnotification_host_extension_processes_started_total 2\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find(
                "\nnotification_host_extension_processes_ended_total{reason=\"exited\"} 1\n"),
            std::string::npos)
      << metrics->body;
}

// Start-up refusals: a documented exit status and a message naming the
// problem.
struct StartCase {
  // The test's name, so letters and digits only.
  std::string name;
  std::vector<std::string> args;  // {DATA} is the case's data folder, {TAKEN} a port in use
  // Status 2 goes with a command line the server cannot accept, status 3 with something on the
  // machine that stops it: a folder, a bundle or a port.
  int exitStatus;
  // A part of the message and not the whole, enough to name the option or the path at fault.
  std::string message;
};

void PrintTo(const StartCase& c, std::ostream* out) {
  *out << c.name;
}

class StartRefusalTest : public ::testing::TestWithParam<StartCase> {
 protected:
  TemporaryFolder root_;
};

TEST_P(StartRefusalTest, ExitsWithItsStatus) {
  const StartCase& c = GetParam();
  // A listening socket holds a port for the whole run of the child. It is opened close-on-exec, so
  // the child does not inherit it.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // Port 0 was bound, so the kernel chose the number, and getsockname is the way to learn it.
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  std::string takenPort = std::to_string(ntohs(address.sin_port));
  fs::create_directories(root_.path() / "tmp");
  std::ofstream(root_.path() / "a-file") << "not a folder";

  std::vector<std::string> argv{kServe};
  for (std::string arg : c.args) {
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"{DATA}", (root_.path() / "data").string()},
             {"{FILE}", (root_.path() / "a-file").string()},
             {"{TAKEN}", takenPort}}) {
      if (auto at = arg.find(from); at != std::string::npos)
        arg.replace(at, from.size(), to);
    }
    argv.push_back(arg);
  }
  // Several cases pass no --data. XDG_DATA_HOME keeps whatever they might create inside the case's
  // folder and out of the user's own.
  ChildProcess process(argv, {{"TMPDIR", (root_.path() / "tmp").string()},
                              {"XDG_DATA_HOME", (root_.path() / "xdg").string()}});
  process.closeInput();
  auto status = process.waitForExit(kWait);
  ::close(taken);
  ASSERT_TRUE(status);
  // Checked before the exit status is read, because that number has no meaning for a process ended
  // by a signal.
  ASSERT_TRUE(WIFEXITED(*status)) << test_support::describeWaitStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), c.exitStatus);
  process.outputEnded(kWait);
  std::string log;
  for (const auto& line : process.logLines())
    log += line + "\n";
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
}

// Most rows give the server one fault, so that the message can be tied to it. The rows about ports
// pass --plaintext and both addresses, which leaves the taken port as the one obstacle.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    StartRefusalTest,
    ::testing::Values(
        StartCase{"UnknownOption", {"--bogus"}, 2, "unknown option --bogus"},
        StartCase{"BadListen", {"--listen", "localhost"}, 2, "--listen takes ADDR:PORT"},
        StartCase{"ConcurrencyZero", {"--concurrency", "0"}, 2, "--concurrency"},
        StartCase{"ThreadsZero", {"--threads", "0"}, 2, "--threads"},
        StartCase{"ThreadsNotWhole", {"--threads", "1.5"}, 2, "--threads takes a whole number"},
        StartCase{"KeepNegative", {"--keep", "-1"}, 2, "--keep takes a number"},
        StartCase{"WebhookHttps",
                  {"--webhook", "https://127.0.0.1:9/hook"},
                  2,
                  "https is not supported"},
        StartCase{"WebhookNotHttp",
                  {"--webhook", "ftp://127.0.0.1/hook"},
                  2,
                  "--webhook takes an http:// URL"},
        StartCase{"WebhookNoHost", {"--webhook", "http:///hook"}, 2, "names no host"},
        StartCase{"KeepNotWhole", {"--keep", "2.5"}, 2, "--keep takes a whole number"},
        StartCase{"KeepDaysNotANumber", {"--keep-days", "week"}, 2, "--keep-days takes a number"},
        StartCase{"NegativeMemoryLimit", {"--memory-limit", "-1"}, 2, "--memory-limit takes"},
        StartCase{"MissingCaFile",
                  {"--ca-file", "{DATA}/none.pem"},
                  2,
                  "none.pem cannot be read; name a PEM file"},
        StartCase{"KeyWithoutIds", {"--key", "k.p8"}, 2, "--key-id"},
        StartCase{"MissingStrings",
                  {"--strings", "{DATA}/none.strings"},
                  2,
                  "--strings: cannot read the strings"},
        StartCase{"MissingKeyFile",
                  {"--key", "{DATA}/none.p8", "--key-id", "K", "--team-id", "T"},
                  2,
                  "--key"},
        StartCase{"InboxOffLoopbackWithoutToken", {"--inbox", "0.0.0.0:0"}, 2, "--inbox-token"},
        StartCase{"TlsCertWithoutKey", {"--tls-cert", "c.pem"}, 2, "go together"},
        StartCase{"DataIsAFile", {"--data", "{FILE}"}, 3, "a-file"},
        // File systems that take no folder, though access() lets root write
        // to them: the data folder, or the store in it, cannot be made.
        StartCase{"DataUnderProc", {"--data", "/proc/x"}, 3, "/proc/x"},
        StartCase{"StoreUnderProc", {"--data", "/proc"}, 3, "/proc/attachments"},
        StartCase{"BundleMissing",
                  {"--data", "{DATA}", "--extension", "{DATA}/none.appex"},
                  3,
                  "extension bundle"},
        StartCase{"ProviderPortTaken",
                  {"--data", "{DATA}", "--plaintext", "--listen", "127.0.0.1:{TAKEN}", "--inbox",
                   "127.0.0.1:0"},
                  3,
                  "provider API"},
        StartCase{"InboxPortTaken",
                  {"--data", "{DATA}", "--plaintext", "--listen", "127.0.0.1:0", "--inbox",
                   "127.0.0.1:{TAKEN}"},
                  3,
                  "inbox"}),
    [](const auto& info) { return info.param.name; });

// The open-files limit the server runs with, started under prlimit(1) with
// the soft and hard limits given: 1,024 provider connections and the
// server's own files need 2,048; the soft limit is raised that far, to the
// hard limit when that is lower (with a warning), and never lowered.
struct OpenFilesCase {
  std::string name;
  std::string limits;  // prlimit's --nofile=SOFT:HARD
  // Follows from the limits as the larger of the given soft limit and the smaller of 2,048 and the
  // hard limit.
  long soft;           // the soft limit the running server has
  bool warns;
};

void PrintTo(const OpenFilesCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenFilesLimitTest : public ::testing::TestWithParam<OpenFilesCase> {
 protected:
  TemporaryFolder root_;
};

// The "Max open files" row of /proc/PID/limits: soft and hard.
std::optional<std::pair<std::string, std::string>> openFilesLimits(pid_t pid) {
  // Read from /proc because the limit in question is that of another process, after it has
  // adjusted it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files"))
      continue;
    // What follows the row's title is split at blanks: "1024  4096  files" gives 1024 as soft and
    // 4096 as hard. They stay text, since the kernel writes "unlimited" where there is no limit.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::pair{soft, hard};
  }
  return std::nullopt;
}

TEST_P(OpenFilesLimitTest, SoftLimitIsRaisedTowardsTheHardLimitForTheConnectionCap) {
  const OpenFilesCase& c = GetParam();
  if (::access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "prlimit(1) is not installed (util-linux)";
  // The part after the colon: "1024:4096" gives "4096".
  std::string hard = c.limits.substr(c.limits.find(':') + 1);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Raising a hard limit takes a privilege the tests may not have, so prlimit could fail before
  // the server started. Such a machine skips the case.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < std::stoul(hard))
    GTEST_SKIP() << "this process's hard limit " << own.rlim_max << " is below " << hard;

  // ServeProcess is used directly because the command has to be wrapped. prlimit sets the limits
  // and then executes the server in its own process, so pid() still names the server when /proc is
  // read.
  test_support::ServeProcess serve(kServe, root_.path(), {"--plaintext"}, kWait,
                                   {"/usr/bin/prlimit", "--nofile=" + c.limits, "--"});
  ASSERT_TRUE(serve.started()) << serve.logText();
  ASSERT_EQ(serve.listening().value("event", ""), "listening") << serve.firstLine();
  auto limits = openFilesLimits(serve.pid());
  ASSERT_TRUE(limits) << "no open-files row in /proc/" << serve.pid() << "/limits";
  EXPECT_EQ(limits->first, std::to_string(c.soft));
  EXPECT_EQ(limits->second, hard) << "the hard limit is not the server's to change";
  // Compares two truths, so it fails for a missing warning and equally for one that should not be
  // there.
  EXPECT_EQ(serve.logText().find("open-files limit") != std::string::npos, c.warns)
      << serve.logText();
}

// With 1024:4096 the soft limit rises to the 2,048 needed. With 1024:1500 it stops at 1,500 and a
// warning is due. With 3000:4096 it is above the need already and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    OpenFilesLimitTest,
    ::testing::Values(OpenFilesCase{"UsualSoftLimit", "1024:4096", 2048, false},
                      OpenFilesCase{"HardLimitBelowTheNeed", "1024:1500", 1500, true},
                      OpenFilesCase{"AlreadyHigher", "3000:4096", 3000, false}),
    [](const auto& info) { return info.param.name; });

// A push log that is not one, or is damaged: refused with exit status 4 and
// left as it is.
struct DamageCase {
  std::string name;
  // Turns the bytes of a real push log holding a few pushes into the file
  // the server finds.
  std::function<std::string(const std::string&)> damage;
};

void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.name;
}

class DamagedLogTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  TemporaryFolder root_;
};

TEST_P(DamagedLogTest, IsRefusedAndLeftAlone) {
  fs::path log = root_.path() / "data" / "pushes.sqlite";
  {
    Server server(root_.path(), {}, true);
    // Twenty pushes give the log real rows, so that cutting it in half or overwriting its later
    // pages damages data and not just an empty schema.
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(server.push(kToken, alertPayload("Push " + std::to_string(i))).status, 200);
    auto stopped = server.terminate();
    ASSERT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
  }
  // Pages still in a write-ahead log would be missing from the main file, and SQLite could replay
  // them over the damage. The bytes read next are the whole log only if it is empty or gone.
  ASSERT_FALSE(fs::exists(log.string() + "-wal") && fs::file_size(log.string() + "-wal") > 0)
      << "a clean stop leaves no write-ahead log";
  std::string damaged = GetParam().damage(test_support::readFile(log));
  // Truncating matters: a shorter replacement would otherwise leave the old file's tail behind it.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << damaged;

  ChildProcess process({kServe, "--plaintext", "--listen", "127.0.0.1:0", "--inbox", "127.0.0.1:0",
                        "--data", (root_.path() / "data").string()},
                       {{"TMPDIR", (root_.path() / "tmp").string()}});
  process.closeInput();
  auto status = process.waitForExit(kWait);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << test_support::describeWaitStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 4);
  process.outputEnded(kWait);
  std::string message;
  for (const auto& line : process.logLines())
    message += line + "\n";
  EXPECT_NE(message.find("push log"), std::string::npos) << message;
  // A byte-for-byte comparison with what was written above, so an attempted repair, or a new log
  // put in its place, would be seen.
  EXPECT_EQ(test_support::readFile(log), damaged) << "the file was changed";
}

// Works on its own copy and stops at the end of the data, so a count that reaches too far neither
// writes outside nor lengthens the file.
std::string overwritten(std::string bytes, std::size_t from, std::size_t count, char with) {
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
    bytes[i] = with;
  return bytes;
}

// The positions follow SQLite's file format: the database header is the first 100 bytes, and its
// first 16 are the string that marks the file as a database.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    DamagedLogTest,
    ::testing::Values(
        DamageCase{"NotADatabase", [](const std::string&) { return std::string("hello\n"); }},
        DamageCase{"TruncatedToItsHeader",
                   [](const std::string& bytes) { return bytes.substr(0, 100); }},
        DamageCase{"TruncatedToHalf",
                   [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }},
        DamageCase{"HeaderOverwritten",
                   [](const std::string& bytes) { return overwritten(bytes, 0, 16, 'x'); }},
        DamageCase{"PagesOverwritten",
                   [](const std::string& bytes) {
                     // Leaves the first 4,096 bytes as they were, the header among them, so the
                     // file still looks like a database and the damage has to be found further in.
                     return overwritten(bytes, 4096, bytes.size() - 4096, '\xff');
                   }},
        // Found by the push log's fuzz target: every column's name is there,
        // but seq is declared "INTEGER PRIM…AUTOINCREMENT" with garbled bytes,
        // so it is not the rowid and a delivery could not be recorded.
        DamageCase{"SeqDeclaredSoThatItIsNoRowid",
                   [](const std::string&) {
                     return test_support::readFile(fs::path(QB_PUSH_LOG_CORPUS) /
                                                   "declared-seq-not-rowid");
                   }}),
    [](const auto& info) { return info.param.name; });

// ---- Retention ----------------------------------------------------------------

// Waits until `done` holds for the list of every push (newest first).
bool waitForList(const Server& server, const std::function<bool(const json&)>& done) {
  // Asks the API again and again, because rows can be removed some time after the shown line that
  // a case has waited for. Returns false when the time runs out, and the caller prints the list.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(server.notifications("?limit=10000")))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Names without their folder, in a set, so two states of the store can be compared whatever order
// the directory is read in. The folder has to exist, or the iterator throws.
std::set<std::string> storeFiles(const fs::path& store) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(store))
    names.insert(entry.path().filename().string());
  return names;
}

// The store name an inbox row's one attachment has.
std::string attachmentName(const json& push) {
  // Takes what follows the last slash: "/api/attachments/x.jpg" gives "x.jpg". The row must have
  // an attachment, as indexing a constant empty array is undefined; a missing inboxURL gives an
  // empty name.
  std::string url = push["attachments"][0].value("inboxURL", "");
  return url.substr(url.rfind('/') + 1);
}

TEST_F(ServeTest, KeepHoldsTheNewestPushesWithTheirFilesAndNeverAPendingOne) {
  const std::string photo = test_support::jpegBytes(5000);
  LoopbackServer media;
  media.server().Get("/photo.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(photo, "image/jpeg");
  });
  media.start();
  HoldingMediaServer held;
  // Two workers, so that one can stay with the held push while the other delivers the twelve
  // photos.
  Server server(root_.path(), {"--keep", "5", "--concurrency", "2"}, true);

  // The oldest push stays pending while twelve later ones are shown.
  HttpAnswer pending = server.push(kOtherToken, alertPayload("Held", held.url()));
  ASSERT_EQ(pending.status, 200) << pending.body << pending.error;
  ASSERT_TRUE(held.waitForFirstRequest());
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    HttpAnswer answer =
        server.push(kToken, alertPayload("Photo " + std::to_string(i), media.url("/photo.jpg")));
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
    ASSERT_TRUE(server.waitForEvent("shown", ids.back())) << server.logText();
  }
  const std::string pendingId = pending.headers["apns-id"];
  // The five newest and the pending one, which is older than all of them but must not be removed:
  // six in all.
  ASSERT_TRUE(waitForList(server, [](const json& list) { return list.size() == 6; }))
      << server.notifications().dump(2);
  json list = server.notifications();
  std::set<std::string> kept;
  for (std::size_t i = 0; i < 5; ++i) {
    // The ids are oldest first and the list newest first: list[0] is ids[11], list[4] is ids[7].
    EXPECT_EQ(list[i]["apnsId"], ids[11 - i]) << "the newest five, newest first";
    EXPECT_EQ(list[i]["status"], "shown");
    // Collects the store names of the five that stay. The comparison below is exact, so it finds a
    // removed push's leftover file as well as a kept push's missing one.
    kept.insert(attachmentName(list[i]));
  }
  EXPECT_EQ(list[5]["apnsId"], pendingId);
  EXPECT_EQ(list[5]["status"], "pending");
  EXPECT_EQ(storeFiles(server.data() / "attachments"), kept)
      << "the removed pushes' files are gone, the kept ones' stay";
  for (const auto& push : list) {
    if (push["status"] == "shown") {
      auto file = server.inbox().Get(push["attachments"][0].value("inboxURL", ""));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->status, 200);
    }
  }

  // Once shown, the held push is the oldest of six and goes.
  held.release();
  ASSERT_TRUE(server.waitForEvent("shown", pendingId)) << server.logText();
  // The held push is now finished and falls under the limit. It is the oldest, so it goes and not
  // one of the five photos.
  ASSERT_TRUE(waitForList(server, [&](const json& list) {
    return list.size() == 5 && findPush(list, pendingId).is_null();
  })) << server.notifications().dump(2);
  // The same set as before, so the file the held push brought in at the end was removed along with
  // its row.
  EXPECT_EQ(storeFiles(server.data() / "attachments"), kept);
}

TEST_F(ServeTest, KeepDaysRemovesWhatArrivedBeforeAndWaitsForAPendingPush) {
  // A log made beforehand: two pushes answered ten days ago, one a day ago,
  // and one still pending from ten days ago.
  const std::int64_t day = 86400 * 1000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  HoldingMediaServer held;
  const fs::path data = root_.path() / "data";
  fs::create_directories(data);
  std::vector<std::string> oldIds, youngIds;
  std::string pendingId;
  {
    std::string error;
    PushLog::OpenFailure failure;
    // The log is written through the server's own class, because a push ten days old cannot be had
    // by sending one. The block closes it before the server opens the same file.
    auto log = PushLog::open(data / "pushes.sqlite", &error, &failure);
    ASSERT_TRUE(log) << error;
    auto row = [&](const std::string& id, const std::string& payload) {
      AcceptedPush push;
      push.apnsId = id;
      push.deviceToken = kToken;
      push.pushType = "alert";
      push.topic = "com.example.app";
      push.payload = payload;
      return push;
    };
    // Rejected rows need no delivery, which makes them the simplest finished pushes to age. This
    // one answer serves all of them.
    ApnsResponse refused{400, "", "", "BadPriority", std::nullopt};
    for (int i = 0; i < 2; ++i) {
      oldIds.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(i));
      ASSERT_TRUE(log->insertRejected(row(oldIds.back(), "{}"), refused, now - 10 * day));
    }
    pendingId = "00000000-0000-4000-8000-000000000009";
    // As old as the rejected ones but pending, so age alone would remove it. Its attachment URL
    // leads to the held media server, which keeps it pending once the server resumes it.
    ASSERT_TRUE(log->insertPending(row(pendingId, alertPayload("Held", held.url())), now - 10 * day,
                                   &error))
        << error;
    youngIds.push_back("00000000-0000-4000-8000-000000000005");
    ASSERT_TRUE(log->insertRejected(row(youngIds.back(), "{}"), refused, now - day));
  }
  // --keep 0 lifts the limit on the number of pushes, so what disappears here does so by its age
  // alone.
  Server server(root_.path(), {"--keep-days", "2", "--keep", "0"}, true);
  // The request shows that the server has taken up the pending push again, and from now on it
  // cannot finish until it is released.
  ASSERT_TRUE(held.waitForFirstRequest());
  // Of the four rows the two old rejected ones go. The one from yesterday is within the two days.
  ASSERT_TRUE(waitForList(server, [](const json& list) { return list.size() == 2; }))
      << server.notifications().dump(2);
  json list = server.notifications();
  EXPECT_EQ(list[0]["apnsId"], youngIds[0]);
  EXPECT_EQ(list[1]["apnsId"], pendingId) << "pending pushes are never removed";
  EXPECT_EQ(list[1]["status"], "pending");

  held.release();
  ASSERT_TRUE(server.waitForEvent("shown", pendingId)) << server.logText();
  // Age counts from the arrival and not from the delivery: once shown, the push is ten days old
  // and due at once.
  ASSERT_TRUE(waitForList(server, [&](const json& list) {
    return list.size() == 1 && list[0]["apnsId"] == youngIds[0];
  })) << server.notifications().dump(2);
  EXPECT_TRUE(storeFiles(server.data() / "attachments").empty());
}

TEST_F(ServeTest, DeleteBeforeASequenceNumberRemovesTheOlderPushesThatAreNotPending) {
  const std::string photo = test_support::jpegBytes(5000);
  LoopbackServer media;
  media.server().Get("/photo.jpg", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(photo, "image/jpeg");
  });
  media.start();
  HoldingMediaServer held;
  // No limit on the number, so that the DELETE requests below are what removes rows.
  Server server(root_.path(), {"--keep", "0"}, true);
  HttpAnswer pending = server.push(kOtherToken, alertPayload("Held", held.url()));
  ASSERT_EQ(pending.status, 200) << pending.body << pending.error;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    HttpAnswer answer =
        server.push(kToken, alertPayload("Photo " + std::to_string(i), media.url("/photo.jpg")));
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
    ASSERT_TRUE(server.waitForEvent("shown", ids.back())) << server.logText();
  }
  json list = server.notifications();
  ASSERT_EQ(list.size(), 5u);
  // Before the third photo: the first two photos go, the held push stays.
  const std::int64_t third = findPush(list, ids[2])["seq"].get<std::int64_t>();
  EXPECT_GT(third, findPush(list, ids[1])["seq"].get<std::int64_t>());

  // An empty value, a word, zero, a negative number and a number with something after it. The last
  // would pass as 2 if the parser stopped at the first wrong character.
  for (std::string refused : {"?before=", "?before=x", "?before=0", "?before=-3", "?before=2x"}) {
    auto answer = server.inbox().Delete("/api/notifications" + refused);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << refused;
  }
  EXPECT_EQ(server.notifications().size(), 5u) << "a refused DELETE removes nothing";

  auto removed = server.inbox().Delete("/api/notifications?before=" + std::to_string(third));
  ASSERT_TRUE(removed && removed->status == 200);
  // The held push is older than the bound too, but pending, so two rows are counted and not three.
  EXPECT_EQ(json::parse(removed->body), (json{{"removed", 2}, {"removedFiles", 2}}));
  list = server.notifications();
  ASSERT_EQ(list.size(), 3u) << list.dump(2);
  EXPECT_EQ(list[0]["apnsId"], ids[3]);
  EXPECT_EQ(list[1]["apnsId"], ids[2]);
  EXPECT_EQ(list[2]["apnsId"], pending.headers["apns-id"]);
  // The two photos that are left, newest first in the list. The held push has stored no file yet.
  EXPECT_EQ((storeFiles(server.data() / "attachments")),
            (std::set<std::string>{attachmentName(list[0]), attachmentName(list[1])}));
}

// ---- Metrics ------------------------------------------------------------------

// Debian's Prometheus client's own text-format parser, on the text in
// `file`: every sample as {"name", "labels", "value"} and every family's
// type, as JSON on one line; nothing when it does not parse.
std::optional<json> parsedMetrics(const fs::path& file) {
  // Run with python3 -c, so sys.argv[1] is the file's path. An error in the format raises an
  // exception in the parser, and Python then exits with a status other than 0.
  const char* script = R"py(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    families[family.name] = {"type": family.type, "samples": [
        {"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples]}
print(json.dumps(families))
)py";
  ChildProcess python({"/usr/bin/python3", "-c", script, file.string()});
  python.closeInput();
  auto status = python.waitForExit(kWait);
  python.outputEnded(kWait);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    for (const auto& line : python.logLines())
      ADD_FAILURE() << line;
    return std::nullopt;
  }
  auto lines = python.outputLines();
  // The script prints one line; anything else means that its output is not the result.
  if (lines.size() != 1)
    return std::nullopt;
  return json::parse(lines[0]);
}

// The value of the sample `name` with exactly `labels`, or -1.
double sampleValue(const json& families,
                   const std::string& family,
                   const std::string& name,
                   const json& labels) {
  // Has to come first: on a constant JSON object, indexing a name that is missing is undefined.
  if (!families.contains(family))
    return -1;
  // The labels must match as a whole, so a sample with one label more is not taken. The result -1
  // stands for an absent sample and stays apart from a sample whose value is 0, which some checks
  // expect.
  for (const auto& sample : families[family]["samples"])
    if (sample["name"] == name && sample["labels"] == labels)
      return sample["value"].get<double>();
  return -1;
}

TEST_F(ServeTest, MetricsCountTheRequestsAndDeliveriesInPrometheusTextFormat) {
  const std::string secret = "metrics-token";
  // With an inbox token, to check that the metrics are guarded by it as well.
  Server server(root_.path(), {"--inbox-token", secret}, true);
  // Mutable content: the extension runs for it.
  HttpAnswer shown = server.push(
      kToken,
      R"({"aps":{"alert":{"title":"Counted","body":"By the metrics"},"mutable-content":1}})");
  ASSERT_EQ(shown.status, 200) << shown.body << shown.error;
  HttpAnswer background = server.push(kToken, R"({"aps":{"content-available":1}})",
                                      {{"apns-push-type", "background"}, {"apns-priority", "5"}});
  ASSERT_EQ(background.status, 200) << background.body << background.error;
  HttpAnswer refused = server.push("xyz", alertPayload("Nowhere"));
  ASSERT_EQ(refused.status, 400) << refused.body << refused.error;
  // The counts are compared exactly, so both deliveries must be finished before the metrics are
  // read. The background push prints a "shown" line too, although it displays nothing.
  ASSERT_TRUE(server.waitForEvent("shown", shown.headers["apns-id"])) << server.logText();
  ASSERT_TRUE(server.waitForEvent("shown", background.headers["apns-id"])) << server.logText();
  // A refused request is answered first and counted once its row is
  // written, which its line follows.
  ASSERT_FALSE(refused.headers["apns-id"].empty());
  ASSERT_TRUE(server.waitForEvent("push", refused.headers["apns-id"])) << server.logText();

  auto client = server.inbox();
  auto unauthorised = client.Get("/metrics");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401) << "the inbox token guards /metrics too";
  auto answer = client.Get("/metrics", {{"Authorization", "Bearer " + secret}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const fs::path file = root_.path() / "metrics.txt";
  std::ofstream(file, std::ios::binary) << answer->body;
  auto parsed = parsedMetrics(file);
  ASSERT_TRUE(parsed) << answer->body;
  const json& m = *parsed;

  // The parser names a counter's family without its ending, while the sample has it: the family
  // notification_host_requests holds notification_host_requests_total. Gauges have no ending,
  // hence the empty default.
  auto value = [&](const std::string& family, const json& labels, const std::string& suffix = "") {
    return sampleValue(m, family, family + suffix, labels);
  };
  const std::string requests = "notification_host_requests";
  EXPECT_EQ(m[requests]["type"], "counter");
  // The alert and the background push make two accepted requests, and an accepted one has an empty
  // reason.
  EXPECT_EQ(value(requests, {{"status", "200"}, {"reason", ""}}, "_total"), 2);
  EXPECT_EQ(value(requests, {{"status", "400"}, {"reason", "BadDeviceToken"}}, "_total"), 1);
  const std::string deliveries = "notification_host_deliveries";
  EXPECT_EQ(value(deliveries, {{"status", "shown"}}, "_total"), 1);
  EXPECT_EQ(value(deliveries, {{"status", "not-displayed"}}, "_total"), 1);
  // Zero and not -1: the sample is there before the first push has expired.
  EXPECT_EQ(value(deliveries, {{"status", "expired"}}, "_total"), 0);
  const std::string pushes = "notification_host_pushes";
  EXPECT_EQ(m[pushes]["type"], "gauge");
  // These gauges follow the rows of the push log, the rejected one among them, and a status
  // without rows has no sample.
  EXPECT_EQ(value(pushes, {{"status", "shown"}}), 1);
  EXPECT_EQ(value(pushes, {{"status", "not-displayed"}}), 1);
  EXPECT_EQ(value(pushes, {{"status", "rejected"}}), 1);
  EXPECT_EQ(value(pushes, {{"status", "pending"}}), -1) << "no pending row";

  // Histograms: cumulative buckets ending in +Inf = the count.
  for (auto [family, count] : std::vector<std::pair<std::string, double>>{
           {"notification_host_delivery_duration_seconds", 2},
           {"notification_host_push_to_shown_seconds", 1}}) {
    // Two deliveries were timed, but only the alert was shown, which is why the second histogram
    // counts 1.
    ASSERT_EQ(m[family]["type"], "histogram") << family;
    EXPECT_EQ(value(family, json::object(), "_count"), count) << family;
    EXPECT_EQ(value(family, {{"le", "+Inf"}}, "_bucket"), count) << family;
    EXPECT_GT(value(family, json::object(), "_sum"), 0) << family;
    double last = 0;
    int buckets = 0;
    for (const auto& sample : m[family]["samples"]) {
      if (sample["name"] != family + "_bucket")
        continue;
      ++buckets;
      // The samples come in the order of the text, from the smallest bound up, so each value has
      // to be at least the one before it.
      EXPECT_GE(sample["value"].get<double>(), last) << family << " buckets are cumulative";
      last = sample["value"].get<double>();
    }
    // Keeps the loop from passing without having seen any buckets.
    EXPECT_GT(buckets, 5) << family;
  }
  EXPECT_EQ(value("notification_host_queue_waiting", json::object()), 0);
  EXPECT_EQ(value("notification_host_queue_running", json::object()), 0);
  // Two pushes were delivered and one process started: the background push ran no extension.
  EXPECT_EQ(value("notification_host_extension_processes_started", json::object(), "_total"), 1)
      << "one process ran the alert's extension";
  EXPECT_EQ(value("notification_host_extension_processes_ended", {{"reason", "exited"}}, "_total"),
            0);
  EXPECT_GT(value("notification_host_push_log_bytes", {{"file", "db"}}), 0);
  EXPECT_GE(value("notification_host_push_log_bytes", {{"file", "wal"}}), 0);
}

// ---- Webhooks -----------------------------------------------------------------

// A webhook receiver on loopback: the bodies it was POSTed, in order.
struct HookReceiver {
  // Guards the bodies, which the HTTP server's threads add to while the test's thread waits and
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  // Last: stopped first, before what its handlers use goes.
  LoopbackServer http;
  void record(const std::string& body) {
    {
      // The inner block gives the lock back before the waiting thread is woken, so that thread
      // does not run straight into it.
      std::lock_guard lock(mutex);
      bodies.push_back(body);
    }
    changed.notify_all();
  }
  // Waits for at least this many, so records that came before the call count. False after the time
  // limit.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return bodies.size() >= count; });
  }
  // A copy made under the lock, so the caller can go through it while more records arrive.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

// How many lines of `text` hold `part`.
std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    count += line.find(part) != std::string::npos;
  return count;
}

TEST_F(ServeTest, WebhooksGetEveryShownLineAndSlowOrFailingReceiversDelayNothing) {
  // What the receivers' handlers use, made before them and gone after them.
  test_support::Gate held;  // holds the late receiver's first request until released
  // Changed by the test while the receiver's threads read it, hence atomic.
  std::atomic<bool> failing{true};
  test_support::Gate failures;
  HookReceiver good, late;
  good.http.server().Post("/hook", [&](const httplib::Request& request, httplib::Response&) {
    good.record(request.body);
  });
  good.http.start();
  late.http.server().Post("/late", [&](const httplib::Request& request, httplib::Response&) {
    // Until a first record is stored the list is empty, so the first request stops at the gate and
    // is recorded after its release. That order keeps late.taken() empty while it waits.
    if (late.taken().empty())
      held.pass();
    late.record(request.body);
  });
  late.http.start();
  // Answers 500 until told otherwise.
  LoopbackServer broken;
  broken.server().Post("/fail", [&](const httplib::Request&, httplib::Response& response) {
    // Each attempt is counted before its 500 goes out. Once failing is false the handler leaves
    // the status alone, and the default of 200 accepts the record.
    if (failing) {
      failures.arrive();
      response.status = 500;
    }
  });
  broken.start();
  // Takes connections into its backlog and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string silentURL =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never";
  const std::string failURL = broken.url("/fail");

  // Four receivers at once: a good one, a slow one, a failing one and a silent one. Each must have
  // no effect on the deliveries or on the other three.
  Server server(root_.path(),
                {"--webhook", good.http.url("/hook"), "--webhook", late.http.url("/late"),
                 "--webhook", failURL, "--webhook", silentURL},
                true);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    HttpAnswer answer = server.push(kToken, alertPayload("Hooked " + std::to_string(i)));
    ASSERT_EQ(answer.status, 200) << answer.body << answer.error;
    ids.push_back(answer.headers["apns-id"]);
  }
  // Every delivery is shown while one receiver holds its first record and
  // another never answers.
  for (const auto& id : ids)
    ASSERT_TRUE(server.waitForEvent("shown", id)) << server.logText();
  // Shows that the late receiver does hold a request at this moment, so the shown events above
  // came without waiting for it.
  ASSERT_TRUE(held.waitForArrivals(1, kWait));
  EXPECT_EQ(late.taken().size(), 0u);

  // The good receiver has each shown line as the server printed it.
  ASSERT_TRUE(good.waitFor(3));
  auto bodies = good.taken();
  ASSERT_EQ(bodies.size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto shown = server.shownEvents(ids[i]);
    ASSERT_EQ(shown.size(), 1u);
    // Compared as parsed JSON with the line on standard output, so the contents and not the
    // spelling have to agree.
    EXPECT_EQ(json::parse(bodies[i]), shown[0]) << "record " << i;
  }

  // The failing receiver: each record tried three times, one warning for
  // the whole run of failures.
  ASSERT_TRUE(failures.waitForArrivals(9, kWait)) << failures.arrivals();
  const std::string warning = "webhook " + failURL + " cannot take records (it answered 500)";
  EXPECT_EQ(linesWith(server.logText(), warning), 1u) << server.logText();
  // From here on the receiver accepts, and the next push gives the server a record to find that
  // out with.
  failing = false;
  HttpAnswer again = server.push(kToken, alertPayload("Hooked again"));
  ASSERT_EQ(again.status, 200);
  ASSERT_TRUE(good.waitFor(4));
  // The three given up are the first three records; the fourth is the one that gets through.
  const std::string recovered = "webhook " + failURL + " takes records again (3 were given up";
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (linesWith(server.logText(), recovered) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(linesWith(server.logText(), recovered), 1u) << server.logText();
  // Still the same single warning: neither the later attempts nor the recovery repeated it.
  EXPECT_EQ(linesWith(server.logText(), warning), 1u) << server.logText();

  // Released, the late receiver gets every record, in order.
  held.release();
  // The three records from before and the one from the second round, which had to wait behind the
  // held one.
  ASSERT_TRUE(late.waitFor(4));
  auto lateBodies = late.taken();
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(json::parse(lateBodies[i])["apnsId"], ids[i]);

  // A request to the silent one in flight does not hold up the stop.
  auto stopped = server.terminate();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0)
      << test_support::describeWaitStatus(*stopped);
  ::close(silent);
}

}  // namespace
