// The memory footprint of an extension process as the device counts it:
// its private dirty memory plus what of it is swapped out, read from
// /proc/PID/smaps_rollup (or /proc/PID/smaps where there is no rollup).
//
// FootprintSampler reads it every few milliseconds on a thread of its own,
// so that a short peak is seen, keeps the largest value and calls back once
// when a sample goes over the limit. A sample first reads the resident and
// swap counters of /proc/PID/status, which cost little; only when one of
// them has moved (and on the first and last sample, and every 20 samples
// regardless, as a page written in place moves none of them) does it walk
// smaps_rollup again. Its getters may be called from any
// thread; the callbacks run on the sampler's thread. Stop the sampler (or
// destroy it) before the process is reaped, so that no sample or callback
// ever meets a reused pid.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace device {

// The device's memory limit for the extension, in megabytes (2^20 bytes).
// AddressSanitizer and ThreadSanitizer add their shadow memory and quarantine
// to the footprint of an instrumented extension (12 to 17 MB before it does
// anything); a build with one of them gives four times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kDefaultMemoryLimitMB = 96;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kDefaultMemoryLimitMB = 96;
#else
inline constexpr int kDefaultMemoryLimitMB = 24;
#endif
#else
inline constexpr int kDefaultMemoryLimitMB = 24;
#endif
inline constexpr std::uint64_t kDefaultMemoryLimitBytes = std::uint64_t{kDefaultMemoryLimitMB}
                                                          << 20;

// The footprint of `pid` in bytes now; nothing when it cannot be read (the
// process is gone, or /proc is not readable for it). A process that has
// exited and not yet been reaped reads as 0.
std::optional<std::uint64_t> readFootprint(pid_t pid);

// A size in megabytes (2^20 bytes) for people: "31.2 MB".
std::string megabytesText(std::uint64_t bytes);

class FootprintSampler {
 public:
  struct Settings {
    std::chrono::milliseconds interval{5};
    // 0: no limit.
    std::uint64_t limitBytes = 0;
    // Called once, with the sample that went over the limit.
    std::function<void(std::uint64_t bytes)> onOverLimit;
    // Called with every sample; may be empty.
    std::function<void(std::uint64_t bytes)> onSample;
  };

  // Takes the first sample before returning, then samples until stop().
  FootprintSampler(pid_t pid, Settings settings);
  ~FootprintSampler();
  FootprintSampler(const FootprintSampler&) = delete;
  FootprintSampler& operator=(const FootprintSampler&) = delete;

  // Ends sampling (after one last sample) and joins the thread; no callback
  // runs once it has returned. It does not wait out the interval: the
  // sampler's pause between samples ends at once. A second call does nothing.
  void stop();

  std::uint64_t peakBytes() const { return peak_.load(); }
  // The latest sample.
  std::uint64_t lastBytes() const { return last_.load(); }
  bool overLimit() const { return overLimit_.load(); }
  // Whether any sample could be read at all.
  bool measured() const { return measured_.load(); }

  // RssAnon, RssFile, RssShmem and VmSwap of /proc/PID/status, in kB.
  using Counters = std::array<std::uint64_t, 4>;

 private:
  // At most this many samples in a row are taken from unchanged counters.
  static constexpr int kFullEvery = 20;

  // `full`: read smaps_rollup whatever the counters say (the first and the
  // last sample).
  void sample(bool full = false);

  pid_t pid_;
  Settings settings_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> last_{0};
  std::atomic<bool> overLimit_{false};
  std::atomic<bool> measured_{false};
  // The sampler's thread's own: the counters at the last full reading.
  std::optional<Counters> counters_;
  int unchanged_ = 0;
  std::mutex mutex_;  // guards `stopping_`
  std::condition_variable wake_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace device
