#include "platform/URLTaskRegistry.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"

namespace url_loading::detail {

namespace {

constexpr std::string_view kLogCategory = "URLSession";

class Registry {
 public:
  void start(std::shared_ptr<Transfer> transfer, std::shared_ptr<NSURLSessionDownloadTask> task);
  void finish(std::uint64_t id, std::shared_ptr<Transfer> transfer);
  bool waitForAll(std::chrono::milliseconds timeout);
  int outstanding();
  void cancelAll();
  void track(const std::shared_ptr<Transfer>& transfer);
  void cancelRequest(const std::string& request);
  void shutdown();
  bool exiting() const { return exiting_.load(); }

 private:
  struct Worker {
    std::uint64_t id;
    std::thread thread;
    std::shared_ptr<Transfer> transfer;  // for stopping it at exit; dropped when it finishes
    bool finished = false;
  };

  // Threads whose download has finished, for joining outside the lock.
  std::vector<std::thread> takeFinishedLocked() {
    std::vector<std::thread> done;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished) {
        done.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  // Every task made for a request, idle, running or done, until it is gone.
  std::list<std::weak_ptr<Transfer>> tagged_;
  std::uint64_t nextId_ = 1;
  int outstanding_ = 0;
  std::atomic<bool> exiting_{false};
};

// Never destroyed: workers and late callers may still reach it while the
// process exits. The exit guard below stops and joins the workers.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Stops every running download at static destruction and joins its thread,
// so that no download thread outlives main.
struct ExitGuard {
  ~ExitGuard() { registry().shutdown(); }
};

void runDownload(std::uint64_t id,
                 std::shared_ptr<Transfer> transfer,
                 std::shared_ptr<NSURLSessionDownloadTask> task) {
  // The download's records carry the request it was started for.
  LogRequestScope scope(transfer->request);
  const Clock::time_point started = Clock::now();
  Outcome outcome;
  try {
    outcome = download(*transfer, registry().exiting());
  } catch (const std::exception& e) {
    outcome = Outcome{};
    outcome.error = urlError(NSURLErrorUnknown, std::string("The download failed: ") + e.what());
  }
  NSURLSessionDownloadCompletion completion;
  {
    std::lock_guard lock(transfer->mutex);
    transfer->phase = Transfer::Phase::kDone;
    completion = std::move(transfer->completion);
    transfer->completion = nullptr;
  }
  // At exit the log may already be torn down; the completion still hears of it.
  const bool exiting = registry().exiting();
  if (!exiting)
    logOutcome(*transfer, outcome, Clock::now() - started);

  if (completion) {
    std::optional<URL> location;
    if (!outcome.file.empty())
      location = URL::fileURLWithPath(outcome.file);
    try {
      completion(std::move(location), outcome.response, outcome.error);
    } catch (const std::exception& e) {
      if (!exiting)
        platformLog(LogLevel::kError, kLogCategory,
                    std::string("a download's completion threw: ") + e.what());
    } catch (...) {
      if (!exiting)
        platformLog(LogLevel::kError, kLogCategory, "a download's completion threw");
    }
  }
  // Whatever the completion holds goes before the download counts as done.
  completion = nullptr;
  removeIfStillThere(outcome);
  task.reset();
  registry().finish(id, std::move(transfer));
}

void Registry::start(std::shared_ptr<Transfer> transfer,
                     std::shared_ptr<NSURLSessionDownloadTask> task) {
  // libcurl, and the TLS library under it, start first: their exit-time
  // clean-up then runs after the guard below has stopped every download.
  (void)curlGlobalInit();
  // Made with the first download, so at exit it runs before anything that
  // existed earlier is torn down.
  static ExitGuard exitGuard;
  (void)exitGuard;

  std::vector<std::thread> done;
  std::thread joinNow;
  {
    std::lock_guard lock(mutex_);
    done = takeFinishedLocked();
    std::uint64_t id = nextId_++;
    std::thread thread(runDownload, id, transfer, std::move(task));
    ++outstanding_;
    if (exiting_) {
      // Past the exit guard nothing would join this thread later: the
      // download ends at once as cancelled, and is waited for here.
      joinNow = std::move(thread);
    } else {
      workers_.push_back(Worker{id, std::move(thread), std::move(transfer)});
    }
  }
  for (std::thread& thread : done)
    thread.join();
  if (joinNow.joinable())
    joinNow.join();
}

void Registry::finish(std::uint64_t id, std::shared_ptr<Transfer> transfer) {
  std::shared_ptr<Transfer> held;
  {
    std::lock_guard lock(mutex_);
    for (Worker& worker : workers_) {
      if (worker.id == id) {
        held = std::move(worker.transfer);
        break;
      }
    }
  }
  // The task's state, its session and whatever they hold go here, outside
  // the lock and before the download counts as done.
  held.reset();
  transfer.reset();
  {
    std::lock_guard lock(mutex_);
    --outstanding_;
    for (Worker& worker : workers_) {
      if (worker.id == id) {
        worker.finished = true;
        break;
      }
    }
  }
  changed_.notify_all();
}

bool Registry::waitForAll(std::chrono::milliseconds timeout) {
  std::vector<std::thread> done;
  bool none;
  {
    std::unique_lock lock(mutex_);
    none = changed_.wait_for(lock, timeout, [this] { return outstanding_ == 0; });
    done = takeFinishedLocked();
  }
  for (std::thread& thread : done)
    thread.join();
  return none;
}

int Registry::outstanding() {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

void Registry::cancelAll() {
  std::lock_guard lock(mutex_);
  for (Worker& worker : workers_) {
    if (worker.transfer && !worker.finished)
      worker.transfer->requestStop(StopReason::kCancelled);
  }
}

void Registry::track(const std::shared_ptr<Transfer>& transfer) {
  std::lock_guard lock(mutex_);
  tagged_.remove_if([](const std::weak_ptr<Transfer>& entry) { return entry.expired(); });
  tagged_.push_back(transfer);
}

void Registry::cancelRequest(const std::string& request) {
  // Stopped, and let go of, outside the lock: the last reference to a task
  // may be the one taken here, and its completion may hold anything.
  std::vector<std::shared_ptr<Transfer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tagged_.begin(); it != tagged_.end();) {
      std::shared_ptr<Transfer> transfer = it->lock();
      if (!transfer) {
        it = tagged_.erase(it);
        continue;
      }
      if (transfer->request == request)
        matching.push_back(std::move(transfer));
      ++it;
    }
  }
  for (const auto& transfer : matching)
    transfer->requestStop(StopReason::kCancelled);
}

void Registry::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    for (Worker& worker : workers_) {
      if (worker.transfer)
        worker.transfer->requestStop(StopReason::kExiting);
    }
    all.splice(all.end(), workers_);
  }
  for (Worker& worker : all) {
    if (worker.thread.joinable())
      worker.thread.join();
  }
}

}  // namespace

void trackRequestTask(const std::shared_ptr<Transfer>& transfer) {
  registry().track(transfer);
}

void startDownload(std::shared_ptr<Transfer> transfer,
                   std::shared_ptr<NSURLSessionDownloadTask> task) {
  registry().start(std::move(transfer), std::move(task));
}

void stopAllDownloadsForExit() {
  registry().shutdown();
}

}  // namespace url_loading::detail

namespace url_loading {

bool waitForAllTasks(std::chrono::milliseconds timeout) {
  return detail::registry().waitForAll(timeout);
}

void cancelAllTasks() {
  detail::registry().cancelAll();
}

int outstandingTasks() {
  return detail::registry().outstanding();
}

void cancelTasksOfRequest(const std::string& requestIdentifier) {
  if (!requestIdentifier.empty())
    detail::registry().cancelRequest(requestIdentifier);
}

}  // namespace url_loading
