#include "server/ApnsIdIndex.h"

#include <cassert>
#include <functional>

namespace push_server {

std::uint64_t ApnsIdIndex::keyOf(std::string_view apnsId) {
  return std::hash<std::string_view>{}(apnsId);
}

ApnsIdIndex::Lookup ApnsIdIndex::lookup(std::string_view apnsId) const {
  if (building_)
    return {};
  auto found = entries_.find(keyOf(apnsId));
  if (found == entries_.end())
    return {Answer::kAbsent, 0};
  if (found->second.newest == 0)
    return {};
  return {Answer::kAt, found->second.newest};
}

void ApnsIdIndex::add(Entries& entries, std::uint64_t key, std::int64_t seq) {
  Entry& entry = entries[key];
  ++entry.rows;
  if (seq > entry.newest)
    entry.newest = seq;
}

void ApnsIdIndex::remember(std::uint64_t key) {
  if (!inBatch_)
    return;
  auto found = entries_.find(key);
  changes_.push_back({key, found == entries_.end() ? std::nullopt : std::optional(found->second)});
}

void ApnsIdIndex::added(std::string_view apnsId, std::int64_t seq) {
  assert(seq > snapshotSeq_);
  std::uint64_t key = keyOf(apnsId);
  remember(key);
  Entry& entry = entries_[key];
  ++entry.rows;
  // A row of the snapshot not merged yet may share the key: the newest is
  // then this one all the same.
  entry.newest = seq;
}

void ApnsIdIndex::removed(std::string_view apnsId, std::int64_t seq) {
  std::uint64_t key = keyOf(apnsId);
  if (building_ && seq <= snapshotSeq_) {
    snapshotRemovals_.emplace_back(key, seq);
    if (inBatch_)
      changes_.push_back({key, std::nullopt, true});
    return;
  }
  auto found = entries_.find(key);
  assert(found != entries_.end() && found->second.rows > 0);
  if (found == entries_.end())
    return;
  remember(key);
  Entry& entry = found->second;
  if (--entry.rows == 0) {
    entries_.erase(found);
    return;
  }
  // The newest of the rest is not known without reading the log.
  if (entry.newest == seq)
    entry.newest = 0;
}

void ApnsIdIndex::beginBatch() {
  assert(!inBatch_ && changes_.empty());
  inBatch_ = true;
}

void ApnsIdIndex::commit() {
  inBatch_ = false;
  changes_.clear();
}

void ApnsIdIndex::rollBack() {
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    if (change->snapshotRemoval) {
      assert(!snapshotRemovals_.empty());
      snapshotRemovals_.pop_back();
    } else if (change->before) {
      entries_[change->key] = *change->before;
    } else {
      entries_.erase(change->key);
    }
  }
  inBatch_ = false;
  changes_.clear();
}

void ApnsIdIndex::beginBuilding(std::int64_t snapshotSeq) {
  assert(entries_.empty());
  building_ = true;
  snapshotSeq_ = snapshotSeq;
}

void ApnsIdIndex::finishBuilding(Entries snapshot) {
  assert(building_ && !inBatch_);
  for (const auto& [key, seq] : snapshotRemovals_) {
    auto found = snapshot.find(key);
    if (found == snapshot.end())
      continue;  // a row written and removed again before the snapshot was read
    if (--found->second.rows == 0)
      snapshot.erase(found);
    else if (found->second.newest == seq)
      found->second.newest = 0;
  }
  snapshotRemovals_.clear();
  // The rows written since open are newer than the snapshot's.
  for (const auto& [key, entry] : entries_) {
    Entry& merged = snapshot[key];
    merged.rows += entry.rows;
    merged.newest = entry.newest;
  }
  entries_ = std::move(snapshot);
  building_ = false;
}

}  // namespace push_server
