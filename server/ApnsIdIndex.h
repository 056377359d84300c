// Where the push log's rows of each apns-id are, held in memory: the log's
// file keeps no index on the random apnsId (one costs a random page a push,
// more than half of the write rate), so without this a lookup by apnsId
// reads the log from its newest row down, tens of milliseconds on a big log
// and longest for an apnsId that is not there, which is what a test waiting
// for a push meets first.
//
// An entry is kept per 64-bit hash of an apnsId: how many rows have an
// apnsId of that hash and the newest of them, when it is known. The answer
// is "absent" (no row has it), "at seq" (read that row and compare its
// apnsId: another apnsId may share the hash) or "unknown" (read the log as
// before: the newest of several rows was removed, or the index is not built
// yet). It is never wrong, at most slower.
//
// Changes made while a batch is open are undone with the batch when it is
// rolled back. A log opened with rows in it is indexed from a snapshot of
// them taken at open (`beginBuilding`), read off the log's lock; the rows
// written or removed meanwhile are counted against it when the snapshot's
// entries are merged (`finishBuilding`).
//
// Not thread-safe: the push log's lock guards every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace push_server {

class ApnsIdIndex {
 public:
  struct Entry {
    std::uint32_t rows = 0;
    std::int64_t newest = 0;  // 0: not known
  };
  using Entries = std::unordered_map<std::uint64_t, Entry>;

  enum class Answer { kAbsent, kAt, kUnknown };
  struct Lookup {
    Answer answer = Answer::kUnknown;
    std::int64_t seq = 0;  // for kAt
  };

  static std::uint64_t keyOf(std::string_view apnsId);

  // A new, empty log's index: every lookup answers from it at once.
  ApnsIdIndex() = default;

  Lookup lookup(std::string_view apnsId) const;
  // A row with `apnsId` was written as `seq` (newer than every row indexed).
  void added(std::string_view apnsId, std::int64_t seq);
  // The row `seq` with `apnsId` was removed.
  void removed(std::string_view apnsId, std::int64_t seq);

  // The log's batch: changes from now on are undone by rollBack.
  void beginBatch();
  void commit();
  void rollBack();

  // The log held rows up to `snapshotSeq` when it opened; until
  // finishBuilding every lookup answers kUnknown.
  void beginBuilding(std::int64_t snapshotSeq);
  // The snapshot's rows, one entry per hash (as `add` makes them).
  void finishBuilding(Entries snapshot);
  bool built() const { return !building_; }
  // Counts one row of a snapshot being read into `entries`.
  static void add(Entries& entries, std::uint64_t key, std::int64_t seq);

 private:
  struct Change {
    std::uint64_t key = 0;
    std::optional<Entry> before;   // nothing: there was no entry
    bool snapshotRemoval = false;  // a row was added to `snapshotRemovals_`
  };
  // Keeps what `key`'s entry is now, for rollBack.
  void remember(std::uint64_t key);

  Entries entries_;
  bool inBatch_ = false;
  std::vector<Change> changes_;  // this batch's, oldest first
  bool building_ = false;
  std::int64_t snapshotSeq_ = 0;
  // Rows of the snapshot removed before it was merged.
  std::vector<std::pair<std::uint64_t, std::int64_t>> snapshotRemovals_;
};

}  // namespace push_server
