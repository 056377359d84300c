// Helpers for the preview's tests: running notification-host and headless
// Chromium as real processes, and the media they are fed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace preview_test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) in a process group of its own, with stdout and
// stderr collected through files in `scratch`. A process still running after
// `limit` is killed, with its whole group, and reported as timed out; what
// is left of its group after it exits is killed too.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& scratch,
                         std::chrono::seconds limit = std::chrono::seconds(60));

// notification-host (the one built beside the extension bundle) with `args`.
ProcessResult runHost(const std::vector<std::string>& args, const std::filesystem::path& scratch);

// The bytes of a file in examples/media/.
std::string exampleMedia(const std::string& name);

// A payload that runs the extension on the attachment at `url` of `type`,
// with the given alert texts.
std::string attachmentPayload(const std::string& url,
                              const std::string& type,
                              const std::string& title,
                              const std::string& subtitle,
                              const std::string& body);

// The Chromium to drive: $QB_CHROMIUM when set, else the one found when the
// build was configured; empty when there is none.
std::string chromiumPath();

// Headless Chromium, each run with a fresh profile in `scratch` and no way
// to reach any host: the pages it is shown are files.
class Chromium {
 public:
  explicit Chromium(std::filesystem::path scratch);

  // The DOM of `page` after it has loaded and its scripts have run, as
  // --dump-dom prints it. `allowFileAccess` lets a file:// page read the
  // documents of other file:// pages it frames.
  ProcessResult dumpDom(const std::filesystem::path& page,
                        bool allowFileAccess = false,
                        int virtualTimeBudgetMs = 5000);
  // A PNG of `page` in a window of `width` × `height` CSS pixels.
  ProcessResult screenshot(const std::filesystem::path& page,
                           const std::filesystem::path& png,
                           int width,
                           int height);

 private:
  std::vector<std::string> baseArguments();
  std::filesystem::path scratch_;
  int runs_ = 0;
};

// `text` with %XX escapes decoded.
std::string percentDecoded(const std::string& text);

}  // namespace preview_test
