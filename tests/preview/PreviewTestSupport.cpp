#include "tests/preview/PreviewTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "posix/FileDescriptor.h"
#include "posix/Subprocess.h"
#include "tests/support/TestSupport.h"

namespace preview_test {

namespace fs = std::filesystem;

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const fs::path& scratch,
                         std::chrono::seconds limit) {
  static std::atomic<int> counter{0};
  int run = ++counter;
  fs::create_directories(scratch);
  fs::path outPath = scratch / ("process-" + std::to_string(run) + ".out");
  fs::path errPath = scratch / ("process-" + std::to_string(run) + ".err");

  posix::FileDescriptor in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  posix::FileDescriptor out(
      ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  posix::FileDescriptor err(
      ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!in || !out || !err)
    throw std::runtime_error("cannot open the output files in " + scratch.string());
  posix::SpawnOptions options;
  options.argv = argv;
  options.standardInput = in.get();
  options.standardOutput = out.get();
  options.standardError = err.get();
  options.ownProcessGroup = true;
  std::string error;
  auto child = posix::Subprocess::start(options, &error);
  if (!child)
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + error);

  ProcessResult result;
  auto status = child->wait(limit);
  if (!status) {
    result.timedOut = true;
    child->kill(SIGKILL);
    status = child->wait();
  }
  ::kill(-child->pid(), SIGKILL);  // helpers it left behind in its group
  if (!result.timedOut && WIFEXITED(*status))
    result.exitCode = WEXITSTATUS(*status);
  result.out = test_support::readFile(outPath);
  result.err = test_support::readFile(errPath);
  return result;
}

ProcessResult runHost(const std::vector<std::string>& args, const fs::path& scratch) {
  std::vector<std::string> argv{QB_NOTIFICATION_HOST};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, scratch);
}

std::string exampleMedia(const std::string& name) {
  auto path = fs::path(QB_EXAMPLES_DIR) / "media" / name;
  if (!fs::is_regular_file(path))
    throw std::runtime_error("no example media " + path.string());
  return test_support::readFile(path);
}

std::string attachmentPayload(const std::string& url,
                              const std::string& type,
                              const std::string& title,
                              const std::string& subtitle,
                              const std::string& body) {
  nlohmann::json alert{{"title", title}, {"body", body}};
  if (!subtitle.empty())
    alert["subtitle"] = subtitle;
  nlohmann::json payload{{"aps", {{"alert", alert}, {"mutable-content", 1}}},
                         {"ab", {{"att", {{"url", url}, {"type", type}}}}}};
  return payload.dump();
}

std::string chromiumPath() {
  if (const char* set = std::getenv("QB_CHROMIUM"); set && *set)
    return set;
#ifdef QB_CHROMIUM_DEFAULT
  return QB_CHROMIUM_DEFAULT;
#else
  return "";
#endif
}

Chromium::Chromium(fs::path scratch) : scratch_(std::move(scratch)) {}

std::vector<std::string> Chromium::baseArguments() {
  fs::path profile = scratch_ / ("chromium-profile-" + std::to_string(++runs_));
  fs::create_directories(profile);
  std::vector<std::string> arguments{
      chromiumPath(),
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--hide-scrollbars",
      // Every host name resolves to nothing: the pages are files, and
      // nothing is to be fetched from anywhere.
      "--host-resolver-rules=MAP * ~NOTFOUND",
      "--user-data-dir=" + profile.string(),
  };
  // Chromium's sandbox refuses to start as root.
  if (::geteuid() == 0)
    arguments.push_back("--no-sandbox");
  return arguments;
}

ProcessResult Chromium::dumpDom(const fs::path& page,
                                bool allowFileAccess,
                                int virtualTimeBudgetMs) {
  auto arguments = baseArguments();
  if (allowFileAccess)
    arguments.push_back("--allow-file-access-from-files");
  arguments.push_back("--virtual-time-budget=" + std::to_string(virtualTimeBudgetMs));
  arguments.push_back("--dump-dom");
  arguments.push_back("file://" + fs::absolute(page).string());
  return runProcess(arguments, scratch_);
}

ProcessResult Chromium::screenshot(const fs::path& page,
                                   const fs::path& png,
                                   int width,
                                   int height) {
  auto arguments = baseArguments();
  arguments.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  arguments.push_back("--screenshot=" + fs::absolute(png).string());
  arguments.push_back("file://" + fs::absolute(page).string());
  return runProcess(arguments, scratch_);
}

std::string percentDecoded(const std::string& text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace preview_test
