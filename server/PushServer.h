// The server's core: the sink the provider endpoint hands accepted pushes to
// (virtual device state first, then the push log, then the delivery queue),
// the record of refused requests, the results of deliveries, and the event
// lines printed for each.
//
// Group commit: what one pass of an event loop takes in (pushes, refused
// requests, delivery results) is one batch for the push log's writer thread,
// which commits every batch waiting in one transaction. Only once the batch
// is back on its loop are its pushes queued, its lines printed and its rows
// announced; the settled callback (the endpoint's releaseAnswers) then sends
// the batch's answers: what the device's state decided, or 500 for every
// push of a batch whose commit failed.
//
// Thread rules: create, use and destroy on the main loop's thread; an intake
// (one an event loop) is used on its loop's thread only. The delivery
// queue's workers reach the server only through the queue's posted results;
// rows are announced (setOnChange) on the main loop's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/AttachmentStore.h"
#include "server/DeliveryQueue.h"
#include "server/PushLog.h"
#include "server/PushLogWriter.h"
#include "server/ServerMetrics.h"
#include "server/Webhooks.h"
#include "server/apns/Push.h"

struct event;
struct event_base;

namespace push_server {

using apns::AcceptedPush;
using apns::ApnsResponse;
using apns::RejectedRequest;
using device::AttachmentStore;

class PushServer;

// The lines on stdout: one JSON object a line (--json), or one readable
// line each. Several threads may print; a line is written whole.
class EventPrinter {
 public:
  EventPrinter(std::FILE* out, bool json) : out_(out), json_(json) {}
  // `event` starts with its "event" member.
  void print(const nlohmann::ordered_json& event, const std::string& readable);
  // A line made by the caller (JSON or readable, as json() says).
  void printLine(std::string line);
  bool json() const { return json_; }
  // Between hold and release the calling thread's lines are buffered;
  // release writes them out in one write.
  void hold();
  void release();

 private:
  void write(const std::string& text);
  std::FILE* out_;
  bool json_;
  std::mutex mutex_;
};

// A step whose push is delivered before it is written.
class AwaitsDelivery {
 public:
  virtual ~AwaitsDelivery() = default;
  virtual void delivered(AcceptedPush push, DeliveryOutcome outcome, std::int64_t atMs) = 0;
};

// What one event loop takes in: pushes the endpoint accepted and requests it
// refused, gathered in a batch a pass and handed to the log's writer; the
// batches coming back, settled on this loop. On its loop's thread only.
class PushIntake : public LogBatchReturn {
 public:
  PushIntake(PushServer& server, event_base* base);
  ~PushIntake() override;
  PushIntake(const PushIntake&) = delete;
  PushIntake& operator=(const PushIntake&) = delete;

  // The endpoint's sink and rejection observer: the answer accept gives is
  // a stand-in; the one to send comes with the settled callback.
  ApnsResponse accept(const AcceptedPush& push);
  void rejected(const RejectedRequest& request);

  // Told after each batch came back, with the answers of its pushes in the
  // order they were accepted. One observer; nullptr removes it.
  void setOnSettled(std::function<void(std::vector<ApnsResponse>& answers)> onSettled) {
    onSettled_ = std::move(onSettled);
  }

  // Adds a step to this pass's batch.
  void add(std::unique_ptr<LogStep> step);
  // The writer's return, on the writer's thread.
  void returned(LogBatch batch) override;
  // Hands this pass's batch to the writer at once, waits for the writer and
  // settles what came back (for tests and for the end).
  void flushAndSettle();
  // For the steps: the answer of an accepted push, in order.
  void answered(ApnsResponse answer) { answers_.push_back(std::move(answer)); }
  // For the steps: a push to deliver once its batch is settled.
  void deliver(StoredPush push) { toDeliver_.push_back(std::move(push)); }
  PushServer& server() { return server_; }
  // Ends this loop's own delivery worker; pushes it has not delivered are
  // neither written nor answered.
  void stopDelivering();

 private:
  void deliveredFirst(StoredPush& push, DeliveryOutcome& outcome);
  void submitReady();
  static void onFlush(int, short, void* self);
  static void onReturned(int, short, void* self);
  void flush();
  void settleReturned();

  PushServer& server_;
  event* flush_ = nullptr;
  event* returned_ = nullptr;
  LogBatch batch_;
  bool flushScheduled_ = false;
  std::mutex mutex_;
  std::vector<LogBatch> back_;
  std::vector<ApnsResponse> answers_;
  std::vector<StoredPush> toDeliver_;
  // Pushes delivered before they are written: by ticket, the step waiting
  // and its pass. Passes' batches wait, in order, for their deliveries.
  std::unique_ptr<DeliveryQueue> quick_;
  std::unordered_map<std::int64_t, std::pair<AwaitsDelivery*, std::uint64_t>> awaiting_;
  std::int64_t lastTicket_ = 0;
  std::uint64_t pass_ = 0;
  std::size_t passWaiting_ = 0;
  struct Open {
    LogBatch batch;
    std::uint64_t pass = 0;
    std::size_t waiting = 0;
  };
  std::deque<Open> open_;
  std::function<void(std::vector<ApnsResponse>&)> onSettled_;
};

class PushServer {
 public:
  PushServer(event_base* base,
             PushLog& log,
             Deliverer& deliverer,
             unsigned concurrency,
             EventPrinter& printer,
             std::string store);

  // Writes what was taken in; answers not yet given are no longer sent.
  ~PushServer();

  // The main loop's intake.
  PushIntake& intake() { return *intakes_.front(); }
  // An intake for another event loop (run on a thread of its own, stopped
  // before the server is destroyed).
  PushIntake& addLoop(event_base* base);
  ApnsResponse accept(const AcceptedPush& push) { return intake().accept(push); }
  void rejected(const RejectedRequest& request) { intake().rejected(request); }

  // At start: pushes stored for offline devices whose expiration passed
  // become "expired"; the other pending pushes of online devices are queued
  // for delivery, oldest first (one that reached an online device expires
  // nothing); a "resumed" line says how many.
  void resumePending();
  // An offline device comes back: its stored pushes (whose expiration has
  // not passed) are queued; how many, or nothing when the log cannot be
  // written. While a device is offline a timer expires its stored pushes.
  std::optional<std::size_t> deviceOnline(const std::string& token);

  // Stops starting deliveries; `onIdle` runs once no delivery is running
  // (at once when none is).
  void stopDelivering(std::function<void()> onIdle);
  std::size_t deliveriesRunning() const { return queue_.running(); }

  // Told the sequence number of every row of the log that was added or
  // changed (accepted, rejected, delivered, replaced, expired); on the
  // main loop's thread. One observer; nullptr removes it.
  void setOnChange(std::function<void(std::int64_t seq)> onChange) {
    onChange_ = std::move(onChange);
  }
  // Told the progress of each running delivery's download (a few times a
  // second at most), on the main loop's thread. One observer; nullptr
  // removes it.
  void setOnProgress(DeliveryQueue::ProgressHandler onProgress) {
    queue_.setOnProgress(std::move(onProgress));
  }
  // More observers beside that one, told the same after it; the id to
  // remove one with. An observer adds or removes none while it is told.
  int addChangeObserver(std::function<void(std::int64_t seq)> observer) {
    changeObservers_.emplace_back(++lastObserverId_, std::move(observer));
    return lastObserverId_;
  }
  void removeChangeObserver(int id) {
    std::erase_if(changeObservers_, [id](const auto& entry) { return entry.first == id; });
  }
  // Delivers a stored push again: a copy of it as a new pending row,
  // committed at once and queued; its sequence number, or nothing when the
  // log cannot be written.
  std::optional<std::int64_t> redeliver(const StoredPush& push);
  // Removes every push that is no longer pending and its attachment files;
  // how many pushes and files went.
  std::pair<std::size_t, std::size_t> clear();
  // The same for the pushes before sequence number `seq`.
  std::pair<std::size_t, std::size_t> removeBefore(std::int64_t seq);
  // Keeps the log within `retention` (the writer removes the oldest pushes
  // that are no longer pending, and their attachment files, between its
  // batches). Before the first push is taken in.
  void setRetention(LogRetention retention);
  // Counts answers and deliveries into `metrics` (which outlives the
  // server; nullptr: none), before the first push is taken in.
  void setMetrics(ServerMetrics* metrics) { metrics_ = metrics; }
  // Posts every delivery's shown line to `webhooks` (which outlive the
  // server; nullptr: none), before the first push is taken in.
  void setWebhooks(Webhooks* webhooks) { webhooks_ = webhooks; }
  // GET /metrics: the counters and the gauges read now, on the main loop's
  // thread.
  std::string metricsText();
  // Waits until everything taken in so far was written and settled.
  void flushWrites() { intake().flushAndSettle(); }

  // The inbox API's view of a stored push, as JSON text: its APNs facts,
  // the members of its delivery record (RecordForm::kStored) and its
  // payload byte for byte as sent.
  std::string describe(const StoredPush& push) const;
  const std::string& store() const { return store_.folder(); }
  const AttachmentStore& attachmentStore() const { return store_; }
  // The log (its calls wait for the writer's transaction).
  PushLog& log() { return log_; }

  // For the steps.
  PushLogWriter& writer() { return writer_; }
  EventPrinter& printer() { return printer_; }
  DeliveryQueue& queue() { return queue_; }
  Deliverer& deliverer() { return deliverer_; }
  // From any loop's thread: told to the observer on the main loop's.
  void changed(std::int64_t seq);
  void printAnswer(const std::string& apnsId,
                   const std::string& token,
                   int status,
                   const std::string& reason,
                   std::optional<std::int64_t> timestamp);
  void printDelivery(const StoredPush& push,
                     const DeliveryOutcome& outcome,
                     const std::string& status);
  void printStored(const StoredPush& push, const std::string& status, std::size_t discarded);
  void printExpired(const std::vector<std::int64_t>& seqs);
  // A delivery whose record was not committed (the log cannot be written):
  // written again half a second later, on the main loop's thread.
  void holdUnwritten(StoredPush& push, DeliveryOutcome& outcome);

 private:
  void delivered(StoredPush& push, DeliveryOutcome& outcome);
  static void onChanged(int, short, void* self);
  static void onExpiryTimer(int, short, void* self);
  static void onUnwritten(int, short, void* self);

  PushLog& log_;
  Deliverer& deliverer_;
  PushLogWriter writer_;
  EventPrinter& printer_;
  AttachmentStore store_;
  DeliveryQueue queue_;
  std::vector<std::unique_ptr<PushIntake>> intakes_;
  std::thread::id mainThread_;
  event* changedEvent_ = nullptr;
  event* expiryTimer_ = nullptr;
  std::mutex changedMutex_;
  std::vector<std::int64_t> changedElsewhere_;
  event* unwrittenEvent_ = nullptr;
  std::vector<std::pair<StoredPush, DeliveryOutcome>> unwritten_;

  std::function<void()> onIdle_;
  std::function<void(std::int64_t)> onChange_;
  std::vector<std::pair<int, std::function<void(std::int64_t)>>> changeObservers_;
  int lastObserverId_ = 0;
  void tellObservers(std::int64_t seq);
  bool stopping_ = false;
  ServerMetrics* metrics_ = nullptr;
  Webhooks* webhooks_ = nullptr;
};

}  // namespace push_server
