// The push server's counters, for GET /metrics on the inbox port (the
// Prometheus text format, version 0.0.4): requests answered by status and
// reason, deliveries by status, the delivery's and the push-to-shown
// durations as histograms, extension processes started and ended by reason.
// The gauges (queue depth, pushes in the log, the log's bytes) are read when
// the text is made and handed in.
//
// Thread rule: every counting call may come from any thread at once. The
// counts of every push (its 200, its delivery) go to the calling thread's
// own shard of relaxed atomics, so that the event loops do not contend on
// one cache line; the rare ones (errors, process ends) take a lock. `text`
// sums the shards on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace push_server {

struct MetricsGauges {
  std::size_t queueWaiting = 0, queueRunning = 0;
  std::vector<std::pair<std::string, std::int64_t>> pushesByStatus;  // rows of the log
  std::uint64_t logFileBytes = 0, logWalBytes = 0;
};

class ServerMetrics {
 public:
  // The upper bounds of the histograms' buckets, in seconds.
  static constexpr std::array<double, 12> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                  0.5,   1,    2.5,   5,    10,  30};

  ServerMetrics() = default;
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // A provider API request answered (reason empty for a 200).
  void answered(int status, const std::string& reason);
  // A delivery recorded as `status` ("shown", "not-displayed", "expired"):
  // how long the device took, and the time from the push's arrival to its
  // record.
  void delivered(const std::string& status, double deliverySeconds, double pushToShownSeconds);
  // An extension process ended; `reason` is one of "idle", "exited",
  // "memory-limit", "grace-passed", "stopped".
  void processEnded(const std::string& reason);
  // How many extension processes were started (read when the text is made).
  void setProcessesStarted(std::function<std::size_t()> started) {
    processesStarted_ = std::move(started);
  }

  std::string text(const MetricsGauges& gauges) const;

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kBuckets = kBounds.size() + 1;  // the last: +Inf
  static constexpr std::size_t kStatuses = 3;                  // shown, not-displayed, expired
  struct Histogram {
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
    std::atomic<std::uint64_t> sumMicros{0};
  };
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> ok{0};
    std::array<std::atomic<std::uint64_t>, kStatuses> deliveries{};
    Histogram delivery, pushToShown;
  };
  Shard& shard();
  static void observe(Histogram& histogram, double seconds);
  void appendHistogram(std::string& out,
                       const char* name,
                       const char* help,
                       Histogram Shard::*which) const;

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> nextShard_{0};
  mutable std::mutex mutex_;  // the maps
  std::map<std::pair<int, std::string>, std::uint64_t> errors_;
  std::map<std::string, std::uint64_t> processEnds_;
  std::function<std::size_t()> processesStarted_;
};

}  // namespace push_server
