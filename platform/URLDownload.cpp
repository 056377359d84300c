// One download from start to outcome: the checks before curl runs, the
// transfer loop that honours stops and the idle limit, and what the
// download came to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "platform/Log.h"
#include "platform/URLLoadingText.h"
#include "platform/URLTransfer.h"
#include "platform/URLTransferSetup.h"

namespace url_loading::detail {

namespace {

constexpr std::string_view kLogCategory = "URLSession";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::string unsupportedSchemeText(const std::string& scheme) {
  return "The URL scheme \"" + scheme +
         "\" is not supported; only http and https URLs can be downloaded.";
}

// Runs the transfer on `multi` until curl ends it, a stop is asked for or
// the request's idle limit passes; curl's result.
CURLcode runTransfer(CURLM* multi, Transfer& transfer, Run& run) {
  CURLcode result = CURLE_FAILED_INIT;
  const double requestLimit = transfer.configuration.timeoutIntervalForRequest();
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
  return result;
}

// What the mapping to a URL error reads, gathered from curl and the run.
DownloadFailureFacts failureFacts(CURL* handle,
                                  const Transfer& transfer,
                                  const Run& run,
                                  const char* errorBuffer,
                                  Clock::duration elapsed) {
  DownloadFailureFacts facts;
  facts.stop = transfer.stop.load();
  char* current = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current);
  facts.currentURL = current ? current : transfer.url.absoluteString();
  char* next = nullptr;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &next);
  facts.redirectURL = next ? next : "";
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &facts.redirectCount);
  facts.curlMessage = errorBuffer ? errorBuffer : "";
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &facts.connectErrno);
  facts.writeErrno = run.writeErrno;
  facts.connected = run.connected;
  facts.elapsedSeconds = std::chrono::duration<double>(elapsed).count();
  facts.requestLimit = transfer.configuration.timeoutIntervalForRequest();
  facts.resourceLimit = transfer.configuration.timeoutIntervalForResource();
  facts.maximumRedirects = transfer.configuration.HTTPMaximumRedirects();
  facts.directory = transfer.directory;
  return facts;
}

// Gives the unnamed file open on `fd` a new name "download-XXXXXX.tmp" in
// `directory`; the path, or empty with errno set.
std::string linkUnnamedFile(int fd, const std::string& directory) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = directory + "/download-";
    for (int i = 0; i < 6; ++i)
      path += kLetters[letter(random)];
    path += ".tmp";
    // Through /proc, which needs no privilege; without /proc, by the
    // descriptor itself, which needs CAP_DAC_READ_SEARCH.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return path;
    if (errno == EEXIST)
      continue;
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
      return path;
    if (errno != EEXIST)
      return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace

CURLcode curlGlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

Outcome download(Transfer& transfer, bool exiting) {
  Outcome outcome;
  auto fail = [&outcome](std::shared_ptr<NSError> error) {
    outcome.error = std::move(error);
    return std::move(outcome);
  };

  if (exiting)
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

  // The file has no name until the download has succeeded: a process killed
  // in the middle of one leaves nothing behind. Where the file system makes
  // no unnamed files, it is named from the start and removed on failure.
  std::string path;
  Run run;
  run.transfer = &transfer;
  run.fd = ::open(transfer.directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool unnamed = run.fd >= 0;
  if (!unnamed) {
    path = transfer.directory + "/download-XXXXXX.tmp";
    run.fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  }
  if (run.fd < 0) {
    int error = errno;
    curl_multi_cleanup(multi);
    return fail(urlError(
        NSURLErrorCannotCreateFile,
        "Cannot write the download to " + transfer.directory + ": " + std::strerror(error) + "."));
  }
  struct stat created {};
  ::fstat(run.fd, &created);

  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  CURLcode setup = setUpTransfer(handle, transfer, run, errorBuffer);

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
    result = runTransfer(multi, transfer, run);
    {
      std::lock_guard lock(transfer.mutex);
      transfer.multi = nullptr;
    }
    curl_multi_remove_handle(multi, handle);
  }
  curl_multi_cleanup(multi);
  const Clock::duration elapsed = Clock::now() - started;

  int closeErrno = 0;
  if (result == CURLE_OK && unnamed) {
    path = linkUnnamedFile(run.fd, transfer.directory);
    if (path.empty())
      closeErrno = errno;
  }
  if (::close(run.fd) != 0 && closeErrno == 0)
    closeErrno = errno;
  run.fd = -1;
  if (result == CURLE_OK && closeErrno != 0) {
    if (!path.empty())
      ::unlink(path.c_str());
    path.clear();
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
    if (!path.empty())
      ::unlink(path.c_str());
    if (!curlRan)
      return fail(urlError(NSURLErrorUnknown, std::string("The URL loading system cannot set up "
                                                          "the download: ") +
                                                  curl_easy_strerror(result) + "."));
    return fail(downloadError(result, failureFacts(handle, transfer, run, errorBuffer, elapsed)));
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
    const NSError& error = *outcome.error;
    std::string message = "download of " + source + " failed after " + std::to_string(ms) +
                          " ms: " + error.localizedDescription() + " (" + error.domain() + " " +
                          std::to_string(error.code()) + ")";
    if (error.code() == NSURLErrorCancelled) {
      platformLogEvent(LogLevel::kInfo, kLogCategory, "download.cancelled",
                       {{"url", source}, {"ms", ms}}, message);
      return;
    }
    platformLogEvent(LogLevel::kError, kLogCategory, "download.failed",
                     {{"url", source},
                      {"status", outcome.response ? outcome.status : 0L},
                      {"code", error.code()},
                      {"domain", error.domain()},
                      {"description", error.localizedDescription()},
                      {"ms", ms}},
                     message);
    return;
  }
  std::string message = "downloaded " + source;
  std::string final = redactedForLog(outcome.finalURL);
  if (final != source)
    message += " (redirected to " + final + ")";
  message += ": status " + std::to_string(outcome.status) + ", type " +
             (outcome.mimeType.empty() ? std::string("unknown") : outcome.mimeType) + ", " +
             std::to_string(outcome.bytes) + " bytes, " + std::to_string(ms) + " ms";
  platformLogEvent(LogLevel::kInfo, kLogCategory, "download.finished",
                   {{"url", source},
                    {"finalURL", final},
                    {"status", outcome.status},
                    {"mimeType", outcome.mimeType},
                    {"bytes", outcome.bytes},
                    {"ms", ms}},
                   message);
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

}  // namespace url_loading::detail
