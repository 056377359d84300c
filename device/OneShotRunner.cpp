#include "device/OneShotRunner.h"

#include <utility>

#include "device/PrivateFolder.h"

OneShotRunner::OneShotRunner(std::string executable) : executable_(std::move(executable)) {}

RequestRunOutcome OneShotRunner::run(const std::string& identifier,
                                     const nlohmann::json& content,
                                     const ExtensionLimits& limits) {
  std::string error;
  std::shared_ptr<PrivateFolder> folder = PrivateFolder::create(&error);
  if (!folder) {
    RequestRunOutcome outcome;
    outcome.failure = "The extension cannot run: " + error + ".";
    return outcome;
  }
  RequestRunSettings settings;
  settings.executable = executable_;
  settings.folder = folder->path();
  settings.timeLimit = limits.timeLimit;
  settings.grace = limits.grace;
  settings.memoryLimitBytes = limits.memoryLimitBytes;
  settings.exitWait = exitWait_;
  settings.onLogLine = onLogLine_;
  RequestRunOutcome outcome = runRequest(settings, identifier, content);
  outcome.folder = std::move(folder);
  return outcome;
}

bool OneShotRunner::release(RequestRunOutcome& outcome, std::string* error) {
  auto folder = std::move(outcome.folder);
  return !folder || folder->remove(error);
}
