// The inbox page's answers over plain HTTP, without a browser: the security
// headers on every answer of the inbox port, the event stream's messages,
// "deliver again" and its refusals. Against the real notification-host-serve
// started on free loopback ports with --plaintext, pushes sent with curl over
// h2c; each case has its own folder under TMPDIR and removes it.
#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/Gate.h"
#include "tests/support/Payloads.h"
#include "tests/support/ServeProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TemporaryFolder;

const std::string kServe = QB_SERVE;
const std::string kToken = "0123456789abcdef0123456789abcdef";
// Upper bound for each wait on a child process or on the stream's first bytes. It is longer than
// the 30 seconds given to curl and to the HTTP client, so those give up first.
const auto kWait = 60s;

class Server {
 public:
  // `extra`: more of the server's options; `prepare` makes files in the
  // case's folder first and gives the options that name them.
  explicit Server(
      std::vector<std::string> extra = {},
      const std::function<std::vector<std::string>(const fs::path& folder)>& prepare = {}) {
    if (prepare)
      for (auto& option : prepare(folder_.path()))
        extra.push_back(option);
    extra.insert(extra.begin(), "--plaintext");
    serve_ = std::make_unique<test_support::ServeProcess>(kServe, folder_.path(), extra, kWait);
    apns_ = serve_->value("apns");
    inbox_ = serve_->value("inbox");
    topic_ = serve_->value("topic");
  }
  ~Server() {
    ::kill(serve_->pid(), SIGTERM);
    serve_->process().waitForExit(kWait);
  }
  bool ready() const { return !inbox_.empty(); }

  // Gives each caller its own client. The read timeout also bounds a silent event stream: 30
  // seconds without a byte ends the request.
  httplib::Client inbox() const {
    httplib::Client client(inbox_);
    client.set_read_timeout(30, 0);
    return client;
  }

  // A push with curl over h2c; the status.
  int push(const std::string& apnsId,
           const json& payload,
           std::map<std::string, std::string> headers = {}) {
    fs::path body = folder_.path() / ("payload-" + apnsId + ".json");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before curl opens it.
    std::ofstream(body, std::ios::binary) << payload.dump();
    // The answer's body goes to /dev/null, which leaves the status code from -w as curl's only
    // standard output.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-o",
                                  "/dev/null",     "-w",  "%{http_code}",
                                  "--max-time",    "30",  "--http2-prior-knowledge"};
    // emplace keeps an entry that already exists, so a header passed by the caller wins over these
    // defaults.
    headers.emplace("apns-topic", topic_);
    headers.emplace("apns-id", apnsId);
    headers.emplace("authorization", "bearer " + test_support::unverifiedProviderToken());
    for (const auto& [name, value] : headers)
      argv.insert(argv.end(), {"-H", name + ": " + value});
    argv.insert(argv.end(), {"--data-binary", "@" + body.string(), apns_ + "/3/device/" + kToken});
    ChildProcess curl(argv);
    curl.closeInput();
    curl.waitForExit(kWait);
    // Output may still be in the pipe when the process has exited; reading the lines before its
    // end could miss the status.
    curl.outputEnded(kWait);
    auto lines = curl.outputLines();
    // No output gives 0, and so does the 000 curl prints when it got no HTTP answer, so a failed
    // transfer never looks like a real status.
    return lines.empty() ? 0 : std::atoi(lines.front().c_str());
  }

  // Waits until the server has logged a JSON line with this event and apnsId; false after kWait.
  bool waitFor(const std::string& event, const std::string& apnsId) {
    return serve_->process().waitForOutput(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            // With exceptions off, a line that isn't JSON becomes a discarded value, which
            // is_object() turns away, so plain text in the output does no harm.
            json parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("event", "") == event &&
                parsed.value("apnsId", "") == apnsId)
              return true;
          }
          return false;
        },
        kWait);
  }

 private:
  // Declared before serve_ so that it is destroyed after it.
  TemporaryFolder folder_;
  std::unique_ptr<test_support::ServeProcess> serve_;
  std::string apns_, inbox_, topic_;
};

json alert(const std::string& title) {
  return test_support::alertPayload(title, "body");
}

const std::string kShown = "1e9c0b6a-1111-4c3d-8e5f-0a1b2c3d4e5f";
const std::string kRejected = "2e9c0b6a-2222-4c3d-8e5f-0a1b2c3d4e5f";

// One answer of the inbox port.
struct Route {
  const char* name;
  const char* method;
  std::string path;
  int status;
  const char* contentType;  // its start
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Route's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Route& route, std::ostream* os) {
  *os << route.name;
}

class InboxAnswers : public ::testing::TestWithParam<Route> {};

// Every answer, the page's and the API's, found or not, carries the policy.
TEST_P(InboxAnswers, CarryTheSecurityHeaders) {
  Server server;
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(server.push(kShown, alert("Shown")), 200);
  ASSERT_TRUE(server.waitFor("shown", kShown));
  const Route& route = GetParam();
  auto client = server.inbox();
  // A method other than GET, POST or DELETE falls through to HEAD, a misspelt one included.
  httplib::Result answer = std::string(route.method) == "GET"      ? client.Get(route.path)
                           : std::string(route.method) == "POST"   ? client.Post(route.path)
                           : std::string(route.method) == "DELETE" ? client.Delete(route.path)
                                                                   : client.Head(route.path);
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->status, route.status);
  // rfind with position 0 can match only at the start, so "text/html; charset=utf-8" passes for
  // "text/html".
  EXPECT_EQ(answer->get_header_value("Content-Type").rfind(route.contentType, 0), 0u)
      << answer->get_header_value("Content-Type");
  // Compared whole: a change to the server's policy, even in the order of its directives, has to
  // be made here too. A missing header reads as empty and fails.
  EXPECT_EQ(answer->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'self'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(answer->get_header_value("X-Content-Type-Options").rfind("nosniff", 0), 0u);
}

// Row 1 and kShown exist in every case because the test pushes once before asking; row 99 does
// not. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes,
    InboxAnswers,
    ::testing::Values(Route{"Page", "GET", "/", 200, "text/html"},
                      Route{"FilteredPage", "GET", "/?deviceToken=" + kToken + "&status=shown", 200,
                            "text/html"},
                      Route{"PageWithABadFilter", "GET", "/?status=%3Cb%3E", 200, "text/html"},
                      Route{"Script", "GET", "/inbox/inbox.js", 200, "text/javascript"},
                      Route{"StyleSheet", "GET", "/inbox/inbox.css", 200, "text/css"},
                      Route{"PreviewStyleSheet", "GET", "/inbox/preview.css", 200, "text/css"},
                      Route{"NoSuchAsset", "GET", "/inbox/other.js", 404, "text/html"},
                      Route{"PushPage", "GET", "/pushes/1", 200, "text/html"},
                      Route{"NoSuchPushPage", "GET", "/pushes/99", 404, "text/html"},
                      Route{"PushPageNotANumber", "GET", "/pushes/..%2F1", 404, "text/html"},
                      Route{"PagePosted", "POST", "/", 405, "text/html"},
                      Route{"List", "GET", "/api/notifications", 200, "application/json"},
                      Route{"RedeliverUnknown", "POST",
                            "/api/notifications/00000000-0000-4000-8000-000000000000/redeliver",
                            404, "application/json"},
                      Route{"RedeliverWithGet", "GET",
                            "/api/notifications/" + kShown + "/redeliver", 405, "application/json"},
                      Route{"Elsewhere", "GET", "/nothing/here", 404, "application/json"}),
    [](const auto& info) { return std::string(info.param.name); });

// The events of one push as a page's stream gets them: pending, then shown,
// each with the card's HTML.
TEST(InboxEvents, TellEachChangeOfAPushWithItsCard) {
  Server server;
  ASSERT_TRUE(server.ready());
  // Filled by the reader thread and read here only after join(), so it needs no lock.
  std::vector<json> events;
  std::string received;
  std::promise<void> opened;
  std::thread reader([&] {
    auto client = server.inbox();
    bool first = true;
    client.Get("/api/events", [&](const char* data, std::size_t length) {
      // Only the first chunk may fulfil the promise; a second set_value() would throw.
      if (std::exchange(first, false))
        opened.set_value();
      received.append(data, length);
      // A chunk can end inside a message or hold several. Complete ones, closed by a blank line,
      // are cut off the front and the rest waits for more data.
      for (auto end = received.find("\n\n"); end != std::string::npos;
           end = received.find("\n\n")) {
        std::string message = received.substr(0, end);
        received.erase(0, end + 2);
        // The prefix is 18 characters long, 11 for "event: push", 1 for the newline and 6 for
        // "data: ", so substr(18) is the JSON. Other messages are dropped.
        if (message.rfind("event: push\ndata: ", 0) == 0)
          events.push_back(json::parse(message.substr(18), nullptr, false));
      }
      // Returning false makes the client cancel the request, which ends the thread once both
      // events are in.
      return events.size() < 2;
    });
  });
  // A push sent before the stream is open is not in it: wait for its first
  // message.
  if (opened.get_future().wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the event stream sent nothing";
    // A thread that is still joinable when destroyed terminates the program, so every way out
    // joins first.
    reader.join();
    return;
  }
  // The status is kept and asserted after the join, since a failing ASSERT returns from the test
  // at once.
  int status = server.push(kShown, alert("<b>live</b>"));
  reader.join();
  ASSERT_EQ(status, 200);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("status", ""), "pending");
  EXPECT_EQ(events[1].value("status", ""), "shown");
  for (const auto& event : events) {
    EXPECT_EQ(event.value("apnsId", ""), kShown);
    EXPECT_EQ(event.value("deviceToken", ""), kToken);
    std::string html = event.value("html", "");
    EXPECT_EQ(html.rfind("<li class=\"push\" id=\"push-1\"", 0), 0u) << html;
    // The title's markup must reach the card escaped, as text and not as an element.
    EXPECT_NE(html.find("&lt;b&gt;live&lt;/b&gt;"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  }
}

// Reads the event stream `path` of `server`'s inbox, handing `onMessage`
// each message's event name and data (as JSON) until it returns false;
// `onOpen` runs when the first bytes came.
void readEvents(const Server& server,
                const std::string& path,
                const std::function<bool(const std::string& event, const json& data)>& onMessage,
                const std::function<void()>& onOpen = {}) {
  auto client = server.inbox();
  std::string received;
  bool first = true;
  client.Get(path, [&](const char* data, std::size_t length) {
    if (std::exchange(first, false) && onOpen)
      onOpen();
    received.append(data, length);
    for (auto end = received.find("\n\n"); end != std::string::npos; end = received.find("\n\n")) {
      std::string message = received.substr(0, end);
      received.erase(0, end + 2);
      if (message.rfind("event: ", 0) != 0)
        continue;
      std::size_t newline = message.find('\n');
      std::string name = message.substr(7, newline - 7);
      std::string data = newline == std::string::npos ? "" : message.substr(newline + 1);
      if (data.rfind("data: ", 0) == 0)
        data.erase(0, 6);
      if (!onMessage(name, json::parse(data, nullptr, false)))
        return false;
    }
    return true;
  });
}

// A pending push's download shows on the stream as it comes: the bytes so
// far and the expected length, for the push's seq and apns-id, before the
// push's shown card; a stream opened meanwhile is given the latest figure
// at once. The media server sends half of a 1 MB clip in pieces, holds the
// rest until the test lets it go, then sends it.
TEST(InboxEvents, TellAPendingPushsDownloadProgress) {
  static constexpr std::size_t kPiece = 16 * 1024;
  static constexpr std::size_t kTotal = 64 * kPiece;
  static constexpr std::size_t kHalf = kTotal / 2;
  const std::string clip = test_support::mp4VideoBytes(kTotal);
  test_support::Gate gate;
  test_support::LoopbackServer media;
  media.server().Get("/clip.mp4", [&clip, gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        clip.size(), "video/mp4",
        [&clip, gate](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
          if (offset == kHalf)
            gate.pass();
          std::this_thread::sleep_for(10ms);
          return sink.write(clip.data() + offset, std::min(kPiece, clip.size() - offset));
        });
  });
  media.start();
  struct Release {
    test_support::Gate gate;
    ~Release() { gate.release(); }
  } releaseAtTheEnd{gate};

  Server server;
  ASSERT_TRUE(server.ready());
  const std::string apnsId = "3e9c0b6a-3333-4c3d-8e5f-0a1b2c3d4e5f";
  std::promise<void> opened;
  std::vector<json> seen;  // the first stream's progress, up to half the clip
  std::thread reader([&] {
    readEvents(
        server, "/api/events",
        [&](const std::string& event, const json& data) {
          if (event == "progress")
            seen.push_back(data);
          // Not past the push's delivery, should the progress never come.
          return !(event == "progress" && data.value("bytes", 0LL) >= (long long)kHalf) &&
                 !(event == "push" && data.value("status", "") != "pending");
        },
        [&] { opened.set_value(); });
  });
  ASSERT_EQ(opened.get_future().wait_for(kWait), std::future_status::ready);
  std::future<int> status = std::async(std::launch::async, [&] {
    return server.push(apnsId,
                       test_support::alertPayload("clip", "body", media.url("/clip.mp4"), "mp4"));
  });
  reader.join();
  EXPECT_EQ(status.get(), 200);
  ASSERT_FALSE(seen.empty());
  long long last = 0;
  for (const json& progress : seen) {
    EXPECT_EQ(progress.value("seq", 0), 1) << progress.dump();
    EXPECT_EQ(progress.value("apnsId", ""), apnsId);
    EXPECT_EQ(progress.value("deviceToken", ""), kToken);
    EXPECT_EQ(progress.value("expected", 0LL), static_cast<long long>(kTotal));
    EXPECT_GT(progress.value("bytes", 0LL), last) << progress.dump();
    last = progress.value("bytes", 0LL);
  }
  EXPECT_EQ(last, static_cast<long long>(kHalf));

  // The download waits at half: a new stream (for this device) is told so
  // first, then the rest as it comes, then the shown card.
  std::vector<std::pair<std::string, json>> later;
  readEvents(server, "/api/events?deviceToken=" + kToken,
             [&](const std::string& event, const json& data) {
               if (later.empty())
                 gate.release();
               later.emplace_back(event, data);
               return !(event == "push" && data.value("status", "") != "pending");
             });
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.front().first, "progress");
  EXPECT_EQ(later.front().second.value("bytes", 0LL), static_cast<long long>(kHalf));
  EXPECT_EQ(later.back().first, "push");
  EXPECT_EQ(later.back().second.value("status", ""), "shown");
  for (std::size_t i = 0; i + 1 < later.size(); ++i)
    EXPECT_EQ(later[i].first, "progress") << later[i].second.dump();
  ASSERT_TRUE(server.waitFor("shown", apnsId));
}

// The app's name on a banner is the containing app's, as on a device: the
// display name of the app whose PlugIns/ folder holds the extension bundle;
// for a bundle in no app, --app-name, else the last part of the topic.
struct AppNameCase {
  const char* name;
  // Put the bundle in "Weather.app/PlugIns/", with this Info.plist for the
  // app (empty: none).
  bool inApp;
  const char* appPlist;
  std::vector<std::string> options;
  const char* banner;
};

void PrintTo(const AppNameCase& c, std::ostream* os) {
  *os << c.name;
}

class InboxBannerAppName : public ::testing::TestWithParam<AppNameCase> {};

TEST_P(InboxBannerAppName, IsTheContainingAppsElseTheGivenOneElseTheTopics) {
  const AppNameCase& row = GetParam();
  const fs::path bundle = fs::path(kServe).parent_path() / "quillobraneNotification.appex";
  Server server(row.options, [&](const fs::path& folder) -> std::vector<std::string> {
    if (!row.inApp)
      return {};
    fs::path app = folder / "apps" / "Weather.app";
    fs::create_directories(app / "PlugIns");
    fs::copy(bundle, app / "PlugIns" / bundle.filename(), fs::copy_options::recursive);
    if (*row.appPlist)
      std::ofstream(app / "Info.plist") << row.appPlist;
    return {"--extension", (app / "PlugIns" / bundle.filename()).string()};
  });
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(server.push(kShown, alert("Rain at noon")), 200);
  ASSERT_TRUE(server.waitFor("shown", kShown));
  auto page = server.inbox().Get("/");
  ASSERT_TRUE(page);
  std::string wanted = std::string("data-field=\"app\">") + row.banner + "<";
  EXPECT_NE(page->body.find(wanted), std::string::npos) << wanted << "\n" << page->body;
}

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>%s</dict></plist>
)";

std::string plist(const std::string& members) {
  std::string text = kPlist;
  return text.replace(text.find("%s"), 2, members);
}

const std::string kDisplayNamePlist = plist(
    "<key>CFBundleDisplayName</key><string>My Weather</string>"
    "<key>CFBundleName</key><string>Weather Name</string>");
const std::string kNamePlist = plist("<key>CFBundleName</key><string>Weather Name</string>");

INSTANTIATE_TEST_SUITE_P(
    Cases,
    InboxBannerAppName,
    ::testing::Values(
        AppNameCase{"InNoAppTheTopicsLastPart", false, "", {}, "app"},
        AppNameCase{"InNoAppTheGivenName", false, "", {"--app-name", "Forecast"}, "Forecast"},
        AppNameCase{"InAnAppItsDisplayName",
                    true,
                    kDisplayNamePlist.c_str(),
                    {"--app-name", "Forecast"},
                    "My Weather"},
        AppNameCase{"InAnAppItsNameWithoutADisplayName",
                    true,
                    kNamePlist.c_str(),
                    {},
                    "Weather Name"},
        AppNameCase{"InAnAppWithoutInfoPlistItsFolder", true, "", {}, "Weather"}),
    [](const auto& info) { return std::string(info.param.name); });

// "Deliver again": a push the device has had is delivered as a new row; a
// turned-away request is not.
TEST(InboxRedeliver, DeliversAShownPushAgainAndRefusesARejectedOne) {
  Server server;
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(server.push(kShown, alert("Again")), 200);
  ASSERT_EQ(server.push(kRejected, alert("Refused"), {{"apns-priority", "7"}}), 400);
  ASSERT_TRUE(server.waitFor("shown", kShown));
  auto client = server.inbox();
  // A turned-away request's row is written after its answer went out.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto row = client.Get("/api/notifications/" + kRejected);
    if ((row && row->status == 200) || std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(10ms);
  }
  auto refused = client.Post("/api/notifications/" + kRejected + "/redeliver");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  auto again = client.Post("/api/notifications/" + kShown + "/redeliver");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 202) << again->body;
  json answer = json::parse(again->body);
  EXPECT_EQ(answer.value("page", ""), "/pushes/" + std::to_string(answer.value("seq", 0)));
  auto page = client.Get(answer.value("page", ""));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Delivered again: two shown rows of the same payload.
  json shown;
  for (int i = 0; i < 600; ++i) {
    auto list = client.Get("/api/notifications?status=shown");
    ASSERT_TRUE(list);
    shown = json::parse(list->body);
    if (shown.size() == 2)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0]["payload"], shown[1]["payload"]);
}

// Filters that are not ones: the page and the API name each of them, not
// only the last one looked at.
TEST(InboxFilters, EveryBadFilterIsNamed) {
  Server server;
  ASSERT_TRUE(server.ready());
  struct Row {
    std::string path;
    int status;
    std::vector<std::string> named;
  };
  for (const Row& row : std::vector<Row>{
           {"/?status=bogus&deviceToken=xyz",
            200,
            {"A device token is hex digits", "There is no status &quot;bogus&quot;"}},
           {"/?status=bogus", 200, {"There is no status &quot;bogus&quot;"}},
           {"/api/notifications?status=bogus&deviceToken=xyz&limit=0",
            400,
            {"deviceToken must be", "status must be one of", "limit must be"}},
           {"/api/notifications?deviceToken=xyz", 400, {"deviceToken must be"}},
       }) {
    auto answer = server.inbox().Get(row.path);
    ASSERT_TRUE(answer) << row.path;
    EXPECT_EQ(answer->status, row.status) << row.path;
    for (const auto& text : row.named)
      EXPECT_NE(answer->body.find(text), std::string::npos) << row.path << ": " << answer->body;
  }
}

}  // namespace
