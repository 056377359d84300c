// One download as the URL loading system runs it: the state that a download
// task shares with the thread that runs it, what the download came to, and
// the run itself (curl set-up, the transfer loop, the outcome).
//
// Threads: a Transfer is made on the caller's thread; `download` runs on the
// download's own thread; `requestStop` may come from any thread.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/NSURLSession.h"
#include "platform/URLErrorMapping.h"

namespace url_loading::detail {

using Clock = std::chrono::steady_clock;

// What a download task shares with the thread that runs it. The thread holds
// it until the completion has returned, so callers may let go of the task.
struct Transfer {
  enum class Phase { kIdle, kRunning, kDone };

  Transfer(std::shared_ptr<NSURLSession> owner, URL source, NSURLSessionDownloadCompletion done)
      : session(std::move(owner)), url(std::move(source)), completion(std::move(done)) {
    if (session)
      configuration = session->configuration();
  }

  // Stops the download as soon as curl next looks, or before it starts when
  // it is still idle. Does nothing once the download has ended.
  void requestStop(StopReason reason) {
    std::lock_guard lock(mutex);
    if (phase == Phase::kDone)
      return;
    StopReason none = StopReason::kNone;
    stop.compare_exchange_strong(none, reason);
    if (multi)
      curl_multi_wakeup(multi);
  }

  std::mutex mutex;
  Phase phase = Phase::kIdle;  // guarded by mutex
  CURLM* multi = nullptr;      // guarded by mutex; set while curl runs the transfer
  std::atomic<StopReason> stop{StopReason::kNone};

  std::weak_ptr<NSURLSessionDownloadTask> task;
  std::shared_ptr<NSURLSession> session;  // may be empty for a session not held by a shared_ptr
  NSURLSessionConfiguration configuration;
  const URL url;
  NSURLSessionDownloadCompletion completion;  // taken by the worker, run once
  std::string directory;                      // where the body goes; fixed at resume
  std::string request;                        // the request the task was made for; empty when none
};

// What a download came to.
struct Outcome {
  std::string file;  // the downloaded file on success
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<NSURLResponse> response;
  std::shared_ptr<NSError> error;
  long status = 0;
  std::string mimeType;
  std::string finalURL;
  std::int64_t bytes = 0;
  // The length the response gave, or -1 when it gave none.
  std::int64_t expected = -1;
};

// Starts libcurl once for the process; its result ever after.
CURLcode curlGlobalInit();

// Runs `transfer` to its end on the calling thread. `exiting` tells whether
// the process is past its exit guard, in which case nothing is loaded.
Outcome download(Transfer& transfer, bool exiting);

// Logs what the download came to, as one event.
void logOutcome(const Transfer& transfer, const Outcome& outcome, Clock::duration elapsed);

// Removes the downloaded file unless the completion moved it away.
void removeIfStillThere(const Outcome& outcome);

}  // namespace url_loading::detail
