// The server's core on the event loop: the sink the provider endpoint hands
// accepted pushes to (virtual device state first, then the push log, then the
// delivery queue), the record of refused requests, the results of
// deliveries, and the event lines printed for each.
//
// Group commit: what one pass of the event loop writes to the push log is
// one transaction, committed by an event that runs after the pass's other
// events (writes no answer waits for, delivery results, within a few
// milliseconds). Only then are its pushes queued, its lines printed and its rows
// announced; the settled callback (the endpoint's releaseAnswers) sends the
// pass's answers after that.
//
// Thread rules: everything runs on the loop's thread; the delivery queue's
// workers only reach it through the queue's posted results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/AttachmentStore.h"
#include "server/DeliveryQueue.h"
#include "server/PushLog.h"
#include "server/apns/Push.h"

struct event;
struct event_base;

// The lines on stdout: one JSON object a line (--json), or one readable
// line each.
class EventPrinter {
 public:
  EventPrinter(std::FILE* out, bool json) : out_(out), json_(json) {}
  // `event` starts with its "event" member.
  void print(const nlohmann::ordered_json& event, const std::string& readable);
  // A line made by the caller (JSON or readable, as json() says).
  void printLine(std::string line);
  bool json() const { return json_; }
  // Between hold and release lines are buffered; release writes them out.
  void hold() { held_ = true; }
  void release();

 private:
  std::FILE* out_;
  bool json_;
  bool held_ = false;
};

class PushServer {
 public:
  PushServer(event_base* base,
             PushLog& log,
             Deliverer& deliverer,
             unsigned concurrency,
             EventPrinter& printer,
             std::string store);

  ~PushServer();

  // The endpoint's sink and rejection observer. The answer accept gives
  // holds only once the pass's batch was committed: see setOnSettled.
  ApnsResponse accept(const AcceptedPush& push);
  void rejected(const RejectedRequest& request);

  // At start: pending pushes whose expiration passed become "expired"; the
  // others are queued for delivery, oldest first.
  void resumePending();

  // Stops starting deliveries; `onIdle` runs once no delivery is running
  // (at once when none is).
  void stopDelivering(std::function<void()> onIdle);
  std::size_t deliveriesRunning() const { return queue_.running(); }

  // Told the sequence number of every row of the log that was added or
  // changed (accepted, rejected, delivered, replaced, expired); on the
  // loop's thread. One observer; nullptr removes it.
  void setOnChange(std::function<void(std::int64_t seq)> onChange) {
    onChange_ = std::move(onChange);
  }
  // Told the progress of each running delivery's download (a few times a
  // second at most), on the loop's thread. One observer; nullptr removes it.
  void setOnProgress(DeliveryQueue::ProgressHandler onProgress) {
    queue_.setOnProgress(std::move(onProgress));
  }
  // Told after each commit of a pass's batch whether it was written (false:
  // nothing of it is in the log, and the answers given for it must become
  // errors). One observer; nullptr removes it.
  void setOnSettled(std::function<void(bool durable)> onSettled) {
    onSettled_ = std::move(onSettled);
  }
  // Delivers a stored push again: a copy of it as a new pending row, queued;
  // its sequence number, or nothing when the log cannot be written.
  std::optional<std::int64_t> redeliver(const StoredPush& push);
  // Removes every push that is no longer pending and its attachment files;
  // how many pushes and files went.
  std::pair<std::size_t, std::size_t> clear();

  // The inbox API's view of a stored push, as JSON text: its APNs facts,
  // the members of its delivery record (RecordForm::kStored) and its
  // payload byte for byte as sent.
  std::string describe(const StoredPush& push) const;
  const std::string& store() const { return store_.folder(); }
  const AttachmentStore& attachmentStore() const { return store_; }
  PushLog& log() { return log_; }

 private:
  void delivered(StoredPush& push, DeliveryOutcome& outcome);
  void printDelivery(const StoredPush& push,
                     const DeliveryOutcome& outcome,
                     const std::string& status);
  // Opens the pass's batch and schedules its commit: at the end of this pass
  // when answers wait for it, else within a few milliseconds.
  void batch(bool answersWait = true);
  // After the commit (`committed`), or in place of it when it failed.
  void afterCommit(std::function<void()> committed, std::function<void()> failed = nullptr);
  static void onSettle(int, short, void* self);
  void settle();
  void printAnswer(const std::string& apnsId,
                   const std::string& token,
                   int status,
                   const std::string& reason,
                   std::optional<std::int64_t> timestamp);

  PushLog& log_;
  EventPrinter& printer_;
  AttachmentStore store_;
  DeliveryQueue queue_;
  void changed(std::int64_t seq) {
    if (onChange_)
      onChange_(seq);
  }

  std::function<void()> onIdle_;
  std::function<void(std::int64_t)> onChange_;
  std::function<void(bool)> onSettled_;
  bool stopping_ = false;
  event* settle_ = nullptr;
  bool settleScheduled_ = false;
  struct Settled {
    std::function<void()> committed, failed;
  };
  std::vector<Settled> unsettled_;
};
