// notification-host: delivers one push notification the way the device does,
// running the notification service extension bundle on it. See usageText().
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "device/AttachmentStore.h"
#include "device/Delivery.h"
#include "device/DeliveryRecord.h"
#include "device/ExtensionBundle.h"
#include "device/ExtensionProcess.h"
#include "device/FallbackReasons.h"
#include "device/PayloadCheck.h"
#include "device/Preview.h"
#include "device/PrivateFolder.h"
#include "device/Report.h"
#include "device/Strings.h"
#include "host/Options.h"
#include "platform/ProcessInfo.h"
#include "posix/TemporaryFolder.h"

using namespace device;
using namespace host;

namespace {

constexpr int kShown = 0;
constexpr int kPreviewNotWritten = 1;
constexpr int kBadInput = 2;
constexpr int kCannotWork = 3;
constexpr int kNoServer = 3;
constexpr int kInterrupted = 130;
// More than any payload may be; reading stops there.
constexpr std::size_t kReadLimit = 1 << 20;
// The --json report's format; raised when a member changes meaning or goes.
constexpr int kReportVersion = kDeliveryRecordVersion;

// Set once the options are read: errors are then also one JSON object on
// stdout.
bool gJsonErrors = false;

int fail(int status, const char* code, const std::string& message) {
  std::cerr << "notification-host: " << message << "\n";
  if (gJsonErrors) {
    nlohmann::json error{{"error", {{"code", code}, {"message", message}, {"exitStatus", status}}},
                         {"version", kReportVersion}};
    std::cout << error.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    std::cout.flush();
  }
  return status;
}

int badInput(const std::string& message) {
  return fail(kBadInput, "bad-input", message);
}

int cannotWork(const std::string& message) {
  return fail(kCannotWork, "host-unusable", message);
}

// `path` made absolute against the working directory ("-" and "" stay).
std::string absolutePath(const std::string& path) {
  if (path.empty() || path == "-")
    return path;
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.lexically_normal().string();
}

// A folder the host can create files in; otherwise false with `*why` set.
bool folderIsWritable(const std::string& folder, std::string* why) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

// Whether a folder can be made in `folder`, tried with one that is removed
// at once: access() says yes to root for a file system that takes no new
// entry (/proc); otherwise false with `*why` set.
bool folderTakesNewEntries(const std::string& folder, std::string* why) {
  std::string probe =
      folder + (folder.ends_with('/') ? "" : "/") + ".notification-host-probe-XXXXXX";
  if (!::mkdtemp(probe.data())) {
    *why = std::strerror(errno);
    return false;
  }
  ::rmdir(probe.c_str());
  return true;
}

// The nearest folder of `path` that exists (the store may be made on use).
std::string nearestExistingFolder(std::string path) {
  std::filesystem::path at(path);
  std::error_code ignored;
  while (!at.empty() && !std::filesystem::exists(at, ignored) && at.has_parent_path() &&
         at.parent_path() != at)
    at = at.parent_path();
  return at.string();
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether the existing file at `path` is a page an earlier --preview wrote.
bool isPreviewPage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return false;
  char head[1024];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  std::string_view text(head, n > 0 ? static_cast<std::size_t>(n) : 0);
  return text.rfind("<!DOCTYPE html>", 0) == 0 &&
         text.find("<title>Notification preview: ") != std::string_view::npos;
}

// Why --preview may not write `preview`, or empty when it may.
std::string previewRefusal(const std::string& preview, const std::string& payload) {
  if (preview == "-")
    return "";
  if (payload != "-" && sameFile(preview, payload))
    return "--preview " + preview + " is the payload file; name another file for the page.";
  struct stat info;
  if (::stat(preview.c_str(), &info) != 0)
    return "";
  if (S_ISREG(info.st_mode) && !isPreviewPage(preview))
    return "--preview " + preview +
           " exists and is not a preview page; it is left as it is. Name a new file, or remove "
           "it first.";
  return "";
}

// The one line on stderr (a terminal) that shows how much of the
// extension's download has arrived, redrawn in place; cleared before any
// other text goes to stderr and when the run ends. On the thread that runs
// the extension (the one-shot runner's: the main thread).
class ProgressMeter {
 public:
  void show(const DownloadProgress& progress) {
    std::string line =
        "notification-host: downloading " + arrivedText(progress.bytes, progress.expected);
    if (progress.expected > 0 && progress.bytes <= progress.expected)
      line += " (" + std::to_string(progress.bytes * 100 / progress.expected) + "%)";
    write("\r" + line + "\033[K");
    shown_ = true;
  }
  void clear() {
    if (shown_)
      write("\r\033[K");
    shown_ = false;
  }

 private:
  static void write(const std::string& text) {
    std::cerr.flush();
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      done += static_cast<std::size_t>(n);
    }
  }
  bool shown_ = false;
};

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
    std::cout << encodeDeliveryRecord(deliveryRecord(shown), RecordForm::kReport, 2) << "\n";
  else
    std::cout << reportSummary(shown);
  std::cout.flush();
}

// Prints the report and writes the preview page when asked for; the exit
// status.
int show(const ShownNotification& shown, const Options& options) {
  // `--preview -` puts the page on stdout, in place of the report.
  if (options.preview != "-")
    print(shown, options.json);
  if (options.preview.empty())
    return kShown;
  PreviewOptions preview;
  preview.appName = previewAppName(shown.bundle);
  if (options.preview == "-") {
    std::cout << renderPreview(shown, preview);
    std::cout.flush();
    return std::cout ? kShown : kPreviewNotWritten;
  }
  std::string error;
  if (!writePreview(options.preview, renderPreview(shown, preview), &error)) {
    std::cerr << "notification-host: " << error << "\n";
    return kPreviewNotWritten;
  }
  return kShown;
}

// --prune-store: removes the store's attachments older than the days given;
// the exit status.
int pruneStore(const Options& options) {
  std::string store = options.store.empty() ? defaultAttachmentStore() : options.store;
  struct stat info;
  if (::stat(store.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
    return badInput("--store " + store + " is not a folder.");
  StorePruning pruning;
  std::string error;
  double days = *options.pruneDays;
  if (!pruneAttachmentStore(store, std::chrono::duration<double>(days * 24 * 60 * 60), &pruning,
                            &error))
    return cannotWork(error + "; name the store with --store.");
  char daysText[32];
  std::snprintf(daysText, sizeof daysText, "%g", days);
  if (options.json) {
    nlohmann::json report{{"store", store},
                          {"olderThanDays", days},
                          {"removed", pruning.removed},
                          {"removedBytes", pruning.removedBytes},
                          {"kept", pruning.kept},
                          {"failures", pruning.failures},
                          {"version", kReportVersion}};
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << "Removed " << pruning.removed.size()
              << (pruning.removed.size() == 1 ? " attachment" : " attachments")
              << " last changed more than " << daysText << " days ago from " << store << " ("
              << pruning.removedBytes << " bytes); " << pruning.kept << " kept.\n";
    for (const auto& path : pruning.removed)
      std::cout << "  removed " << path << "\n";
  }
  std::cout.flush();
  for (const auto& failure : pruning.failures)
    std::cerr << "notification-host: cannot remove " << failure << "\n";
  return pruning.failures.empty() ? kShown : kCannotWork;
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
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json")
      gJsonErrors = true;
  }
  auto parsed = parseOptions(argc, argv, &error);
  if (!parsed)
    return badInput(error + "\nRun notification-host --help for the options.");
  Options options = *parsed;
  if (options.help) {
    std::cout << usageText();
    return kShown;
  }
  for (std::string* path : {&options.payload, &options.extension, &options.store, &options.strings,
                            &options.preview, &options.caFile})
    *path = absolutePath(*path);
  if (options.pruneDays)
    return pruneStore(options);
  if (!options.caFile.empty()) {
    // The extension's downloads read it from their environment; the host
    // itself makes no TLS connection.
    if (::access(options.caFile.c_str(), R_OK) != 0 || isFolder(options.caFile))
      return badInput("--ca-file " + options.caFile + " cannot be read (" +
                      (isFolder(options.caFile) ? std::string("it is a folder")
                                                : std::string(std::strerror(errno))) +
                      "); name a PEM file of certificates.");
    ::setenv("SSL_CERT_FILE", options.caFile.c_str(), 1);
  }

  std::string bundle = options.extension.empty()
                           ? process_info::executableFolder() + "/quillobraneNotification.appex"
                           : options.extension;
  if (!options.extension.empty()) {
    struct stat info;
    if (::stat(bundle.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      return badInput("--extension " + bundle +
                      " is not a folder; name the extension bundle folder (the one holding "
                      "Info.plist and the executable).");
  }
  if (!checkExtensionBundle(bundle, &error))
    return cannotWork(error + "; name the extension bundle folder with --extension.");

  std::string store = options.store.empty() ? defaultAttachmentStore() : options.store;
  {
    struct stat info;
    if (::stat(store.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
      return badInput("--store " + store + " is not a folder.");
    std::string why;
    std::string folder = nearestExistingFolder(store);
    if (!isFolder(folder))
      why = folder + " is not a folder";
    if (!why.empty() || !folderIsWritable(folder, &why) || !folderTakesNewEntries(folder, &why))
      return cannotWork("the attachment store " + store + " cannot be written (" + why +
                        "); name a writable folder with --store.");
  }
  {
    std::string base = posix::temporaryFolder();
    std::string why;
    if (!isFolder(base) || !folderIsWritable(base, &why))
      return cannotWork("the temporary folder " + base + " cannot be used (" +
                        (why.empty() ? std::string("not a folder") : why) +
                        "); point TMPDIR at a writable folder.");
  }
  if (!options.preview.empty()) {
    std::string refusal = previewRefusal(options.preview, options.payload);
    if (!refusal.empty())
      return badInput(refusal);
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
  delivery.bundle = bundle;
  delivery.store = options.store;
  delivery.limits.timeLimit = std::chrono::duration<double>(options.timeLimit);
  delivery.limits.grace = std::chrono::duration<double>(options.grace);
  delivery.limits.memoryLimitBytes = static_cast<std::uint64_t>(options.memoryLimit * 1024 * 1024);
  delivery.strings = strings ? &*strings : nullptr;
  ProgressMeter meter;
  if (options.verbose)
    delivery.onLogLine = [&meter](const std::string& line) {
      meter.clear();
      std::cerr << line << std::endl;
    };
  if (!options.json && !options.noProgress && ::isatty(STDERR_FILENO))
    delivery.onProgress = [&meter](const DownloadProgress& progress) { meter.show(progress); };

  Delivery result = deliverNotification(delivery, bytes);
  meter.clear();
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
