// Shared helpers for the test suites: a real HTTP server on loopback, a
// temporary folder that cleans up after itself, and small media samples whose
// bytes are real file headers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/UNNotificationServiceExtension.h"

namespace test_support {

// An HTTP server on 127.0.0.1 at a free port, serving from its own thread.
// Register handlers on `server()` before `start()`; `stop()` (or destruction)
// shuts it down and joins the thread.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A port on loopback with nothing listening on it.
int closedLoopbackPort();

// A new empty folder under the system's temporary folder, removed with
// everything in it on destruction.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at a folder for the lifetime of the object, restoring it after.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& folder);
  ~ScopedTmpdir();

 private:
  std::string previous_;
  bool hadPrevious_;
};

// Small media files: real headers padded to `size` bytes.
std::string jpegBytes(std::size_t size = 2048);
std::string pngBytes(std::size_t size = 2048);
std::string gifBytes(std::size_t size = 2048);
std::string mp3Bytes(std::size_t size = 2048);
std::string mp4VideoBytes(std::size_t size = 2048);
std::string htmlPage();

std::string readFile(const std::filesystem::path& path);

// Records every content handed to its handlers, with the thread it came on.
// The handlers share the recorder's state, so they may outlive it.
class DeliveryRecorder {
 public:
  struct Delivery {
    std::shared_ptr<UNNotificationContent> content;
    std::thread::id thread;
  };

  DeliveryRecorder();
  // A plain content handler: every call is recorded.
  UNNotificationContentHandler handler() const;
  // Waits until at least `count` deliveries have been recorded.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Delivery> deliveries() const;
  std::size_t count() const { return deliveries().size(); }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> deliveries;
  };
  std::shared_ptr<State> state_;
};

// Collects the platform log's messages while it lives (one capture at a
// time: it is the log's observer).
class LogCapture {
 public:
  struct Entry {
    LogLevel level;
    std::string category;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  bool contains(const std::string& text) const;
  // "category: message", in the order logged.
  std::vector<std::string> messages() const;
  // What was logged, or only what was logged in `category`.
  std::vector<Entry> entries() const;
  std::vector<Entry> entries(std::string_view category) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace test_support
