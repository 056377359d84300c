#include "server/PushLogWriter.h"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <utility>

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

void PushLogWriter::run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::deque<Queued> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty())
        return;  // ending, and everything written
      taken.swap(queue_);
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
    for (auto& queued : taken) {
      queued.batch.durable = durable;
      queued.back->returned(std::move(queued.batch));
    }
    taken.clear();
    {
      std::lock_guard lock(mutex_);
      done_ += count;
    }
    drained_.notify_all();
  }
}
