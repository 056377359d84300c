// A schedule of steps at random moments, run by a few threads: each request
// has a sequence of steps (start, expiry notice, release, …) whose moments
// are drawn at random; a step runs no earlier than its moment and never
// before the request's previous step has returned, as the platform would call
// a service. Steps of different requests run on whichever thread is free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace race {

using Clock = std::chrono::steady_clock;

// The seed for a run: QB_RACE_SEED when set (to replay a failure), else a
// new one. Tests print it.
inline std::uint64_t seed() {
  if (const char* text = std::getenv("QB_RACE_SEED"))
    return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

class Schedule {
 public:
  struct Step {
    std::chrono::microseconds at;  // from the start of the run
    std::function<void()> action;
  };

  // The steps of one request, in order; their moments must not decrease.
  void add(std::vector<Step> steps) { requests_.push_back(std::move(steps)); }

  // Runs every step on `threads` threads and returns when all have run.
  void run(int threads) {
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      if (!requests_[i].empty())
        ready_.push(Pending{start + requests_[i][0].at, i, 0});
    }
    remaining_ = ready_.size();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([this, start] { work(start); });
    for (auto& worker : workers)
      worker.join();
  }

 private:
  struct Pending {
    Clock::time_point at;
    std::size_t request;
    std::size_t step;
    bool operator>(const Pending& other) const { return at > other.at; }
  };

  void work(Clock::time_point start) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (remaining_ == 0) {
        changed_.notify_all();
        return;
      }
      if (ready_.empty()) {
        changed_.wait(lock);
        continue;
      }
      Pending next = ready_.top();
      if (Clock::now() < next.at) {
        changed_.wait_until(lock, next.at);
        continue;
      }
      ready_.pop();
      lock.unlock();
      requests_[next.request][next.step].action();
      lock.lock();
      if (next.step + 1 < requests_[next.request].size()) {
        ready_.push(Pending{start + requests_[next.request][next.step + 1].at, next.request,
                            next.step + 1});
      } else {
        --remaining_;
      }
      changed_.notify_all();
    }
  }

  std::vector<std::vector<Step>> requests_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> ready_;
  std::size_t remaining_ = 0;
};

}  // namespace race
