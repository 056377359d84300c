// The URL loading system: session configurations, sessions and download
// tasks, on libcurl.
//
// A download task streams the response body into a new file in $TMPDIR (or
// /tmp) and then calls its completion once, on a thread the platform owns,
// never on the caller's. The file is removed after the completion returns if
// it is still at its place. Only http and https are loaded, also on redirects;
// any other scheme ends in an NSURLErrorUnsupportedURL error without anything
// being read. The platform keeps a task and its session alive until the
// completion has run, so callers may drop their references after `resume`.
//
// Sessions and tasks may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "content/NSError.h"
#include "content/URL.h"

class NSURLSessionConfiguration {
 public:
  // 60 s without data fails a request, 7 days bound a whole resource, up to
  // 16 redirects are followed, and compressed bodies are decoded.
  static std::shared_ptr<NSURLSessionConfiguration> defaultSessionConfiguration() {
    return std::make_shared<NSURLSessionConfiguration>();
  }

  double timeoutIntervalForRequest() const { return timeoutIntervalForRequest_; }
  void setTimeoutIntervalForRequest(double seconds) { timeoutIntervalForRequest_ = seconds; }
  double timeoutIntervalForResource() const { return timeoutIntervalForResource_; }
  void setTimeoutIntervalForResource(double seconds) { timeoutIntervalForResource_ = seconds; }
  long HTTPMaximumRedirects() const { return HTTPMaximumRedirects_; }
  void setHTTPMaximumRedirects(long count) { HTTPMaximumRedirects_ = count; }

 private:
  double timeoutIntervalForRequest_ = 60;
  double timeoutIntervalForResource_ = 7 * 24 * 60 * 60;
  long HTTPMaximumRedirects_ = 16;
};

class NSURLResponse {
 public:
  NSURLResponse(URL url, std::string mimeType, std::int64_t expectedContentLength)
      : url_(std::move(url)),
        mimeType_(std::move(mimeType)),
        expectedContentLength_(expectedContentLength) {}
  virtual ~NSURLResponse() = default;

  // The URL the response came from, after redirects.
  const URL& url() const { return url_; }
  const std::string& MIMEType() const { return mimeType_; }
  // -1 when the server did not say.
  std::int64_t expectedContentLength() const { return expectedContentLength_; }

 private:
  URL url_;
  std::string mimeType_;
  std::int64_t expectedContentLength_;
};

class NSHTTPURLResponse : public NSURLResponse {
 public:
  NSHTTPURLResponse(URL url, std::string mimeType, std::int64_t expectedContentLength, long status)
      : NSURLResponse(std::move(url), std::move(mimeType), expectedContentLength),
        statusCode_(status) {}
  long statusCode() const { return statusCode_; }

 private:
  long statusCode_;
};

// location: the downloaded file, valid until the completion returns; absent
// when no file was produced. response: absent when no response came. error:
// absent on success.
using NSURLSessionDownloadCompletion = std::function<void(std::optional<URL> location,
                                                          std::shared_ptr<NSURLResponse> response,
                                                          std::shared_ptr<NSError> error)>;

class NSURLSession;

class NSURLSessionDownloadTask {
 public:
  virtual ~NSURLSessionDownloadTask();

  // Starts the download and returns without waiting for it. A second call
  // does nothing.
  void resume();
  // Asks a running download to stop; its completion then reports
  // NSURLErrorCancelled.
  void cancel();

  const URL& originalRequestURL() const { return url_; }

 private:
  friend class NSURLSession;
  struct State;
  NSURLSessionDownloadTask(std::shared_ptr<NSURLSession> session,
                           URL url,
                           NSURLSessionDownloadCompletion completion);

  URL url_;
  std::shared_ptr<State> state_;
};

class NSURLSession : public std::enable_shared_from_this<NSURLSession> {
 public:
  static std::shared_ptr<NSURLSession> sessionWithConfiguration(
      std::shared_ptr<NSURLSessionConfiguration> configuration);

  // A task that downloads `url` into a file and then calls `completion`
  // once; idle until `resume`. The task belongs to the request whose log
  // scope is open on the calling thread, if any (see
  // url_loading::cancelTasksOfRequest), and its records carry that request.
  std::shared_ptr<NSURLSessionDownloadTask> downloadTaskWithURL(
      const URL& url,
      NSURLSessionDownloadCompletion completion);

  const NSURLSessionConfiguration& configuration() const { return configuration_; }

  explicit NSURLSession(NSURLSessionConfiguration configuration)
      : configuration_(std::move(configuration)) {}

 private:
  NSURLSessionConfiguration configuration_;  // a copy: later changes don't apply
};

// The whole process's downloads, outside the platform's public surface: for
// the extension host loop and for tests.
namespace url_loading {
// Waits until every started download has run its completion, or until
// `timeout` has passed; true when none is left.
bool waitForAllTasks(std::chrono::milliseconds timeout);
// The number of downloads whose completion has not yet returned.
int outstandingTasks();
// Asks every running download to stop; their completions report
// NSURLErrorCancelled.
void cancelAllTasks();
// Asks every download made for the request `requestIdentifier` (whether idle
// or running) to stop, and no other; their completions report
// NSURLErrorCancelled. An empty identifier reaches nothing.
void cancelTasksOfRequest(const std::string& requestIdentifier);
}  // namespace url_loading
