// The inbox API's questions a test asks of the real notification-host-serve:
// waiting for a push (?wait=SECONDS) while its delivery is held at a loopback
// media server, and the list's search, filters and paging. Pushes are sent
// with curl over h2c, the inbox read with cpp-httplib over HTTP/1.1.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/HoldingMediaServer.h"
#include "tests/support/Payloads.h"
#include "tests/support/ServeProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;
using test_support::HoldingMediaServer;
using test_support::TemporaryFolder;

// The path of the server program, set by the build through the macro QB_SERVE.
const std::string kServe = QB_SERVE;
const std::string kToken = "8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f5e7a9c1b3d5f7e9a1c3e5f7a9b1d3f5e";
// InboxSearchTest searches for the first twelve digits of this token, so kToken must not contain
// them.
const std::string kOtherToken = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

// A running server with the two ways to it: push() sends through a curl process, the rest reads
// over HTTP. client() gives each call a connection of its own, so many threads can wait at once.
// push() counts in a plain int, and the tests call it from one thread at a time.
class Inbox {
 public:
  explicit Inbox(const fs::path& root, std::vector<std::string> extra = {}) : root_(root) {
    // Made before the first push, because push() hands this folder to curl as its TMPDIR.
    fs::create_directories(root_ / "tmp");
    std::vector<std::string> arguments{"--plaintext", "--time-limit", "10"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    serve_ = std::make_unique<test_support::ServeProcess>(kServe, root_, arguments, 60s);
  }

  // POST /3/device/<token> over h2c; the apns-id the server answered with
  // (empty when it did not answer 200).
  std::string push(const std::string& token,
                   const json& payload,
                   const std::map<std::string, std::string>& headers = {}) {
    // Each push gets a numbered payload file of its own, and curl reads the body from it
    // unchanged, whatever characters the JSON holds.
    fs::path body = root_ / ("payload-" + std::to_string(++pushes_) + ".json");
    std::ofstream(body, std::ios::binary) << payload.dump();
    // "-D -" writes the response headers to standard output while "-o /dev/null" drops the body,
    // so the lines read back below are headers alone. Prior knowledge makes curl speak HTTP/2 on
    // the plain connection from its first byte.
    std::vector<std::string> argv{
        "/usr/bin/curl",
        "-sS",
        "-D",
        "-",
        "-o",
        "/dev/null",
        "--max-time",
        "30",
        "--http2-prior-knowledge",
        "-H",
        "apns-topic: " + serve_->value("topic"),
        "-H",
        "authorization: bearer " + test_support::unverifiedProviderToken()};
    // The caller's headers are added to the two above and do not replace them. This is how a test
    // chooses its own apns-id, collapse id or push type.
    for (const auto& [name, value] : headers)
      argv.insert(argv.end(), {"-H", name + ": " + value});
    argv.insert(argv.end(),
                {"--data-binary", "@" + body.string(),
                 "http://127.0.0.1:" + std::to_string(serve_->apnsPort()) + "/3/device/" + token});
    ChildProcess curl(argv, {{"TMPDIR", (root_ / "tmp").string()}});
    // The exit alone is not enough: the output is read only after its end was seen too, or the
    // last headers could be missing.
    curl.closeInput();
    curl.waitForExit(60s);
    curl.outputEnded(60s);
    std::string apnsId;
    bool ok = false;
    // Taken by copy, as the carriage return that ends each header line is cut off.
    for (auto line : curl.outputLines()) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      // Every status line sets `ok` anew, so with an interim response before it the final one
      // decides. "HTTP/2 200" gives true, "HTTP/2 400" false.
      if (line.rfind("HTTP/", 0) == 0)
        ok = line.find(" 200") != std::string::npos;
      // HTTP/2 sends header names in lower case, so an exact comparison will do. 8 is the length
      // of "apns-id:", from where the blanks before the value are skipped.
      if (line.rfind("apns-id:", 0) == 0)
        apnsId = line.substr(line.find_first_not_of(' ', 8));
    }
    // A refusal may name an apns-id as well; it is dropped, so that an empty result reliably means
    // "not accepted".
    return ok ? apnsId : std::string();
  }

  httplib::Client client() const {
    httplib::Client client(serve_->value("inbox"));
    // Longer than the 60 seconds the server allows a wait, so that a long wait is ended by the
    // server's answer and not by this client.
    client.set_read_timeout(90, 0);
    return client;
  }

  json list(const std::string& query) const {
    auto answer = client().Get("/api/notifications" + query);
    if (!answer || answer->status != 200) {
      // Marks the test as failed but lets it go on with an empty list; status 0 in the message
      // means that no answer came at all.
      ADD_FAILURE() << "GET /api/notifications" << query << ": " << (answer ? answer->status : 0)
                    << " " << (answer ? answer->body : "");
      return json::array();
    }
    return json::parse(answer->body);
  }

  bool waitForEvent(const std::string& name, const std::string& apnsId) {
    return serve_->waitForEvent(name, apnsId, 60s).is_object();
  }
  std::string logText() const { return serve_->logText(); }
  pid_t pid() const { return serve_->pid(); }

 private:
  fs::path root_;
  std::unique_ptr<test_support::ServeProcess> serve_;
  int pushes_ = 0;
};

json alert(const std::string& title, const std::string& body, const std::string& media = "") {
  return test_support::alertPayload(title, body, media);
}

// The threads of process `pid`, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "Threads:\t12"; stoi skips the tab. -1 is returned when the process is
    // gone or the line is not found.
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  }
  return -1;
}

// What one wait brought. A status of 0 means that no answer came; `answeredAt` is kept beside
// `took` so that a test can compare it with the moment it released the push.
struct Waited {
  int status = 0;
  json body;
  Clock::duration took{};
  Clock::time_point answeredAt;
};

// Blocks until the server answers, so tests that must act in the meantime run it in a thread of
// its own.
Waited waitFor(const Inbox& inbox, const std::string& apnsId, int seconds) {
  auto start = Clock::now();
  auto answer =
      inbox.client().Get("/api/notifications/" + apnsId + "?wait=" + std::to_string(seconds));
  Waited waited;
  waited.answeredAt = Clock::now();
  waited.took = waited.answeredAt - start;
  if (answer) {
    waited.status = answer->status;
    // Parsed without exceptions: one that left a waiter's thread would end the whole test program.
    waited.body = json::parse(answer->body, nullptr, false);
  }
  return waited;
}

class InboxWaitTest : public ::testing::Test {
 protected:
  // A new folder for each test, and so a server and log of its own. The Inbox is a local of the
  // test body and is therefore gone before the folder is removed.
  TemporaryFolder root_;
};

TEST_F(InboxWaitTest, AWaitEndsWhenThePushIsShownNotBefore) {
  HoldingMediaServer media;
  Inbox inbox(root_.path());
  std::string apnsId = inbox.push(kToken, alert("Held", "Held body", media.url()));
  ASSERT_FALSE(apnsId.empty()) << inbox.logText();
  // From here on the delivery is known to hang at the media server, so the push stays pending
  // until release().
  ASSERT_TRUE(media.waitForFirstRequest());

  Waited waited;
  std::thread waiter([&] { waited = waitFor(inbox, apnsId, 20); });
  // Time for the wait to reach the server while the push is still held. `waited` belongs to the
  // thread until join() and is not read before.
  std::this_thread::sleep_for(1s);
  // Taken before release(): taken after it, a quick answer could carry an earlier time and fail
  // the check without cause.
  auto releasedAt = Clock::now();
  media.release();
  waiter.join();
  EXPECT_EQ(waited.status, 200) << waited.body.dump();
  EXPECT_EQ(waited.body.value("status", ""), "shown") << waited.body.dump();
  EXPECT_GE(waited.answeredAt, releasedAt) << "answered before the push was shown";
  // The release comes after about a second, so 15 seconds leave room for a slow machine and still
  // tell it from the 20 second time-out.
  EXPECT_LT(waited.took, 15s) << "answered at the time-out, not when the push was shown";

  // Once it is shown, a wait answers at once.
  Waited again = waitFor(inbox, apnsId, 20);
  EXPECT_EQ(again.status, 200);
  EXPECT_LT(again.took, 5s);
}

TEST_F(InboxWaitTest, AWaitForAnApnsIdNotYetSentEndsWhenItArrives) {
  Inbox inbox(root_.path());
  const std::string apnsId = "4f2e6a1c-9b3d-4e5f-8a7b-1c2d3e4f5a6b";
  Waited waited;
  std::thread waiter([&] { waited = waitFor(inbox, apnsId, 30); });
  // Lets the wait arrive first; otherwise the push could already be in the log, and the wait would
  // not be for an unknown apns-id.
  std::this_thread::sleep_for(500ms);
  // Other pushes first: they end no wait.
  ASSERT_FALSE(inbox.push(kOtherToken, alert("Other", "Other body")).empty());
  // The server must take over the apns-id sent with the push and answer with the same one, since
  // the waiter asks for exactly that.
  ASSERT_EQ(inbox.push(kToken, alert("Later", "Later body"), {{"apns-id", apnsId}}), apnsId)
      << inbox.logText();
  waiter.join();
  EXPECT_EQ(waited.status, 200) << waited.body.dump();
  EXPECT_EQ(waited.body.value("apnsId", ""), apnsId);
  EXPECT_EQ(waited.body.value("deviceToken", ""), kToken) << waited.body.dump();
  EXPECT_LT(waited.took, 20s);
}

TEST_F(InboxWaitTest, WaitersForPushesNotYetSentEachGetTheirOwn) {
  Inbox inbox(root_.path());
  constexpr int kWaiters = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kWaiters; ++i) {
    char id[40];
    // The number fills the last group with zeros: i = 7 gives "...-000000000007". That makes 36
    // characters, which fit into 40 with the terminator.
    std::snprintf(id, sizeof id, "5e1f2a3b-4c5d-4e6f-8a7b-%012d", i);
    ids.push_back(id);
  }
  // Sized before the threads start, so nothing moves while they run. Each thread writes its own
  // element only, and they are read after the joins, so no lock is needed.
  std::vector<Waited> waited(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] { waited[i] = waitFor(inbox, ids[i], 30); });
  std::this_thread::sleep_for(500ms);
  // Sent in the reverse order, other pushes between them.
  for (int i = kWaiters - 1; i >= 0; --i) {
    // In reverse order, a server that answered its waiters in the order they came, or woke them
    // all at any push, would give them the wrong answer.
    ASSERT_FALSE(inbox.push(kOtherToken, alert("Between", "b")).empty());
    ASSERT_EQ(inbox.push(kToken, alert("Wanted", "w"), {{"apns-id", ids[i]}}), ids[i]);
  }
  for (auto& waiter : waiters)
    waiter.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(waited[i].status, 200) << i;
    EXPECT_EQ(waited[i].body.value("apnsId", ""), ids[i]) << i;
    EXPECT_LT(waited[i].took, 25s) << i;
  }
}

TEST_F(InboxWaitTest, AWaitThatTimesOutAnswersWhatIsKnown) {
  HoldingMediaServer media;
  Inbox inbox(root_.path());
  std::string held = inbox.push(kToken, alert("Held", "Held body", media.url()));
  ASSERT_FALSE(held.empty()) << inbox.logText();

  // A push that is known but still held is answered with 200 and its present state once the second
  // is over.
  Waited pending = waitFor(inbox, held, 1);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body.value("status", ""), "pending") << pending.body.dump();
  // The lower bound shows that the server really waited, the upper one that it kept to the second
  // asked for.
  EXPECT_GE(pending.took, 1s);
  EXPECT_LT(pending.took, 10s);

  // An apns-id that never arrives is waited for just as long, and only then answered with 404.
  Waited never = waitFor(inbox, "00000000-0000-4000-8000-000000000000", 1);
  EXPECT_EQ(never.status, 404) << never.body.dump();
  EXPECT_GE(never.took, 1s);
  EXPECT_LT(never.took, 10s);

  // Waiters that give up: their requests are dropped, the others answered.
  for (int i = 0; i < 5; ++i) {
    auto client = inbox.client();
    // 200,000 microseconds, far below the 30 seconds asked for, so the client hangs up while its
    // wait is open and Get() yields no response.
    client.set_read_timeout(0, 200000);
    EXPECT_FALSE(client.Get("/api/notifications/" + held + "?wait=30"));
  }
  Waited waited;
  // One more wait on the same push, after the five abandoned ones: the release must still reach
  // it.
  std::thread waiter([&] { waited = waitFor(inbox, held, 30); });
  std::this_thread::sleep_for(300ms);
  media.release();
  waiter.join();
  EXPECT_EQ(waited.body.value("status", ""), "shown") << waited.body.dump() << inbox.logText();
}

TEST_F(InboxWaitTest, BadWaitsAreRefusedNamingTheLimit) {
  Inbox inbox(root_.path());
  // A push that exists, so that a 400 can only be about the wait and is not mixed up with a 404
  // for an unknown apns-id.
  std::string apnsId = inbox.push(kToken, alert("One", "One body"));
  ASSERT_FALSE(apnsId.empty());
  // 61 is one above the limit, and the last value does not fit into 64 bits, so it must be refused
  // and not wrap round to a valid number. The others are negative, not a number, empty and a
  // fraction.
  for (std::string wait : {"61", "-1", "abc", "", "1.5", "99999999999999999999"}) {
    auto answer = inbox.client().Get("/api/notifications/" + apnsId + "?wait=" + wait);
    ASSERT_TRUE(answer) << wait;
    EXPECT_EQ(answer->status, 400) << wait;
    EXPECT_NE(answer->body.find("60"), std::string::npos) << wait << ": " << answer->body;
  }
}

TEST_F(InboxWaitTest, TwoHundredWaitersAtOnceAreAnsweredWithoutAThreadEach) {
  HoldingMediaServer media;
  Inbox inbox(root_.path());
  std::string apnsId = inbox.push(kToken, alert("Held", "Held body", media.url()));
  ASSERT_FALSE(apnsId.empty()) << inbox.logText();
  ASSERT_TRUE(media.waitForFirstRequest());
  // Counted while the delivery is already hanging, so that threads busy with it are in both counts
  // and the difference comes from the waiters.
  const int threadsBefore = threadsOf(inbox.pid());

  constexpr int kWaiters = 200;
  std::vector<Waited> waited(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] { waited[i] = waitFor(inbox, apnsId, 30); });
  // Every waiter's request is in; none is answered while the push is held.
  std::this_thread::sleep_for(2s);
  // Must be read before release(), while the waits are still open; afterwards the count would say
  // nothing about them.
  const int threadsWaiting = threadsOf(inbox.pid());
  auto releasedAt = Clock::now();
  media.release();
  for (auto& waiter : waiters)
    waiter.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(waited[i].status, 200) << i;
    EXPECT_EQ(waited[i].body.value("status", ""), "shown") << i;
    EXPECT_GE(waited[i].answeredAt, releasedAt) << i;
  }
  // Two threads more are tolerated for chance changes in the server; one per waiter would add 200.
  EXPECT_LE(threadsWaiting, threadsBefore + 2) << "a thread for each waiter";
}

// Returns 0 when the push is not listed. The server refuses "before=0", so a missing push makes
// the paging test fail instead of passing unnoticed.
std::int64_t findSeq(const json& list, const std::string& apnsId) {
  for (const auto& push : list) {
    if (push.value("apnsId", "") == apnsId)
      return push.value("seq", std::int64_t(0));
  }
  return 0;
}

// The tests here share one server and one set of pushes, sent once for the suite. They only read,
// so they can run in any order; a test that sent a push would change the lists the others expect.
class InboxSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TemporaryFolder();
    inbox_ = new Inbox(root_->path());
    // An ASSERT inside leaves only this lambda: a failed push is reported and the next ones are
    // still sent.
    auto send = [](const std::string& name, const std::string& token, const json& payload,
                   std::map<std::string, std::string> headers = {}) {
      // Only the background push names its own type; all others are sent as alerts, which the
      // pushType cases count on.
      if (!headers.count("apns-push-type"))
        headers["apns-push-type"] = "alert";
      std::string apnsId = inbox_->push(token, payload, headers);
      ASSERT_FALSE(apnsId.empty()) << name << "\n" << inbox_->logText();
      (*ids_)[name] = apnsId;
      // Delivered before the next is sent, so that the order is the sending's.
      Waited delivered = waitFor(*inbox_, apnsId, 30);
      // "pending" is also the default, so an answer without a status fails like one that timed
      // out.
      ASSERT_NE(delivered.body.value("status", "pending"), "pending") << name;
    };
    ids_ = new std::map<std::string, std::string>();
    send("harbour", kToken, alert("Harbour view", "The tide is in"));
    // Written out in full because alert() takes no subtitle.
    send("lighthouse", kToken,
         {{"aps", {{"alert", {{"title", "Coast"}, {"subtitle", "Lighthouse"}, {"body", "b"}}}}}});
    send("ferry", kOtherToken, alert("Timetable", "The FERRY leaves at nine"));
    send("plain", kOtherToken, {{"aps", {{"alert", "A plain string alert"}}}});
    send("percent", kToken, alert("100% sure", "wild"));
    send("collapse", kToken, alert("Score", "2-1"), {{"apns-collapse-id", "match-score"}});
    send("chosen-id", kOtherToken, alert("Chosen", "its apns-id"),
         {{"apns-id", "abcdef12-3456-4789-8abc-def012345678"}});
    // Here "harbour" is a key beside "aps" and not text of an alert; the search for that word must
    // not find this push.
    send("background", kToken, {{"aps", {{"content-available", 1}}}, {"harbour", "data only"}},
         {{"apns-push-type", "background"}, {"apns-priority", "5"}});
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it keeps its data in.
    delete inbox_;
    delete ids_;
    delete root_;
  }

  // The names of the pushes a query lists, newest first.
  static std::vector<std::string> names(const std::string& query) {
    std::vector<std::string> found;
    for (const auto& push : inbox_->list(query)) {
      // A push that is none of the suite's shows up as "?", so the comparison fails visibly
      // instead of leaving it out.
      std::string name = "?";
      for (const auto& [known, apnsId] : *ids_) {
        if (push.value("apnsId", "") == apnsId)
          name = known;
      }
      found.push_back(name);
    }
    return found;
  }

  static TemporaryFolder* root_;
  static Inbox* inbox_;
  static std::map<std::string, std::string>* ids_;
};
TemporaryFolder* InboxSearchTest::root_ = nullptr;
Inbox* InboxSearchTest::inbox_ = nullptr;
std::map<std::string, std::string>* InboxSearchTest::ids_ = nullptr;

using Names = std::vector<std::string>;

TEST_F(InboxSearchTest, TextIsFoundInEachFieldItIsLookedFor) {
  struct Case {
    std::string query;
    Names expected;
  };
  // The expected names run newest first, the reverse of the order of sending. Where filters are
  // combined, each must hold: "the" also occurs in the harbour push, but that one went to the
  // other token.
  const std::vector<Case> cases{
      {"?q=harbour", {"harbour"}},        // a title, either case; not the data member
      {"?q=LIGHTHOUSE", {"lighthouse"}},  // a subtitle
      {"?q=ferry%20leaves", {"ferry"}},   // a body
      {"?q=plain%20string", {"plain"}},   // an alert that is text
      {"?q=0a1b2c3d4e5f", {"chosen-id", "plain", "ferry"}},  // a device token
      {"?q=ABCDEF12-3456", {"chosen-id"}},                   // an apns-id
      {"?q=match-sc", {"collapse"}},                         // a collapse id
      {"?q=%25", {"percent"}},                               // no wildcards: % is itself
      {"?q=_", {}},
      {"?q=%27%20OR%201%3D1%20--", {}},
      {"?q=harbour&status=pending", {}},
      {"?q=the&deviceToken=" + kOtherToken, {"ferry"}},
      {"?pushType=background", {"background"}},
      {"?pushType=alert&deviceToken=" + kOtherToken, {"chosen-id", "plain", "ferry"}},
      {"?topic=no.such.topic", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(c.query), c.expected) << c.query;
  // The server's own topic: every push.
  json all = inbox_->list("");
  // Checked before all[0] is read, which an empty list would not have.
  ASSERT_EQ(all.size(), ids_->size());
  EXPECT_EQ(inbox_->list("?topic=" + all[0].value("topic", "")).size(), ids_->size());
}

TEST_F(InboxSearchTest, BeforeASeqPagesThroughTheOlderOnes) {
  json all = inbox_->list("");
  ASSERT_EQ(all.size(), ids_->size());
  std::vector<std::int64_t> seqs;
  for (const auto& push : all)
    seqs.push_back(push.value("seq", std::int64_t(0)));
  for (std::size_t i = 1; i < seqs.size(); ++i)
    EXPECT_GT(seqs[i - 1], seqs[i]) << "newest first, each with its own seq";

  // Three at a time, each page from the last one's oldest.
  std::vector<std::int64_t> paged;
  std::string query = "?limit=3";
  // Eight pushes come as pages of 3, 3 and 2, and the fourth, empty page ends the loop. The bound
  // of ten stops it should the pages never run out.
  for (int page = 0; page < 10; ++page) {
    json rows = inbox_->list(query);
    if (rows.empty())
      break;
    EXPECT_LE(rows.size(), 3u);
    for (const auto& row : rows)
      paged.push_back(row["seq"].get<std::int64_t>());
    // `before` leaves out the seq it names. Were it included, the last row of each page would come
    // again on the next, and `paged` would differ from `seqs`.
    query = "?limit=3&before=" + std::to_string(paged.back());
  }
  EXPECT_EQ(paged, seqs);
  // With a search, paging keeps to the matches.
  Names older =
      names("?q=0a1b2c3d4e5f&before=" + std::to_string(findSeq(all, (*ids_)["chosen-id"])));
  // Three pushes match the token; the newest of them is the starting point and so is not listed
  // again.
  EXPECT_EQ(older, (Names{"plain", "ferry"}));
}

TEST_F(InboxSearchTest, BadQueryValuesAreRefusedEachNamed) {
  for (const std::string& query :
       std::vector<std::string>{"?before=abc", "?before=0", "?before=-3", "?pushType=a%20b",
                                "?q=" + std::string(300, 'x'), "?topic=" + std::string(300, 't')}) {
    auto answer = inbox_->client().Get("/api/notifications" + query);
    ASSERT_TRUE(answer) << query;
    EXPECT_EQ(answer->status, 400) << query << ": " << answer->body;
  }
  // Two bad values at once: the answer must name both, not stop at the first.
  auto answer = inbox_->client().Get("/api/notifications?before=x&pushType=a%20b");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("before"), std::string::npos) << answer->body;
  EXPECT_NE(answer->body.find("pushType"), std::string::npos) << answer->body;
}

}  // namespace
