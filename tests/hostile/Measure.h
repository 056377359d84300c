// Rough measurements while a test runs: resident memory (of this process, or
// of another and its descendants) and the bytes a folder's files take,
// sampled every few milliseconds on a thread of their own, keeping the
// largest value seen.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Sanitized.h"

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

// The bytes the regular files anywhere under `folder` take on disk.
inline std::uint64_t treeBytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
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
  std::uint64_t folderBytesNow() const { return treeBytes(folder_); }

 private:
  void sample() {
    auto rss = processStatusBytes("VmRSS");
    auto folder = treeBytes(folder_);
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

// The resident memory of a process, in bytes; 0 once it is gone.
inline std::uint64_t processRSS(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid)
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// The largest resident memory seen of a process and, separately, of any of
// its descendants, sampled every 10 ms until finish().
class ProcessTreeSampler {
 public:
  explicit ProcessTreeSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!done_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~ProcessTreeSampler() { finish(); }
  ProcessTreeSampler(const ProcessTreeSampler&) = delete;
  ProcessTreeSampler& operator=(const ProcessTreeSampler&) = delete;

  void finish() {
    if (!done_.exchange(true))
      thread_.join();
  }
  std::uint64_t peakRSS() const { return peak_.load(); }
  std::uint64_t peakDescendantRSS() const { return peakDescendant_.load(); }
  bool sawDescendant() const { return sawDescendant_.load(); }

 private:
  void sample() {
    keepPeak(peak_, processRSS(pid_));
    std::vector<pid_t> pending = childrenOf(pid_);
    while (!pending.empty()) {
      pid_t child = pending.back();
      pending.pop_back();
      sawDescendant_ = true;
      keepPeak(peakDescendant_, processRSS(child));
      for (pid_t grandchild : childrenOf(child))
        pending.push_back(grandchild);
    }
  }
  static void keepPeak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    if (value > peak)
      peak = value;
  }

  pid_t pid_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> peakDescendant_{0};
  std::atomic<bool> sawDescendant_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace test_support
