// Delivers a push by running notification-host on its payload: the one-shot
// host's own checks, extension run, attachment store and --json report, one
// host process per push. Thread-safe; see Deliverer.
//
// The host process gets SIGTERM when the thread that started it ends (the
// server was killed), so it stops its extension and removes its temporary
// folder; the push stays pending in the log and is delivered on the next
// start.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

#include "server/Deliverer.h"

struct HostProcessSettings {
  std::string hostExecutable;  // notification-host
  std::string extension;       // the bundle folder; empty for the host's default
  std::string store;           // the attachment store
  double timeLimit = 30;
  double grace = 2;
  // The extension's memory limit in MB; unset for the host's default.
  std::optional<double> memoryLimitMB;
};

class HostProcessDeliverer : public Deliverer {
 public:
  explicit HostProcessDeliverer(HostProcessSettings settings) : settings_(std::move(settings)) {}
  DeliveryOutcome deliver(const StoredPush& push) override;
  void abandon() override;

 private:
  HostProcessSettings settings_;
  std::atomic<bool> abandoned_{false};
  std::mutex mutex_;
  std::set<pid_t> running_;
};
