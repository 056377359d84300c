#include "server/DeliveryQueue.h"

#include <event2/event.h>

#include <chrono>

#include "posix/Clock.h"

namespace push_server {

using namespace device;

namespace {

// The words of the readable line for `record`.
std::string summaryOf(const DeliveryRecord& record) {
  if (record.status == DeliveryStatus::kNotDisplayed)
    return record.notDisplayedReason;
  std::string title = record.content ? record.content->title() : std::string();
  std::string body = record.content ? record.content->body() : std::string();
  std::string summary = "\"" + title + "\"" + (body.empty() ? "" : " — " + body);
  if (std::size_t count = record.attachments.size())
    summary += " [" + std::to_string(count) + " attachment" + (count == 1 ? "" : "s") + "]";
  return summary;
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
    // A push in this queue reached the device: waiting here is the device's
    // own processing, and expires nothing.
    const double began = posix::seconds();
    DeliveryOutcome outcome =
        deliverer_.deliverWithProgress(push, [this, &push](const DownloadProgress& download) {
          post({push.seq, push.push.apnsId, push.push.deviceToken, download});
        });
    outcome.seconds = posix::seconds() - began;
    // Encoded and freed here rather than on the event loop's thread; the
    // record holds its user info's number texts, so the payload is not read
    // again.
    if (!outcome.abandoned) {
      if (outcome.record) {
        outcome.recordText = encodeDeliveryRecord(*outcome.record, RecordForm::kStored);
        outcome.summary = summaryOf(*outcome.record);
        outcome.record.reset();
      } else {
        outcome.recordText = "null";
      }
    }
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = results_.empty() && progress_.empty();
      results_.push_back({std::move(push), std::move(outcome)});
    }
    // One wake-up for the results that pile up before the loop takes them.
    if (first)
      event_active(wake_, EV_READ, 0);
  }
}

// From the thread that serves the extension, a few times a second at most.
void DeliveryQueue::post(Progress progress) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = results_.empty() && progress_.empty();
    progress_.push_back(std::move(progress));
  }
  if (first)
    event_active(wake_, EV_READ, 0);
}

void DeliveryQueue::onWake(int, short, void* self) {
  static_cast<DeliveryQueue*>(self)->drain();
}

void DeliveryQueue::drain() {
  std::vector<Result> results;
  std::vector<Progress> progress;
  {
    std::lock_guard lock(mutex_);
    results.swap(results_);
    progress.swap(progress_);
  }
  // A push's progress was posted before its result.
  for (const auto& report : progress) {
    if (onProgress_)
      onProgress_(report);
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

}  // namespace push_server
