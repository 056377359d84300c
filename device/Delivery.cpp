#include "device/Delivery.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "content/URL.h"
#include "device/AttachmentStore.h"
#include "device/ExtensionBundle.h"
#include "device/ExtensionLog.h"
#include "device/FallbackReasons.h"
#include "device/OneShotRunner.h"
#include "device/PayloadCheck.h"
#include "device/PrivateFolder.h"
#include "platform/BundleConfiguration.h"
#include "protocol/Content.h"

namespace device {

namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", value);
  return text;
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

// The outcome of the run as the report tells it: the answer, the attachments
// kept, and why there are none.
void takeAnswer(const DeliveryOptions& options,
                RequestRunOutcome& outcome,
                ShownNotification& shown) {
  ExtensionLogReading log = readExtensionLog(outcome.log);
  shown.log = log.lines;
  shown.events = log.events;
  const std::string privateFolder = outcome.folder ? outcome.folder->path() : std::string();
  // The payload as the extension read it, for the plain reasons.
  const nlohmann::json userInfo = protocol::contentToJSON(*shown.content)["userInfo"];

  std::vector<std::string> reasons;
  if (outcome.answered == protocol::Answered::kNone) {
    reasons.push_back(outcome.failure + " The original content is shown.");
  } else {
    std::shared_ptr<UNMutableNotificationContent> answer;
    try {
      answer = protocol::contentFromJSON(outcome.content);
    } catch (const std::exception& e) {
      reasons.push_back(std::string("The extension's answer cannot be read (") + e.what() +
                        "); the original content is shown.");
    }
    if (answer) {
      std::string storeFolder = options.store.empty() ? defaultAttachmentStore() : options.store;
      AttachmentStore store(storeFolder, privateFolder);
      std::vector<std::string> refusals;
      auto kept = keepAttachments(outcome.content, store, shown.requestIdentifier, refusals);
      // The private folder is gone when the report is read: its files are
      // named by their names only.
      for (auto& refusal : refusals)
        refusal = withoutPrivatePaths(refusal, privateFolder);
      answer->setAttachments(kept);
      shown.content = answer;
      if (outcome.answered == protocol::Answered::kExpiry) {
        std::string download = downloadAtExpiry(log.events);
        reasons.push_back("The time limit of " + seconds(options.limits.timeLimit.count()) +
                          " ran out before the extension had finished" +
                          (download.empty() ? "" : ": " + download) +
                          "; on the expiry notice it handed back " +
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
    // The extension's exact texts stay in the log and its events; the report
    // tells the causes in plain sentences.
    std::vector<std::string> plain = plainFallbackReasons(
        userInfo, log.events, privateFolder, outcome.answered == protocol::Answered::kExpiry);
    reasons.insert(reasons.end(), plain.begin(), plain.end());
    if (reasons.empty())
      reasons.push_back("The extension answered without attaching anything.");
    shown.fallbackReasons = reasons;
  }

  for (const auto& url : log.plainHttpURLs) {
    shown.warnings.push_back(
        "The attachment URL " + url +
        " is plain http: a device refuses to load it unless the app allows it for that host "
        "(an App Transport Security exception in the extension's Info.plist). Serve it over "
        "https.");
  }
}

}  // namespace

Delivery deliverNotification(const DeliveryOptions& options,
                             std::string_view payload,
                             ExtensionRunner* runner) {
  Delivery delivery;
  PayloadCheck check = checkPayload(payload, options.strings);
  if (!check.ok()) {
    delivery.payloadError = check.error;
    return delivery;
  }

  ShownNotification& shown = delivery.shown;
  shown.content = check.content;
  shown.payload = std::string(payload);
  shown.requestIdentifier =
      options.requestIdentifier.empty() ? randomRequestIdentifier() : options.requestIdentifier;
  shown.bundle = options.bundle;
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
  shown.timeLimitMs = std::llround(options.limits.timeLimit.count() * 1000);
  shown.memoryLimitBytes = options.limits.memoryLimitBytes;

  if (!check.runsExtension) {
    shown.notRunReason = check.notRunReason;
    return delivery;
  }

  std::unique_ptr<OneShotRunner> oneShot;
  if (!runner) {
    std::string why;
    auto bundle = checkExtensionBundle(shown.bundle, &why);
    if (!bundle) {
      why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
      shown.notRunReason = why + ".";
      return delivery;
    }
    oneShot = std::make_unique<OneShotRunner>(bundle->executable);
    if (options.onLogLine) {
      oneShot->setLogLineObserver([observer = options.onLogLine](const std::string& line) {
        observer(readableExtensionLogLine(line));
      });
    }
    runner = oneShot.get();
  }

  // The memory limit goes with the request, so that a runner with a
  // long-lived process (the extension pool) applies it as well.
  RequestRunOutcome outcome =
      runner->run(shown.requestIdentifier, protocol::contentToJSON(*check.content), options.limits,
                  options.onProgress);
  shown.ran = outcome.started;
  shown.answered = protocol::answeredName(outcome.answered);
  shown.elapsedMs = outcome.elapsedMs;
  shown.peakFootprintBytes = outcome.peakFootprintBytes;
  shown.ready = outcome.ready;
  shown.ending = outcome.ending;
  shown.notes.insert(shown.notes.end(), outcome.notes.begin(), outcome.notes.end());
  if (!outcome.started) {
    shown.notRunReason = outcome.failure;
    shown.log = readExtensionLog(outcome.log).lines;
  }

  std::string error;
  if (outcome.interrupted) {
    runner->release(outcome, &error);
    delivery.interrupted = true;
    return delivery;
  }
  if (outcome.started)
    takeAnswer(options, outcome, shown);
  if (!runner->release(outcome, &error))
    shown.warnings.push_back(error + ".");
  return delivery;
}

}  // namespace device
