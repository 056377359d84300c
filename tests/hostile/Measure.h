// Rough measurements while a test runs: the process's resident memory and
// the bytes a folder's files take, sampled every few milliseconds on a thread
// of their own, keeping the largest value seen.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace test_support {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 if absent.
inline std::uint64_t processStatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // given in kB
  }
  return 0;
}

// The bytes the regular files directly in `folder` take on disk.
inline std::uint64_t folderBytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
      total += static_cast<std::uint64_t>(std::max<off_t>(info.st_size, info.st_blocks * 512));
  }
  return total;
}

class Sampler {
 public:
  explicit Sampler(std::filesystem::path folder)
      : folder_(std::move(folder)), baselineRSS_(processStatusBytes("VmRSS")) {
    thread_ = std::thread([this] {
      while (!done_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Sampler() { finish(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  void finish() {
    if (!done_.exchange(true)) {
      thread_.join();
      sample();
    }
  }

  // The largest resident memory seen above the one at the start.
  std::uint64_t rssGrowth() const {
    auto peak = peakRSS_.load();
    return peak > baselineRSS_ ? peak - baselineRSS_ : 0;
  }
  std::uint64_t peakFolderBytes() const { return peakFolder_.load(); }
  std::uint64_t folderBytesNow() const { return folderBytes(folder_); }

 private:
  void sample() {
    auto rss = processStatusBytes("VmRSS");
    auto folder = folderBytes(folder_);
    if (rss > peakRSS_)
      peakRSS_ = rss;
    if (folder > peakFolder_)
      peakFolder_ = folder;
  }

  std::filesystem::path folder_;
  std::uint64_t baselineRSS_;
  std::atomic<std::uint64_t> peakRSS_{0};
  std::atomic<std::uint64_t> peakFolder_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace test_support
