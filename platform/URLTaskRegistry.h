// The process's downloads: each resumed task runs on a thread of its own,
// which the registry keeps until the download has run its completion, joins
// afterwards, and stops and joins at exit so that no download thread outlives
// main. Also implements the url_loading:: calls of NSURLSession.h.
//
// Callable from any thread.
#pragma once

#include <memory>

#include "platform/URLTransfer.h"

namespace url_loading::detail {

// Remembers a task made for a request (its `request` is not empty), so that
// `url_loading::cancelTasksOfRequest` reaches it whether idle or running.
void trackRequestTask(const std::shared_ptr<Transfer>& transfer);

// Runs `transfer` on a new thread: download, log, completion, clean-up.
// `task` is held until the completion has returned.
void startDownload(std::shared_ptr<Transfer> transfer,
                   std::shared_ptr<NSURLSessionDownloadTask> task);

// Stops every running download and waits until each has run its completion
// and removed its file; a download resumed later ends at once, cancelled. For
// the end of the extension's main, before static destruction: a completion
// that ran during it could find what it uses (the media database among them)
// already gone. The same runs at static destruction when main did not call it.
void stopAllDownloadsForExit();

}  // namespace url_loading::detail
