// The delivery queue: pushes waiting for delivery, handed to `concurrency`
// worker threads that each run one delivery at a time through a Deliverer.
// Results are posted back to the event loop (an event made active from the
// worker) and handed to the result handler there, one at a time; so is the
// progress of a running delivery's download, as owned values at the rate the
// extension reports it (a few a second), each before its push's result.
//
// Thread rules: construct, add, stopTaking and destroy on the loop's thread;
// the loop must run for results to arrive. The event_base must have been
// made after evthread_use_pthreads().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/Deliverer.h"
#include "server/PushLog.h"

struct event;
struct event_base;

namespace push_server {

using device::DownloadProgress;

class DeliveryQueue {
 public:
  // Runs on the loop's thread for each push whose delivery ended (a push
  // here reached its device: its expiration no longer counts). The handler
  // may move from both.
  using ResultHandler = std::function<void(StoredPush&, DeliveryOutcome&)>;

  // How far the download of a push being delivered has come.
  struct Progress {
    std::int64_t seq = 0;
    std::string apnsId;
    std::string deviceToken;
    DownloadProgress download;
  };
  using ProgressHandler = std::function<void(const Progress&)>;

  DeliveryQueue(event_base* base,
                Deliverer& deliverer,
                unsigned concurrency,
                ResultHandler onResult);
  // Abandons running deliveries and joins the workers.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void add(StoredPush push);
  // Several at once, with one wake-up for the workers.
  void add(std::vector<StoredPush> pushes);
  // No further push is started; those waiting stay pending in the log.
  void stopTaking();
  // Pushes being delivered whose results have not been handled yet.
  std::size_t running() const;
  std::size_t waiting() const;
  // Called on the loop's thread whenever a result was handled.
  void setOnIdle(std::function<void()> callback) { onResultHandled_ = std::move(callback); }
  // Called on the loop's thread with the progress of running deliveries.
  void setOnProgress(ProgressHandler handler) { onProgress_ = std::move(handler); }

 private:
  struct Result {
    StoredPush push;
    DeliveryOutcome outcome;
  };
  void work();
  void post(Progress progress);
  static void onWake(int, short, void* self);
  void drain();

  Deliverer& deliverer_;
  ResultHandler onResult_;
  std::function<void()> onResultHandled_;
  ProgressHandler onProgress_;
  event* wake_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StoredPush> waiting_;
  std::vector<Result> results_;
  std::vector<Progress> progress_;
  std::size_t running_ = 0;
  bool taking_ = true;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace push_server
