#include "server/ApnsIdIndex.h"

#include <cassert>
#include <functional>

namespace push_server {

std::uint16_t ApnsIdIndex::printOf(std::string_view apnsId) {
  std::uint64_t hash = std::hash<std::string_view>{}(apnsId);
  auto print = static_cast<std::uint16_t>(hash ^ (hash >> 16) ^ (hash >> 32) ^ (hash >> 48));
  return print == 0 ? 1 : print;  // 0 marks a row that is not there
}

std::optional<std::int64_t> ApnsIdIndex::nthNewest(std::size_t n) const {
  for (std::size_t i = prints_.size(); n > 0 && i-- > 0;) {
    if (prints_[i] != 0 && --n == 0)
      return first_ + static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

void ApnsIdIndex::add(Snapshot& snapshot, std::string_view apnsId, std::int64_t seq) {
  if (snapshot.prints.empty())
    snapshot.first = seq;
  assert(seq - snapshot.first >= static_cast<std::int64_t>(snapshot.prints.size()));
  snapshot.prints.resize(static_cast<std::size_t>(seq - snapshot.first), 0);
  snapshot.prints.push_back(printOf(apnsId));
}

void ApnsIdIndex::added(std::string_view apnsId, std::int64_t seq) {
  assert(seq > snapshotSeq_);
  if (prints_.empty())
    first_ = seq;
  assert(seq - first_ >= static_cast<std::int64_t>(prints_.size()));
  // Sequence numbers a rolled-back write or a removed newest row left out
  // are gaps.
  prints_.resize(static_cast<std::size_t>(seq - first_), 0);
  prints_.push_back(printOf(apnsId));
}

void ApnsIdIndex::removed(std::int64_t seq) {
  if (building_ && seq <= snapshotSeq_) {
    snapshotRemovals_.push_back(seq);
    if (inBatch_)
      batchRemovals_.push_back({seq, 0, true});
    return;
  }
  if (seq < first_ || seq - first_ >= static_cast<std::int64_t>(prints_.size()))
    return;
  std::uint16_t& print = prints_[static_cast<std::size_t>(seq - first_)];
  if (inBatch_)
    batchRemovals_.push_back({seq, print, false});
  print = 0;
  if (!inBatch_)
    trimFront();
}

void ApnsIdIndex::beginBatch() {
  assert(!inBatch_ && batchRemovals_.empty());
  inBatch_ = true;
  batchSize_ = prints_.size();
}

void ApnsIdIndex::commit() {
  inBatch_ = false;
  batchRemovals_.clear();
  trimFront();
}

void ApnsIdIndex::rollBack() {
  for (auto removal = batchRemovals_.rbegin(); removal != batchRemovals_.rend(); ++removal) {
    if (removal->ofSnapshot) {
      assert(!snapshotRemovals_.empty() && snapshotRemovals_.back() == removal->seq);
      snapshotRemovals_.pop_back();
    } else {
      prints_[static_cast<std::size_t>(removal->seq - first_)] = removal->print;
    }
  }
  // The batch's rows are the newest ones (nothing is trimmed in a batch).
  prints_.resize(batchSize_);
  zerosAtFront_ = 0;
  inBatch_ = false;
  batchRemovals_.clear();
}

void ApnsIdIndex::trimFront() {
  // The zeros counted before are not counted again.
  std::size_t& removed = zerosAtFront_;
  while (removed < prints_.size() && prints_[removed] == 0)
    ++removed;
  if (removed == prints_.size()) {
    prints_.clear();
    prints_.shrink_to_fit();
    removed = 0;
    return;
  }
  // Moving the rest costs a copy of it: only once a good part is gone.
  if (removed < 4096 && removed * 2 < prints_.size())
    return;
  prints_.erase(prints_.begin(), prints_.begin() + static_cast<std::ptrdiff_t>(removed));
  first_ += static_cast<std::int64_t>(removed);
  removed = 0;
  if (prints_.capacity() > 4 * prints_.size() + 4096)
    prints_.shrink_to_fit();
}

void ApnsIdIndex::beginBuilding(std::int64_t snapshotSeq) {
  assert(prints_.empty());
  building_ = true;
  snapshotSeq_ = snapshotSeq;
}

void ApnsIdIndex::finishBuilding(Snapshot snapshot) {
  assert(building_ && !inBatch_);
  for (std::int64_t seq : snapshotRemovals_) {
    if (seq >= snapshot.first &&
        seq - snapshot.first < static_cast<std::int64_t>(snapshot.prints.size()))
      snapshot.prints[static_cast<std::size_t>(seq - snapshot.first)] = 0;
  }
  snapshotRemovals_.clear();
  snapshotRemovals_.shrink_to_fit();
  // The rows written since open follow the snapshot's.
  if (!snapshot.prints.empty()) {
    if (!prints_.empty()) {
      assert(first_ > snapshotSeq_);
      snapshot.prints.resize(static_cast<std::size_t>(first_ - snapshot.first), 0);
      snapshot.prints.insert(snapshot.prints.end(), prints_.begin(), prints_.end());
    }
    prints_ = std::move(snapshot.prints);
    first_ = snapshot.first;
    zerosAtFront_ = 0;
  }
  building_ = false;
  trimFront();
}

}  // namespace push_server
