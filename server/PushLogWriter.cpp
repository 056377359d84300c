#include "server/PushLogWriter.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "posix/Clock.h"

namespace push_server {

PushLogWriter::PushLogWriter(PushLog& log) : log_(log) {
  thread_ = std::thread([this] { run(); });
}

PushLogWriter::~PushLogWriter() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void PushLogWriter::submit(LogBatch batch, LogBatchReturn& back) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(batch), &back});
    ++submitted_;
  }
  wake_.notify_one();
}

void PushLogWriter::drain() {
  std::unique_lock lock(mutex_);
  std::size_t until = submitted_;
  drained_.wait(lock, [&] { return done_ >= until; });
}

namespace {
// Rows a removal of old pushes takes at most: a short transaction between
// two batches.
constexpr std::size_t kPruneRows = 256;
constexpr std::size_t kPruneRowsAtMost = 4096;
// Steps written after which a removal is due even while batches keep coming.
constexpr std::size_t kPruneEverySteps = 256;
// Idle time after writes after which a removal is due.
constexpr auto kPruneWhenIdle = std::chrono::milliseconds(100);
// While idle, how often the age limit is looked at.
constexpr auto kAgeCheckEvery = std::chrono::seconds(60);
}  // namespace

void PushLogWriter::setRetention(LogRetention retention,
                                 std::function<void(const PushLog::Removed&)> removed) {
  {
    std::lock_guard lock(mutex_);
    retention_ = retention;
    removed_ = std::move(removed);
    pruneDue_ = retention.enabled();
  }
  wake_.notify_one();
}

bool PushLogWriter::pruneOnce() {
  LogRetention retention;
  {
    std::lock_guard lock(mutex_);
    retention = retention_;
  }
  // As many rows as were written since the last removal (a few hundred at
  // least, a few thousand at most), so that removing keeps up with writing.
  std::size_t most = std::clamp(writtenSincePrune_, kPruneRows, kPruneRowsAtMost);
  writtenSincePrune_ = 0;
  std::int64_t before = 0;
  if (retention.keepDays > 0) {
    before = posix::unixMilliseconds() -
             static_cast<std::int64_t>(retention.keepDays * 86400.0 * 1000.0);
  }
  PushLog::Removed removed = log_.prune(retention.keep, before, most);
  if (removed.pushes > 0 && removed_)
    removed_(removed);
  return removed.more;
}

void PushLogWriter::run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::deque<Queued> taken;
  for (;;) {
    bool prune = false;
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return ending_ || !queue_.empty() || pruneDue_; };
      if (retention_.enabled() && writtenSincePrune_ > 0) {
        if (!wake_.wait_for(lock, kPruneWhenIdle, ready))
          pruneDue_ = true;
      } else if (retention_.keepDays > 0) {
        if (!wake_.wait_for(lock, kAgeCheckEvery, ready))
          pruneDue_ = true;
      } else {
        wake_.wait(lock, ready);
      }
      if (queue_.empty()) {
        if (ending_)
          return;  // ending, and everything written
        pruneDue_ = false;
        prune = true;
      } else {
        taken.swap(queue_);
      }
    }
    if (prune) {
      bool more = pruneOnce();
      std::lock_guard lock(mutex_);
      pruneDue_ = pruneDue_ || more;
      continue;
    }
    bool durable = false;
    std::string why;
    if (log_.beginBatch()) {
      for (auto& queued : taken)
        for (auto& step : queued.batch.steps)
          step->write(log_);
      durable = log_.commitBatch();
    }
    if (!durable)
      why = log_.lastError();
    if (!durable && !failing_) {
      std::fprintf(stderr,
                   "notification-host-serve: the push log cannot be written (%s); the pushes "
                   "taken in meanwhile are answered 500 and not delivered\n",
                   why.c_str());
      failedCommits_ = refusedPushes_ = 0;
      failingSince_ = std::chrono::steady_clock::now();
    } else if (durable && failing_) {
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - failingSince_).count();
      std::fprintf(stderr,
                   "notification-host-serve: the push log is written again, after %zu failed "
                   "commit%s over %.1f s; %zu push%s answered 500 meanwhile\n",
                   failedCommits_, failedCommits_ == 1 ? "" : "s", seconds, refusedPushes_,
                   refusedPushes_ == 1 ? " was" : "es were");
    }
    if (!durable) {
      ++failedCommits_;
      for (const auto& queued : taken)
        for (const auto& step : queued.batch.steps)
          refusedPushes_ += step->takesPush() ? 1 : 0;
    }
    failing_ = !durable;
    std::size_t count = taken.size();
    for (auto& queued : taken)
      writtenSincePrune_ += queued.batch.steps.size();
    for (auto& queued : taken) {
      queued.batch.durable = durable;
      queued.back->returned(std::move(queued.batch));
    }
    taken.clear();
    bool pruneNow = false;
    {
      std::lock_guard lock(mutex_);
      done_ += count;
      // Under a steady load the queue is never empty: one removal after
      // each batch, as large as the batch was, keeps the log within its
      // limits while the next batch gathers.
      if (retention_.enabled() && writtenSincePrune_ >= kPruneEverySteps) {
        pruneDue_ = false;
        pruneNow = true;
      }
    }
    drained_.notify_all();
    if (pruneNow) {
      bool more = pruneOnce();
      std::lock_guard lock(mutex_);
      pruneDue_ = pruneDue_ || more;
    }
  }
}

}  // namespace push_server
