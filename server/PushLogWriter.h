// The push log's writer: one thread that applies the server's writes to the
// push log and commits them in groups. Event loops hand it batches of steps
// (a push taken in, a request refused, a delivery's result); it applies every
// batch that waits in one transaction, commits, and hands each batch back
// to where it came from with whether its commit landed. A push's 200 goes
// out only then; while one commit runs, the next group gathers.
//
// Retention (setRetention): between batches, never inside one, the writer
// removes the oldest pushes beyond the limits in short transactions of their
// own (as many rows as were written since the last removal: a few hundred to
// a few thousand): after a batch once a few hundred steps were written since
// the last time, once it has been idle for a moment after writes, and about
// once a minute while idle (for the age limit).
//
// A repeated failure to commit is told on stderr once when it starts and once
// when commits land again, with how many commits failed, for how long, and
// how many pushes were answered 500 meanwhile.
//
// Thread rules: submit and drain from any thread; a step's write runs on the
// writer's thread, its return (LogBatchReturn::returned) is called there
// too and must only post the batch to its loop. Other threads reach the log
// between the writer's transactions (PushLog's own lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/PushLog.h"

namespace push_server {

// One write and what follows from it once its transaction ended.
class LogStep {
 public:
  virtual ~LogStep() = default;
  // On the writer's thread, inside the batch's transaction.
  virtual void write(PushLog& log) = 0;
  // On the loop's thread after the transaction: `durable` when it was
  // committed (nothing of it is in the log otherwise).
  virtual void settle(bool durable) = 0;
  // Whether the step takes a push in (answered 500 when it is not
  // committed), for the counts told when commits land again.
  virtual bool takesPush() const { return false; }
};

struct LogBatch {
  std::vector<std::unique_ptr<LogStep>> steps;
  bool durable = false;
};

// Where a batch goes once its transaction ended.
class LogBatchReturn {
 public:
  virtual ~LogBatchReturn() = default;
  virtual void returned(LogBatch batch) = 0;
};

// How many pushes the log keeps: the newest `keep` (0: any number) and
// those younger than `keepDays` (0: any age); pending pushes always.
struct LogRetention {
  std::int64_t keep = 0;
  double keepDays = 0;
  bool enabled() const { return keep > 0 || keepDays > 0; }
};

class PushLogWriter {
 public:
  explicit PushLogWriter(PushLog& log);
  // Writes what was submitted, then ends the thread.
  ~PushLogWriter();
  PushLogWriter(const PushLogWriter&) = delete;
  PushLogWriter& operator=(const PushLogWriter&) = delete;

  void submit(LogBatch batch, LogBatchReturn& back);
  // Returns once every batch submitted before the call was written and
  // handed back.
  void drain();

  // Turns retention on (before the first submit); `removed` is called on
  // the writer's thread with what each removal took out (for the
  // attachment files).
  void setRetention(LogRetention retention, std::function<void(const PushLog::Removed&)> removed);

 private:
  void run();
  // One removal of old rows; whether more are due.
  bool pruneOnce();

  PushLog& log_;
  std::mutex mutex_;  // the queue
  std::condition_variable wake_, drained_;
  struct Queued {
    LogBatch batch;
    LogBatchReturn* back;
  };
  std::deque<Queued> queue_;
  std::size_t submitted_ = 0, done_ = 0;
  bool ending_ = false;
  bool failing_ = false;
  // Retention, read and written under mutex_ except on the writer's thread.
  LogRetention retention_;
  std::function<void(const PushLog::Removed&)> removed_;
  bool pruneDue_ = false;
  std::size_t writtenSincePrune_ = 0;  // the writer's thread only
  // Since commits began to fail (the writer's thread only).
  std::size_t failedCommits_ = 0, refusedPushes_ = 0;
  std::chrono::steady_clock::time_point failingSince_;
  std::thread thread_;
};

}  // namespace push_server
