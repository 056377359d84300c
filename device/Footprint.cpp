#include "device/Footprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace device {

namespace {

// The whole of a /proc file; false when it cannot be opened or read.
bool readProcFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char chunk[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0)
      break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

// The sum, in bytes, of the "Private_Dirty:" and "Swap:" lines (given in kB).
std::uint64_t privateDirtyPlusSwap(std::string_view text) {
  std::uint64_t kilobytes = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t skip = 0;
    if (line.starts_with("Private_Dirty:"))
      skip = 14;
    else if (line.starts_with("Swap:"))
      skip = 5;
    else
      continue;
    std::uint64_t value = 0;
    for (char c : line.substr(skip)) {
      if (c >= '0' && c <= '9')
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      else if (c != ' ' && c != '\t')
        break;
    }
    kilobytes += value;
  }
  return kilobytes * 1024;
}

// The kB counts of /proc/PID/status that move whenever the footprint can:
// RssAnon, RssFile, RssShmem and VmSwap. Reading them costs a few
// microseconds; smaps_rollup walks every mapping's page tables, some 300 µs
// for an extension with its libraries mapped.
std::optional<FootprintSampler::Counters> readCounters(pid_t pid) {
  std::string text;
  if (!readProcFile("/proc/" + std::to_string(pid) + "/status", &text))
    return std::nullopt;
  FootprintSampler::Counters counters{};
  constexpr std::string_view kKeys[] = {"RssAnon:", "RssFile:", "RssShmem:", "VmSwap:"};
  std::size_t found = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (!line.starts_with(kKeys[i]))
        continue;
      std::uint64_t value = 0;
      for (char c : line.substr(kKeys[i].size())) {
        if (c >= '0' && c <= '9')
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
        else if (c != ' ' && c != '\t')
          break;
      }
      counters[i] = value;
      ++found;
    }
  }
  // A kernel thread, or a process that has exited, has none of them.
  if (found < std::size(kKeys))
    return std::nullopt;
  return counters;
}

}  // namespace

std::optional<std::uint64_t> readFootprint(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string text;
  if (readProcFile(base + "/smaps_rollup", &text) ||
      (text.clear(), readProcFile(base + "/smaps", &text))) {
    return privateDirtyPlusSwap(text);
  }
  return std::nullopt;
}

std::string megabytesText(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

FootprintSampler::FootprintSampler(pid_t pid, Settings settings)
    : pid_(pid), settings_(std::move(settings)) {
  sample(true);
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The pause between samples, cut short by stop(): the caller is
      // waiting on the join, and the last sample is taken either way.
      wake_.wait_for(lock, settings_.interval, [this] { return stopping_; });
      bool last = stopping_;
      lock.unlock();
      sample(last);
      lock.lock();
    }
  });
}

FootprintSampler::~FootprintSampler() {
  stop();
}

void FootprintSampler::stop() {
  if (stopped_)
    return;
  stopped_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FootprintSampler::sample(bool full) {
  // While none of the resident counters has moved, the footprint has not
  // either: the sample is the last one again, and the page tables are walked
  // at least every kFullEvery samples all the same.
  auto counters = readCounters(pid_);
  if (!full && counters && counters == counters_ && ++unchanged_ < kFullEvery) {
    if (settings_.onSample)
      settings_.onSample(last_.load());
    return;
  }
  unchanged_ = 0;
  counters_ = counters;
  auto bytes = readFootprint(pid_);
  if (!bytes)
    return;
  measured_ = true;
  last_ = *bytes;
  if (*bytes > peak_.load())
    peak_ = *bytes;
  if (settings_.onSample)
    settings_.onSample(*bytes);
  if (settings_.limitBytes > 0 && *bytes > settings_.limitBytes && !overLimit_.exchange(true)) {
    if (settings_.onOverLimit)
      settings_.onOverLimit(*bytes);
  }
}

}  // namespace device
