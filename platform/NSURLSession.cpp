#include "platform/NSURLSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Log.h"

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

using Clock = std::chrono::steady_clock;

// Why a download is stopped before curl finishes it. The first reason given
// is the one reported.
enum class StopReason : int { kNone, kCancelled, kExiting, kStalled };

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
};

// ---------------------------------------------------------------------------
// Text helpers

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// "0.5 seconds", "60 seconds", "1 second".
std::string seconds(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return std::string(buffer) + (value == 1 ? " second" : " seconds");
}

// A URL fit for the log: without user name and password, query and fragment,
// which is where URLs carry secrets.
std::string redactedForLog(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  std::string out(text);
  auto schemeEnd = out.find("://");
  if (schemeEnd != std::string::npos) {
    auto authorityStart = schemeEnd + 3;
    auto authorityEnd = out.find('/', authorityStart);
    if (authorityEnd == std::string::npos)
      authorityEnd = out.size();
    auto at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authorityStart)
      out.erase(authorityStart, at + 1 - authorityStart);
  }
  return out;
}

// The scheme a URL text spells out, in lower case; empty when it has none.
std::string schemeOf(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return {};
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed)
      return {};
  }
  return lowercase(text.substr(0, colon));
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::string urlPart(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value)
    return {};
  std::string result(value);
  curl_free(value);
  return result;
}

// The server a URL names, as host and port for messages.
struct Endpoint {
  std::string host;
  std::string hostAndPort;
};

Endpoint endpointOf(const std::string& text) {
  Endpoint endpoint;
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return endpoint;
  endpoint.host = urlPart(handle.get(), CURLUPART_HOST);
  std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  endpoint.hostAndPort = port.empty() ? endpoint.host : endpoint.host + ":" + port;
  return endpoint;
}

std::string temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  std::string directory = value && *value ? value : "/tmp";
  while (directory.size() > 1 && directory.back() == '/')
    directory.pop_back();
  return directory;
}

std::string unsupportedSchemeText(const std::string& scheme) {
  return "The URL scheme \"" + scheme +
         "\" is not supported; only http and https URLs can be downloaded.";
}

// ---------------------------------------------------------------------------
// curl

CURLcode curlGlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// One download's state while curl runs it; the callbacks run on the worker.
struct Run {
  Transfer* transfer = nullptr;
  int fd = -1;
  std::int64_t bytes = 0;
  int writeErrno = 0;
  bool connected = false;  // a connection is up and a request went out
  Clock::time_point lastActivity;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  std::size_t total = size * count;
  run->lastActivity = Clock::now();
  std::size_t written = 0;
  while (written < total) {
    ssize_t n = ::write(run->fd, data + written, total - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      run->writeErrno = n < 0 ? errno : EIO;
      return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    written += static_cast<std::size_t>(n);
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Run*>(user)->transfer->stop.load() != StopReason::kNone ? 1 : 0;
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

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// ---------------------------------------------------------------------------
// One download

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
};

std::shared_ptr<NSError> urlError(long code, std::string description) {
  return NSError::errorWithDomain(NSURLErrorDomain, code, std::move(description));
}

std::shared_ptr<NSError> stoppedError(StopReason reason) {
  if (reason == StopReason::kExiting)
    return urlError(NSURLErrorCancelled,
                    "The download was cancelled because the process is exiting.");
  return urlError(NSURLErrorCancelled, "The download was cancelled.");
}

// What curl's error buffer says, or the generic text for the code.
std::string curlDetail(CURLcode code, const char* errorBuffer) {
  std::string text = trimmed(errorBuffer ? errorBuffer : "");
  if (text.empty())
    text = curl_easy_strerror(code);
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// Everything a failure's description may draw on.
struct FailureContext {
  CURL* easy;
  const Run& run;
  const Transfer& transfer;
  const char* errorBuffer;
  Clock::duration elapsed;
};

std::shared_ptr<NSError> timedOutError(const FailureContext& context) {
  const NSURLSessionConfiguration& configuration = context.transfer.configuration;
  double elapsed = std::chrono::duration<double>(context.elapsed).count();
  double resourceLimit = configuration.timeoutIntervalForResource();
  // curl's clock may call the deadline a fraction of a millisecond before
  // ours does; a timeout this close to it is the resource's.
  if (resourceLimit > 0 && elapsed >= resourceLimit - 0.05)
    return urlError(NSURLErrorTimedOut, "The download took longer than the " +
                                            seconds(resourceLimit) + " allowed for it.");
  double requestLimit = configuration.timeoutIntervalForRequest();
  if (!context.run.connected) {
    char* current = nullptr;
    curl_easy_getinfo(context.easy, CURLINFO_EFFECTIVE_URL, &current);
    Endpoint endpoint = endpointOf(current ? current : context.transfer.url.absoluteString());
    return urlError(NSURLErrorTimedOut,
                    "The request timed out: could not connect to the server at " +
                        endpoint.hostAndPort + " within " + seconds(requestLimit) + ".");
  }
  return urlError(NSURLErrorTimedOut,
                  "The request timed out: no data arrived for " + seconds(requestLimit) + ".");
}

std::shared_ptr<NSError> failureError(CURLcode code, const FailureContext& context) {
  char* current = nullptr;
  curl_easy_getinfo(context.easy, CURLINFO_EFFECTIVE_URL, &current);
  std::string currentURL = current ? current : context.transfer.url.absoluteString();
  Endpoint endpoint = endpointOf(currentURL);
  const std::string& server = endpoint.hostAndPort;
  std::string detail = curlDetail(code, context.errorBuffer);

  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: {
      StopReason reason = context.transfer.stop.load();
      if (reason == StopReason::kStalled)
        return timedOutError(context);
      return stoppedError(reason == StopReason::kNone ? StopReason::kCancelled : reason);
    }
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // The first URL's scheme was checked before curl ran, so this is a
      // redirect to somewhere other than http or https.
      std::string scheme = schemeOf(currentURL);
      if (scheme.empty() || scheme == "http" || scheme == "https") {
        char* next = nullptr;
        curl_easy_getinfo(context.easy, CURLINFO_REDIRECT_URL, &next);
        if (next)
          scheme = schemeOf(next);
      }
      if (scheme.empty() || scheme == "http" || scheme == "https")
        return urlError(NSURLErrorUnsupportedURL,
                        "The server redirected the download to a URL that cannot be loaded (" +
                            detail + "); only http and https URLs can be downloaded.");
      return urlError(NSURLErrorUnsupportedURL,
                      "The server redirected the download to a URL with the scheme \"" + scheme +
                          "\", which is not supported; only http and https URLs can be "
                          "downloaded.");
    }
    case CURLE_URL_MALFORMAT:
      return urlError(NSURLErrorBadURL, "The URL is not valid: " + detail + ".");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlError(NSURLErrorCannotFindHost,
                      "The proxy server could not be found: " + detail + ".");
    case CURLE_COULDNT_RESOLVE_HOST:
      return urlError(NSURLErrorCannotFindHost,
                      "A server with the specified hostname could not be found: " +
                          (endpoint.host.empty() ? detail : endpoint.host) + ".");
    case CURLE_COULDNT_CONNECT: {
      long osError = 0;
      curl_easy_getinfo(context.easy, CURLINFO_OS_ERRNO, &osError);
      std::string why = osError ? std::strerror(static_cast<int>(osError)) : detail;
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return urlError(NSURLErrorCannotConnectToHost,
                      "Could not connect to the server at " + server + " (" + why + ").");
    }
    case CURLE_OPERATION_TIMEDOUT:
      return timedOutError(context);
    case CURLE_TOO_MANY_REDIRECTS:
      return urlError(NSURLErrorHTTPTooManyRedirects,
                      "Too many HTTP redirects (more than " +
                          std::to_string(context.transfer.configuration.HTTPMaximumRedirects()) +
                          ").");
    case CURLE_WRITE_ERROR: {
      std::string why = context.run.writeErrno ? std::strerror(context.run.writeErrno) : detail;
      return urlError(
          NSURLErrorCannotWriteToFile,
          "Cannot write the download to " + context.transfer.directory + ": " + why + ".");
    }
    case CURLE_GOT_NOTHING:
      return urlError(NSURLErrorNetworkConnectionLost,
                      "The server at " + server + " closed the connection without a response.");
    case CURLE_PARTIAL_FILE:
      return urlError(NSURLErrorNetworkConnectionLost,
                      "The connection to the server at " + server +
                          " closed before the whole response arrived: " + detail + ".");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return urlError(NSURLErrorNetworkConnectionLost,
                      "The connection to the server at " + server + " was lost: " + detail + ".");
    case CURLE_BAD_CONTENT_ENCODING:
      return urlError(NSURLErrorCannotDecodeContentData,
                      "The response from " + server + " could not be decoded: " + detail + ".");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_RANGE_ERROR:
      return urlError(
          NSURLErrorBadServerResponse,
          "The server at " + server + " sent a response that cannot be read: " + detail + ".");
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(
          NSURLErrorServerCertificateUntrusted,
          "The certificate of the server at " + server + " is not trusted: " + detail + ".");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return urlError(
          NSURLErrorSecureConnectionFailed,
          "A secure connection to the server at " + server + " could not be made: " + detail + ".");
    default:
      return urlError(NSURLErrorUnknown, "The download from " + server + " failed: " + detail +
                                             " (curl error " + std::to_string(code) + ").");
  }
}

std::string mimeTypeOf(const char* contentType) {
  if (!contentType)
    return {};
  std::string_view value(contentType);
  return lowercase(trimmed(value.substr(0, value.find(';'))));
}

bool registryIsExiting();

Outcome download(Transfer& transfer) {
  Outcome outcome;
  auto fail = [&outcome](std::shared_ptr<NSError> error) {
    outcome.error = std::move(error);
    return std::move(outcome);
  };

  if (registryIsExiting())
    transfer.requestStop(StopReason::kExiting);
  if (StopReason reason = transfer.stop.load(); reason != StopReason::kNone)
    return fail(stoppedError(reason));

  // Only http and https, checked here as well as by curl's protocol list; and
  // the text must spell its scheme out, so curl never has to guess one.
  const std::string& text = transfer.url.absoluteString();
  const std::string& scheme = transfer.url.scheme();
  if (scheme != "http" && scheme != "https")
    return fail(urlError(NSURLErrorUnsupportedURL, unsupportedSchemeText(scheme)));
  if (schemeOf(text) != scheme)
    return fail(urlError(NSURLErrorBadURL, "The URL has no http or https scheme of its own."));

  if (CURLcode init = curlGlobalInit(); init != CURLE_OK)
    return fail(urlError(NSURLErrorUnknown, std::string("The URL loading system cannot start: ") +
                                                curl_easy_strerror(init) + "."));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (multi)
      curl_multi_cleanup(multi);
    return fail(urlError(NSURLErrorUnknown, "The URL loading system cannot start a download."));
  }

  std::string path = transfer.directory + "/download-XXXXXX.tmp";
  Run run;
  run.transfer = &transfer;
  run.fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (run.fd < 0) {
    int error = errno;
    curl_multi_cleanup(multi);
    return fail(urlError(
        NSURLErrorCannotCreateFile,
        "Cannot write the download to " + transfer.directory + ": " + std::strerror(error) + "."));
  }
  struct stat created {};
  ::fstat(run.fd, &created);

  const NSURLSessionConfiguration& configuration = transfer.configuration;
  const double requestLimit = configuration.timeoutIntervalForRequest();
  const double resourceLimit = configuration.timeoutIntervalForResource();
  char errorBuffer[CURL_ERROR_SIZE] = {};

  CURL* handle = easy.get();
  CURLcode setup = CURLE_OK;
  auto set = [&setup, handle](CURLoption option, auto value) {
    if (setup == CURLE_OK)
      setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, text.c_str());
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
  if (requestLimit > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, clampedMilliseconds(requestLimit));
    // curl counts whole seconds here; the worker loop below enforces the
    // exact interval.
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

  const Clock::time_point started = Clock::now();
  run.lastActivity = started;
  CURLcode result = setup == CURLE_OK ? CURLE_FAILED_INIT : setup;
  bool curlRan = false;
  if (setup == CURLE_OK && curl_multi_add_handle(multi, handle) == CURLM_OK) {
    curlRan = true;
    {
      std::lock_guard lock(transfer.mutex);
      transfer.multi = multi;
    }
    const auto idleLimit = std::chrono::duration<double>(requestLimit);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK)
        break;
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE)
            result = message->data.result;
        }
        break;
      }
      // The progress callback normally ends a stopped transfer; this covers
      // a stop that arrives while curl has no reason to call it.
      if (transfer.stop.load() != StopReason::kNone) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int waitMs = 1000;
      if (requestLimit > 0) {
        auto quiet = Clock::now() - run.lastActivity;
        if (quiet >= idleLimit) {
          StopReason none = StopReason::kNone;
          transfer.stop.compare_exchange_strong(none, StopReason::kStalled);
          continue;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(idleLimit - quiet).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 1, waitMs));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    {
      std::lock_guard lock(transfer.mutex);
      transfer.multi = nullptr;
    }
    curl_multi_remove_handle(multi, handle);
  }
  curl_multi_cleanup(multi);
  const Clock::duration elapsed = Clock::now() - started;

  int closeErrno = 0;
  if (::close(run.fd) != 0)
    closeErrno = errno;
  run.fd = -1;
  if (result == CURLE_OK && closeErrno != 0) {
    run.writeErrno = closeErrno;
    result = CURLE_WRITE_ERROR;
  }

  long status = 0;
  char* effective = nullptr;
  char* contentType = nullptr;
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType);
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
    length = -1;
  outcome.status = status;
  outcome.finalURL = effective ? effective : text;
  outcome.mimeType = mimeTypeOf(contentType);
  outcome.bytes = run.bytes;

  // A response came when a final (not redirecting) status line did.
  if (status > 0 && (result == CURLE_OK || status < 300 || status >= 400)) {
    URL responseURL = URL::fromString(outcome.finalURL).value_or(transfer.url);
    outcome.response = std::make_shared<NSHTTPURLResponse>(std::move(responseURL), outcome.mimeType,
                                                           length, status);
  }

  if (result != CURLE_OK) {
    ::unlink(path.c_str());
    if (!curlRan)
      return fail(urlError(NSURLErrorUnknown, std::string("The URL loading system cannot set up "
                                                          "the download: ") +
                                                  curl_easy_strerror(result) + "."));
    FailureContext context{handle, run, transfer, errorBuffer, elapsed};
    return fail(failureError(result, context));
  }
  outcome.file = path;
  outcome.device = created.st_dev;
  outcome.inode = created.st_ino;
  return outcome;
}

void logOutcome(const Transfer& transfer, const Outcome& outcome, Clock::duration elapsed) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string source = redactedForLog(transfer.url.absoluteString());
  if (outcome.error) {
    LogLevel level =
        outcome.error->code() == NSURLErrorCancelled ? LogLevel::kInfo : LogLevel::kError;
    platformLog(level, kLogCategory,
                "download of " + source + " failed after " + std::to_string(ms) +
                    " ms: " + outcome.error->localizedDescription() + " (" +
                    outcome.error->domain() + " " + std::to_string(outcome.error->code()) + ")");
    return;
  }
  std::string message = "downloaded " + source;
  std::string final = redactedForLog(outcome.finalURL);
  if (final != source)
    message += " (redirected to " + final + ")";
  message += ": status " + std::to_string(outcome.status) + ", type " +
             (outcome.mimeType.empty() ? std::string("unknown") : outcome.mimeType) + ", " +
             std::to_string(outcome.bytes) + " bytes, " + std::to_string(ms) + " ms";
  platformLog(LogLevel::kInfo, kLogCategory, message);
}

// Removes the downloaded file unless the completion moved it away.
void removeIfStillThere(const Outcome& outcome) {
  if (outcome.file.empty())
    return;
  struct stat current {};
  if (::lstat(outcome.file.c_str(), &current) == 0 && current.st_dev == outcome.device &&
      current.st_ino == outcome.inode)
    ::unlink(outcome.file.c_str());
}

// ---------------------------------------------------------------------------
// The process's downloads

class Registry {
 public:
  void start(std::shared_ptr<Transfer> transfer, std::shared_ptr<NSURLSessionDownloadTask> task);
  void finish(std::uint64_t id, std::shared_ptr<Transfer> transfer);
  bool waitForAll(std::chrono::milliseconds timeout);
  int outstanding();
  void cancelAll();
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

bool registryIsExiting() {
  return registry().exiting();
}

// Stops every running download at static destruction and joins its thread,
// so that no download thread outlives main.
struct ExitGuard {
  ~ExitGuard() { registry().shutdown(); }
};

void runDownload(std::uint64_t id,
                 std::shared_ptr<Transfer> transfer,
                 std::shared_ptr<NSURLSessionDownloadTask> task) {
  const Clock::time_point started = Clock::now();
  Outcome outcome;
  try {
    outcome = download(*transfer);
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

// ---------------------------------------------------------------------------
// Public surface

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
    state_->directory = temporaryDirectory();
  }
  try {
    registry().start(state_, state_->task.lock());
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
  return task;
}

namespace url_loading {

bool waitForAllTasks(std::chrono::milliseconds timeout) {
  return registry().waitForAll(timeout);
}

void cancelAllTasks() {
  registry().cancelAll();
}

int outstandingTasks() {
  return registry().outstanding();
}

}  // namespace url_loading
