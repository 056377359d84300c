#include "platform/NSURLSession.h"

#include <mutex>

#include "platform/Log.h"
#include "platform/URLLoadingText.h"
#include "platform/URLTaskRegistry.h"
#include "platform/URLTransfer.h"
#include "posix/TemporaryFolder.h"

using url_loading::detail::StopReason;
using url_loading::detail::Transfer;

struct NSURLSessionDownloadTask::State : Transfer {
  using Transfer::Transfer;
};

NSURLSessionDownloadTask::NSURLSessionDownloadTask(std::shared_ptr<NSURLSession> session,
                                                   URL url,
                                                   NSURLSessionDownloadCompletion completion)
    : url_(url), state_(std::make_shared<State>(std::move(session), url, std::move(completion))) {}

NSURLSessionDownloadTask::~NSURLSessionDownloadTask() = default;

void NSURLSessionDownloadTask::resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->phase != Transfer::Phase::kIdle)
      return;
    state_->phase = Transfer::Phase::kRunning;
    state_->directory = posix::temporaryFolder();
  }
  try {
    url_loading::detail::startDownload(state_, state_->task.lock());
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->phase = Transfer::Phase::kIdle;
    throw;
  }
}

void NSURLSessionDownloadTask::cancel() {
  state_->requestStop(StopReason::kCancelled);
}

std::shared_ptr<NSURLSession> NSURLSession::sessionWithConfiguration(
    std::shared_ptr<NSURLSessionConfiguration> configuration) {
  return std::make_shared<NSURLSession>(configuration ? *configuration
                                                      : NSURLSessionConfiguration());
}

std::shared_ptr<NSURLSessionDownloadTask> NSURLSession::downloadTaskWithURL(
    const URL& url,
    NSURLSessionDownloadCompletion completion) {
  std::shared_ptr<NSURLSessionDownloadTask> task(
      new NSURLSessionDownloadTask(weak_from_this().lock(), url, std::move(completion)));
  // Also for a session that no shared_ptr holds: the task keeps its own copy.
  task->state_->configuration = configuration_;
  task->state_->task = task;
  task->state_->request = currentLogRequestIdentifier();
  if (!task->state_->request.empty())
    url_loading::detail::trackRequestTask(task->state_);
  return task;
}
