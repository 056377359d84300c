// The push log's index of apns-ids in memory where the log alone cannot
// show it a fault: a batch rolled back takes its additions and removals
// back with it, also removals of rows of a snapshot not merged yet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/ApnsIdIndex.h"

using namespace push_server;

namespace {

struct Expected {
  std::string apnsId;
  ApnsIdIndex::Answer answer;
  std::int64_t seq;
};

struct RollBackCase {
  std::string name;
  std::function<void(ApnsIdIndex&)> change;
  std::vector<Expected> after;
};

class ApnsIdIndexTest : public ::testing::TestWithParam<RollBackCase> {};

TEST_P(ApnsIdIndexTest, AnswersAsTheCommittedRowsAre) {
  ApnsIdIndex index;
  GetParam().change(index);
  for (const Expected& expected : GetParam().after) {
    ApnsIdIndex::Lookup found = index.lookup(expected.apnsId);
    EXPECT_EQ(found.answer, expected.answer) << expected.apnsId;
    if (expected.answer == ApnsIdIndex::Answer::kAt) {
      EXPECT_EQ(found.seq, expected.seq) << expected.apnsId;
    }
  }
}

using enum ApnsIdIndex::Answer;

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ApnsIdIndexTest,
    ::testing::Values(RollBackCase{"ARolledBackBatchTakesItsRowsBack",
                                   [](ApnsIdIndex& index) {
                                     index.added("a", 1);
                                     index.beginBatch();
                                     index.added("a", 2);
                                     index.added("b", 3);
                                     index.rollBack();
                                   },
                                   {{"a", kAt, 1}, {"b", kAbsent, 0}}},
                      RollBackCase{"ARolledBackBatchPutsItsRemovalsBack",
                                   [](ApnsIdIndex& index) {
                                     index.added("a", 1);
                                     index.added("a", 2);
                                     index.beginBatch();
                                     index.removed("a", 2);
                                     index.removed("a", 1);
                                     index.rollBack();
                                   },
                                   {{"a", kAt, 2}}},
                      RollBackCase{"ACommittedBatchKeepsItsChanges",
                                   [](ApnsIdIndex& index) {
                                     index.added("a", 1);
                                     index.beginBatch();
                                     index.added("a", 2);
                                     index.removed("a", 2);
                                     index.added("b", 3);
                                     index.commit();
                                   },
                                   {{"a", kUnknown, 0}, {"b", kAt, 3}}},
                      RollBackCase{"ARemovalFromTheSnapshotRolledBackIsNotCounted",
                                   [](ApnsIdIndex& index) {
                                     index.beginBuilding(2);
                                     index.beginBatch();
                                     index.removed("a", 1);
                                     index.added("c", 3);
                                     index.rollBack();
                                     index.beginBatch();
                                     index.removed("b", 2);
                                     index.commit();
                                     ApnsIdIndex::Entries snapshot;
                                     ApnsIdIndex::add(snapshot, ApnsIdIndex::keyOf("a"), 1);
                                     ApnsIdIndex::add(snapshot, ApnsIdIndex::keyOf("b"), 2);
                                     index.finishBuilding(std::move(snapshot));
                                   },
                                   {{"a", kAt, 1}, {"b", kAbsent, 0}, {"c", kAbsent, 0}}},
                      RollBackCase{"UnknownUntilTheSnapshotIsMerged",
                                   [](ApnsIdIndex& index) {
                                     index.beginBuilding(1);
                                     index.added("b", 2);
                                   },
                                   {{"a", kUnknown, 0}, {"b", kUnknown, 0}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
