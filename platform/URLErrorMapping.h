// How a download that curl ended with an error is told to the caller: the
// URL error code and a description for people, from curl's result and what
// was known about the download when it ended. A pure function: everything it
// reads is in `DownloadFailureFacts`, so it can be checked without a network.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "content/NSError.h"

namespace url_loading::detail {

// Why a download is stopped before curl finishes it. The first reason given
// is the one reported.
enum class StopReason : int { kNone, kCancelled, kExiting, kStalled };

// What a failed download's description may draw on.
struct DownloadFailureFacts {
  StopReason stop = StopReason::kNone;
  std::string currentURL;   // the URL curl was loading when it failed
  std::string redirectURL;  // where a redirect pointed next; empty when none
  long redirectCount = 0;   // redirects followed before it failed
  std::string curlMessage;  // curl's error buffer; may be empty
  long connectErrno = 0;    // the system's error from connecting, 0 when none
  int writeErrno = 0;       // the system's error from writing the file, 0 when none
  bool connected = false;   // a connection was up and a request went out
  double elapsedSeconds = 0;
  double requestLimit = 0;  // the configuration's timeouts, in seconds
  double resourceLimit = 0;
  long maximumRedirects = 0;
  std::string directory;  // where the body was being written
};

// The NSURLErrorDomain error for curl's `code`.
std::shared_ptr<NSError> downloadError(CURLcode code, const DownloadFailureFacts& facts);

// The error of a download stopped for `reason` (cancelled, or the process
// exiting) before or while curl ran it.
std::shared_ptr<NSError> stoppedError(StopReason reason);

std::shared_ptr<NSError> urlError(long code, std::string description);

}  // namespace url_loading::detail
