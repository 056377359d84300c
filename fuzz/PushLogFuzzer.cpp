// The push log as the server finds it at start: the input is the database
// file, however truncated or damaged, opened and then used as the server
// uses it after a restart (pending pushes, expiry, the inbox's listings and
// look-ups, a new push and its delivery, devices, clearing).
//
// Checked besides "no crash": a log that cannot be used is refused with a
// message, and a file refused as damaged is left as it was; one that opens
// takes a new push and records its delivery once.
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/PushLog.h"

using namespace apns;
using namespace push_server;

namespace {

namespace fs = std::filesystem;

// A new folder under TMPDIR, removed with what is in it on destruction.
struct Folder {
  fs::path path;
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/push-log-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Folder folder;
  const fs::path file = folder.path / "push-log.sqlite";
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary) << bytes;

  std::string error;
  PushLog::OpenFailure failure = PushLog::OpenFailure::kNone;
  auto log = PushLog::open(file, &error, &failure);
  if (!log) {
    if (error.empty() || failure == PushLog::OpenFailure::kNone)
      std::abort();
    if (failure == PushLog::OpenFailure::kUnreadable && readAll(file) != bytes)
      std::abort();
    return 0;
  }

  const std::int64_t nowMs = 1'700'000'000'000;
  log->expireStored(nowMs / 1000, nowMs);
  log->storedCount();
  log->devices();
  for (const auto& push : log->pendingToDeliver()) {
    log->find(push.seq);
    log->find(push.push.apnsId);
  }
  log->list(PushFilter{});
  log->list(PushFilter{"00", "shown", 5});
  log->device("00");
  log->takeDeviceAnswer("00", nowMs);

  AcceptedPush push;
  push.deviceToken = "0a1b";
  push.apnsId = "123e4567-e89b-12d3-a456-426614174000";
  push.uniqueId = "123e4567-e89b-12d3-a456-426614174001";
  push.pushType = "alert";
  push.topic = "com.example.app";
  push.collapseId = "c";
  push.payload = R"({"aps":{"alert":"x"}})";
  push.authentication = "token-unverified";
  if (auto seq = log->insertPending(push, nowMs, &error)) {
    auto first = log->recordEncodedDelivery(*seq, "shown", "{}", nowMs);
    auto again = log->recordEncodedDelivery(*seq, "shown", "{}", nowMs);
    if (!first || again)
      std::abort();
  }
  // Offline: stored twice for one topic (the first discarded, whatever the
  // file held already), then online with the second among those delivered.
  if (log->setOffline("0a1b", nowMs)) {
    std::vector<std::int64_t> discarded;
    auto first = log->insertStored(push, nowMs, &discarded, &error);
    auto second = log->insertStored(push, nowMs, &discarded, &error);
    if (first && second && std::find(discarded.begin(), discarded.end(), *first) == discarded.end())
      std::abort();
    std::vector<std::int64_t> expired;
    if (auto stored = log->setOnline("0a1b", nowMs / 1000, nowMs, &expired); stored && second) {
      bool found = false;
      for (const auto& row : *stored) {
        if (first && row.seq == *first)
          std::abort();
        found = found || row.seq == *second;
      }
      if (!found)
        std::abort();
    }
  }
  log->expireStored(nowMs / 1000, nowMs);
  log->unregister("0a1b", nowMs);
  log->queueRejection("0a1b", QueuedRejection{400, "BadTopic", 1});
  log->takeDeviceAnswer("0a1b", nowMs);
  log->clear();
  return 0;
}
