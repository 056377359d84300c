// Where the push log's rows of an apns-id may be, held in memory: the log's
// file keeps no index on the random apnsId (one costs a random page a push,
// more than half of the write rate), so without this a lookup by apnsId
// reads the log from its newest row down, tens of milliseconds on a big log
// and longest for an apnsId that is not there, which is what a test waiting
// for a push asks first.
//
// It keeps a 16-bit print of each row's apnsId in the order of the rows'
// sequence numbers, two bytes a row (a million rows: 2 MB). A lookup goes
// through the prints from the newest and names the rows whose print
// matches; the log reads those rows and compares their apnsIds (about one
// row in 65,536 has the print of another apnsId). An apnsId with no row
// has, on a log of a million rows, some 15 rows to read in place of a
// million. Retention counts back the rows it keeps through the prints too.
//
// Rows written while a batch is open, and rows removed, are taken back
// with the batch when it is rolled back. A log opened with rows in it is
// indexed from a snapshot of them taken at open (`beginBuilding`), read off
// the log's lock; until it is merged (`finishBuilding`) lookups cannot be
// answered, and the rows of the snapshot removed meanwhile are applied to it
// then.
//
// Not thread-safe: the push log's lock guards every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace push_server {

class ApnsIdIndex {
 public:
  // Prints of consecutive sequence numbers from `first`; 0 where no row is.
  struct Snapshot {
    std::int64_t first = 0;
    std::vector<std::uint16_t> prints;
  };

  // A new, empty log's index.
  ApnsIdIndex() = default;

  static std::uint16_t printOf(std::string_view apnsId);

  // The newest row with `apnsId`: each row whose print matches, newest
  // first, is handed to `isIt(seq)` until it says true; nothing when none
  // did. Only once built().
  template <typename IsIt>
  std::optional<std::int64_t> newest(std::string_view apnsId, IsIt&& isIt) const {
    const std::uint16_t print = printOf(apnsId);
    for (std::size_t i = prints_.size(); i-- > 0;) {
      if (prints_[i] == print && isIt(first_ + static_cast<std::int64_t>(i)))
        return first_ + static_cast<std::int64_t>(i);
    }
    return std::nullopt;
  }
  // The seq of the `n`th newest row (from 1); nothing when there are fewer.
  // Only once built().
  std::optional<std::int64_t> nthNewest(std::size_t n) const;
  // A row with `apnsId` was written as `seq`, newer than every row indexed.
  void added(std::string_view apnsId, std::int64_t seq);
  // The row `seq` was removed.
  void removed(std::int64_t seq);

  // The log's batch: changes from now on are undone by rollBack.
  void beginBatch();
  void commit();
  void rollBack();

  // The log held rows up to `snapshotSeq` when it opened; until
  // finishBuilding no lookup is answered.
  void beginBuilding(std::int64_t snapshotSeq);
  void finishBuilding(Snapshot snapshot);
  bool built() const { return !building_; }
  // Notes the row `seq` (after every row noted before) in `snapshot`.
  static void add(Snapshot& snapshot, std::string_view apnsId, std::int64_t seq);

  // Bytes held for the prints.
  std::size_t bytes() const { return prints_.capacity() * sizeof(std::uint16_t); }

 private:
  // Drops removed rows at the front (not inside a batch).
  void trimFront();

  // prints_[i] is the print of the row first_ + i.
  std::int64_t first_ = 1;
  std::vector<std::uint16_t> prints_;
  // How many of the first prints are known to be 0.
  std::size_t zerosAtFront_ = 0;

  bool inBatch_ = false;
  std::size_t batchSize_ = 0;  // prints_.size() when the batch began
  struct Removal {
    std::int64_t seq;
    std::uint16_t print;  // what it was; for a row of the snapshot, unused
    bool ofSnapshot;
  };
  std::vector<Removal> batchRemovals_;  // this batch's, oldest first

  bool building_ = false;
  std::int64_t snapshotSeq_ = 0;
  // Rows of the snapshot removed before it was merged.
  std::vector<std::int64_t> snapshotRemovals_;
};

}  // namespace push_server
