// Download tasks against a real HTTP server on loopback, with real files in a
// temporary TMPDIR.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/NSURLSession.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A bound on how long a loopback download may take before the test gives up
// on it; not a speed target.
constexpr auto kCompletionWait = 10s;
// How long a stalled handler holds its request at most, so that a broken
// download cannot keep the server from stopping.
constexpr auto kStallLimit = 10s;

// 64 copies of a line, gzip-compressed (77 bytes).
const std::string kGzipLine = "quillobrane rich push attachment line\n";
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xca\xc1\x0d\x80\x30\x08\x40\xd1\xbb\x53\xb0\x1a"
    "\x36\x24\x90\x20\xda\x4a\xf7\x77\x09\x8f\xff\x9d\xdf\xdc\x91\x79\x9f\x4b\xcb\x64\xc5\x70\x79"
    "\xf6\xeb\xa2\xdd\x3a\xfc\xb2\x6a\xc9\x28\x3b\x26\x8b\xc5\x62\xb1\x58\x2c\x16\xeb\xa7\xf5\x01"
    "\xaa\xa5\x92\xee\x80\x09\x00\x00",
    77);

std::string gzipPlainText() {
  std::string text;
  for (int i = 0; i < 64; ++i)
    text += kGzipLine;
  return text;
}

std::string mediaBody() {
  return test_support::jpegBytes(64 * 1024);
}
std::string chainBody() {
  return test_support::pngBytes(4096);
}
std::string chunkedBody() {
  return test_support::gifBytes(3000);
}
std::string notFoundBody() {
  return test_support::htmlPage();
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  return names;
}

// What a completion saw, recorded while it ran: the file exists only until
// the completion returns.
struct Seen {
  std::optional<URL> location;
  std::shared_ptr<NSURLResponse> response;
  std::shared_ptr<NSError> error;
  std::thread::id thread;
  bool fileExisted = false;
  std::string fileBytes;
  std::vector<std::string> tmpdirEntries;
};

class Recorder {
 public:
  explicit Recorder(fs::path tmpdir) : tmpdir_(std::move(tmpdir)) {}

  static NSURLSessionDownloadCompletion completionFor(std::shared_ptr<Recorder> recorder) {
    return [recorder](std::optional<URL> location, std::shared_ptr<NSURLResponse> response,
                      std::shared_ptr<NSError> error) {
      Seen seen;
      seen.thread = std::this_thread::get_id();
      seen.location = location;
      seen.response = std::move(response);
      seen.error = std::move(error);
      if (location) {
        seen.fileExisted = fs::is_regular_file(location->path());
        seen.fileBytes = test_support::readFile(location->path());
      }
      seen.tmpdirEntries = entriesOf(recorder->tmpdir_);
      if (recorder->onCompletion)
        recorder->onCompletion(seen);
      std::lock_guard lock(recorder->mutex_);
      ++recorder->calls_;
      if (!recorder->seen_)
        recorder->seen_ = std::move(seen);
      recorder->changed_.notify_all();
    };
  }

  std::optional<Seen> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kCompletionWait, [this] { return seen_.has_value(); });
    return seen_;
  }

  bool hasRun() {
    std::lock_guard lock(mutex_);
    return calls_ > 0;
  }

  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Runs inside the completion, after the rest has been recorded.
  std::function<void(const Seen&)> onCompletion;

 private:
  fs::path tmpdir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Seen> seen_;
  int calls_ = 0;
};

// A listening socket that nothing should ever connect to.
class ListeningProbe {
 public:
  ListeningProbe() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ListeningProbe() { ::close(fd_); }
  ListeningProbe(const ListeningProbe&) = delete;
  ListeningProbe& operator=(const ListeningProbe&) = delete;

  int port() const { return port_; }
  bool wasContacted() const {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DownloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    testThread_ = std::this_thread::get_id();
    secretFifo_ = privateFolder_.path() / "secret.fifo";
    ASSERT_EQ(::mkfifo(secretFifo_.c_str(), 0600), 0) << std::strerror(errno);

    httplib::Server& s = server_.server();
    s.Get("/media.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(mediaBody(), "image/jpeg");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(notFoundBody(), "text/html; charset=utf-8");
    });
    s.Get("/chain/1",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/chain/2"); });
    s.Get("/chain/2", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/chain/3"), 301);
    });
    s.Get("/chain/3", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/final.png", 307);
    });
    s.Get("/final.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(chainBody(), "image/png");
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/to-file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file://" + secretFifo_.string());
    });
    s.Get("/to-ftp", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1:" + std::to_string(probe_.port()) + "/x");
    });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kGzipBody, "application/octet-stream");
      res.set_header("Content-Encoding", "gzip");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/gif", [](std::size_t, httplib::DataSink& sink) {
        std::string body = chunkedBody();
        sink.write(body.data(), 1000);
        sink.write(body.data() + 1000, body.size() - 1000);
        sink.done();
        return true;
      });
    });
    s.Get("/counted", [this](const httplib::Request&, httplib::Response& res) {
      ++countedRequests_;
      res.set_content(mediaBody(), "image/jpeg");
    });
    s.Get("/stall-before-headers", [this](const httplib::Request&, httplib::Response& res) {
      holdUntilReleased();
      res.set_content(mediaBody(), "image/jpeg");
    });
    s.Get("/stall-mid-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t, httplib::DataSink& sink) {
                                         sink.write("partial body", 12);
                                         holdUntilReleased();
                                         return false;  // the rest never comes
                                       });
    });
    server_.start();
  }

  void TearDown() override {
    releaseStalls();
    EXPECT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
    EXPECT_EQ(url_loading::outstandingTasks(), 0);
    EXPECT_FALSE(probe_.wasContacted()) << "a download spoke something other than http";
    // Nothing may have opened the local FIFO that the file URLs point at.
    // Opening it for writing fails with ENXIO while it has no reader, and
    // frees a reader that would otherwise block for ever.
    int writer = ::open(secretFifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(writer, 0) << "something opened " << secretFifo_ << " for reading";
    if (writer >= 0)
      ::close(writer);
    else
      EXPECT_EQ(errno, ENXIO);
  }

  // Starts a download with the fixture's configuration and returns the
  // recorder; the caller's references to session and task are dropped.
  std::shared_ptr<Recorder> start(const URL& url) {
    auto recorder = std::make_shared<Recorder>(folder_.path());
    auto session = NSURLSession::sessionWithConfiguration(configuration_);
    auto task = session->downloadTaskWithURL(url, Recorder::completionFor(recorder));
    task->resume();
    return recorder;
  }

  // Downloads `url` and waits until the platform is done with it.
  std::optional<Seen> fetch(const URL& url) {
    auto recorder = start(url);
    std::optional<Seen> seen = recorder->wait();
    EXPECT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
    EXPECT_EQ(recorder->calls(), seen ? 1 : 0) << "the completion runs exactly once";
    return seen;
  }

  std::optional<Seen> fetch(const std::string& text) {
    std::optional<URL> url = URL::fromString(text);
    EXPECT_TRUE(url) << text;
    if (!url)
      return std::nullopt;
    return fetch(*url);
  }

  void holdUntilReleased() {
    std::unique_lock lock(stallMutex_);
    ++stalledRequests_;
    stallChanged_.notify_all();
    stallChanged_.wait_for(lock, kStallLimit, [this] { return released_; });
  }

  bool waitForStalledRequest() {
    std::unique_lock lock(stallMutex_);
    return stallChanged_.wait_for(lock, kCompletionWait, [this] { return stalledRequests_ > 0; });
  }

  void releaseStalls() {
    std::lock_guard lock(stallMutex_);
    released_ = true;
    stallChanged_.notify_all();
  }

  std::thread::id testThread_;
  test_support::TemporaryFolder privateFolder_;  // outside TMPDIR: made before it changes
  test_support::TemporaryFolder folder_;         // TMPDIR during the test
  test_support::ScopedTmpdir tmpdir_{folder_.path()};
  std::optional<test_support::ScopedTmpdir> tmpdirOverride_;
  fs::path secretFifo_;
  std::shared_ptr<NSURLSessionConfiguration> configuration_ =
      NSURLSessionConfiguration::defaultSessionConfiguration();
  std::atomic<int> countedRequests_{0};
  ListeningProbe probe_;  // where non-http URLs point

  std::mutex stallMutex_;
  std::condition_variable stallChanged_;
  bool released_ = false;
  int stalledRequests_ = 0;

  test_support::LoopbackServer server_;  // last: stops before what its handlers use goes away
};

// --- Downloads that produce a file ------------------------------------------

struct BodyCase {
  const char* name;
  const char* path;
  std::string (*body)();
  long status;
  const char* mimeType;
  const char* finalPath;
  std::int64_t expectedLength;  // kUnchecked: the server may compress the body
};
constexpr std::int64_t kUnchecked = -2;

class DownloadBodyTest : public DownloadTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DownloadBodyTest, LeavesTheExactBodyInAFileInTmpdirUntilTheCompletionReturns) {
  const BodyCase& c = GetParam();
  std::optional<Seen> seen = fetch(server_.url(c.path));
  ASSERT_TRUE(seen) << "no completion";

  EXPECT_FALSE(seen->error) << seen->error->localizedDescription();
  ASSERT_TRUE(seen->location);
  EXPECT_TRUE(seen->location->isFileURL());
  fs::path file = seen->location->path();
  EXPECT_EQ(file.parent_path(), folder_.path());
  std::string name = file.filename().string();
  EXPECT_EQ(name.rfind("download-", 0), 0u) << name;
  EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << name;
  EXPECT_TRUE(seen->fileExisted);
  EXPECT_EQ(seen->fileBytes, c.body());
  EXPECT_EQ(seen->tmpdirEntries, std::vector<std::string>{name}) << "only the download itself";

  auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(seen->response);
  ASSERT_TRUE(http) << "an HTTP response";
  EXPECT_EQ(http->statusCode(), c.status);
  EXPECT_EQ(http->MIMEType(), c.mimeType);
  EXPECT_EQ(http->url().absoluteString(), server_.url(c.finalPath));
  if (c.expectedLength != kUnchecked) {
    EXPECT_EQ(http->expectedContentLength(), c.expectedLength);
  }

  EXPECT_NE(seen->thread, testThread_);
  EXPECT_FALSE(fs::exists(file)) << "the file is removed after the completion returns";
  EXPECT_EQ(entriesOf(folder_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Bodies,
    DownloadBodyTest,
    ::testing::Values(
        BodyCase{"Media", "/media.jpg", mediaBody, 200, "image/jpeg", "/media.jpg", 64 * 1024},
        // The status is for the caller to judge: a 404 page is a download too.
        BodyCase{"NotFoundPage", "/missing", notFoundBody, 404, "text/html", "/missing",
                 kUnchecked},
        BodyCase{"RedirectChain", "/chain/1", chainBody, 200, "image/png", "/final.png", 4096},
        // The length is the one on the wire, the body the decoded one.
        BodyCase{"GzipEncoded", "/gzip", gzipPlainText, 200, "application/octet-stream", "/gzip",
                 77},
        BodyCase{"ChunkedWithoutLength", "/chunked", chunkedBody, 200, "image/gif", "/chunked",
                 -1}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// --- Downloads that fail ------------------------------------------------------

struct FailureCase {
  const char* name;
  // Prepares the fixture and returns the URL text to load and the exact
  // description expected (or, when `exact` is false, a part of it).
  std::pair<std::string, std::string> (*prepare)(DownloadTest&);
  long code;
  bool exact = true;
};

class DownloadFailureTest : public DownloadTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, ReportsAnNSErrorAndLeavesNoFile) {
  const FailureCase& c = GetParam();
  auto [text, description] = c.prepare(*this);
  std::optional<URL> url = URL::fromString(text);
  ASSERT_TRUE(url) << text;
  std::optional<Seen> seen = fetch(*url);
  ASSERT_TRUE(seen) << "no completion";

  ASSERT_TRUE(seen->error);
  EXPECT_EQ(seen->error->domain(), NSURLErrorDomain);
  EXPECT_EQ(seen->error->code(), c.code) << seen->error->localizedDescription();
  if (c.exact) {
    EXPECT_EQ(seen->error->localizedDescription(), description);
  } else {
    EXPECT_NE(seen->error->localizedDescription().find(description), std::string::npos)
        << seen->error->localizedDescription();
  }
  EXPECT_FALSE(seen->location);
  EXPECT_EQ(seen->tmpdirEntries, std::vector<std::string>{})
      << "a partial file is removed before the completion";
  EXPECT_NE(seen->thread, testThread_);
  EXPECT_EQ(entriesOf(folder_.path()), std::vector<std::string>{});
}

std::string hostAndPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

INSTANTIATE_TEST_SUITE_P(
    Failures,
    DownloadFailureTest,
    ::testing::Values(
        FailureCase{"ClosedPort",
                    [](DownloadTest&) {
                      int port = test_support::closedLoopbackPort();
                      return std::pair{"http://" + hostAndPort(port) + "/media.jpg",
                                       "Could not connect to the server at " + hostAndPort(port) +
                                           " (connection refused)."};
                    },
                    NSURLErrorCannotConnectToHost},
        FailureCase{"TooManyRedirects",
                    [](DownloadTest& t) {
                      t.configuration_->setHTTPMaximumRedirects(3);
                      return std::pair{t.server_.url("/loop"),
                                       std::string("Too many HTTP redirects (more than 3).")};
                    },
                    NSURLErrorHTTPTooManyRedirects},
        FailureCase{"FileURL",
                    [](DownloadTest& t) {
                      return std::pair{
                          URL::fileURLWithPath(t.secretFifo_.string()).absoluteString(),
                          std::string("The URL scheme \"file\" is not supported; "
                                      "only http and https URLs can be downloaded.")};
                    },
                    NSURLErrorUnsupportedURL},
        FailureCase{"RedirectToFileURL",
                    [](DownloadTest& t) {
                      return std::pair{t.server_.url("/to-file"),
                                       std::string("The server redirected the download to a "
                                                   "URL with the scheme \"file\", which is not "
                                                   "supported; only http and https URLs can be "
                                                   "downloaded.")};
                    },
                    NSURLErrorUnsupportedURL},
        FailureCase{"RedirectToFtpURL",
                    [](DownloadTest& t) {
                      return std::pair{t.server_.url("/to-ftp"),
                                       std::string("The server redirected the download to a "
                                                   "URL with the scheme \"ftp\", which is not "
                                                   "supported; only http and https URLs can be "
                                                   "downloaded.")};
                    },
                    NSURLErrorUnsupportedURL},
        FailureCase{"HttpsToPlainServer",
                    [](DownloadTest& t) {
                      return std::pair{"https://" + hostAndPort(t.server_.port()) + "/media.jpg",
                                       "A secure connection to the server at " +
                                           hostAndPort(t.server_.port()) + " could not be made: "};
                    },
                    NSURLErrorSecureConnectionFailed, false},
        FailureCase{"StallBeforeHeaders",
                    [](DownloadTest& t) {
                      t.configuration_->setTimeoutIntervalForRequest(0.5);
                      return std::pair{
                          t.server_.url("/stall-before-headers"),
                          std::string("The request timed out: no data arrived for 0.5 seconds.")};
                    },
                    NSURLErrorTimedOut},
        FailureCase{"StallMidBody",
                    [](DownloadTest& t) {
                      t.configuration_->setTimeoutIntervalForRequest(0.5);
                      return std::pair{
                          t.server_.url("/stall-mid-body"),
                          std::string("The request timed out: no data arrived for 0.5 seconds.")};
                    },
                    NSURLErrorTimedOut},
        FailureCase{"ResourceTimeout",
                    [](DownloadTest& t) {
                      t.configuration_->setTimeoutIntervalForResource(0.5);
                      return std::pair{t.server_.url("/stall-mid-body"),
                                       std::string("The download took longer than the 0.5 "
                                                   "seconds allowed for it.")};
                    },
                    NSURLErrorTimedOut},
        FailureCase{"UnwritableTmpdir",
                    [](DownloadTest& t) {
                      fs::path missing = t.folder_.path() / "missing";
                      t.tmpdirOverride_.emplace(missing);
                      return std::pair{t.server_.url("/media.jpg"),
                                       "Cannot write the download to " + missing.string() +
                                           ": No such file or directory."};
                    },
                    NSURLErrorCannotCreateFile}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Other schemes are refused before anything is contacted.
TEST_F(DownloadTest, RefusesOtherSchemesWithoutContactingTheServer) {
  for (std::string scheme : {"ftp", "gopher", "telnet", "dict", "ldap", "smb"}) {
    SCOPED_TRACE(scheme);
    std::optional<Seen> seen =
        fetch(scheme + "://127.0.0.1:" + std::to_string(probe_.port()) + "/x");
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->error);
    EXPECT_EQ(seen->error->code(), NSURLErrorUnsupportedURL);
    EXPECT_EQ(seen->error->localizedDescription(),
              "The URL scheme \"" + scheme +
                  "\" is not supported; only http and https URLs can be downloaded.");
    EXPECT_FALSE(seen->location);
    EXPECT_FALSE(seen->response);
  }
  EXPECT_FALSE(probe_.wasContacted());
}

TEST_F(DownloadTest, HostThatCannotBeFound) {
  // A 64-letter label cannot be put into a DNS query, so the resolver fails
  // on this machine without asking anyone.
  const std::string host = std::string(64, 'a') + ".invalid";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "80", &hints, &found) == 0) {
    ::freeaddrinfo(found);
    GTEST_SKIP() << "this machine resolves " << host;
  }
  std::optional<Seen> seen = fetch("http://" + host + "/media.jpg");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->error);
  EXPECT_EQ(seen->error->code(), NSURLErrorCannotFindHost);
  EXPECT_EQ(seen->error->localizedDescription(),
            "A server with the specified hostname could not be found: " + host + ".");
  EXPECT_FALSE(seen->location);
}

// --- Threads, lifetimes and cancelling ----------------------------------------

TEST_F(DownloadTest, CompletionRunsOnAPlatformThread) {
  std::optional<Seen> seen = fetch(server_.url("/media.jpg"));
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->thread, testThread_);
}

TEST_F(DownloadTest, ResumeReturnsWhileTheDownloadRuns) {
  auto recorder = start(URL::fromString(server_.url("/stall-before-headers")).value());
  ASSERT_TRUE(waitForStalledRequest());
  EXPECT_FALSE(recorder->hasRun());
  EXPECT_EQ(url_loading::outstandingTasks(), 1);
  EXPECT_FALSE(url_loading::waitForAllTasks(0ms));

  releaseStalls();
  std::optional<Seen> seen = recorder->wait();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->error);
  EXPECT_EQ(seen->fileBytes, mediaBody());
  EXPECT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
  EXPECT_EQ(url_loading::outstandingTasks(), 0);
}

TEST_F(DownloadTest, KeepsTaskAndSessionAliveUntilTheCompletionHasRun) {
  auto recorder = std::make_shared<Recorder>(folder_.path());
  std::weak_ptr<NSURLSession> weakSession;
  std::weak_ptr<NSURLSessionDownloadTask> weakTask;
  {
    auto session = NSURLSession::sessionWithConfiguration(configuration_);
    auto task =
        session->downloadTaskWithURL(URL::fromString(server_.url("/stall-before-headers")).value(),
                                     Recorder::completionFor(recorder));
    weakSession = session;
    weakTask = task;
    task->resume();
  }
  ASSERT_TRUE(waitForStalledRequest());
  EXPECT_FALSE(weakSession.expired());
  EXPECT_FALSE(weakTask.expired());

  releaseStalls();
  std::optional<Seen> seen = recorder->wait();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->fileBytes, mediaBody());
  ASSERT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
  EXPECT_TRUE(weakSession.expired());
  EXPECT_TRUE(weakTask.expired());
}

TEST_F(DownloadTest, CancelStopsARunningDownload) {
  auto recorder = std::make_shared<Recorder>(folder_.path());
  auto session = NSURLSession::sessionWithConfiguration(configuration_);
  auto task = session->downloadTaskWithURL(URL::fromString(server_.url("/stall-mid-body")).value(),
                                           Recorder::completionFor(recorder));
  task->resume();
  ASSERT_TRUE(waitForStalledRequest());
  EXPECT_FALSE(recorder->hasRun());

  task->cancel();
  std::optional<Seen> seen = recorder->wait();
  ASSERT_TRUE(seen) << "the default 60 s timeout would be the only other way out";
  ASSERT_TRUE(seen->error);
  EXPECT_EQ(seen->error->domain(), NSURLErrorDomain);
  EXPECT_EQ(seen->error->code(), NSURLErrorCancelled);
  EXPECT_EQ(seen->error->localizedDescription(), "The download was cancelled.");
  EXPECT_FALSE(seen->location);
  EXPECT_EQ(seen->tmpdirEntries, std::vector<std::string>{}) << "the partial body is removed first";
  ASSERT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
  EXPECT_EQ(recorder->calls(), 1);

  task->cancel();  // after the end: nothing happens
  task->resume();
  EXPECT_EQ(url_loading::outstandingTasks(), 0);
  EXPECT_EQ(recorder->calls(), 1);
}

TEST_F(DownloadTest, CancelBeforeResumeCompletesWithoutTheNetwork) {
  auto recorder = std::make_shared<Recorder>(folder_.path());
  auto session = NSURLSession::sessionWithConfiguration(configuration_);
  auto task = session->downloadTaskWithURL(URL::fromString(server_.url("/counted")).value(),
                                           Recorder::completionFor(recorder));
  task->cancel();
  EXPECT_FALSE(recorder->hasRun()) << "an idle task waits for resume";
  task->resume();
  std::optional<Seen> seen = recorder->wait();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->error);
  EXPECT_EQ(seen->error->code(), NSURLErrorCancelled);
  EXPECT_FALSE(seen->location);
  EXPECT_NE(seen->thread, testThread_);
  ASSERT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
  EXPECT_EQ(countedRequests_.load(), 0);
}

TEST_F(DownloadTest, SecondResumeDoesNothing) {
  auto recorder = std::make_shared<Recorder>(folder_.path());
  auto session = NSURLSession::sessionWithConfiguration(configuration_);
  auto task = session->downloadTaskWithURL(URL::fromString(server_.url("/counted")).value(),
                                           Recorder::completionFor(recorder));
  task->resume();
  task->resume();
  ASSERT_TRUE(recorder->wait());
  ASSERT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
  EXPECT_EQ(recorder->calls(), 1);
  EXPECT_EQ(countedRequests_.load(), 1);
}

TEST_F(DownloadTest, SessionKeepsItsOwnCopyOfTheConfiguration) {
  configuration_->setTimeoutIntervalForRequest(0.5);
  auto recorder = std::make_shared<Recorder>(folder_.path());
  auto session = NSURLSession::sessionWithConfiguration(configuration_);
  configuration_->setTimeoutIntervalForRequest(60);
  EXPECT_EQ(session->configuration().timeoutIntervalForRequest(), 0.5);

  auto task =
      session->downloadTaskWithURL(URL::fromString(server_.url("/stall-before-headers")).value(),
                                   Recorder::completionFor(recorder));
  task->resume();
  std::optional<Seen> seen = recorder->wait();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->error);
  EXPECT_EQ(seen->error->code(), NSURLErrorTimedOut);
}

TEST_F(DownloadTest, FileMovedAwayByTheCompletionIsLeftAlone) {
  fs::path kept = privateFolder_.path() / "kept.jpg";
  auto recorder = std::make_shared<Recorder>(folder_.path());
  recorder->onCompletion = [&kept](const Seen& seen) {
    if (seen.location)
      fs::rename(seen.location->path(), kept);
  };
  auto session = NSURLSession::sessionWithConfiguration(configuration_);
  auto task = session->downloadTaskWithURL(URL::fromString(server_.url("/media.jpg")).value(),
                                           Recorder::completionFor(recorder));
  task->resume();
  ASSERT_TRUE(recorder->wait());
  ASSERT_TRUE(url_loading::waitForAllTasks(kCompletionWait));
  EXPECT_EQ(test_support::readFile(kept), mediaBody());
  EXPECT_EQ(entriesOf(folder_.path()), std::vector<std::string>{});
}

// A process that exits while a download runs: the download is stopped, its
// completion hears that it was cancelled, and the process ends normally.
void exitWhileDownloading(int port) {
  auto configuration = NSURLSessionConfiguration::defaultSessionConfiguration();
  configuration->setTimeoutIntervalForRequest(5);  // a stuck exit would end with "timed out"
  auto session = NSURLSession::sessionWithConfiguration(configuration);
  auto url = URL::fromString("http://127.0.0.1:" + std::to_string(port) + "/never-answered");
  session
      ->downloadTaskWithURL(*url,
                            [](std::optional<URL> location, std::shared_ptr<NSURLResponse>,
                               std::shared_ptr<NSError> error) {
                              std::fprintf(stderr, "completion: %s %ld%s\n",
                                           error ? error->domain().c_str() : "no error",
                                           error ? error->code() : 0L,
                                           location ? " with a file" : "");
                            })
      ->resume();
  std::exit(0);
}

TEST_F(DownloadTest, ExitCancelsRunningDownloadsAndJoinsTheirThreads) {
  // The child runs this test afresh, fixture and all: its own probe accepts
  // the connection in the kernel and never answers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileDownloading(probe_.port()), ::testing::ExitedWithCode(0),
              "completion: NSURLErrorDomain -999\n");
}

// --- The log ------------------------------------------------------------------

class LogCollector {
 public:
  std::vector<std::pair<LogLevel, std::string>> lines() {
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (const auto& entry : capture_.entries("URLSession"))
      lines.emplace_back(entry.level, entry.message);
    return lines;
  }

 private:
  test_support::LogCapture capture_;
};

TEST_F(DownloadTest, LogsOneLinePerDownloadWithoutSecrets) {
  LogCollector log;
  std::string authority = hostAndPort(server_.port());
  std::optional<Seen> seen =
      fetch("http://pushuser:hunter2@" + authority + "/media.jpg?token=s3cr3t#part");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->error);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].second;
  EXPECT_EQ(lines[0].first, LogLevel::kInfo);
  EXPECT_NE(line.find("http://" + authority + "/media.jpg"), std::string::npos) << line;
  EXPECT_NE(line.find("200"), std::string::npos) << line;
  EXPECT_NE(line.find("image/jpeg"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(64 * 1024) + " bytes"), std::string::npos) << line;
  EXPECT_NE(line.find(" ms"), std::string::npos) << line;
  for (const char* secret : {"pushuser", "hunter2", "token", "s3cr3t", "part"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
}

TEST_F(DownloadTest, LogsTheErrorOfAFailedDownload) {
  LogCollector log;
  int port = test_support::closedLoopbackPort();
  std::optional<Seen> seen = fetch("http://" + hostAndPort(port) + "/x?key=s3cr3t");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->error);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].second;
  EXPECT_EQ(lines[0].first, LogLevel::kError);
  EXPECT_NE(line.find(seen->error->localizedDescription()), std::string::npos) << line;
  EXPECT_NE(line.find("http://" + hostAndPort(port) + "/x"), std::string::npos) << line;
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

}  // namespace
