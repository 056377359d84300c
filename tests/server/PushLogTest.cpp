// The push log on real SQLite files: what survives a reopen, the one-time
// record of a delivery, the collapse rule whatever order deliveries end in,
// and which pending pushes expire at start; a batch seen by another
// connection only once committed; damaged files refused and left as they
// were; a log written by the server of format version 1 migrated with every
// push kept.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fstream>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/PushLog.h"
#include "tests/support/TestSupport.h"

using namespace apns;
using namespace push_server;

namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;

// A fixed time handed to expirePending in place of a clock reading, so the cases one second apart
// give the same result on every run.
constexpr std::int64_t kNow = 1'800'000'000;  // UNIX seconds

AcceptedPush pushTo(const std::string& token, const std::string& collapseId = "") {
  AcceptedPush push;
  push.deviceToken = token;
  static int counter = 0;
  // Adding the counter to a twelve-digit base keeps the last group twelve digits long, so the id
  // keeps the shape of a UUID: the first call ends in 100000000001. The counter is static and runs
  // on across tests, so no two pushes in one run share an id.
  push.apnsId = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++counter);
  push.uniqueId = "unique";
  push.pushType = "alert";
  push.topic = "com.example.app";
  push.collapseId = collapseId;
  push.payload = R"({"aps":{"alert":"hello"}})";
  return push;
}

// Reports the log's own error text on failure, so a test that cannot open its file says why.
std::unique_ptr<PushLog> openLog(const fs::path& file) {
  std::string error;
  PushLog::OpenFailure failure;
  auto log = PushLog::open(file, &error, &failure);
  EXPECT_TRUE(log) << error;
  return log;
}

// A stored push's record as JSON (null when it has none).
nlohmann::json recordOf(const StoredPush& push) {
  return push.record.empty() ? nlohmann::json() : nlohmann::json::parse(push.record);
}

// "(missing)" is not a status the log uses, so a lost row shows up as a readable mismatch instead
// of an access to an empty result.
std::string statusOf(PushLog& log, std::int64_t seq) {
  auto push = log.find(seq);
  return push ? push->status : "(missing)";
}

// A delivery's report as the delivery workers hand it to the log: encoded
// JSON ("null" for none).
std::string encoded(const nlohmann::json& report) {
  return report.dump();
}

TEST(PushLogTest, PendingPushesAndDeviceStateSurviveAReopen) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  AcceptedPush push = pushTo("aabb");
  push.expiration = kNow + 60;
  // The length is given because the text holds a NUL byte: without it the string would stop after
  // 10 of its 14 bytes. The 0xff byte is never valid in UTF-8, so the payload survives only if it
  // is stored as raw bytes and not as text.
  push.payload = std::string("{\"bytes\":\"\0\xff\"}", 14);
  std::int64_t seq;
  {
    // The inner block destroys this log before the file is opened again, so what is read below
    // comes from the file and not from memory.
    auto log = openLog(file);
    std::string error;
    seq = log->insertPending(push, 1234, &error).value();
    ASSERT_TRUE(log->unregister("ccdd", 99));
    // The last number is how many more pushes the rejection applies to. It is checked after the
    // reopen as remaining, so the count has to be stored along with the reason.
    ASSERT_TRUE(log->queueRejection("aabb", {400, "BadTopic", 2}));
  }
  auto log = openLog(file);
  auto pending = log->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].seq, seq);
  EXPECT_EQ(pending[0].push.payload, push.payload);
  EXPECT_EQ(pending[0].push.expiration, push.expiration);
  EXPECT_EQ(pending[0].receivedAtMs, 1234);
  EXPECT_EQ(log->device("ccdd").unregisteredAtMs, 99);
  ASSERT_EQ(log->device("aabb").rejections.size(), 1u);
  EXPECT_EQ(log->device("aabb").rejections[0].remaining, 2);
}

TEST(PushLogTest, ADeliveryIsRecordedOnce) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  auto seq = log->insertPending(pushTo("aabb"), 1, &error).value();
  EXPECT_EQ(log->recordEncodedDelivery(seq, "shown", encoded({{"title", "first"}}), 2), "shown");
  EXPECT_EQ(log->recordEncodedDelivery(seq, "shown", encoded({{"title", "second"}}), 3),
            std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(log->find(seq)->record)["title"], "first");
  EXPECT_TRUE(log->pending().empty());
}

// Deliveries of pushes with one collapse id, ended in the order given; the
// statuses after each.
struct CollapseCase {
  std::string name;
  std::vector<int> endOrder;  // indexes of the three pushes
  // Indexed by the order in which the pushes were accepted, not by endOrder, and compared once
  // after all of them have ended.
  std::vector<std::string> statuses;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const CollapseCase& c, std::ostream* out) {
  *out << c.name;
}

class CollapseTest : public ::testing::TestWithParam<CollapseCase> {};

TEST_P(CollapseTest, OnlyTheLatestShownPushStaysShown) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 3; ++i)
    seqs.push_back(log->insertPending(pushTo("aabb", "score"), i, &error).value());
  auto other = log->insertPending(pushTo("ccdd", "score"), 9, &error).value();
  for (int index : GetParam().endOrder)
    ASSERT_TRUE(log->recordEncodedDelivery(seqs[index], "shown", encoded({}), 10));
  ASSERT_TRUE(log->recordEncodedDelivery(other, "shown", encoded({}), 10));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(statusOf(*log, seqs[i]), GetParam().statuses[i]) << "push " << i;
  EXPECT_EQ(statusOf(*log, other), "shown");
}

// All three orders expect the same statuses: the order of acceptance decides which push stays, not
// the order in which deliveries end.
INSTANTIATE_TEST_SUITE_P(
    Orders,
    CollapseTest,
    ::testing::Values(CollapseCase{"InOrder", {0, 1, 2}, {"replaced", "replaced", "shown"}},
                      CollapseCase{"Reversed", {2, 1, 0}, {"replaced", "replaced", "shown"}},
                      CollapseCase{"MiddleLast", {0, 2, 1}, {"replaced", "replaced", "shown"}}),
    [](const auto& info) { return info.param.name; });

TEST(PushLogTest, ANotDisplayedPushReplacesNothing) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  auto first = log->insertPending(pushTo("aabb", "score"), 1, &error).value();
  auto second = log->insertPending(pushTo("aabb", "score"), 2, &error).value();
  ASSERT_TRUE(log->recordEncodedDelivery(first, "shown", encoded({}), 3));
  ASSERT_TRUE(log->recordEncodedDelivery(second, "not-displayed", encoded({}), 4));
  EXPECT_EQ(statusOf(*log, first), "shown");
  EXPECT_EQ(statusOf(*log, second), "not-displayed");
}

struct ExpiryCase {
  std::string name;
  std::optional<std::int64_t> expiration;
  bool expires;
};

void PrintTo(const ExpiryCase& c, std::ostream* out) {
  *out << c.name;
}

class ExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiryTest, StoredPushesExpireWhenTheirTimeHasPassed) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  AcceptedPush push = pushTo("aabb");
  push.expiration = GetParam().expiration;
  std::string error;
  ASSERT_TRUE(log->setOffline("aabb", 1));
  std::vector<std::int64_t> discarded;
  auto seq = log->insertStored(push, 1, &discarded, &error).value();
  auto expired = log->expireStored(kNow, 5);
  EXPECT_EQ(expired.size(), GetParam().expires ? 1u : 0u);
  EXPECT_EQ(statusOf(*log, seq), GetParam().expires ? "expired" : "pending");
  // An expired push is not delivered afterwards.
  if (GetParam().expires) {
    EXPECT_EQ(log->recordEncodedDelivery(seq, "shown", encoded({}), 6), std::nullopt);
  }
}

// The limit is strict: a push expires when its time is below the current second, so kNow - 1
// expires and kNow does not. An expiration of 0 is below any present time and expires too, while a
// push without one stays pending.
INSTANTIATE_TEST_SUITE_P(Cases,
                         ExpiryTest,
                         ::testing::Values(ExpiryCase{"NoExpiration", std::nullopt, false},
                                           ExpiryCase{"NowOrNever", 0, true},
                                           ExpiryCase{"Passed", kNow - 1, true},
                                           ExpiryCase{"ThisSecond", kNow, false},
                                           ExpiryCase{"Later", kNow + 3600, false}),
                         [](const auto& info) { return info.param.name; });

TEST(PushLogTest, ClearKeepsPendingPushes) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  auto delivered = log->insertPending(pushTo("aabb"), 1, &error).value();
  auto waiting = log->insertPending(pushTo("aabb"), 2, &error).value();
  ASSERT_TRUE(log->recordEncodedDelivery(delivered, "shown",
                                         encoded({{"attachments", nlohmann::json::array()}}), 3));
  RejectedRequest rejected;
  rejected.status = 400;
  rejected.reason = "BadTopic";
  ASSERT_TRUE(log->insertRejected(rejected, 4));
  EXPECT_EQ(log->clear().size(), 1u);  // the delivered one's report
  auto left = log->list({});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].seq, waiting);
}

// A request the endpoint turned away keeps what it could read and nothing
// more; a push refused after its checks (a device's answer) keeps all of it.
TEST(PushLogTest, RejectedRowsHoldWhatWasKnownOfTheRequest) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  RejectedRequest early;
  early.status = 403;
  early.reason = "InvalidProviderToken";
  early.apnsId = "00000000-0000-4000-8000-000000000001";
  early.deviceToken = "aabb";
  early.topic = "com.example.app";
  early.pushType = "alert";
  early.payload = R"({"aps":{}})";
  auto earlySeq = log->insertRejected(early, 4);
  ASSERT_TRUE(earlySeq);
  AcceptedPush push = pushTo("ccdd", "score");
  push.priority = 5;
  push.expiration = kNow + 60;
  push.authentication = "token";
  push.teamId = "TEAM123456";
  push.keyId = "KEY1234567";
  push.payload = std::string(5000, 'x');
  ApnsResponse gone;
  gone.status = 410;
  gone.reason = "Unregistered";
  auto lateSeq = log->insertRejected(push, gone, 5);
  ASSERT_TRUE(lateSeq);

  auto first = log->find(*earlySeq).value();
  EXPECT_EQ(first.status, "rejected");
  EXPECT_EQ(first.httpStatus, 403);
  EXPECT_EQ(first.reason, "InvalidProviderToken");
  EXPECT_EQ(first.receivedAtMs, 4);
  EXPECT_EQ(first.push.apnsId, early.apnsId);
  EXPECT_EQ(first.push.deviceToken, "aabb");
  EXPECT_EQ(first.push.topic, "com.example.app");
  EXPECT_EQ(first.push.pushType, "alert");
  EXPECT_EQ(first.push.payload, early.payload);
  EXPECT_EQ(first.push.authentication, "");
  EXPECT_EQ(first.push.uniqueId, "");
  EXPECT_EQ(first.push.priority, 10);
  EXPECT_EQ(first.push.expiration, std::nullopt);
  EXPECT_EQ(first.push.collapseId, "");
  EXPECT_EQ(first.push.teamId, "");

  auto second = log->find(*lateSeq).value();
  EXPECT_EQ(second.status, "rejected");
  EXPECT_EQ(second.httpStatus, 410);
  EXPECT_EQ(second.reason, "Unregistered");
  EXPECT_EQ(second.push.uniqueId, push.uniqueId);
  EXPECT_EQ(second.push.priority, 5);
  EXPECT_EQ(second.push.expiration, push.expiration);
  EXPECT_EQ(second.push.collapseId, "score");
  EXPECT_EQ(second.push.authentication, "token");
  EXPECT_EQ(second.push.teamId, "TEAM123456");
  EXPECT_EQ(second.push.keyId, "KEY1234567");
  EXPECT_EQ(second.push.payload, std::string(4096, 'x'));  // its first 4096 bytes
}

// Retention over a log of eight rows, received at 1..8 in order: 2 and 5
// pending, 4 rejected (no report), the others shown.
struct PruneCase {
  std::string name;
  std::int64_t keep, receivedBefore;
  std::size_t most;
  std::vector<std::int64_t> left;  // newest first
  std::size_t reports;
  bool more;
};

class PruneTest : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneTest, RemovesTheOldestRowsNotPendingBeyondTheLimits) {
  const PruneCase& c = GetParam();
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  for (std::int64_t at = 1; at <= 8; ++at) {
    if (at == 4) {
      ApnsResponse refused{400, "", "", "BadTopic", std::nullopt};
      ASSERT_EQ(log->insertRejected(pushTo("aabb"), refused, at), at);
      continue;
    }
    ASSERT_EQ(log->insertPending(pushTo("aabb"), at, &error), at) << error;
    if (at != 2 && at != 5) {
      ASSERT_TRUE(log->recordEncodedDelivery(
          at, "shown", encoded({{"attachments", nlohmann::json::array()}}), at));
    }
  }
  PushLog::Removed removed = log->prune(c.keep, c.receivedBefore, c.most);
  std::vector<std::int64_t> left;
  for (const auto& push : log->list({}))
    left.push_back(push.seq);
  EXPECT_EQ(left, c.left);
  EXPECT_EQ(removed.pushes, 8 - c.left.size());
  EXPECT_EQ(removed.records.size(), c.reports);
  EXPECT_EQ(removed.more, c.more);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    PruneTest,
    ::testing::Values(
        PruneCase{"KeepThree", 3, 0, 100, {8, 7, 6, 5, 2}, 2, false},
        PruneCase{"KeepOne", 1, 0, 100, {8, 5, 2}, 4, false},
        PruneCase{"KeepMoreThanThereAre", 100, 0, 100, {8, 7, 6, 5, 4, 3, 2, 1}, 0, false},
        PruneCase{"ReceivedBeforeFive", 0, 5, 100, {8, 7, 6, 5, 2}, 2, false},
        PruneCase{"AtMostTwoAtATime", 3, 0, 2, {8, 7, 6, 5, 4, 2}, 2, true},
        PruneCase{"EitherLimit", 6, 4, 100, {8, 7, 6, 5, 4, 2}, 2, false},
        PruneCase{"NoLimit", 0, 0, 100, {8, 7, 6, 5, 4, 3, 2, 1}, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST(PushLogTest, RemoveBeforeKeepsPendingPushesAndLaterOnes) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  for (std::int64_t at = 1; at <= 4; ++at) {
    ASSERT_EQ(log->insertPending(pushTo("aabb"), at, &error), at) << error;
    if (at != 2) {
      ASSERT_TRUE(log->recordEncodedDelivery(
          at, "shown", encoded({{"attachments", nlohmann::json::array()}}), at));
    }
  }
  PushLog::Removed removed = log->removeBefore(4);
  EXPECT_EQ(removed.pushes, 2u);
  EXPECT_EQ(removed.records.size(), 2u);
  std::vector<std::int64_t> left;
  for (const auto& push : log->list({}))
    left.push_back(push.seq);
  EXPECT_EQ(left, (std::vector<std::int64_t>{4, 2}));
}

TEST(PushLogTest, FiltersAndOrder) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  auto a = log->insertPending(pushTo("aabb"), 1, &error).value();
  auto b = log->insertPending(pushTo("ccdd"), 2, &error).value();
  auto c = log->insertPending(pushTo("aabb"), 3, &error).value();
  ASSERT_TRUE(log->recordEncodedDelivery(c, "shown", encoded({}), 4));
  auto seqs = [](const std::vector<StoredPush>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows)
      out.push_back(row.seq);
    return out;
  };
  EXPECT_EQ(seqs(log->list({})), (std::vector<std::int64_t>{c, b, a}));
  EXPECT_EQ(seqs(log->list({"aabb", "", 1000})), (std::vector<std::int64_t>{c, a}));
  EXPECT_EQ(seqs(log->list({"aabb", "pending", 1000})), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(seqs(log->list({"", "", 1})), (std::vector<std::int64_t>{c}));
  // Filter values are bound, never part of the statement.
  EXPECT_TRUE(log->list({"' OR 1=1 --", "", 1000}).empty());
}

TEST(PushLogTest, ABatchIsSeenByAnotherConnectionOnlyOnceCommitted) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  auto log = openLog(file);
  auto reader = openLog(file);
  ASSERT_TRUE(log && reader);
  ASSERT_TRUE(log->beginBatch());
  std::string error;
  auto first = log->insertPending(pushTo("aabb"), 1, &error).value();
  auto second = log->insertPending(pushTo("aabb"), 2, &error).value();
  EXPECT_EQ(log->recordEncodedDelivery(first, "shown", encoded({{"title", "t"}}), 3), "shown");
  // A delivery recorded twice is refused without undoing the rest of the
  // batch.
  EXPECT_EQ(log->recordEncodedDelivery(first, "shown", encoded({}), 4), std::nullopt);
  EXPECT_TRUE(reader->list({}).empty());
  ASSERT_TRUE(log->commitBatch());
  EXPECT_FALSE(log->inBatch());
  EXPECT_EQ(statusOf(*reader, first), "shown");
  EXPECT_EQ(statusOf(*reader, second), "pending");
  EXPECT_EQ(nlohmann::json::parse(reader->find(first)->record), (nlohmann::json{{"title", "t"}}));
}

// The scan's answer for a lookup by apnsId: the newest row with it.
std::optional<std::int64_t> newestByScan(PushLog& log, const std::string& apnsId) {
  PushFilter all;
  all.limit = 1'000'000;
  for (const auto& row : log.list(all))
    if (row.push.apnsId == apnsId)
      return row.seq;
  return std::nullopt;
}

std::optional<std::int64_t> seqOf(const std::optional<StoredPush>& push) {
  return push ? std::optional(push->seq) : std::nullopt;
}

// A push written as received at `at`, then delivered as `status` unless
// it stays "pending".
std::int64_t send(PushLog& log,
                  const AcceptedPush& push,
                  std::int64_t at,
                  const std::string& status = "shown") {
  std::string error;
  std::int64_t seq = log.insertPending(push, at, &error).value();
  if (status != "pending") {
    EXPECT_EQ(log.recordEncodedDelivery(seq, status, "{}", at), status);
  }
  return seq;
}

// Lookups by apnsId after the changes that make them hard to answer
// without reading the log: several rows with one apnsId, the newest of them
// removed, all of them removed. Each apnsId sent, and one never sent, is
// found as the newest row with it.
struct LookupCase {
  std::string name;
  std::function<void(PushLog& log, const AcceptedPush& x, const AcceptedPush& y)> change;
};

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, FindsTheNewestRowWithTheApnsId) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  AcceptedPush x = pushTo("aabb"), y = pushTo("ccdd");
  GetParam().change(*log, x, y);
  for (const std::string& apnsId : {x.apnsId, y.apnsId, pushTo("eeff").apnsId})
    EXPECT_EQ(seqOf(log->find(apnsId)), newestByScan(*log, apnsId)) << apnsId;
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    LookupTest,
    ::testing::Values(LookupCase{"OneApnsIdSentThreeTimes",
                                 [](PushLog& log, const AcceptedPush& x, const AcceptedPush&) {
                                   send(log, x, 1, "pending");
                                   send(log, x, 2);
                                   send(log, x, 3);
                                 }},
                      LookupCase{"ClearTakesTheNewestAndLeavesAnOlderPendingOne",
                                 [](PushLog& log, const AcceptedPush& x, const AcceptedPush& y) {
                                   send(log, x, 1, "pending");
                                   send(log, x, 2);
                                   send(log, y, 3);
                                   log.clear();
                                 }},
                      LookupCase{"PruneTakesTheOldest",
                                 [](PushLog& log, const AcceptedPush& x, const AcceptedPush& y) {
                                   send(log, x, 1);
                                   send(log, y, 2);
                                   send(log, x, 3);
                                   send(log, y, 4);
                                   log.prune(2, 0, 100);
                                 }},
                      LookupCase{"RemoveBeforeTakesEveryRowOfOne",
                                 [](PushLog& log, const AcceptedPush& x, const AcceptedPush& y) {
                                   send(log, x, 1);
                                   send(log, x, 2);
                                   send(log, y, 3, "pending");
                                   log.removeBefore(4);
                                 }},
                      LookupCase{"RejectedAndDeliveredAtOnce",
                                 [](PushLog& log, const AcceptedPush& x, const AcceptedPush& y) {
                                   ApnsResponse refused{400, "", "", "BadTopic", std::nullopt};
                                   ASSERT_TRUE(log.insertRejected(x, refused, 1));
                                   std::string error;
                                   std::vector<std::int64_t> replaced;
                                   ASSERT_TRUE(log.insertDelivered(y, 2, "shown", "{}", 2,
                                                                   &replaced, &error));
                                   ASSERT_TRUE(log.insertDelivered(x, 3, "expired", "{}", 3,
                                                                   &replaced, &error));
                                 }}),
    [](const auto& info) { return info.param.name; });

// A log that held pushes at open has its apnsIds read on a thread; the
// pushes written and removed before that read is merged (a batch holds the
// log meanwhile) are counted against it, and nothing is missed or found
// that is gone.
TEST(PushLogTest, ALogChangedWhileItsApnsIdsAreReadFindsEachAsAScanDoes) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  std::vector<AcceptedPush> sent;
  {
    auto log = openLog(file);
    ASSERT_TRUE(log->beginBatch());
    for (std::int64_t at = 1; at <= 50'000; ++at) {
      // Every tenth apnsId again a second time.
      sent.push_back(at % 10 == 0 ? sent[static_cast<std::size_t>(at / 2)] : pushTo("aabb"));
      send(*log, sent.back(), at, at % 7 == 0 ? "pending" : "shown");
    }
    ASSERT_TRUE(log->commitBatch());
  }
  auto log = openLog(file);
  ASSERT_TRUE(log->beginBatch());
  ASSERT_FALSE(log->apnsIdsIndexed()) << "read before the changes below";
  log->prune(40'000, 0, 5'000);
  log->removeBefore(20'000);
  for (std::int64_t at = 50'001; at <= 50'100; ++at) {
    sent.push_back(at % 2 == 0 ? sent[static_cast<std::size_t>(at - 30'000)] : pushTo("aabb"));
    send(*log, sent.back(), at);
  }
  ASSERT_TRUE(log->commitBatch());
  log->prune(30'000, 0, 100);
  for (int waited = 0; !log->apnsIdsIndexed() && waited < 1000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log->apnsIdsIndexed());
  std::map<std::string, std::int64_t> newest;  // by a scan: the newest row with each
  PushFilter all;
  all.limit = 1'000'000;
  for (const auto& row : log->list(all))
    newest.try_emplace(row.push.apnsId, row.seq);
  for (const auto& push : sent) {
    auto found = newest.find(push.apnsId);
    ASSERT_EQ(seqOf(log->find(push.apnsId)),
              found == newest.end() ? std::nullopt : std::optional(found->second))
        << push.apnsId;
  }
  EXPECT_FALSE(log->find(pushTo("aabb").apnsId));
}

// Pushes another connection to the same file wrote are found too.
TEST(PushLogTest, APushAnotherConnectionWroteIsFoundByApnsId) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  auto log = openLog(file);
  auto reader = openLog(file);
  AcceptedPush push = pushTo("aabb");
  EXPECT_FALSE(reader->find(push.apnsId));
  std::int64_t seq = send(*log, push, 1);
  EXPECT_EQ(seqOf(reader->find(push.apnsId)), seq);
}

// Files found in the log's place that cannot be used: each is refused as
// unreadable and left byte for byte as it was.
class DamagedFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedFileTest, IsRefusedAndLeftAsItWas) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  std::string bytes = test_support::readFile(fs::path(QB_PUSH_LOG_CORPUS) / GetParam());
  // Guards the last check of this test: with no bytes to begin with, comparing the file with
  // itself would show little.
  ASSERT_FALSE(bytes.empty());
  // The test works on a copy, so the corpus stays intact even if opening should change the file.
  fs::copy_file(fs::path(QB_PUSH_LOG_CORPUS) / GetParam(), file);
  std::string error;
  // Starts at kNone so that the check below proves open() itself set the reason.
  PushLog::OpenFailure failure = PushLog::OpenFailure::kNone;
  EXPECT_EQ(PushLog::open(file, &error, &failure), nullptr);
  // The caller has to be able to tell a damaged file from other failures, and the error text has
  // to tell the user what to do with it.
  EXPECT_EQ(failure, PushLog::OpenFailure::kUnreadable);
  EXPECT_NE(error.find("move it away"), std::string::npos) << error;
  EXPECT_EQ(test_support::readFile(file), bytes) << "the file was changed";
}

INSTANTIATE_TEST_SUITE_P(Corpus,
                         DamagedFileTest,
                         // crash-3d46…: passes the quick check, but its schema text names a
                         // column "expirationI"; opening it for writing once rewrote its header.
                         // crash-d519…: passes the quick check, but its index pushesByDevice
                         // lacks a row, and recording a delivery through it failed as corrupt.
                         // declared-seq-not-rowid: its column seq is declared "INTEGER
                         // PRIM…AUTOINCREMENT" with garbled bytes, so it is not the rowid; the
                         // names are all there, and a new push's delivery could not be recorded.
                         ::testing::Values("crash-3d46cf9c06e817f2c759f5a6d437bd68e660781a",
                                           "crash-d519e4bb96125c85eb8e26ece8864e0c4c206ca6",
                                           "declared-seq-not-rowid",
                                           "other-version",
                                           "cut-mid-page",
                                           "cut-in-header"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, 10);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

// A log closed cleanly skips the full check at its next open (it would read
// every page of a big log): one damaged after that close, at once and
// without changing its size, is still checked in full and refused.
TEST(PushLogTest, ALogDamagedAfterACleanCloseIsStillRefused) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  {
    auto log = openLog(file);
    ASSERT_TRUE(log);
    std::string error;
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(log->insertPending(pushTo("aabb"), i, &error)) << error;
  }
  EXPECT_TRUE(openLog(file)) << "a log closed cleanly opens";
  auto size = fs::file_size(file);
  {
    std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(std::streamoff(size / 2));
    damage << std::string(1024, '\xff');
  }
  ASSERT_EQ(fs::file_size(file), size);
  std::string error;
  PushLog::OpenFailure failure = PushLog::OpenFailure::kNone;
  EXPECT_EQ(PushLog::open(file, &error, &failure), nullptr);
  EXPECT_EQ(failure, PushLog::OpenFailure::kUnreadable) << error;
}

// Logs this server made, then changed by another program so that every
// column keeps its name: each is judged by its declarations and refused as
// unreadable, left byte for byte as it was.
struct ChangedLayout {
  const char* name;
  const char* sql;
};

class ChangedLayoutTest : public ::testing::TestWithParam<ChangedLayout> {};

TEST_P(ChangedLayoutTest, IsRefusedAndLeftAsItWas) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  {
    auto log = openLog(file);
    ASSERT_TRUE(log);
    std::string error;
    ASSERT_TRUE(log->insertPending(pushTo("aa"), 1, &error)) << error;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, GetParam().sql, nullptr, nullptr, &message);
  std::string said = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << said;
  std::string bytes = test_support::readFile(file);

  std::string error;
  PushLog::OpenFailure failure = PushLog::OpenFailure::kNone;
  EXPECT_EQ(PushLog::open(file, &error, &failure), nullptr);
  EXPECT_EQ(failure, PushLog::OpenFailure::kUnreadable);
  EXPECT_NE(error.find("move it away"), std::string::npos) << error;
  EXPECT_EQ(test_support::readFile(file), bytes) << "the file was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Declarations,
    ChangedLayoutTest,
    ::testing::Values(
        ChangedLayout{"UniqueIndexOfItsOwn", "CREATE UNIQUE INDEX once ON pushes(status);"},
        ChangedLayout{"TriggerOfItsOwn",
                      "CREATE TRIGGER refuse BEFORE INSERT ON pushes "
                      "BEGIN SELECT RAISE(ABORT, 'no'); END;"},
        ChangedLayout{"IndexOverOtherColumns",
                      "DROP INDEX pushesByCollapseId; "
                      "CREATE INDEX pushesByCollapseId ON pushes(deviceToken, collapseId, status) "
                      "WHERE collapseId <> '';"},
        ChangedLayout{"IndexOfVersion1Back", "CREATE INDEX pushesByApnsId ON pushes(apnsId);"},
        ChangedLayout{"IndexMissing", "DROP INDEX pushesByStatus;"},
        ChangedLayout{"ColumnOfAnotherType",
                      "DROP TABLE devices; "
                      "CREATE TABLE devices(token TEXT PRIMARY KEY, unregisteredAt TEXT);"},
        ChangedLayout{"PrimaryKeyThatIsNoRowid",
                      "DROP TABLE devices; "
                      "CREATE TABLE devices(token TEXT, unregisteredAt INTEGER);"},
        ChangedLayout{"ColumnAdded", "ALTER TABLE devices ADD COLUMN note TEXT;"},
        ChangedLayout{"WithoutRowid",
                      "DROP TABLE rejections; "
                      "CREATE TABLE rejections(id INTEGER PRIMARY KEY, token TEXT NOT NULL, "
                      "status INTEGER NOT NULL, reason TEXT NOT NULL, remaining INTEGER NOT "
                      "NULL) WITHOUT ROWID; "
                      "CREATE INDEX rejectionsByToken ON rejections(token, id);"}),
    [](const auto& info) { return std::string(info.param.name); });

// A push delivered before it is written is one row with its outcome: it is
// never pending, its report is kept, and a shown one replaces the device's
// earlier shown pushes with its collapse id (and only those).
TEST(PushLogTest, APushWrittenWithItsOutcomeFollowsTheCollapseRule) {
  TemporaryFolder folder;
  auto log = openLog(folder.path() / "pushes.sqlite");
  std::string error;
  auto earlier = log->insertPending(pushTo("aabb", "score"), 1, &error).value();
  ASSERT_TRUE(log->recordEncodedDelivery(earlier, "shown", encoded({}), 2));
  auto elsewhere = log->insertPending(pushTo("ccdd", "score"), 3, &error).value();
  ASSERT_TRUE(log->recordEncodedDelivery(elsewhere, "shown", encoded({}), 4));
  std::vector<std::int64_t> replaced;
  auto written = log->insertDelivered(pushTo("aabb", "score"), 5, "shown", R"({"title":"new"})", 6,
                                      &replaced, &error);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(written->second, "shown");
  EXPECT_EQ(replaced, (std::vector<std::int64_t>{earlier}));
  EXPECT_EQ(statusOf(*log, earlier), "replaced");
  EXPECT_EQ(statusOf(*log, elsewhere), "shown");
  auto row = log->find(written->first);
  EXPECT_EQ(recordOf(*row)["title"], "new");
  EXPECT_EQ(row->deliveredAtMs, 6);
  EXPECT_EQ(row->receivedAtMs, 5);
  // Not displayed, or expired without a report: nothing replaced.
  auto quiet = log->insertDelivered(pushTo("aabb", "score"), 7, "not-displayed",
                                    R"({"displayed":false})", 8, &replaced, &error);
  ASSERT_TRUE(quiet) << error;
  EXPECT_TRUE(replaced.empty());
  auto expired = log->insertDelivered(pushTo("aabb"), 9, "expired", "null", 10, &replaced, &error);
  ASSERT_TRUE(expired) << error;
  EXPECT_TRUE(recordOf(*log->find(expired->first)).is_null());
  EXPECT_EQ(statusOf(*log, written->first), "shown");
  EXPECT_TRUE(log->pending().empty());
  // Once delivered it is recorded once.
  EXPECT_EQ(log->recordEncodedDelivery(quiet->first, "shown", encoded({}), 11), std::nullopt);
}

// A log written by the server of format version 1 (tests/server/fixtures/
// push-log-v1.sqlite: made by that server, killed with a push still being
// delivered, then checkpointed): it passes the layout check as version 1, is
// migrated on open, and keeps every push, its report, the collapse rule and
// the devices' state; it opens again as it is.
TEST(PushLogTest, AVersion1LogIsMigratedAndKeepsEveryPush) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  fs::copy_file(fs::path(QB_PUSH_LOG_FIXTURES) / "push-log-v1.sqlite", file);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "migrated" : "opened again");
    auto log = openLog(file);
    ASSERT_TRUE(log);
    auto all = log->list({});
    std::vector<std::string> statuses;
    for (const auto& push : all)
      statuses.push_back(push.status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "rejected", "rejected", "rejected",
                                                  "not-displayed", "shown", "replaced"}));
    auto first = log->find("11111111-1111-4111-8111-111111111111");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1);
    EXPECT_EQ(recordOf(*first)["title"], "First score");
    EXPECT_EQ(recordOf(*log->find(2))["title"], "Second score");
    EXPECT_EQ(log->find(2)->push.expiration, 4102444800);
    EXPECT_EQ(recordOf(*log->find(3))["displayed"], false);
    EXPECT_TRUE(recordOf(*log->find(5)).is_null());
    EXPECT_EQ(log->find(6)->reason, "BadTopic");
    ASSERT_EQ(log->pending().size(), 1u);
    EXPECT_EQ(log->pending()[0].seq, 7);
    EXPECT_TRUE(log->device(std::string(64, 'c')).unregisteredAtMs.has_value());
    ASSERT_EQ(log->device(std::string(64, 'd')).rejections.size(), 1u);
    EXPECT_EQ(log->device(std::string(64, 'd')).rejections[0].remaining, 2);
  }
  // New pushes follow the old ones, and the collapse rule reaches back.
  auto log = openLog(file);
  ASSERT_TRUE(log);
  std::string error;
  auto next = log->insertPending(pushTo(std::string(64, 'a'), "score"), 10, &error);
  ASSERT_TRUE(next) << error;
  EXPECT_GT(*next, 7);
  EXPECT_EQ(log->recordEncodedDelivery(*next, "shown", encoded({{"title", "Third"}}), 11), "shown");
  EXPECT_EQ(statusOf(*log, 2), "replaced");
  EXPECT_EQ(log->recordEncodedDelivery(7, "shown", encoded({{"title", "Waits"}}), 12), "shown");
  // Every delivered push's report, old and new, goes with its row.
  EXPECT_EQ(log->clear().size(), 5u);
  EXPECT_TRUE(log->list({}).empty());
}

// A log written by the server of format version 2 (tests/server/fixtures/
// push-log-v2.sqlite: made by that server, killed with a push still being
// delivered, then checkpointed) gets the offline devices' table on open and
// keeps every push and the devices' state; it opens again as it is, and
// offline state written to it survives a reopen.
TEST(PushLogTest, AVersion2LogIsMigratedAndKeepsEveryPush) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  fs::copy_file(fs::path(QB_PUSH_LOG_FIXTURES) / "push-log-v2.sqlite", file);
  const std::string token(64, 'a');
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "migrated" : "opened again");
    auto log = openLog(file);
    ASSERT_TRUE(log);
    std::vector<std::string> statuses;
    for (const auto& push : log->list({}))
      statuses.push_back(push.status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "shown", "rejected", "rejected",
                                                  "not-displayed", "shown", "replaced"}));
    EXPECT_EQ(recordOf(*log->find("33333333-3333-4333-8333-333333333333"))["title"],
              "Second score");
    ASSERT_EQ(log->pendingToDeliver().size(), 1u);
    EXPECT_EQ(log->pendingToDeliver()[0].seq, 7);
    EXPECT_TRUE(log->device(std::string(64, 'c')).unregisteredAtMs.has_value());
    ASSERT_EQ(log->device(std::string(64, 'd')).rejections.size(), 1u);
    EXPECT_EQ(log->isOffline(token), open == 1);
    if (open == 0) {
      ASSERT_TRUE(log->setOffline(token, 5)) << log->lastError();
    }
  }
}

// Store-and-forward in the log: a device's stored pushes are its pending ones
// that came after it went offline; the latest for a topic discards the
// earlier one; only stored pushes expire; online hands back what is stored.
TEST(PushLogTest, AnOfflineDeviceKeepsTheLatestStoredPushForEachTopic) {
  TemporaryFolder folder;
  fs::path file = folder.path() / "pushes.sqlite";
  const std::string token = "aabb", other = "ccdd";
  auto log = openLog(file);
  std::string error;
  auto withTopic = [](AcceptedPush push, const std::string& topic,
                      std::optional<std::int64_t> expiration = std::nullopt) {
    push.topic = topic;
    push.expiration = expiration;
    return push;
  };
  // Queued before the device went offline: delivered as usual, expiration or not.
  auto queued = log->insertPending(withTopic(pushTo(token), "a", kNow - 100), 1, &error).value();
  auto elsewhere = log->insertPending(withTopic(pushTo(other), "a"), 2, &error).value();
  ASSERT_TRUE(log->setOffline(token, 3));
  std::vector<std::int64_t> discarded;
  auto first = log->insertStored(withTopic(pushTo(token), "a"), 4, &discarded, &error).value();
  EXPECT_TRUE(discarded.empty());
  auto otherTopic =
      log->insertStored(withTopic(pushTo(token), "b", kNow + 10), 5, &discarded, &error).value();
  EXPECT_TRUE(discarded.empty());
  auto latest = log->insertStored(withTopic(pushTo(token), "a"), 6, &discarded, &error).value();
  EXPECT_EQ(discarded, (std::vector<std::int64_t>{first}));

  struct Expected {
    std::int64_t seq;
    const char* status;
  };
  for (auto [seq, status] : std::vector<Expected>{{queued, "pending"},
                                                  {elsewhere, "pending"},
                                                  {first, "discarded"},
                                                  {otherTopic, "pending"},
                                                  {latest, "pending"}})
    EXPECT_EQ(statusOf(*log, seq), status) << seq;
  std::vector<std::int64_t> toDeliver;
  for (const auto& push : log->pendingToDeliver())
    toDeliver.push_back(push.seq);
  EXPECT_EQ(toDeliver, (std::vector<std::int64_t>{queued, elsewhere}));
  EXPECT_EQ(log->storedCount(), 2);

  EXPECT_EQ(log->expireStored(kNow + 11, 7), (std::vector<std::int64_t>{otherTopic}));
  EXPECT_EQ(statusOf(*log, queued), "pending") << "only stored pushes expire";

  log.reset();
  log = openLog(file);
  ASSERT_TRUE(log->isOffline(token));
  std::vector<std::int64_t> expired;
  auto stored = log->setOnline(token, kNow + 11, 8, &expired);
  ASSERT_TRUE(stored) << log->lastError();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].seq, latest);
  EXPECT_TRUE(expired.empty());
  EXPECT_FALSE(log->isOffline(token));
  EXPECT_EQ(log->pendingToDeliver().size(), 3u);

  auto devices = log->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].token, token);
  EXPECT_FALSE(devices[0].offlineSinceMs);
  EXPECT_EQ(devices[0].lastPushAtMs, 6);
  EXPECT_EQ(devices[0].counts, (std::vector<std::pair<std::string, std::int64_t>>{
                                   {"discarded", 1}, {"expired", 1}, {"pending", 2}}));
}

}  // namespace
