#include "device/OneShotRunner.h"

#include <utility>

#include "device/ExtensionSession.h"
#include "device/PrivateFolder.h"

namespace device {

OneShotRunner::OneShotRunner(std::string executable) : executable_(std::move(executable)) {}

RequestRunOutcome OneShotRunner::run(const std::string& identifier,
                                     const nlohmann::json& content,
                                     const ExtensionLimits& limits,
                                     const ProgressObserver& onProgress) {
  ExtensionSessionSettings settings;
  settings.executable = executable_;
  settings.onLogLine = onLogLine_;
  return ExtensionSession::runOnce(settings, identifier, content, limits, onProgress);
}

bool OneShotRunner::release(RequestRunOutcome& outcome, std::string* error) {
  auto folder = std::move(outcome.folder);
  return !folder || folder->remove(error);
}

}  // namespace device
