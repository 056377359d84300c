#include "platform/URLTransferSetup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/URLLoadingText.h"
#include "posix/FileDescriptor.h"

namespace url_loading::detail {

namespace {

constexpr std::string_view kLogCategory = "URLSession";
constexpr const char* kUserAgent = "quillobraneNotification (platform URLSession)";
// The only protocols curl may speak, for the first request and for redirects.
constexpr const char* kLoadableProtocols = "http,https";
// curl's receive buffer: each read from the connection fills at most this
// much, and each fills one write into the download file. curl's default of
// 16 KiB makes a 50 MB download some 3,200 reads, writes and polls, and costs
// about a third more time than 128 KiB does; the buffer is one allocation per
// download, whatever its size.
constexpr long kReceiveBufferBytes = 128 * 1024;

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  std::size_t total = size * count;
  run->lastActivity = Clock::now();
  if (!posix::writeAll(run->fd, std::string_view(data, total))) {
    run->writeErrno = errno;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  run->bytes += static_cast<std::int64_t>(total);
  return total;
}

std::size_t onHeader(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  static_cast<Run*>(user)->lastActivity = Clock::now();
  return size * count;
}

int onRequestReady(void* user, char* /*ip*/, char* /*localIp*/, int /*port*/, int /*localPort*/) {
  static_cast<Run*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Logs how far the download has come, at most once every kProgressInterval
// and only when more has arrived since the last record. curl calls this for
// every chunk it reads and about once a second besides, so the common case
// is one clock reading and a comparison.
void reportProgress(Run& run, curl_off_t expected, curl_off_t arrived) {
  const Clock::time_point now = Clock::now();
  if (now - run.lastProgress < kProgressInterval || arrived <= run.progressBytes)
    return;
  run.lastProgress = now;
  run.progressBytes = arrived;
  const long long bytes = arrived;
  // curl's 0 means the response gave no length (or none has come yet).
  const long long total = expected > 0 ? static_cast<long long>(expected) : -1;
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - run.started).count();
  std::string source = redactedForLog(run.transfer->url.absoluteString());
  std::string message = "downloading " + source + ": " + std::to_string(bytes) +
                        (total >= 0 ? " of " + std::to_string(total) : std::string()) +
                        " bytes after " + std::to_string(ms) + " ms";
  platformLogEvent(LogLevel::kInfo, kLogCategory, "download.progress",
                   {{"url", std::move(source)}, {"bytes", bytes}, {"expected", total}, {"ms", ms}},
                   message);
}

int onProgress(void* user, curl_off_t expected, curl_off_t arrived, curl_off_t, curl_off_t) {
  auto* run = static_cast<Run*>(user);
  // Non-zero makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  if (run->transfer->stop.load() != StopReason::kNone)
    return 1;
  reportProgress(*run, expected, arrived);
  return 0;
}

long clampedMilliseconds(double secondsValue) {
  double ms = std::ceil(secondsValue * 1000.0);
  if (ms >= static_cast<double>(LONG_MAX))
    return LONG_MAX;
  return std::max(1L, static_cast<long>(ms));
}

long clampedSeconds(double secondsValue) {
  double whole = std::ceil(secondsValue);
  if (whole >= static_cast<double>(LONG_MAX))
    return LONG_MAX;
  return std::max(1L, static_cast<long>(whole));
}

}  // namespace

CURLcode setUpTransfer(CURL* handle, const Transfer& transfer, Run& run, char* errorBuffer) {
  const NSURLSessionConfiguration& configuration = transfer.configuration;
  const double requestLimit = configuration.timeoutIntervalForRequest();
  const double resourceLimit = configuration.timeoutIntervalForResource();

  CURLcode setup = CURLE_OK;
  auto set = [&setup, handle](CURLoption option, auto value) {
    if (setup == CURLE_OK)
      setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, transfer.url.absoluteString().c_str());
  set(CURLOPT_PROTOCOLS_STR, kLoadableProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kLoadableProtocols);
  set(CURLOPT_DEFAULT_PROTOCOL, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, std::max(0L, configuration.HTTPMaximumRedirects()));
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  // A certificate authority the device trusts besides the system's (a local
  // CA for a test media server). libcurl is built with a bundle of its own
  // named, so OpenSSL's own SSL_CERT_FILE is never read by it: it is read
  // here. The system's certificate folder is still searched.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
    set(CURLOPT_CAINFO, caFile);
  if (requestLimit > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, clampedMilliseconds(requestLimit));
    // curl counts whole seconds here; the transfer loop enforces the exact
    // interval.
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, clampedSeconds(requestLimit));
  }
  if (resourceLimit > 0)
    set(CURLOPT_TIMEOUT_MS, clampedMilliseconds(resourceLimit));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&run));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&run));
  set(CURLOPT_PREREQFUNCTION, &onRequestReady);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&run));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&run));
  return setup;
}

}  // namespace url_loading::detail
