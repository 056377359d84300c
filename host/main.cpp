// notification-host: delivers one push notification the way the device does,
// running the notification service extension bundle on it. See usageText().
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "device/AttachmentStore.h"
#include "device/ExtensionProcess.h"
#include "device/PayloadCheck.h"
#include "device/Preview.h"
#include "device/PrivateFolder.h"
#include "device/Report.h"
#include "device/RequestRun.h"
#include "host/Options.h"
#include "platform/BundleConfiguration.h"
#include "platform/ProcessInfo.h"
#include "protocol/Content.h"

namespace {

constexpr int kShown = 0;
constexpr int kPreviewNotWritten = 1;
constexpr int kBadInput = 2;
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

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", value);
  return text;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  }
  return true;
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

// Keeps the attachments of the extension's answer that are files inside its
// private folder, moved into the store. Reasons for the others go to
// `reasons`.
std::vector<std::shared_ptr<UNNotificationAttachment>> keepAttachments(
    const nlohmann::json& answer,
    AttachmentStore& store,
    const std::string& requestIdentifier,
    std::vector<std::string>& reasons) {
  std::vector<std::shared_ptr<UNNotificationAttachment>> kept;
  auto list = answer.find("attachments");
  if (list == answer.end() || !list->is_array())
    return kept;
  std::size_t index = 0;
  for (const auto& entry : *list) {
    ++index;
    auto text = [&](const char* key) {
      auto it = entry.is_object() ? entry.find(key) : entry.end();
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string identifier = text("identifier");
    std::string url = text("url");
    std::string what = "The attachment" + (identifier.empty() ? "" : " \"" + identifier + "\"");
    if (url.empty()) {
      reasons.push_back(what + " in the extension's answer has no \"url\" text.");
      continue;
    }
    std::string baseName = requestIdentifier;
    if (list->size() > 1)
      baseName += "-" + std::to_string(index);
    std::string reason;
    auto stored = store.take(url, baseName, &reason);
    if (!stored) {
      reasons.push_back(what + " was not kept: " + reason + ".");
      continue;
    }
    kept.push_back(
        std::make_shared<UNNotificationAttachment>(identifier, URL::fileURLWithPath(stored->path),
                                                   text("type"), text("mimeType"), stored->size));
  }
  return kept;
}

}  // namespace

int main(int argc, char* argv[]) {
  keepStandardStreamsOpen();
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
  PayloadCheck check = checkPayload(bytes, strings ? &*strings : nullptr);
  if (!check.ok()) {
    std::string name = options.payload == "-" ? "stdin" : options.payload;
    return badInput(name + ": " + check.error);
  }

  ShownNotification shown;
  shown.content = check.content;
  shown.requestIdentifier = randomRequestIdentifier();
  shown.bundle = options.extension.empty()
                     ? process_info::executableFolder() + "/quillobraneNotification.appex"
                     : options.extension;
  shown.simulatorTargetBundle = check.simulatorTargetBundle;
  shown.notes = check.notes;
  shown.displayed = check.displayed;
  if (!check.simulatorTargetBundle.empty()) {
    // A simulator file meant for another app than the one the bundle is in.
    std::string unreadable;
    if (auto own = readBundleConfiguration(shown.bundle, &unreadable)) {
      std::string warning =
          simulatorTargetWarning(check.simulatorTargetBundle, own->bundleIdentifier);
      if (!warning.empty())
        shown.warnings.push_back(warning);
    }
  }
  shown.timeLimitMs = std::llround(options.timeLimit * 1000);
  shown.memoryLimitBytes = static_cast<std::uint64_t>(options.memoryLimit * 1024 * 1024);

  if (!check.runsExtension) {
    shown.notRunReason = check.notRunReason;
    return show(shown, options);
  }

  // The bundle as the device finds it.
  auto configuration = readBundleConfiguration(shown.bundle, &error);
  if (!configuration) {
    shown.notRunReason = "The extension bundle " + shown.bundle + " cannot be used: " + error + ".";
    return show(shown, options);
  }
  if (configuration->extensionPoint != kNotificationServiceExtensionPoint) {
    shown.notRunReason = "The extension bundle " + shown.bundle +
                         " is not a notification service extension: its "
                         "NSExtensionPointIdentifier is \"" +
                         configuration->extensionPoint + "\", not \"" +
                         std::string(kNotificationServiceExtensionPoint) + "\".";
    return show(shown, options);
  }
  if (configuration->executable.empty() ||
      configuration->executable.find('/') != std::string::npos ||
      configuration->executable == "." || configuration->executable == "..") {
    shown.notRunReason = "The extension bundle's CFBundleExecutable \"" +
                         configuration->executable + "\" is not a file name.";
    return show(shown, options);
  }

  auto folder = PrivateFolder::create(&error);
  if (!folder) {
    shown.notRunReason = "The extension cannot run: " + error + ".";
    return show(shown, options);
  }

  RequestRunSettings settings;
  settings.executable = shown.bundle + "/" + configuration->executable;
  settings.folder = folder->path();
  settings.timeLimit = std::chrono::duration<double>(options.timeLimit);
  settings.grace = std::chrono::duration<double>(options.grace);
  settings.memoryLimitBytes = shown.memoryLimitBytes;
  if (options.verbose) {
    settings.onLogLine = [](const std::string& line) { std::cerr << line << std::endl; };
  }
  RequestRunOutcome outcome = runRequest(settings, shown.requestIdentifier,
                                         extension_protocol::contentToJSON(*check.content));

  shown.ran = outcome.started;
  shown.answered = protocol::answeredName(outcome.answered);
  shown.elapsedMs = outcome.elapsedMs;
  shown.peakFootprintBytes = outcome.peakFootprintBytes;
  shown.log = outcome.log;
  shown.ready = outcome.ready;
  shown.ending = outcome.ending;
  shown.notes.insert(shown.notes.end(), outcome.notes.begin(), outcome.notes.end());
  if (!outcome.started)
    shown.notRunReason = outcome.failure;

  if (outcome.interrupted) {
    folder->remove(&error);
    std::cerr << "notification-host: interrupted; nothing is shown.\n";
    return kInterrupted;
  }

  if (outcome.started) {
    std::vector<std::string> reasons;
    if (outcome.answered == protocol::Answered::kNone) {
      reasons.push_back(outcome.failure + " The original content is shown.");
    } else {
      std::shared_ptr<UNMutableNotificationContent> answer;
      try {
        answer = extension_protocol::contentFromJSON(outcome.content);
      } catch (const std::exception& e) {
        reasons.push_back(std::string("The extension's answer cannot be read (") + e.what() +
                          "); the original content is shown.");
      }
      if (answer) {
        std::string storeFolder = options.store.empty() ? defaultAttachmentStore() : options.store;
        AttachmentStore store(storeFolder, folder->path());
        std::vector<std::string> refusals;
        auto kept = keepAttachments(outcome.content, store, shown.requestIdentifier, refusals);
        answer->setAttachments(kept);
        shown.content = answer;
        if (outcome.answered == protocol::Answered::kExpiry) {
          reasons.push_back("The time limit of " + seconds(options.timeLimit) +
                            " ran out before the extension had finished; on the expiry "
                            "notice it handed back " +
                            (kept.empty() ? "the original content." : "its best attempt."));
        }
        if (kept.empty()) {
          reasons.insert(reasons.end(), refusals.begin(), refusals.end());
        } else {
          reasons.clear();
          shown.notes.insert(shown.notes.end(), refusals.begin(), refusals.end());
        }
      }
    }
    if (shown.content->attachments().empty()) {
      auto fromLog = fallbackReasonsFromLog(outcome.log);
      reasons.insert(reasons.end(), fromLog.begin(), fromLog.end());
      if (reasons.empty())
        reasons.push_back("The extension answered without attaching anything.");
      shown.fallbackReasons = reasons;
    }

    std::string attachmentURL = attachmentURLText(check.payload);
    if (startsWithNoCase(attachmentURL, "http:")) {
      shown.warnings.push_back(
          "The attachment URL " + attachmentURL +
          " is plain http: a device refuses to load it unless the app allows it for that host "
          "(an App Transport Security exception in the extension's Info.plist). Serve it over "
          "https.");
    }
  }

  if (!folder->remove(&error))
    shown.warnings.push_back(error + ".");
  return show(shown, options);
}
