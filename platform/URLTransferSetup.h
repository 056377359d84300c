// The curl side of one download: what its callbacks share while curl runs
// it, and the options it is run with. Used only on the download's own thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "platform/URLTransfer.h"

namespace url_loading::detail {

// One download's state while curl runs it; the callbacks run on the worker.
struct Run {
  Transfer* transfer = nullptr;
  int fd = -1;  // the file the body goes to
  std::int64_t bytes = 0;
  int writeErrno = 0;
  bool connected = false;  // a connection is up and a request went out
  Clock::time_point lastActivity;
  // The progress records: when the download started and when the last one
  // was logged (the start until then), and the byte count it gave.
  Clock::time_point started;
  Clock::time_point lastProgress;
  std::int64_t progressBytes = 0;
};

// The least time between two "download.progress" records, and before the
// first: a download that ends sooner logs none.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Sets `handle` up to load `transfer`'s URL into `run`'s file with the
// transfer's configuration: http and https only (also on redirects),
// compressed bodies decoded, the timeouts, and callbacks that write the body,
// note activity, honour a stop and log the download's progress. `errorBuffer` (CURL_ERROR_SIZE
// bytes) receives curl's message. The first option curl refuses is returned.
CURLcode setUpTransfer(CURL* handle, const Transfer& transfer, Run& run, char* errorBuffer);

}  // namespace url_loading::detail
