#include "tests/server/inbox/DevTools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "posix/FileDescriptor.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kCommandLimit = std::chrono::seconds(30);

std::string base64Decoded(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kAlphabet.find(c);
    if (at == std::string::npos)
      continue;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

DevToolsBrowser::DevToolsBrowser(const std::string& chromium,
                                 const std::filesystem::path& scratch) {
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0)
    return;
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return;
  }
  std::filesystem::create_directories(scratch / "profile");
  std::vector<std::string> args{chromium,
                                "--headless",
                                "--disable-gpu",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-extensions",
                                "--hide-scrollbars",
                                "--remote-debugging-pipe",
                                "--user-data-dir=" + (scratch / "profile").string()};
  // Chromium's sandbox refuses to start as root.
  if (::geteuid() == 0)
    args.push_back("--no-sandbox");
  args.push_back("about:blank");
  // Its log in the scratch folder; commands on descriptor 3, answers on 4.
  posix::FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  posix::FileDescriptor log(
      ::open((scratch / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  posix::SpawnOptions options;
  options.argv = args;
  options.standardInput = nothing.get();
  options.standardOutput = log.get();
  options.standardError = log.get();
  options.moreDescriptors = {{commands[0], 3}, {answers[1], 4}};
  // A process group of its own, so that its helpers end with it.
  options.ownProcessGroup = true;
  // Its temporary files in the scratch folder too.
  std::filesystem::create_directories(scratch / "tmp");
  options.environment = posix::environmentWith({{"TMPDIR", (scratch / "tmp").string()}});
  std::string error;
  if (nothing && log)
    child_ = posix::Subprocess::start(options, &error);
  ::close(commands[0]);
  ::close(answers[1]);
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];
  if (!child_)
    return;
  started_ = !call("Browser.getVersion", json::object()).is_null();
}

DevToolsBrowser::~DevToolsBrowser() {
  if (child_) {
    if (started_) {
      json message{{"id", nextId_++}, {"method", "Browser.close"}, {"params", json::object()}};
      std::string text = message.dump() + '\0';
      (void)posix::writeAll(toBrowser_, text);
    }
    if (!child_->wait(std::chrono::seconds(10)))
      child_->kill(SIGKILL);
    child_->wait();
    // What is left of its group (zygote, renderers) goes too.
    ::kill(-child_->pid(), SIGKILL);
  }
  if (toBrowser_ >= 0)
    ::close(toBrowser_);
  if (fromBrowser_ >= 0)
    ::close(fromBrowser_);
}

bool DevToolsBrowser::readMessage(json* message, Clock::time_point deadline) {
  for (;;) {
    auto end = buffer_.find('\0');
    if (end != std::string::npos) {
      *message = json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd ready{fromBrowser_, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    char chunk[65536];
    ssize_t got = ::read(fromBrowser_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

json DevToolsBrowser::call(const std::string& method,
                           const json& params,
                           const std::string& session,
                           std::string* error) {
  if (!child_)
    return nullptr;
  long long id = nextId_++;
  json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty())
    message["sessionId"] = session;
  std::string text = message.dump() + '\0';
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(toBrowser_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return nullptr;
    written += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + kCommandLimit;
  json answer;
  while (readMessage(&answer, deadline)) {
    if (!answer.is_object() || !answer.contains("id") || answer["id"] != id)
      continue;  // an event, or another command's late answer
    if (answer.contains("error")) {
      if (error)
        *error = answer["error"].dump();
      return nullptr;
    }
    return answer.contains("result") ? answer["result"] : json::object();
  }
  if (error)
    *error = method + ": no answer from the browser";
  return nullptr;
}

std::string DevToolsBrowser::open(const std::string& url, int width, int height) {
  json target = call("Target.createTarget", {{"url", "about:blank"}});
  if (!target.is_object() || !target.contains("targetId"))
    return "";
  json attached =
      call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
  if (!attached.is_object() || !attached.contains("sessionId"))
    return "";
  std::string session = attached["sessionId"];
  targets_[session] = target["targetId"];
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}},
       session);
  if (call("Page.navigate", {{"url", url}}, session).is_null())
    return "";
  if (!waitFor(session, "document.readyState === 'complete'"))
    return "";
  return session;
}

void DevToolsBrowser::close(const std::string& session) {
  auto target = targets_.find(session);
  if (target == targets_.end())
    return;
  call("Target.closeTarget", {{"targetId", target->second}});
  targets_.erase(target);
}

json DevToolsBrowser::evaluate(const std::string& session,
                               const std::string& expression,
                               std::string* error) {
  json result = call("Runtime.evaluate",
                     {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                     session, error);
  if (!result.is_object())
    return nullptr;
  if (result.contains("exceptionDetails")) {
    if (error)
      *error = result["exceptionDetails"].dump();
    return nullptr;
  }
  const json& value = result["result"];
  return value.contains("value") ? value["value"] : json(nullptr);
}

bool DevToolsBrowser::waitFor(const std::string& session,
                              const std::string& expression,
                              std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (evaluate(session, "Boolean(" + expression + ")") == json(true))
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool DevToolsBrowser::screenshot(const std::string& session, const std::filesystem::path& png) {
  json shot =
      call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session);
  if (!shot.is_object() || !shot.contains("data"))
    return false;
  std::ofstream(png, std::ios::binary) << base64Decoded(shot["data"].get<std::string>());
  return true;
}
