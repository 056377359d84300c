// Headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands in on fd 3, answers out on fd 4, one
// JSON message each, ended by a NUL byte), for tests of pages that live and
// change: open a page at a width, evaluate script in it, wait until a
// condition holds. Every wait is bounded; the browser, with its fresh
// profile in the folder it is given, is ended on destruction.
//
// One thread drives it; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "posix/Subprocess.h"

class DevToolsBrowser {
 public:
  // Starts `chromium` with its profile in `scratch`; started() tells
  // whether it answers.
  DevToolsBrowser(const std::string& chromium, const std::filesystem::path& scratch);
  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  bool started() const { return started_; }

  // A new tab of `width` × `height` CSS pixels showing `url` once loaded;
  // its session, or "" when it could not be opened.
  std::string open(const std::string& url, int width, int height);

  // Closes the tab of `session`.
  void close(const std::string& session);

  // The value of `expression` (awaited when it is a promise) in the page of
  // `session`; null when it threw, with the exception in `*error`.
  nlohmann::json evaluate(const std::string& session,
                          const std::string& expression,
                          std::string* error = nullptr);

  // Evaluates `expression` every 50 ms until it is true or `limit` passed;
  // whether it came true.
  bool waitFor(const std::string& session,
               const std::string& expression,
               std::chrono::milliseconds limit = std::chrono::seconds(45));

  // A PNG of the page of `session`, the whole length of its document.
  bool screenshot(const std::string& session, const std::filesystem::path& png);

  // One command; its "result", or null (with "error" in `*error`).
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params,
                      const std::string& session = "",
                      std::string* error = nullptr);

 private:
  bool readMessage(nlohmann::json* message, std::chrono::steady_clock::time_point deadline);

  std::optional<posix::Subprocess> child_;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string buffer_;
  std::map<std::string, std::string> targets_;  // session → target
  long long nextId_ = 1;
  bool started_ = false;
};
