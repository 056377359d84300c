// The push log: every push the server accepted or turned away, what each
// delivery showed, and the virtual devices' state (unregistered tokens and
// queued rejections), in one SQLite database in WAL mode. A push is written
// before its 200 goes out; a commit survives the process being killed
// (synchronous=NORMAL in WAL mode). Every statement is prepared with bound
// values. A push is one row appended to `pushes`, its delivery's report one
// row appended to `deliveries`; no index is kept in the file on a random
// key: a lookup by apnsId goes through prints of the apnsIds held in memory
// (ApnsIdIndex.h), read from the log on a thread after open. A log of format
// version 1 or 2 is migrated on open, every push kept.
//
// Group commit: between beginBatch and commitBatch every write joins one
// transaction, so that the pushes taken in meanwhile cost one commit; a
// push's 200 goes out only once commitBatch returned true. A write that
// fails part of the way within a batch fails the batch (no savepoint a
// write): its commit rolls it back and returns false.
//
// One connection, shared by the threads that use it: every call holds the
// log's lock, and an open batch holds it for its thread from beginBatch to
// commitBatch (the server's writer thread; the inbox's reads and device
// changes on the event loop wait for its commit). Checkpoints (copying the
// write-ahead log back into the file, with its fdatasyncs) run on a thread of
// the log's own, with a connection of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/ApnsIdIndex.h"
#include "server/apns/Push.h"

struct sqlite3;

namespace push_server {

using apns::AcceptedPush;
using apns::ApnsResponse;
using apns::RejectedRequest;

struct PushLogStatements;
class PushLogCheckpointer;

// One row of the log.
struct StoredPush {
  std::int64_t seq = 0;  // order of arrival
  AcceptedPush push;
  std::int64_t receivedAtMs = 0;
  // "pending", "shown", "not-displayed", "replaced", "discarded", "expired"
  // or "rejected".
  std::string status;
  // For "rejected": the answer's status and reason.
  int httpStatus = 200;
  std::string reason;
  // The delivery's record as encoded JSON text (device/DeliveryRecord.h,
  // RecordForm::kStored; decodeDeliveryRecord reads it back); empty or
  // "null" when there is none.
  std::string record;
  std::optional<std::int64_t> deliveredAtMs;
};

struct QueuedRejection {
  int status = 400;
  std::string reason;
  std::int64_t remaining = 1;
};

struct DeviceState {
  std::optional<std::int64_t> unregisteredAtMs;
  std::vector<QueuedRejection> rejections;  // in the order they are answered
};

// One device of GET /api/devices: every token a push went to or that has
// state of its own.
struct DeviceSummary {
  std::string token;
  std::optional<std::int64_t> offlineSinceMs;
  std::optional<std::int64_t> unregisteredAtMs;
  std::optional<std::int64_t> lastPushAtMs;
  std::vector<std::pair<std::string, std::int64_t>> counts;  // by status
};

struct PushFilter {
  std::string deviceToken;  // empty: any
  std::string status;       // empty: any
  std::int64_t limit = 1000;
  std::string pushType = {};  // empty: any
  std::string topic = {};     // empty: any
  // Text found, ASCII letters of either case alike, in the title, subtitle
  // or body (as sent, or as the delivery showed them), the device token,
  // topic, apns-id or collapse id; empty: any.
  std::string text = {};
  std::int64_t before = 0;  // only pushes with a smaller seq; 0: any
};

class PushLog {
 public:
  enum class OpenFailure { kNone, kCannotOpen, kUnreadable };
  // Opens (or makes) the log at `file`. A file that is not a push log, or
  // one that is damaged, is refused with kUnreadable and never changed.
  static std::unique_ptr<PushLog> open(const std::filesystem::path& file,
                                       std::string* error,
                                       OpenFailure* failure);
  ~PushLog();
  PushLog(const PushLog&) = delete;
  PushLog& operator=(const PushLog&) = delete;

  // Opens the batch that the writes from now on join (nothing when one is
  // open); false with lastError() when it cannot be opened.
  bool beginBatch();
  bool inBatch() const;
  // Commits the open batch (true when none is open); when the commit fails
  // the batch is rolled back and nothing of it is in the log.
  bool commitBatch();

  // A new pending push; its sequence number, or nothing with `error` set.
  std::optional<std::int64_t> insertPending(const AcceptedPush& push,
                                            std::int64_t receivedAtMs,
                                            std::string* error);
  // A push whose delivery already ended ("shown", "not-displayed" or
  // "expired"), written with its outcome in one go, the collapse rule
  // applied as recordEncodedDelivery applies it; its sequence number and the
  // status recorded, or nothing with `error` set. The pushes it replaced go
  // to `replaced`.
  std::optional<std::pair<std::int64_t, std::string>> insertDelivered(
      const AcceptedPush& push,
      std::int64_t receivedAtMs,
      const std::string& status,
      const std::string& reportText,
      std::int64_t deliveredAtMs,
      std::vector<std::int64_t>* replaced,
      std::string* error);
  // A request that was answered with an error; its sequence number.
  std::optional<std::int64_t> insertRejected(const RejectedRequest& request,
                                             std::int64_t receivedAtMs);
  std::optional<std::int64_t> insertRejected(const AcceptedPush& push,
                                             const ApnsResponse& answer,
                                             std::int64_t receivedAtMs);

  // Records what the delivery of pending push `seq` ended as ("shown",
  // "not-displayed" or "expired") in one transaction with the collapse rule:
  // an earlier shown push to the same device with the same collapse id
  // becomes "replaced"; a push that a later one already replaced is
  // "replaced" at once. The status recorded, or nothing when `seq` was not
  // pending (a delivery is recorded once). The pushes it replaced go to
  // `replaced` when given. The report comes encoded as JSON text (the
  // delivery workers encode it, off the event loop's thread).
  std::optional<std::string> recordEncodedDelivery(std::int64_t seq,
                                                   const std::string& status,
                                                   const std::string& reportText,
                                                   std::int64_t nowMs,
                                                   std::vector<std::int64_t>* replaced = nullptr);
  // Pending pushes, oldest first.
  std::vector<StoredPush> pending();

  // Newest first.
  std::vector<StoredPush> list(const PushFilter& filter);
  // The newest push with `apnsId`.
  std::optional<StoredPush> find(const std::string& apnsId);
  // Whether lookups by apnsId answer from the index in memory yet (it is
  // read from a log that held pushes at open on a thread; they read the
  // log meanwhile).
  bool apnsIdsIndexed();
  std::optional<StoredPush> find(std::int64_t seq);
  // The seq and apns-id of the pushes after `seq`, oldest first, at most
  // `limit` (a range of the primary key: no row read beyond them).
  std::vector<std::pair<std::int64_t, std::string>> apnsIdsAfter(std::int64_t seq,
                                                                 std::int64_t limit);
  // The newest push's seq, 0 when there is none.
  std::int64_t newestSeq();
  // Removes every push that is no longer pending; the encoded records of
  // those removed (for their attachment files).
  std::vector<std::string> clear();

  // What a removal of old pushes took out.
  struct Removed {
    std::size_t pushes = 0;
    std::vector<std::string> records;  // the encoded records (for their attachment files)
    bool more = false;                 // more rows are due (`most` was reached)
  };
  // Retention: at most `most` of the oldest pushes that are no longer pending
  // and lie beyond the `keep` newest rows (0: no count limit) or were
  // received before `receivedBeforeMs` (0: no age limit), removed in one
  // transaction (a savepoint in an open batch). Rows are taken oldest
  // first up to the first one to keep (pushes are received in the order of
  // their sequence numbers).
  Removed prune(std::int64_t keep, std::int64_t receivedBeforeMs, std::size_t most);
  // Every push before sequence number `seq` that is no longer pending.
  Removed removeBefore(std::int64_t seq);

  // How many rows have each status (for the metrics).
  std::vector<std::pair<std::string, std::int64_t>> countByStatus();
  // The bytes of the log's file and of its write-ahead log.
  std::pair<std::uint64_t, std::uint64_t> fileBytes();

  // Virtual devices.
  bool unregister(const std::string& token, std::int64_t atMs);
  bool reregister(const std::string& token);
  bool queueRejection(const std::string& token, const QueuedRejection& rejection);
  DeviceState device(const std::string& token);
  // The answer a push to `token` gets from the device's state: 410
  // Unregistered with its time, or the next queued rejection (taken from
  // the queue). Nothing when the push is to be accepted.
  std::optional<ApnsResponse> takeDeviceAnswer(const std::string& token, std::int64_t nowMs);

  // Offline devices (store-and-forward): a push accepted for one is stored
  // (pending, not delivered) until the device comes back; a later push for
  // the same topic on it discards the earlier stored one. A device's stored
  // pushes are its pending ones that came after it went offline.
  bool setOffline(const std::string& token, std::int64_t atMs);
  // Back online: the pushes stored meanwhile, oldest first, to deliver
  // (those whose expiration passed become "expired" first and go to
  // `expired`); nothing when the log cannot be written.
  std::optional<std::vector<StoredPush>> setOnline(const std::string& token,
                                                   std::int64_t nowSeconds,
                                                   std::int64_t nowMs,
                                                   std::vector<std::int64_t>* expired);
  // Any thread, without waiting for a batch.
  bool isOffline(const std::string& token) const;
  bool anyOffline() const;
  std::optional<std::int64_t> offlineSince(const std::string& token);
  // Stores a push for an offline device; the earlier stored pushes for its
  // topic on that device become "discarded" and go to `discarded`.
  std::optional<std::int64_t> insertStored(const AcceptedPush& push,
                                           std::int64_t receivedAtMs,
                                           std::vector<std::int64_t>* discarded,
                                           std::string* error);
  // Stored pushes whose expiration passed by `nowSeconds` become "expired";
  // their sequence numbers.
  std::vector<std::int64_t> expireStored(std::int64_t nowSeconds, std::int64_t nowMs);
  // Pending pushes that are not stored for an offline device, oldest first.
  std::vector<StoredPush> pendingToDeliver();
  std::int64_t storedCount();
  std::vector<DeviceSummary> devices();

  const std::string& lastError() const { return lastError_; }

 private:
  explicit PushLog(sqlite3* db);
  bool execute(const char* sql);
  void startReadingApnsIds();
  // Whether another connection (another process on the same file) has
  // written to the log since it opened: the index in memory then no longer
  // answers for it.
  bool writtenElsewhere();
  // Removes every push before sequence number `seq` that is no longer
  // pending, with its record, in one transaction (a savepoint in an open
  // batch); the log's lock is held.
  Removed removeBelow(std::int64_t seq);
  sqlite3* db_;
  std::unique_ptr<PushLogStatements> statements_;
  std::unique_ptr<PushLogCheckpointer> checkpointer_;
  mutable std::recursive_mutex mutex_;
  std::string lastError_;
  bool batchFailed_ = false;
  // False once the log is known to hold no device state: pushes then need
  // no read to be answered.
  bool deviceStateMayExist_ = true;
  // The offline devices' tokens, changed under `mutex_` and this one's lock.
  mutable std::mutex offlineMutex_;
  std::set<std::string> offline_;
  // Its size: no lock a push while no device is offline.
  std::atomic<std::size_t> offlineCount_{0};
  std::filesystem::path file_;  // for the marker of a clean close
  // Makes the index by device when the log lacks it, once it is open.
  std::thread indexer_;
  // The rows' apns-ids (guarded by `mutex_`), and the thread that reads the
  // ones the log held at open into it.
  ApnsIdIndex apnsIds_;
  std::thread apnsIdReader_;
  std::atomic<bool> closing_{false};
  std::int64_t dataVersion_ = -1;
  bool writtenElsewhere_ = false;
};

}  // namespace push_server
