// The inbox page in a real headless Chromium, against the real
// notification-host-serve started on free loopback ports with --plaintext:
// pushes sent with curl over h2c while the page is open, media from a
// loopback server (one that can hold a download back), the page read and
// driven over the DevTools protocol. Each case has its own folder under
// TMPDIR (the server's data, its TMPDIR and the browser's profile) and
// removes it.
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/preview/PreviewTestSupport.h"
#include "tests/server/inbox/DevTools.h"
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
using test_support::LoopbackServer;
using test_support::TemporaryFolder;

const std::string kServe = QB_SERVE;
const std::string kCurl = "/usr/bin/curl";
const std::string kToken = "5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f70819a2b";
const std::string kOtherToken = "c0ffee00c0ffee00c0ffee00c0ffee00";
const auto kWait = 60s;

std::string newApnsId() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20)
      id += '-';
    id += kHex[random() % 16];
  }
  id[14] = '4';
  return id;
}

// A JavaScript string literal of `text`.
std::string js(const std::string& text) {
  return json(text).dump();
}

// The media server: the example image, one whose answer waits until
// released, and a 1 MB picture of which half is sent at once and the rest
// once released.
class MediaServer {
 public:
  MediaServer() {
    image_ = preview_test::exampleMedia("sunrise.jpg");
    server_.server().Get("/sunrise.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(image_, "image/jpeg");
    });
    server_.server().Get("/held.jpg", [this](const httplib::Request&, httplib::Response& res) {
      held_.pass(kWait);
      res.set_content(image_, "image/jpeg");
    });
    large_ = test_support::jpegBytes(kLarge);
    server_.server().Get("/half.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(large_.size(), "image/jpeg",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == kLarge / 2)
                                   held_.pass(kWait);
                                 std::size_t piece = std::min<std::size_t>(kLarge / 2, 64 * 1024);
                                 return sink.write(large_.data() + offset, piece);
                               });
    });
    server_.start();
  }
  ~MediaServer() {
    release();
    server_.stop();
  }
  void release() { held_.release(); }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  static constexpr std::size_t kLarge = 1024 * 1024;
  LoopbackServer server_;
  std::string image_;
  std::string large_;
  test_support::Gate held_;
};

json alert(const std::string& title, const std::string& body, const std::string& imageURL = "") {
  return test_support::alertPayload(title, body, imageURL);
}

// The server, the media server and the browser of one case.
class Inbox {
 public:
  // `options`: more of the server's options.
  explicit Inbox(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{"--plaintext", "--time-limit", "10"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    server_ =
        std::make_unique<test_support::ServeProcess>(kServe, folder_.path(), arguments, kWait);
    if (!server_->started()) {
      ADD_FAILURE() << "the server printed no listening line";
      return;
    }
    if (server_->listening().value("event", "") != "listening") {
      ADD_FAILURE() << server_->firstLine();
      return;
    }
    apns_ = server_->value("apns");
    inbox_ = server_->value("inbox");
    topic_ = server_->value("topic");
    browser_ =
        std::make_unique<DevToolsBrowser>(preview_test::chromiumPath(), folder_.path() / "browser");
  }

  ~Inbox() {
    browser_.reset();
    if (server_) {
      ::kill(server_->pid(), SIGTERM);
      server_->process().waitForExit(kWait);
    }
  }

  bool ready() const { return !inbox_.empty() && browser_ && browser_->started(); }
  DevToolsBrowser& browser() { return *browser_; }
  MediaServer& media() { return media_; }
  const std::string& inboxURL() const { return inbox_; }

  // A tab showing `path` of the inbox with its event stream open.
  std::string open(const std::string& path, int width = 1280, int height = 900) {
    std::string session = browser_->open(inbox_ + path, width, height);
    EXPECT_FALSE(session.empty()) << "cannot open " << path;
    if (!session.empty() && path.rfind("/pushes/", 0) != 0) {
      EXPECT_TRUE(browser_->waitFor(session,
                                    "document.getElementById('live').dataset.state "
                                    "=== 'live'"))
          << "the page's event stream did not open";
    }
    return session;
  }

  // POST /3/device/<token> with curl over h2c; the status it got.
  int push(const std::string& token,
           const json& payload,
           std::map<std::string, std::string> headers = {}) {
    return push(token, payload.dump(), std::move(headers));
  }
  // The same with the body's bytes as they are.
  int push(const std::string& token,
           const std::string& bytes,
           std::map<std::string, std::string> headers) {
    fs::path body = folder_.path() / ("payload-" + std::to_string(++pushes_) + ".json");
    std::ofstream(body, std::ios::binary) << bytes;
    std::vector<std::string> argv{kCurl,        "-sS", "-o",
                                  "/dev/null",  "-w",  "%{http_code}",
                                  "--max-time", "30",  "--http2-prior-knowledge"};
    headers.emplace("apns-topic", topic_);
    headers.emplace("authorization", "bearer " + test_support::unverifiedProviderToken());
    for (const auto& [name, value] : headers)
      argv.insert(argv.end(), {"-H", name + ": " + value});
    argv.insert(argv.end(), {"--data-binary", "@" + body.string(), apns_ + "/3/device/" + token});
    ChildProcess curl(argv);
    curl.closeInput();
    curl.waitForExit(kWait);
    curl.outputEnded(kWait);
    auto lines = curl.outputLines();
    return lines.empty() ? 0 : std::atoi(lines.front().c_str());
  }

  // An alert push with its own apns-id; the id.
  std::string pushAlert(const std::string& token,
                        const json& payload,
                        std::map<std::string, std::string> headers = {},
                        int expected = 200) {
    std::string id = newApnsId();
    headers["apns-id"] = id;
    EXPECT_EQ(push(token, payload, headers), expected);
    return id;
  }

  // Whether the server printed its "shown" line for `apnsId`.
  bool waitShownByServer(const std::string& apnsId) {
    return server_->process().waitForOutput(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            json event = json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "shown" &&
                event.value("apnsId", "") == apnsId)
              return true;
          }
          return false;
        },
        kWait);
  }

  // The expression for the card of `apnsId` in the list.
  static std::string card(const std::string& apnsId) {
    return "document.querySelector('#pushes [data-apns-id=" + js(apnsId) + "]')";
  }
  bool waitForStatus(const std::string& session,
                     const std::string& apnsId,
                     const std::string& status) {
    return browser_->waitFor(
        session, "(" + card(apnsId) + " || {dataset: {}}).dataset.status === " + js(status));
  }

 private:
  TemporaryFolder folder_;
  MediaServer media_;
  std::unique_ptr<test_support::ServeProcess> server_;
  std::unique_ptr<DevToolsBrowser> browser_;
  std::string apns_, inbox_, topic_;
  int pushes_ = 0;
};

// What a page holds that its policy and escaping forbid: elements with
// inline style or handler attributes, inline or foreign scripts.
constexpr const char* kForbidden = R"js((() => {
  const all = [...document.querySelectorAll('*')];
  return {
    styled: all.filter(e => e.hasAttribute('style')).length,
    handlers: all.flatMap(e => [...e.attributes].map(a => a.name))
        .filter(name => name.startsWith('on')).length,
    inlineScripts: [...document.scripts].filter(s => !s.src).length,
    foreignScripts: [...document.scripts]
        .filter(s => s.src && new URL(s.src).origin !== location.origin).length,
    inlineStyles: document.querySelectorAll('style').length,
  };
})())js";

struct PageCase {
  const char* name;
  void (*run)(Inbox& inbox);
};

void PrintTo(const PageCase& c, std::ostream* os) {
  *os << c.name;
}

void arrivesWithoutAReload(Inbox& inbox) {
  std::string tab = inbox.open("/");
  auto& browser = inbox.browser();
  ASSERT_EQ(browser.evaluate(tab, "(window.sameDocument = 'yes')"), "yes");
  ASSERT_EQ(browser.evaluate(tab, "document.querySelectorAll('#pushes > li').length"), 0);
  std::string id = inbox.pushAlert(kToken, alert("Fresh bread", "Out of the oven"));
  ASSERT_TRUE(inbox.waitForStatus(tab, id, "shown"));
  EXPECT_EQ(browser.evaluate(tab, "window.sameDocument"), "yes") << "the page was reloaded";
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(id) + ".querySelector('.banner [data-field=title]')"
                                                    ".textContent"),
            "Fresh bread");
  EXPECT_EQ(browser.evaluate(tab, "document.getElementById('empty').hidden"), true);
}

void pendingTurnsShownInPlace(Inbox& inbox) {
  std::string tab = inbox.open("/");
  auto& browser = inbox.browser();
  std::string first = inbox.pushAlert(kToken, alert("Earlier", "already shown"));
  ASSERT_TRUE(inbox.waitForStatus(tab, first, "shown"));
  ASSERT_EQ(browser.evaluate(tab, "(window.sameDocument = 'yes')"), "yes");
  std::string held = inbox.pushAlert(
      kToken, alert("Held back", "its image is slow", inbox.media().url("/held.jpg")));
  ASSERT_TRUE(inbox.waitForStatus(tab, held, "pending"));
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(held) + ".querySelector('[data-field=title]')"
                                                      ".textContent"),
            "Held back");
  inbox.media().release();
  ASSERT_TRUE(inbox.waitForStatus(tab, held, "shown"));
  // In its place: first of the list, once, above the earlier push.
  EXPECT_EQ(browser.evaluate(tab,
                             "[...document.querySelectorAll('#pushes > li')]"
                             ".map(li => li.dataset.apnsId)"),
            json::array({held, first}));
  EXPECT_EQ(browser.evaluate(tab, "window.sameDocument"), "yes");
  // The banner's and the expanded view's (the list row has a thumbnail of its own).
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(held) + ".querySelectorAll('.device img').length"),
            2);
}

// A pending push's download shows on its card as it comes, after its
// verdict, and goes with the card once the push is shown.
void pendingShowsItsDownloadsProgress(Inbox& inbox) {
  std::string tab = inbox.open("/");
  auto& browser = inbox.browser();
  std::string id =
      inbox.pushAlert(kToken, alert("Big picture", "half of it", inbox.media().url("/half.jpg")));
  ASSERT_TRUE(inbox.waitForStatus(tab, id, "pending"));
  const std::string progress = Inbox::card(id) + ".querySelector('.download-progress')";
  ASSERT_TRUE(
      browser.waitFor(tab, "((" + progress + " || {}).textContent || '') === '512 KB of 1 MB'"))
      << browser.evaluate(tab, Inbox::card(id) + ".outerHTML");
  EXPECT_EQ(browser.evaluate(tab, progress + ".querySelector('progress').value"), 512 * 1024);
  EXPECT_EQ(browser.evaluate(tab, progress + ".querySelector('progress').max"), 1024 * 1024);
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(id) +
                                      ".querySelector('[data-field=verdict]')"
                                      ".nextElementSibling === " +
                                      progress),
            true);
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(id) + ".querySelectorAll('.download-progress')"
                                                    ".length"),
            1);
  inbox.media().release();
  ASSERT_TRUE(inbox.waitForStatus(tab, id, "shown"));
  EXPECT_EQ(browser.evaluate(tab, progress + " === null"), true);
}

void imageAtItsNaturalSize(Inbox& inbox) {
  std::string id =
      inbox.pushAlert(kToken, alert("Sunrise", "over the bay", inbox.media().url("/sunrise.jpg")));
  ASSERT_TRUE(inbox.waitShownByServer(id));
  for (bool live : {false, true}) {
    std::string tab = inbox.open("/");
    auto& browser = inbox.browser();
    if (live) {
      // The same push again, put in the open page by the event stream.
      id = inbox.pushAlert(kToken, alert("Sunrise", "again", inbox.media().url("/sunrise.jpg")));
      ASSERT_TRUE(inbox.waitForStatus(tab, id, "shown"));
    }
    std::string images = "[..." + Inbox::card(id) + ".querySelectorAll('.device img')]";
    ASSERT_TRUE(browser.waitFor(tab, images + ".every(i => i.complete && i.naturalWidth > 0)"))
        << "the images did not load";
    json found =
        browser.evaluate(tab, images +
                                  ".map(i => ({className: i.className, width: i.naturalWidth, "
                                  "height: i.naturalHeight, sameOrigin: new URL(i.src).origin === "
                                  "location.origin}))");
    ASSERT_EQ(found.size(), 2u) << found.dump();
    for (const auto& image : found) {
      EXPECT_EQ(image["width"], 320) << image.dump();
      EXPECT_EQ(image["height"], 200) << image.dump();
      EXPECT_EQ(image["sameOrigin"], true) << image.dump();
    }
  }
}

void markupInATitleIsText(Inbox& inbox) {
  const std::string title =
      "<img src=\"/nothing\" onerror=\"document.title='taken'\"><b>bold</b> & \"quoted\"";
  const std::string body = "</p><script>document.title='taken'</script>";
  std::string tab = inbox.open("/");
  auto& browser = inbox.browser();
  // Waiting for its image, the card shows the payload's texts.
  std::string held = inbox.pushAlert(kToken, alert(title, body, inbox.media().url("/held.jpg")));
  ASSERT_TRUE(inbox.waitForStatus(tab, held, "pending"));
  json waiting = browser.evaluate(
      tab, "[..." + Inbox::card(held) +
               ".querySelectorAll('[data-field=title], [data-field=body]')].map(e => "
               "[e.textContent, e.childElementCount])");
  EXPECT_EQ(waiting, json::array({json::array({title, 0}), json::array({body, 0})}));
  inbox.media().release();
  ASSERT_TRUE(inbox.waitForStatus(tab, held, "shown"));

  std::string id = inbox.pushAlert(kToken, alert(title, body));
  ASSERT_TRUE(inbox.waitForStatus(tab, id, "shown"));
  std::string again = inbox.open("/");  // the list as the server renders it
  for (const std::string& page : {tab, again}) {
    json fields = browser.evaluate(
        page, "[..." + Inbox::card(id) +
                  ".querySelectorAll('[data-field=title], [data-field=body]')].map(e => "
                  "({field: e.dataset.field, text: e.textContent, elements: "
                  "e.childElementCount}))");
    ASSERT_EQ(fields.size(), 4u) << fields.dump();  // the banner's and the expanded view's
    for (const auto& field : fields) {
      EXPECT_EQ(field["text"], field["field"] == "title" ? title : body) << field.dump();
      EXPECT_EQ(field["elements"], 0) << field.dump();
    }
    EXPECT_EQ(browser.evaluate(page,
                               "document.querySelectorAll('img[src=\"/nothing\"], b')"
                               ".length"),
              0);
    EXPECT_EQ(browser.evaluate(page, "document.title"), "Inbox");
    json forbidden = browser.evaluate(page, kForbidden);
    EXPECT_EQ(forbidden, json({{"styled", 0},
                               {"handlers", 0},
                               {"inlineScripts", 0},
                               {"foreignScripts", 0},
                               {"inlineStyles", 0}}));
  }
}

void rejectedRequestsShowTheirReason(Inbox& inbox) {
  std::string tab = inbox.open("/");
  auto& browser = inbox.browser();
  std::string badPriority =
      inbox.pushAlert(kToken, alert("Too eager", "priority 7"), {{"apns-priority", "7"}}, 400);
  ASSERT_TRUE(inbox.waitForStatus(tab, badPriority, "rejected"));
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(badPriority) +
                                      ".querySelector('[data-field=status]').textContent"),
            "rejected 400 BadPriority");
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(badPriority) +
                                      ".querySelector('[data-field=reason]').textContent"),
            "BadPriority");
  // A device that was unregistered: 410.
  ASSERT_EQ(browser.evaluate(tab, "fetch('/api/devices/" + kOtherToken +
                                      "/unregister', {method: 'POST'}).then(r => r.status)"),
            200);
  std::string gone = inbox.pushAlert(kOtherToken, alert("Anyone", "there?"), {}, 410);
  ASSERT_TRUE(inbox.waitForStatus(tab, gone, "rejected"));
  EXPECT_EQ(browser.evaluate(
                tab, Inbox::card(gone) + ".querySelector('[data-field=status]').textContent"),
            "rejected 410 Unregistered");
}

void filtersByDeviceAndStatus(Inbox& inbox) {
  std::string mineShown = inbox.pushAlert(kToken, alert("Mine", "shown"));
  std::string otherShown = inbox.pushAlert(kOtherToken, alert("Other", "shown"));
  std::string mineRejected =
      inbox.pushAlert(kToken, alert("Mine", "rejected"), {{"apns-priority", "7"}}, 400);
  ASSERT_TRUE(inbox.waitShownByServer(mineShown));
  ASSERT_TRUE(inbox.waitShownByServer(otherShown));
  auto& browser = inbox.browser();
  const std::string listed =
      "[...document.querySelectorAll('#pushes > li')].map(li => "
      "li.dataset.apnsId)";
  struct Row {
    std::string query;
    json expected;
  };
  for (const Row& row : std::vector<Row>{
           {"/", {mineRejected, otherShown, mineShown}},
           {"/?deviceToken=" + kToken, {mineRejected, mineShown}},
           {"/?status=rejected", {mineRejected}},
           {"/?deviceToken=" + kToken + "&status=shown", {mineShown}},
           {"/?deviceToken=" + kOtherToken + "&status=rejected", json::array()},
       }) {
    // Each tab holds an event stream, and a browser opens only six
    // connections to one server.
    std::string tab = inbox.open(row.query);
    EXPECT_EQ(browser.evaluate(tab, listed), row.expected) << row.query;
    browser.close(tab);
  }

  // Live pushes pass the same filters.
  std::string mine = inbox.open("/?deviceToken=" + kToken + "&status=shown");
  std::string everything = inbox.open("/");
  std::string otherLater = inbox.pushAlert(kOtherToken, alert("Other", "later"));
  std::string mineLater = inbox.pushAlert(kToken, alert("Mine", "later"));
  ASSERT_TRUE(inbox.waitForStatus(everything, otherLater, "shown"));
  ASSERT_TRUE(inbox.waitForStatus(mine, mineLater, "shown"));
  EXPECT_EQ(browser.evaluate(mine, listed), json::array({mineLater, mineShown}));

  // Choosing a status in the page asks for it.
  browser.evaluate(everything,
                   "(() => { const s = document.getElementById('filter-status'); "
                   "s.value = 'rejected'; s.dispatchEvent(new Event('change')); return 1; })()");
  ASSERT_TRUE(browser.waitFor(everything,
                              "location.search === '?deviceToken=&status=rejected' "
                              "&& document.readyState === 'complete'"));
  EXPECT_EQ(browser.evaluate(everything, listed), json::array({mineRejected}));
}

const char* kListed = "[...document.querySelectorAll('#pushes > li')].map(li => li.dataset.apnsId)";

void searchesAndKeepsItInTheAddress(Inbox& inbox) {
  std::string harbour = inbox.pushAlert(kToken, alert("Harbour lights", "at dusk"));
  std::string ferry = inbox.pushAlert(kOtherToken, alert("Ferry", "leaves the HARBOUR"));
  std::string other = inbox.pushAlert(kOtherToken, alert("Timetable", "nine o'clock"));
  std::string background =
      inbox.pushAlert(kToken, json{{"aps", {{"content-available", 1}}}},
                      {{"apns-push-type", "background"}, {"apns-priority", "5"}});
  ASSERT_TRUE(inbox.waitShownByServer(other));
  auto& browser = inbox.browser();
  for (int width : {390, 1280}) {
    std::string tab = inbox.open("/", width);
    // Typed and sent: the address says it, and the list holds the matches.
    browser.evaluate(tab,
                     "(() => { document.getElementById('filter-q').value = 'harbour'; "
                     "document.getElementById('filters').requestSubmit(); return 1; })()");
    ASSERT_TRUE(browser.waitFor(tab,
                                "location.search === '?deviceToken=&status=&q=harbour' "
                                "&& document.readyState === 'complete' && "
                                "document.getElementById('live').dataset.state === 'live'"))
        << width;
    EXPECT_EQ(browser.evaluate(tab, kListed), json::array({ferry, harbour})) << width;
    EXPECT_EQ(browser.evaluate(tab, "document.getElementById('filter-q').value"), "harbour");
    browser.close(tab);
  }
  // The address shared: the same list; with more filters, fewer.
  struct Row {
    std::string query;
    json expected;
  };
  for (const Row& row : std::vector<Row>{
           {"/?q=harbour", {ferry, harbour}},
           {"/?q=harbour&deviceToken=" + kToken, {harbour}},
           {"/?pushType=background", {background}},
           {"/?q=" + kOtherToken.substr(0, 10), {other, ferry}},
           {"/?topic=no.such.topic", json::array()},
       }) {
    std::string tab = inbox.open(row.query);
    EXPECT_EQ(browser.evaluate(tab, kListed), row.expected) << row.query;
    browser.close(tab);
  }
  // Live pushes appear in a search only when it finds them (the page takes
  // them in order: once the later one is in, the earlier was looked at).
  std::string search = inbox.open("/?q=harbour");
  std::string everything = inbox.open("/");
  inbox.pushAlert(kToken, alert("Unrelated", "nothing to see"));
  std::string again = inbox.pushAlert(kToken, alert("Back in harbour", "again"));
  ASSERT_TRUE(inbox.waitForStatus(everything, again, "shown"));
  ASSERT_TRUE(inbox.waitForStatus(search, again, "shown"));
  EXPECT_EQ(browser.evaluate(search, kListed), json::array({again, ferry, harbour}));
  EXPECT_EQ(browser.evaluate(everything, kListed + std::string(".length")), 6);
}

void pagesAsOneScrolls(Inbox& inbox) {
  // More than the page's first load holds (50).
  constexpr int kPushes = 62;
  std::vector<std::string> sent;
  for (int i = 0; i < kPushes; ++i)
    sent.push_back(inbox.pushAlert(i % 2 ? kToken : kOtherToken,
                                   alert("Push " + std::to_string(i), "one of many")));
  ASSERT_TRUE(inbox.waitShownByServer(sent.back()));
  const json newestFirst(std::vector<std::string>(sent.rbegin(), sent.rend()));
  auto& browser = inbox.browser();
  for (int width : {390, 1280}) {
    std::string tab = inbox.open("/", width);
    EXPECT_EQ(browser.evaluate(tab, kListed + std::string(".length")), 50) << width;
    // Scrolled to the end: the older ones are loaded, each once, in order.
    browser.evaluate(tab, "(document.getElementById('more').scrollIntoView(), 1)");
    ASSERT_TRUE(browser.waitFor(
        tab, "document.querySelectorAll('#pushes > li').length === " + std::to_string(kPushes) +
                 " && !document.getElementById('more')"))
        << width << ": " << browser.evaluate(tab, kListed + std::string(".length"));
    EXPECT_EQ(browser.evaluate(tab, kListed), newestFirst) << width;
    browser.close(tab);
  }
  // Paging keeps to a filter.
  std::string mine = inbox.open("/?deviceToken=" + kToken);
  EXPECT_EQ(browser.evaluate(mine, kListed + std::string(".length")), kPushes / 2);
  EXPECT_EQ(browser.evaluate(mine, "document.getElementById('more') === null"), true);
}

// The rows of the list wholly in the window.
const char* kRowsInView =
    "[...document.querySelectorAll('#pushes > li > a.row')].filter(r => { const b = "
    "r.getBoundingClientRect(); return b.height > 0 && b.top >= 0 && b.bottom <= innerHeight; "
    "}).length";

void listAndDetailAtBothSizes(Inbox& inbox) {
  std::vector<std::string> sent;
  for (int i = 0; i < 11; ++i)
    sent.push_back(
        inbox.pushAlert(kToken, alert("Title " + std::to_string(i),
                                      "Body " + std::to_string(i) + " " + std::string(400, 'b'))));
  std::string image = inbox.pushAlert(
      kOtherToken, alert("Sunrise", "over the bay", inbox.media().url("/sunrise.jpg")));
  ASSERT_TRUE(inbox.waitShownByServer(image));
  ASSERT_TRUE(inbox.waitShownByServer(sent.back()));
  auto& browser = inbox.browser();
  struct Screen {
    int width, height, rows;
    bool beside;
  };
  for (const Screen& screen : {Screen{1280, 900, 8, true}, Screen{390, 844, 5, false}}) {
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    std::string tab = inbox.open("/", screen.width, screen.height);
    ASSERT_TRUE(browser.waitFor(tab, "[...document.images].every(i => i.complete)"));
    EXPECT_GE(browser.evaluate(tab, kRowsInView).get<int>(), screen.rows) << size;
    // A row: status, app, title and body a line each, thumbnail, the token
    // shortened, push type, how long ago.
    const std::string row = Inbox::card(image) + ".querySelector('a.row')";
    json facts = browser.evaluate(
        tab, "(() => { const r = " + row +
                 "; const t = s => r.querySelector(s).textContent; const line = s => { const e = "
                 "r.querySelector(s); return e.getBoundingClientRect().height < 1.6 * "
                 "parseFloat(getComputedStyle(e).lineHeight || 20); }; return {status: "
                 "t('.row-status'), app: t('.row-app'), title: t('.row-title'), body: "
                 "t('.row-body'), token: t('.row-token'), type: t('.row-type'), ago: t('.ago'), "
                 "thumb: r.querySelector('img.row-thumb').naturalWidth, oneLine: "
                 "line('.row-title') && line('.row-body'), longBodyOneLine: (() => { const e = " +
                 Inbox::card(sent.back()) +
                 ".querySelector('.row-body'); return e.scrollWidth > e.clientWidth && "
                 "e.getBoundingClientRect().height < 40; })() }; })()");
    EXPECT_EQ(facts["status"], "shown") << size << facts.dump();
    EXPECT_EQ(facts["title"], "Sunrise") << facts.dump();
    EXPECT_EQ(facts["body"], "over the bay") << facts.dump();
    EXPECT_EQ(facts["token"], kOtherToken.substr(0, 8) + "…") << facts.dump();
    EXPECT_EQ(facts["type"], "alert") << facts.dump();
    EXPECT_EQ(facts["ago"], "now") << facts.dump();
    EXPECT_FALSE(facts["app"].get<std::string>().empty()) << facts.dump();
    EXPECT_EQ(facts["thumb"], 320) << facts.dump();
    EXPECT_EQ(facts["oneLine"], true) << size << facts.dump();
    EXPECT_EQ(facts["longBodyOneLine"], true) << size << facts.dump();

    // Chosen: its detail, beside the list or instead of it.
    browser.evaluate(tab, "(" + row + ".click(), 1)");
    ASSERT_TRUE(browser.waitFor(tab,
                                "!document.getElementById('detail').hidden && "
                                "document.querySelector('#detail [data-part=payload]') !== null"))
        << size;
    json detail = browser.evaluate(
        tab,
        "(() => { const d = document.getElementById('detail'); const has = s => "
        "d.querySelector(s) !== null; const list = "
        "document.querySelector('.list-pane').getBoundingClientRect(); const box = "
        "d.getBoundingClientRect(); return {banner: has('[data-part=banner]'), expanded: "
        "has('[data-part=expanded]'), apns: has('[data-part=apns]'), events: "
        "has('[data-part=events]'), log: has('[data-part=extension-log]'), again: "
        "has('button.redeliver'), title: d.querySelector('.banner "
        "[data-field=title]').textContent, "
        "listWidth: list.width, besideList: list.width > 0 && box.left >= list.right, wide: "
        "box.width, address: location.search, selected: " +
            Inbox::card(image) + ".classList.contains('selected') }; })()");
    EXPECT_EQ(detail["banner"], true) << detail.dump();
    EXPECT_EQ(detail["expanded"], true) << detail.dump();
    EXPECT_EQ(detail["apns"], true) << detail.dump();
    EXPECT_EQ(detail["events"], true) << detail.dump();
    EXPECT_EQ(detail["log"], true) << detail.dump();
    EXPECT_EQ(detail["again"], true) << detail.dump();
    EXPECT_EQ(detail["title"], "Sunrise");
    EXPECT_EQ(detail["selected"], true);
    EXPECT_EQ(detail["address"].get<std::string>().find("push="), 1u) << detail.dump();
    if (screen.beside) {
      EXPECT_EQ(detail["besideList"], true) << size << detail.dump();
    } else {
      EXPECT_EQ(detail["listWidth"], 0) << size << detail.dump();
      EXPECT_GE(detail["wide"].get<double>(), screen.width - 40) << detail.dump();
    }
    // The address opens the same; back to the list.
    std::string shared = inbox.open(browser.evaluate(tab, "location.pathname + location.search"),
                                    screen.width, screen.height);
    EXPECT_TRUE(browser.waitFor(shared,
                                "document.querySelector('#detail .banner [data-field=title]')"
                                "?.textContent === 'Sunrise'"));
    browser.close(shared);
    browser.evaluate(tab, "(document.getElementById('back').click(), 1)");
    ASSERT_TRUE(browser.waitFor(tab,
                                "document.getElementById('detail').hidden && "
                                "!location.search.includes('push=')"));
    EXPECT_GE(browser.evaluate(tab, kRowsInView).get<int>(), screen.rows) << size;

    // Live, with the detail open: a new push at the top, pending (the held
    // download holds only the first), then shown in place.
    browser.evaluate(tab, "(" + row + ".click(), 1)");
    ASSERT_TRUE(browser.waitFor(tab, "!document.getElementById('detail').hidden"));
    std::string held =
        inbox.pushAlert(kToken, alert("Held " + size, "waits", inbox.media().url("/held.jpg")));
    if (screen.beside) {
      ASSERT_TRUE(inbox.waitForStatus(tab, held, "pending")) << size;
      EXPECT_EQ(browser.evaluate(tab, "document.querySelector('#pushes > li').dataset.apnsId"),
                held);
      EXPECT_EQ(
          browser.evaluate(tab, Inbox::card(held) + ".querySelector('.row-status').textContent"),
          "pending");
    }
    inbox.media().release();
    ASSERT_TRUE(inbox.waitForStatus(tab, held, "shown")) << size;
    EXPECT_EQ(
        browser.evaluate(tab, Inbox::card(held) + ".querySelector('.row-status').textContent"),
        "shown");
    EXPECT_EQ(browser.evaluate(tab, "document.querySelector('#pushes > li').dataset.apnsId"), held);
    EXPECT_EQ(browser.evaluate(tab, "document.querySelectorAll('#pushes > li[data-apns-id=" +
                                        js(held) + "]').length"),
              1);
    EXPECT_EQ(browser.evaluate(tab,
                               "document.querySelector('#detail .banner [data-field=title]')"
                               ".textContent"),
              "Sunrise")
        << "the detail view kept its push";
    browser.close(tab);
  }
}

void followsTheSystemsLightOrDark(Inbox& inbox) {
  inbox.pushAlert(kToken, alert("Shade", "light or dark"));
  auto& browser = inbox.browser();
  json colours = json::object();
  for (const char* scheme : {"light", "dark"}) {
    std::string tab = inbox.open("/");
    browser.call(
        "Emulation.setEmulatedMedia",
        {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}}, tab);
    ASSERT_TRUE(browser.waitFor(
        tab, "matchMedia('(prefers-color-scheme: " + std::string(scheme) + ")').matches"));
    colours[scheme] = browser.evaluate(
        tab,
        "({page: getComputedStyle(document.body).backgroundColor, list: "
        "getComputedStyle(document.getElementById('pushes')).backgroundColor, ink: "
        "getComputedStyle(document.body).color})");
    browser.close(tab);
  }
  auto brightness = [](const json& colour) {
    int r = 0, g = 0, b = 0;
    std::sscanf(colour.get<std::string>().c_str(), "rgb(%d, %d, %d)", &r, &g, &b);
    return r + g + b;
  };
  EXPECT_GT(brightness(colours["light"]["list"]), 600) << colours.dump();
  EXPECT_LT(brightness(colours["dark"]["list"]), 150) << colours.dump();
  EXPECT_LT(brightness(colours["dark"]["page"]), 150) << colours.dump();
  EXPECT_GT(brightness(colours["dark"]["ink"]), 600) << colours.dump();
}

void fitsAPhoneAndADesktop(Inbox& inbox) {
  const std::string longToken(256, 'a');
  std::string image =
      inbox.pushAlert(kToken, alert("Sunrise", "over the bay", inbox.media().url("/sunrise.jpg")));
  std::string wordy =
      inbox.pushAlert(longToken, alert(std::string(300, 'W'), std::string(2000, 'x')),
                      {{"apns-collapse-id", std::string(64, 'c')}});
  inbox.pushAlert(longToken, alert("rejected", "too"), {{"apns-priority", "7"}}, 400);
  ASSERT_TRUE(inbox.waitShownByServer(image));
  ASSERT_TRUE(inbox.waitShownByServer(wordy));
  auto& browser = inbox.browser();
  for (int width : {390, 1280}) {
    std::string list = inbox.open("/", width);
    std::string page = inbox.open("/pushes/2", width);
    for (const std::string& tab : {list, page}) {
      ASSERT_TRUE(browser.waitFor(tab, "[...document.images].every(i => i.complete)"));
      json layout = browser.evaluate(
          tab,
          "({scrollWidth: document.documentElement.scrollWidth, clientWidth: "
          "document.documentElement.clientWidth, widest: Math.max(...[...document."
          "querySelectorAll('body *')].map(e => e.getBoundingClientRect().right))})");
      EXPECT_EQ(layout["clientWidth"], width) << layout.dump();
      EXPECT_LE(layout["scrollWidth"].get<int>(), width) << width << " px: " << layout.dump();
      EXPECT_LE(layout["widest"].get<double>(), width + 0.5) << width << " px: " << layout.dump();
    }
  }
}

void ownPageAndDeliverAgain(Inbox& inbox) {
  std::string id = inbox.pushAlert(kToken, alert("Once more", "with feeling"));
  ASSERT_TRUE(inbox.waitShownByServer(id));
  auto& browser = inbox.browser();
  std::string list = inbox.open("/");
  std::string href = browser.evaluate(
      list, Inbox::card(id) + ".querySelector('a.push-link').getAttribute('href')");
  std::string tab = inbox.open(href);
  json payload = browser.evaluate(tab,
                                  "document.querySelector('[data-part=payload] pre')"
                                  ".textContent");
  EXPECT_EQ(payload, alert("Once more", "with feeling").dump(2) + "");
  EXPECT_EQ(browser.evaluate(tab, "document.querySelector('[data-field=status]').textContent"),
            "shown");
  EXPECT_EQ(browser.evaluate(tab,
                             "document.querySelectorAll('[data-part=events] li').length "
                             ">= 2"),
            true);
  EXPECT_EQ(browser.evaluate(tab, kForbidden), json({{"styled", 0},
                                                     {"handlers", 0},
                                                     {"inlineScripts", 0},
                                                     {"foreignScripts", 0},
                                                     {"inlineStyles", 0}}));
  browser.evaluate(tab, "(document.querySelector('button.redeliver').click(), 1)");
  ASSERT_TRUE(browser.waitFor(
      tab, "location.pathname !== " + js(href) + " && document.readyState === 'complete'"));
  // The new push's page; once delivered, the list shows both.
  ASSERT_TRUE(browser.waitFor(list,
                              "document.querySelectorAll('#pushes > li[data-status=shown]')"
                              ".length === 2"));
  EXPECT_EQ(browser.evaluate(list,
                             "[...document.querySelectorAll('#pushes > li "
                             "[data-field=title]')].map(e => e.textContent)"),
            json::array({"Once more", "Once more", "Once more", "Once more"}));
}

void clearEmptiesTheInbox(Inbox& inbox) {
  std::string id = inbox.pushAlert(kToken, alert("Soon gone", "cleared"));
  ASSERT_TRUE(inbox.waitShownByServer(id));
  auto& browser = inbox.browser();
  std::string clicked = inbox.open("/");
  std::string watching = inbox.open("/");
  ASSERT_EQ(browser.evaluate(clicked, "document.querySelectorAll('#pushes > li').length"), 1);
  browser.evaluate(clicked, "(document.getElementById('clear').click(), 1)");
  for (const std::string& tab : {clicked, watching}) {
    EXPECT_TRUE(browser.waitFor(tab,
                                "document.querySelectorAll('#pushes > li').length === 0 "
                                "&& !document.getElementById('empty').hidden"));
  }
  EXPECT_EQ(browser.evaluate(clicked, "fetch('/api/notifications').then(r => r.json())"),
            json::array());
}

// Pushes the device takes but does not display (a body that is no JSON, one
// without "aps", a background push, a VoIP payload past the device's limit):
// each card says "Not displayed" with the reason and draws no banner, as a
// shown push's card does.
void notDisplayedPushesDrawNoBanner(Inbox& inbox) {
  std::string tab = inbox.open("/");
  auto& browser = inbox.browser();
  std::string voip = json{{"aps", {{"alert", "Incoming call"}}}, {"pad", ""}}.dump();
  voip = json{{"aps", {{"alert", "Incoming call"}}}, {"pad", std::string(5120 - voip.size(), 'x')}}
             .dump();
  ASSERT_EQ(voip.size(), 5120u);
  struct Sent {
    std::string what, body;
    std::map<std::string, std::string> headers;
  };
  std::vector<Sent> sent{
      {"not JSON", "hello", {}},
      {"no aps", R"({"x":1})", {}},
      {"background",
       R"({"aps":{"content-available":1}})",
       {{"apns-push-type", "background"}, {"apns-priority", "5"}}},
      {"voip", voip, {{"apns-push-type", "voip"}, {"apns-topic", "com.quillobrane.app.voip"}}},
  };
  std::vector<std::string> ids;
  for (auto& push : sent) {
    std::string id = newApnsId();
    push.headers["apns-id"] = id;
    ASSERT_EQ(inbox.push(kToken, push.body, push.headers), 200) << push.what;
    ids.push_back(id);
  }
  std::string shown = inbox.pushAlert(kToken, alert("Shown", "for contrast"));
  ASSERT_TRUE(inbox.waitForStatus(tab, shown, "shown"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(sent[i].what);
    ASSERT_TRUE(inbox.waitForStatus(tab, ids[i], "not-displayed"));
    std::string card = Inbox::card(ids[i]);
    EXPECT_EQ(browser.evaluate(tab, card + ".querySelectorAll('.banner, .device').length"), 0);
    json verdict =
        browser.evaluate(tab, card + ".querySelector('[data-field=verdict]').textContent");
    ASSERT_TRUE(verdict.is_string());
    EXPECT_EQ(verdict.get<std::string>().rfind("Not displayed: ", 0), 0u) << verdict;
    EXPECT_GT(verdict.get<std::string>().size(), std::string("Not displayed: ").size() + 10)
        << "no reason: " << verdict;
    EXPECT_EQ(browser.evaluate(tab, card + ".textContent.includes('Shown as it came')"), false);
  }
  EXPECT_EQ(browser.evaluate(tab, Inbox::card(shown) + ".querySelectorAll('.banner').length"), 1);
}

// The banners tell how long ago the device showed a push, as a phone does,
// and the page keeps that current: the page's clock is moved on with the
// browser's virtual time, which runs the page's timers as it goes.
void timesAreToldAgoAndKeptCurrent(Inbox& inbox) {
  std::string id = inbox.pushAlert(kToken, alert("Fresh", "out of the oven"));
  ASSERT_TRUE(inbox.waitShownByServer(id));
  auto& browser = inbox.browser();
  std::string live = inbox.open("/");
  std::string later = inbox.pushAlert(kToken, alert("Later", "by the event stream"));
  ASSERT_TRUE(inbox.waitForStatus(live, later, "shown"));
  std::string own = inbox.open("/pushes/1");
  auto whens = [&](const std::string& tab, const std::string& card) {
    return browser.evaluate(tab,
                            "[..." + card + ".querySelectorAll('.when')].map(e => e.textContent)");
  };
  const std::string page = "document.querySelector('article.push')";
  EXPECT_EQ(whens(live, Inbox::card(id)), json::array({"now", "now"}));
  EXPECT_EQ(whens(live, Inbox::card(later)), json::array({"now", "now"}));
  EXPECT_EQ(whens(own, page), json::array({"now", "now"}));
  // The time it was shown, which the page counts from.
  json shownAt = browser.evaluate(live, Inbox::card(id) + ".querySelector('.when').dataset.time");
  json deliveredAt = browser.evaluate(
      live, "fetch('/api/notifications/" + id + "').then(r => r.json()).then(p => p.deliveredAt)");
  EXPECT_EQ(shownAt, std::to_string(deliveredAt.get<std::int64_t>()));

  // The page's timer may be up to its period (10 s) behind: each row's time
  // lies 30 s or more past the change it looks for. Each tab in its turn is
  // brought to the front, as a hidden tab's timers are held back.
  struct Row {
    std::int64_t seconds;  // time passed since the row before
    std::string told;      // empty: the date, not "ago"
  };
  const std::vector<Row> rows{
      {150, "2m ago"}, {3630 - 150, "1h ago"}, {3 * 3600 + 30 - 3630, "3h ago"}, {24 * 3600, ""}};
  for (const auto& [tab, cards] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {live, {Inbox::card(id), Inbox::card(later)}}, {own, {page}}}) {
    std::string error;
    browser.call("Page.bringToFront", json::object(), tab, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Each budget is spent before the next is given (a new policy would cut
    // short the one running): the page's clock reaches its end.
    auto clock = static_cast<std::int64_t>(browser.evaluate(tab, "Date.now()").get<double>());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.told);
      browser.call("Emulation.setVirtualTimePolicy",
                   {{"policy", "advance"}, {"budget", row.seconds * 1000}}, tab, &error);
      ASSERT_TRUE(error.empty()) << error;
      clock += row.seconds * 1000;
      ASSERT_TRUE(browser.waitFor(tab, "Date.now() >= " + std::to_string(clock)))
          << "the page's clock is at " << browser.evaluate(tab, "Date.now()").dump() << ", not "
          << clock;
      for (const std::string& card : cards) {
        std::string first = card + ".querySelector('.when').textContent";
        if (!row.told.empty()) {
          EXPECT_TRUE(browser.waitFor(tab, first + " === " + js(row.told)))
              << whens(tab, card).dump();
          continue;
        }
        // The date, in the browser's words, with its year.
        EXPECT_TRUE(browser.waitFor(tab, "!" + first + ".includes('ago')"))
            << whens(tab, card).dump();
        std::string year = browser.evaluate(tab, "String(new Date().getFullYear())");
        EXPECT_NE(whens(tab, card)[0].get<std::string>().find(year), std::string::npos)
            << whens(tab, card).dump();
      }
    }
  }
}

class InboxInBrowser : public ::testing::TestWithParam<PageCase> {};

TEST_P(InboxInBrowser, Works) {
  if (preview_test::chromiumPath().empty())
    GTEST_SKIP() << "no Chromium: scripts/setup.sh --with-browser installs it";
  Inbox inbox;
  ASSERT_TRUE(inbox.ready()) << "the server or the browser did not start";
  GetParam().run(inbox);
}

// With --inbox-token a browser, which cannot send the bearer header for a
// typed address or an EventSource, opens the address with the token once: it
// lands on the clean address with its event stream open, new pushes arrive,
// the page's own requests are let in, and its script never sees the cookie.
TEST(InboxInBrowserWithAToken, SignsInOnceWithTheAddressAndStaysLive) {
  if (preview_test::chromiumPath().empty())
    GTEST_SKIP() << "no Chromium: scripts/setup.sh --with-browser installs it";
  const std::string kSecret = "browser-s3cret";
  Inbox inbox({"--inbox-token", kSecret});
  ASSERT_TRUE(inbox.ready()) << "the server or the browser did not start";
  auto& browser = inbox.browser();
  std::string refused = browser.open(inbox.inboxURL() + "/", 1280, 900);
  ASSERT_FALSE(refused.empty());
  EXPECT_TRUE(browser.waitFor(refused, "document.readyState === 'complete'"));
  EXPECT_EQ(browser.evaluate(refused, "document.getElementById('live') === null"), true);

  std::string tab = inbox.open("/?token=" + kSecret);
  EXPECT_EQ(browser.evaluate(tab, "location.pathname + location.search"), "/");
  EXPECT_EQ(browser.evaluate(tab, "document.cookie"), "");
  std::string id = inbox.pushAlert(kToken, alert("Signed in", "live"));
  EXPECT_TRUE(inbox.waitForStatus(tab, id, "shown"));
  EXPECT_EQ(browser.evaluate(tab, "fetch('/api/notifications').then(r => r.status)"), 200);
}

// scripts/inbox-screenshot.sh as a user runs it: the picture written, exit
// status 0, and nothing of its work folder (the server's data, the browser's
// profile) left in TMPDIR.
TEST(InboxScreenshotScript, WritesThePictureExitsZeroAndLeavesNothing) {
  if (preview_test::chromiumPath().empty())
    GTEST_SKIP() << "no Chromium: scripts/setup.sh --with-browser installs it";
  TemporaryFolder root;
  fs::create_directories(root.path() / "tmp");
  fs::path picture = root.path() / "inbox.png";
  ChildProcess script(
      {"/bin/bash", QB_SCREENSHOT_SCRIPT, QB_BUILD_DIR, picture.string(), "390x900"},
      {{"TMPDIR", (root.path() / "tmp").string()}, {"QB_CHROMIUM", preview_test::chromiumPath()}});
  script.closeInput();
  auto status = script.waitForExit(kWait);
  script.outputEnded(kWait);
  std::string said;
  for (const auto& line : script.logLines())
    said += line + "\n";
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test_support::describeWaitStatus(*status) << "\n"
      << said;
  EXPECT_NE(said.find("Wrote " + picture.string()), std::string::npos) << said;
  std::ifstream png(picture, std::ios::binary);
  std::string signature(8, '\0');
  png.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root.path() / "tmp"))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << json(left).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    InboxInBrowser,
    ::testing::Values(PageCase{"ArrivesWithoutAReload", &arrivesWithoutAReload},
                      PageCase{"PendingTurnsShownInPlace", &pendingTurnsShownInPlace},
                      PageCase{"PendingShowsItsDownloadsProgress",
                               &pendingShowsItsDownloadsProgress},
                      PageCase{"ImageAtItsNaturalSize", &imageAtItsNaturalSize},
                      PageCase{"MarkupInATitleIsText", &markupInATitleIsText},
                      PageCase{"RejectedRequestsShowTheirReason", &rejectedRequestsShowTheirReason},
                      PageCase{"FiltersByDeviceAndStatus", &filtersByDeviceAndStatus},
                      PageCase{"SearchesAndKeepsItInTheAddress", &searchesAndKeepsItInTheAddress},
                      PageCase{"PagesAsOneScrolls", &pagesAsOneScrolls},
                      PageCase{"ListAndDetailAtBothSizes", &listAndDetailAtBothSizes},
                      PageCase{"FollowsTheSystemsLightOrDark", &followsTheSystemsLightOrDark},
                      PageCase{"FitsAPhoneAndADesktop", &fitsAPhoneAndADesktop},
                      PageCase{"OwnPageAndDeliverAgain", &ownPageAndDeliverAgain},
                      PageCase{"ClearEmptiesTheInbox", &clearEmptiesTheInbox},
                      PageCase{"NotDisplayedPushesDrawNoBanner", &notDisplayedPushesDrawNoBanner},
                      PageCase{"TimesAreToldAgoAndKeptCurrent", &timesAreToldAgoAndKeptCurrent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
