// A gate for tests that hold a server's answer (a download, a delivery)
// until the test lets it go: handlers `pass` it and wait there, the test
// waits for them to arrive, then `release`s them all. Copies share one gate,
// so a handler may hold a copy past the test's own. Safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace test_support {

class Gate {
 public:
  Gate();

  // Counts an arrival and waits until the gate is released, or `bound`
  // passes (so that a broken test still ends). The arrival's number, from 1.
  int pass(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Counts an arrival without waiting; its number, from 1.
  int arrive();
  // Waits, without counting, until released or `bound` passes; whether
  // released.
  bool waitForRelease(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Waits up to `timeout` until `count` have arrived.
  bool waitForArrivals(int count, std::chrono::milliseconds timeout);
  int arrivals() const;
  // Lets every waiting and later arrival through.
  void release();

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    int arrivals = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace test_support
