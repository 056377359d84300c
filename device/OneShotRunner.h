// The one-shot ExtensionRunner: a new extension process for every request,
// in a private folder of its own that `release` removes. This is how
// notification-host runs the extension.
//
// Keeps no state between requests: `run` may be called from several threads
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "device/ExtensionRunner.h"

namespace device {

class OneShotRunner : public ExtensionRunner {
 public:
  // `executable` is the extension's executable inside its bundle.
  explicit OneShotRunner(std::string executable);

  // Called with each log line as it arrives, on the calling thread.
  void setLogLineObserver(std::function<void(const std::string&)> observer) {
    onLogLine_ = std::move(observer);
  }

  RequestRunOutcome run(const std::string& identifier,
                        const nlohmann::json& content,
                        const ExtensionLimits& limits,
                        const ProgressObserver& onProgress = {}) override;
  bool release(RequestRunOutcome& outcome, std::string* error) override;

 private:
  std::string executable_;
  std::function<void(const std::string&)> onLogLine_;
};

}  // namespace device
