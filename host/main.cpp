// notification-host: delivers one push notification the way the device does,
// running the notification service extension bundle on it. See usageText().
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "device/Delivery.h"
#include "device/ExtensionProcess.h"
#include "device/PayloadCheck.h"
#include "device/Preview.h"
#include "device/Report.h"
#include "device/Strings.h"
#include "host/Options.h"
#include "platform/ProcessInfo.h"

namespace {

constexpr int kShown = 0;
constexpr int kPreviewNotWritten = 1;
constexpr int kBadInput = 2;
constexpr int kNoServer = 3;
constexpr int kInterrupted = 130;
// More than any payload may be; reading stops there.
constexpr std::size_t kReadLimit = 1 << 20;

int badInput(const std::string& message) {
  std::cerr << "notification-host: " << message << "\n";
  return kBadInput;
}

void onSignal(int) {
  ExtensionProcess::requestInterrupt();
}

// The child's stdin, stdout and stderr are dup2'ed onto 0, 1 and 2; a pipe
// that landed on one of them (because the host was started with it closed)
// would lose its close-on-exec flag's meaning. Keep all three open.
void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0)
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

void installSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: waiting returns and sees the flag
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(signal, &action, nullptr);
}

bool isFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The payload's bytes, or false with `*error` set. Stops at kReadLimit.
bool readPayload(const std::string& name, std::string* bytes, std::string* error) {
  int fd = STDIN_FILENO;
  if (name != "-") {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      *error = "cannot read the payload file " + name + ": " + std::strerror(errno);
      return false;
    }
  }
  const std::string shownName = name == "-" ? "the payload from stdin" : "the payload file " + name;
  bool ok = true;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR && !ExtensionProcess::interruptRequested())
      continue;
    if (n < 0) {
      *error = "cannot read " + shownName + ": " +
               (errno == EISDIR ? std::string("it is a folder; name a JSON file")
                                : std::string(std::strerror(errno)));
      ok = false;
      break;
    }
    if (n == 0)
      break;
    bytes->append(chunk, static_cast<std::size_t>(n));
    if (bytes->size() > kReadLimit) {
      *error = shownName + " is over " + std::to_string(kReadLimit) +
               " bytes; a push payload may be at most " + std::to_string(kMaxPayloadBytes) +
               " bytes";
      ok = false;
      break;
    }
  }
  if (fd != STDIN_FILENO)
    ::close(fd);
  return ok;
}

void print(const ShownNotification& shown, bool json) {
  if (json)
    std::cout << reportJSON(shown).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
  else
    std::cout << reportSummary(shown);
  std::cout.flush();
}

// Prints the report and writes the preview page when asked for; the exit
// status.
int show(const ShownNotification& shown, const Options& options) {
  print(shown, options.json);
  if (options.preview.empty())
    return kShown;
  PreviewOptions preview;
  preview.appName = previewAppName(shown.bundle);
  std::string error;
  if (!writePreview(options.preview, renderPreview(shown, preview), &error)) {
    std::cerr << "notification-host: " << error << "\n";
    return kPreviewNotWritten;
  }
  return kShown;
}

// `notification-host serve ARGS…` runs the push server, a program of its own
// beside this one (so that a one-shot delivery loads none of its libraries).
// Returns only when it cannot be run.
int runServer(int argc, char* argv[]) {
  std::string server = process_info::executableFolder() + "/notification-host-serve";
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>(server.c_str()));
  for (int i = 2; i < argc; ++i)
    arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(server.c_str(), arguments.data());
  std::cerr << "notification-host: cannot run the push server " << server << ": "
            << std::strerror(errno)
            << (errno == ENOENT ? " (it is built with the server; build notification-host-serve)"
                                : "")
            << ".\n";
  return kNoServer;
}

}  // namespace

int main(int argc, char* argv[]) {
  keepStandardStreamsOpen();
  if (argc > 1 && std::string_view(argv[1]) == "serve")
    return runServer(argc, argv);
  installSignalHandlers();

  std::string error;
  auto parsed = parseOptions(argc, argv, &error);
  if (!parsed)
    return badInput(error + "\nRun notification-host --help for the options.");
  const Options& options = *parsed;
  if (options.help) {
    std::cout << usageText();
    return kShown;
  }

  if (!options.extension.empty() && !isFolder(options.extension)) {
    return badInput("--extension " + options.extension +
                    " is not a folder; name the extension bundle folder (the one holding "
                    "Info.plist and the executable).");
  }
  if (!options.store.empty()) {
    struct stat info;
    if (::stat(options.store.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      return badInput("--store " + options.store + " is not a folder.");
  }

  std::string bytes;
  if (!readPayload(options.payload, &bytes, &error)) {
    if (ExtensionProcess::interruptRequested())
      return kInterrupted;
    return badInput(error + ".");
  }
  std::optional<AppStrings> strings;
  if (!options.strings.empty()) {
    strings = AppStrings::load(options.strings, &error);
    if (!strings)
      return badInput("--strings: " + error + ".");
  }
  DeliveryOptions delivery;
  delivery.bundle = options.extension.empty()
                        ? process_info::executableFolder() + "/quillobraneNotification.appex"
                        : options.extension;
  delivery.store = options.store;
  delivery.limits.timeLimit = std::chrono::duration<double>(options.timeLimit);
  delivery.limits.grace = std::chrono::duration<double>(options.grace);
  delivery.memoryLimitBytes = static_cast<std::uint64_t>(options.memoryLimit * 1024 * 1024);
  delivery.strings = strings ? &*strings : nullptr;
  if (options.verbose)
    delivery.onLogLine = [](const std::string& line) { std::cerr << line << std::endl; };

  Delivery result = deliverNotification(delivery, bytes);
  if (!result.payloadError.empty()) {
    std::string name = options.payload == "-" ? "stdin" : options.payload;
    return badInput(name + ": " + result.payloadError);
  }
  if (result.interrupted) {
    std::cerr << "notification-host: interrupted; nothing is shown.\n";
    return kInterrupted;
  }
  return show(result.shown, options);
}
