#include "server/DeliveryQueue.h"

#include <event2/event.h>

#include <chrono>

#include "device/ReportText.h"
#include "posix/Clock.h"

namespace {

// The report as the log keeps it and as the "shown" line carries it, encoded
// here on the worker rather than on the event loop's thread; the numbers of
// its user info as `payload` writes them.
void encodeReport(DeliveryOutcome& outcome, const std::string& payload) {
  const NumberTexts texts = numberTextsOf(payload, "/userInfo");
  outcome.reportText = dumpWithNumberTexts(outcome.report, texts, -1);
  if (!outcome.report.is_object() || outcome.report.empty())
    return;
  bool clash = false;
  for (const char* key : {"event", "apnsId", "deviceToken", "status"})
    clash = clash || outcome.report.contains(key);
  if (!clash) {
    outcome.reportMembers = outcome.reportText.substr(1, outcome.reportText.size() - 2);
    return;
  }
  nlohmann::json rest = outcome.report;
  for (const char* key : {"event", "apnsId", "deviceToken", "status"})
    rest.erase(key);
  if (!rest.empty()) {
    std::string text = dumpWithNumberTexts(rest, texts, -1);
    outcome.reportMembers = text.substr(1, text.size() - 2);
  }
}

}  // namespace

DeliveryQueue::DeliveryQueue(event_base* base,
                             Deliverer& deliverer,
                             unsigned concurrency,
                             ResultHandler onResult)
    : deliverer_(deliverer), onResult_(std::move(onResult)) {
  wake_ = event_new(base, -1, 0, &DeliveryQueue::onWake, this);
  for (unsigned i = 0; i < (concurrency == 0 ? 1 : concurrency); ++i)
    workers_.emplace_back([this] { work(); });
}

DeliveryQueue::~DeliveryQueue() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    taking_ = false;
  }
  changed_.notify_all();
  deliverer_.abandon();
  for (auto& worker : workers_)
    worker.join();
  event_free(wake_);
}

void DeliveryQueue::add(StoredPush push) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(push));
  }
  changed_.notify_one();
}

void DeliveryQueue::add(std::vector<StoredPush> pushes) {
  if (pushes.empty())
    return;
  {
    std::lock_guard lock(mutex_);
    for (auto& push : pushes)
      waiting_.push_back(std::move(push));
  }
  if (pushes.size() == 1)
    changed_.notify_one();
  else
    changed_.notify_all();
}

void DeliveryQueue::stopTaking() {
  {
    std::lock_guard lock(mutex_);
    taking_ = false;
  }
  changed_.notify_all();
}

std::size_t DeliveryQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t DeliveryQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void DeliveryQueue::work() {
  for (;;) {
    StoredPush push;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ending_ || (taking_ && !waiting_.empty()); });
      if (ending_)
        return;
      push = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
    }
    DeliveryOutcome outcome;
    const auto& expiration = push.push.expiration;
    if (expiration && *expiration != 0 && *expiration < posix::unixSeconds()) {
      outcome.status = "expired";
      outcome.report = nullptr;
    } else {
      outcome = deliverer_.deliver(push);
    }
    if (!outcome.abandoned) {
      encodeReport(outcome, push.push.payload);
      if (onWorker_)
        onWorker_(push, outcome);
    }
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = results_.empty();
      results_.push_back({std::move(push), std::move(outcome)});
    }
    // One wake-up for the results that pile up before the loop takes them.
    if (first)
      event_active(wake_, EV_READ, 0);
  }
}

void DeliveryQueue::onWake(int, short, void* self) {
  static_cast<DeliveryQueue*>(self)->drain();
}

void DeliveryQueue::drain() {
  std::vector<Result> results;
  {
    std::lock_guard lock(mutex_);
    results.swap(results_);
  }
  for (auto& result : results) {
    onResult_(result.push, result.outcome);
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    if (onResultHandled_)
      onResultHandled_();
  }
}
