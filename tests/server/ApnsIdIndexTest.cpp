// The push log's prints of apns-ids in memory where the log alone cannot
// show it a fault: a batch rolled back takes its rows and removals back
// with it, also removals of rows of a snapshot not merged yet; the rows
// written while the snapshot is read follow it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/ApnsIdIndex.h"

using namespace push_server;

namespace {

// The rows the index names for `apnsId`, newest first.
std::vector<std::int64_t> candidates(const ApnsIdIndex& index, const std::string& apnsId) {
  // Returning false makes newest() go on to the next older row, so the whole list is collected and
  // not just the first hit.
  std::vector<std::int64_t> seqs;
  index.newest(apnsId, [&](std::int64_t seq) {
    seqs.push_back(seq);
    return false;
  });
  return seqs;
}

// One history of an index and what it must name afterwards. `change` gets a fresh index; `after`
// lists the seqs newest first, and an empty list says that the apns-id must have no rows left.
struct IndexCase {
  std::string name;
  std::function<void(ApnsIdIndex&)> change;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> after;
};

class ApnsIdIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ApnsIdIndexTest, NamesTheCommittedRowsOfEachApnsId) {
  ApnsIdIndex index;
  GetParam().change(index);
  // An index that was never told to build counts as built, so the cases without a snapshot pass
  // here too. The snapshot case passes only because it calls finishBuilding().
  ASSERT_TRUE(index.built());
  for (const auto& [apnsId, seqs] : GetParam().after)
    EXPECT_EQ(candidates(index, apnsId), seqs) << apnsId;
}

// Rows are added in the order given; the case that uses this gives them by ascending seq, as a log
// would hold them.
ApnsIdIndex::Snapshot snapshotOf(std::vector<std::pair<std::string, std::int64_t>> rows) {
  ApnsIdIndex::Snapshot snapshot;
  for (const auto& [apnsId, seq] : rows)
    ApnsIdIndex::add(snapshot, apnsId, seq);
  return snapshot;
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ApnsIdIndexTest,
    ::testing::Values(IndexCase{"ARolledBackBatchTakesItsRowsBack",
                                [](ApnsIdIndex& index) {
                                  index.added("a", 1);
                                  index.beginBatch();
                                  index.added("a", 2);
                                  index.added("b", 3);
                                  index.rollBack();
                                  // Seq 2 belonged to "a" until the rollback. Had the rollback
                                  // left that entry behind, "a" would now list {2, 1} and seq 2
                                  // would stand under two apns-ids.
                                  index.added("b",
                                              2);  // the same seq again, as SQLite hands it out
                                },
                                {{"a", {1}}, {"b", {2}}}},
                      IndexCase{"ARolledBackBatchPutsItsRemovalsBack",
                                [](ApnsIdIndex& index) {
                                  index.added("a", 1);
                                  index.added("a", 2);
                                  index.beginBatch();
                                  // Both rows of "a" go, the newest first, so the rollback has to
                                  // restore the rows and their order: {2, 1}, not {1, 2}.
                                  index.removed(2);
                                  index.removed(1);
                                  index.rollBack();
                                },
                                {{"a", {2, 1}}}},
                      IndexCase{"ACommittedBatchKeepsItsChanges",
                                [](ApnsIdIndex& index) {
                                  index.added("a", 1);
                                  index.beginBatch();
                                  index.added("a", 2);
                                  // The row removed here is older than the batch, while seq 2 was
                                  // added within it; commit() must keep both kinds of change.
                                  index.removed(1);
                                  index.added("b", 5);
                                  index.commit();
                                },
                                {{"a", {2}}, {"b", {5}}}},
                      IndexCase{"RemovedOldestRowsAreDropped",
                                [](ApnsIdIndex& index) {
                                  // Only seq 9,000 is named "a"; every other row has an apns-id of
                                  // its own, such as "x1" for seq 1.
                                  for (std::int64_t seq = 1; seq <= 10'000; ++seq)
                                    index.added(seq == 9'000 ? "a" : "x" + std::to_string(seq),
                                                seq);
                                  // Leaves 9,000 as the oldest row, so whatever the index does to
                                  // drop a long run of removed rows at its old end must stop just
                                  // short of it.
                                  for (std::int64_t seq = 1; seq <= 8'999; ++seq)
                                    index.removed(seq);
                                  // Adding and removing a row at the new end as well: the lookup
                                  // for "a" must pass over 10,001 and still reach 9,000.
                                  index.added("a", 10'001);
                                  index.removed(10'001);
                                },
                                {{"a", {9'000}}, {"x1", {}}, {"x9001", {9'001}}}},
                      IndexCase{"ChangesWhileTheSnapshotIsReadCountAgainstIt",
                                [](ApnsIdIndex& index) {
                                  // 4 is the highest seq in the snapshot handed over below; the
                                  // rows added in the meantime have the seqs 5 and 7, above it.
                                  index.beginBuilding(4);
                                  index.beginBatch();
                                  // Row 1 is known only to the snapshot, which has not arrived.
                                  // The removal must be remembered without the row and forgotten
                                  // again by the rollback, so that 1 is still listed for "a".
                                  index.removed(1);
                                  index.added("c", 5);
                                  index.rollBack();
                                  index.beginBatch();
                                  // This removal is committed, so "b" ends up empty although the
                                  // snapshot still names seq 2.
                                  index.removed(2);
                                  index.added("a", 7);
                                  index.commit();
                                  EXPECT_FALSE(index.built());
                                  // The merge puts the snapshot's rows behind those written
                                  // meanwhile: "a" gets 7 from the batch, then 4 and 1 from the
                                  // snapshot.
                                  index.finishBuilding(snapshotOf({{"a", 1}, {"b", 2}, {"a", 4}}));
                                },
                                {{"a", {7, 4, 1}}, {"b", {}}, {"c", {}}}}),
    [](const auto& info) { return info.param.name; });

// Retention counts back the rows to keep through the index: removed rows
// are not counted.
TEST(ApnsIdIndexCount, TheNthNewestRowSkipsRemovedOnes) {
  // Rows 1, 3, 5 and 8 remain, so counting from the newest gives 8, 5, 3, 1. The count is of rows
  // and not of seqs: neither the removed 2 and 4 nor the never used 6 and 7 take a place, and a
  // fifth row does not exist.
  ApnsIdIndex index;
  for (std::int64_t seq = 1; seq <= 5; ++seq)
    index.added("a" + std::to_string(seq), seq);
  index.removed(2);
  index.removed(4);
  index.added("b", 8);  // after a gap
  EXPECT_EQ(index.nthNewest(1), 8);
  EXPECT_EQ(index.nthNewest(2), 5);
  EXPECT_EQ(index.nthNewest(3), 3);
  EXPECT_EQ(index.nthNewest(4), 1);
  EXPECT_EQ(index.nthNewest(5), std::nullopt);
}

}  // namespace
