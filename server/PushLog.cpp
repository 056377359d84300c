#include "server/PushLog.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace push_server {

using namespace apns;

namespace {

// Version 2 keeps the write path lean: a push is one row appended to
// `pushes`, its delivery's report one row appended to `deliveries` (no report
// copied into the push's row), and no index on a random key (apnsId; the
// device token only where a collapse id is, for the collapse rule).
// Version 3 adds the offline devices' table (store-and-forward); a log of
// version 2 gets it on open, every push kept.
constexpr int kSchemaVersion = 3;

// Version 1, as the server before version 2 made it, word for word: a file
// of this layout is migrated on open.
const char* const kSchemaVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS pushes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  apnsId TEXT NOT NULL,
  uniqueId TEXT NOT NULL DEFAULT '',
  deviceToken TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  pushType TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 10,
  expiration INTEGER,
  collapseId TEXT NOT NULL DEFAULT '',
  payload BLOB NOT NULL DEFAULT '',
  authentication TEXT NOT NULL DEFAULT '',
  teamId TEXT NOT NULL DEFAULT '',
  keyId TEXT NOT NULL DEFAULT '',
  receivedAt INTEGER NOT NULL,
  status TEXT NOT NULL,
  httpStatus INTEGER NOT NULL DEFAULT 200,
  reason TEXT NOT NULL DEFAULT '',
  report TEXT,
  deliveredAt INTEGER);
CREATE INDEX IF NOT EXISTS pushesByStatus ON pushes(status);
CREATE INDEX IF NOT EXISTS pushesByApnsId ON pushes(apnsId);
CREATE INDEX IF NOT EXISTS pushesByDevice ON pushes(deviceToken, collapseId);
CREATE TABLE IF NOT EXISTS devices(
  token TEXT PRIMARY KEY,
  unregisteredAt INTEGER);
CREATE TABLE IF NOT EXISTS rejections(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token TEXT NOT NULL,
  status INTEGER NOT NULL,
  reason TEXT NOT NULL,
  remaining INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS rejectionsByToken ON rejections(token, id);
)sql";

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pushes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  apnsId TEXT NOT NULL,
  uniqueId TEXT NOT NULL DEFAULT '',
  deviceToken TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  pushType TEXT NOT NULL DEFAULT '',
  priority INTEGER NOT NULL DEFAULT 10,
  expiration INTEGER,
  collapseId TEXT NOT NULL DEFAULT '',
  payload BLOB NOT NULL DEFAULT '',
  authentication TEXT NOT NULL DEFAULT '',
  teamId TEXT NOT NULL DEFAULT '',
  keyId TEXT NOT NULL DEFAULT '',
  receivedAt INTEGER NOT NULL,
  status TEXT NOT NULL,
  httpStatus INTEGER NOT NULL DEFAULT 200,
  reason TEXT NOT NULL DEFAULT '',
  deliveredAt INTEGER);
CREATE INDEX IF NOT EXISTS pushesByStatus ON pushes(status);
CREATE INDEX IF NOT EXISTS pushesByCollapseId ON pushes(deviceToken, collapseId)
  WHERE collapseId <> '';
CREATE TABLE IF NOT EXISTS deliveries(
  seq INTEGER PRIMARY KEY,
  report TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  token TEXT PRIMARY KEY,
  unregisteredAt INTEGER);
CREATE TABLE IF NOT EXISTS rejections(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token TEXT NOT NULL,
  status INTEGER NOT NULL,
  reason TEXT NOT NULL,
  remaining INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS rejectionsByToken ON rejections(token, id);
CREATE TABLE IF NOT EXISTS offlineDevices(
  token TEXT PRIMARY KEY,
  since INTEGER NOT NULL,
  afterSeq INTEGER NOT NULL);
)sql";

// The index for the inbox's list of one device on a big log, made after the
// log opened (on a log of a million pushes it takes a second or more to
// make). A push's entry goes at the end of its device's entries, so it
// costs the write path nothing measurable (h2load -c 16 -m 100, see
// bench/RESULTS.md); one on the random apnsId, even on its first 8
// characters, took more than half of the rate and is not made. A log may
// lack it; the list then scans, as before.
const char* const kLaterIndexes = R"sql(
CREATE INDEX IF NOT EXISTS pushesByDeviceToken ON pushes(deviceToken);
)sql";

bool isLaterIndex(const std::string& name) {
  return name == "pushesByDeviceToken";
}

// From version 1 to 2 in one transaction: the reports move to their own
// table, the index on the random apnsId goes, the device index keeps only
// rows with a collapse id.
const char* const kMigrationFrom1 = R"sql(
CREATE TABLE deliveries(
  seq INTEGER PRIMARY KEY,
  report TEXT NOT NULL);
INSERT INTO deliveries(seq, report) SELECT seq, report FROM pushes WHERE report IS NOT NULL;
DROP INDEX pushesByApnsId;
DROP INDEX pushesByDevice;
ALTER TABLE pushes DROP COLUMN report;
CREATE INDEX pushesByCollapseId ON pushes(deviceToken, collapseId) WHERE collapseId <> '';
)sql";

// From version 2 to 3: the table of offline devices (kSchema makes what is
// missing and leaves the rest as it is).
const char* const kMigrationFrom2 = kSchema;

// A push's row and its delivery's report.
const char* const kColumns =
    "p.seq, p.apnsId, p.uniqueId, p.deviceToken, p.topic, p.pushType, p.priority, p.expiration, "
    "p.collapseId, p.payload, p.authentication, p.teamId, p.keyId, p.receivedAt, p.status, "
    "p.httpStatus, p.reason, d.report, p.deliveredAt FROM pushes p LEFT JOIN deliveries d ON "
    "d.seq = p.seq";

}  // namespace

// The log's prepared statements, kept for the connection's life: preparing
// costs more than running most of them.
struct PushLogStatements {
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };
  sqlite3* db = nullptr;
  std::unordered_map<std::string, Entry> prepared;
  // Those whose text is a literal of this file, by its address: the write
  // path finds its statements without making or hashing their text.
  std::unordered_map<const char*, Entry> literal;
  ~PushLogStatements() {
    for (auto& [sql, entry] : prepared)
      sqlite3_finalize(entry.statement);
    for (auto& [sql, entry] : literal)
      sqlite3_finalize(entry.statement);
  }
};

// Copies the write-ahead log back into the database file (a checkpoint: page
// writes and two fdatasyncs) on a thread of its own with its own connection,
// so that the writer's commits only append to the log. A passive
// checkpoint waits for no reader or writer; SQLite's own checkpoint on
// commit is off while this runs. The log starts again from its beginning only
// when a write begins after a checkpoint copied all of it: should writes
// keep coming so fast that it grows past kRestartFrames, one checkpoint waits
// for the writer and restarts it (the writer's next commit waits meanwhile).
// That wait holds every answer back, so it is rare: under a load test's
// steady writes (over 100 MB a second) a restart every 8 MB held the server
// to 107-111 thousand pushes a second at h2load -c 16 -m 100, one every
// 256 MB let it reach 150 thousand.
class PushLogCheckpointer {
 public:
  // Opens without SQLITE_OPEN_CREATE, so the log's own connection must have made the file already.
  // The connection has no mutex of its own: this constructor uses it before the thread starts,
  // then the thread alone, then the destructor after the join.
  explicit PushLogCheckpointer(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      // SQLite can hand out a connection even when opening fails, and it must be closed all the
      // same. A null db_ then tells afterCommit to do the checkpoints itself, and no thread is
      // started.
      sqlite3_close(db_);
      db_ = nullptr;
      return;  // SQLite's checkpoint on commit stays on
    }
    // A connection takes up the write-ahead log on its first read; until then
    // a checkpoint through it does nothing.
    sqlite3_busy_timeout(db_, 5000);
    // It reads pages only to copy them: a small cache of its own.
    sqlite3_exec(db_, "PRAGMA cache_size=-256; SELECT count(*) FROM sqlite_master", nullptr,
                 nullptr, nullptr);
    // Started last, as run uses db_ at once without taking a lock for it.
    thread_ = std::thread([this] { run(); });
  }
  // Waits for a checkpoint in progress to finish before closing its connection. The flag is set
  // under the mutex so that the thread cannot miss it between testing its condition and going to
  // sleep.
  ~PushLogCheckpointer() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
      thread_.join();
    sqlite3_close(db_);
  }
  // sqlite3_wal_hook's callback, after each commit on the log's connection.
  static int afterCommit(void* self, sqlite3* db, const char*, int frames) {
    // Called on the thread that committed, with the number of frames now in the write-ahead log.
    // It only raises a flag, so the commit waits for no page copying; run lets go of the mutex
    // during its checkpoints, so the lock here is held up only briefly.
    auto* checkpointer = static_cast<PushLogCheckpointer*>(self);
    // Installing a WAL hook replaces the one SQLite uses for its automatic checkpoints. Without
    // this branch a log whose second connection failed to open would grow until it is closed.
    if (!checkpointer->db_) {
      // As SQLite's own checkpoint on commit does.
      if (frames >= kFrames)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return SQLITE_OK;
    }
    if (frames >= kFrames) {
      {
        std::lock_guard lock(checkpointer->mutex_);
        checkpointer->due_ = true;
      }
      checkpointer->wake_.notify_one();
    }
    return SQLITE_OK;
  }

 private:
  static constexpr int kFrames = 1000;          // SQLite's default checkpoint threshold
  static constexpr int kRestartFrames = 65536;  // 256 MB of 4 KB pages
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate covers spurious wake-ups and a notification sent while the thread was busy
      // with a checkpoint.
      wake_.wait(lock, [&] { return ending_ || due_; });
      // Tested before due_, so a checkpoint still owed at the end is dropped here; closing the
      // log's own connection does that work.
      if (ending_)
        return;
      // Cleared before the checkpoint and not after it: a commit that comes during the copying
      // sets it again and gets another round. Several commits in that time lead to one round, not
      // one each.
      due_ = false;
      lock.unlock();
      int frames = 0;
      // frames receives the total length of the write-ahead log, not the number of frames copied.
      // With 1500 frames the passive checkpoint is all that happens; with 2500, above 2048, the
      // restart follows. On an error SQLite sets it to -1, which asks for no restart.
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
      if (frames > kRestartFrames)
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      lock.lock();
    }
  }
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool ending_ = false;
  std::thread thread_;
};

namespace {

// A prepared statement: one of the log's kept statements (reset and handed
// back on destruction), or one of its own (finalised). Values are bound by
// position, from 1.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK)
      statement_ = nullptr;
  }
  Statement(PushLogStatements& kept, const std::string& sql)
      : Statement(kept.db, kept.prepared[sql], sql.c_str()) {}
  Statement(PushLogStatements& kept, const char* sql)
      : Statement(kept.db, kept.literal[sql], sql) {}
  Statement(sqlite3* db, PushLogStatements::Entry& entry, const char* sql) {
    if (entry.inUse) {  // a second one of the same at once: one of its own
      if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
        statement_ = nullptr;
      return;
    }
    if (!entry.statement && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT,
                                               &entry.statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(entry.statement);
      entry.statement = nullptr;
      return;
    }
    entry.inUse = true;
    statement_ = entry.statement;
    kept_ = &entry;
  }
  ~Statement() {
    if (kept_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
      kept_->inUse = false;
    } else {
      sqlite3_finalize(statement_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  Statement& bind(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // For text that outlives the statement's run: not copied.
  Statement& bindStatic(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& bindStaticBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    return *this;
  }
  Statement& bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& bind(int index, std::optional<std::int64_t> value) {
    if (value)
      sqlite3_bind_int64(statement_, index, *value);
    else
      sqlite3_bind_null(statement_, index);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
  bool run() { return step() == SQLITE_DONE; }

  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::optional<std::int64_t> optionalInteger(int column) const {
    if (isNull(column))
      return std::nullopt;
    return integer(column);
  }
  std::string text(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string();
  }
  // The column's bytes until the next step.
  std::string_view textView(int column) const {
    const void* bytes = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string_view();
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  PushLogStatements::Entry* kept_ = nullptr;
};

StoredPush readRow(const Statement& row) {
  StoredPush stored;
  stored.seq = row.integer(0);
  stored.push.apnsId = row.text(1);
  stored.push.uniqueId = row.text(2);
  stored.push.deviceToken = row.text(3);
  stored.push.topic = row.text(4);
  stored.push.pushType = row.text(5);
  stored.push.priority = static_cast<int>(row.integer(6));
  stored.push.expiration = row.optionalInteger(7);
  stored.push.collapseId = row.text(8);
  stored.push.payload = row.text(9);
  stored.push.authentication = row.text(10);
  stored.push.teamId = row.text(11);
  stored.push.keyId = row.text(12);
  stored.receivedAtMs = row.integer(13);
  stored.status = row.text(14);
  stored.httpStatus = static_cast<int>(row.integer(15));
  stored.reason = row.text(16);
  if (!row.isNull(17))
    stored.record = row.text(17);
  stored.deliveredAtMs = row.optionalInteger(18);
  return stored;
}

std::vector<StoredPush> readRows(Statement& statement) {
  std::vector<StoredPush> rows;
  while (statement.step() == SQLITE_ROW)
    rows.push_back(readRow(statement));
  return rows;
}

// Runs `body` inside BEGIN IMMEDIATE … COMMIT, or inside a savepoint of the
// batch that is open; undone when it returns false.
template <typename Body>
bool transaction(sqlite3* db, Body&& body) {
  // Autocommit is off exactly while a transaction is open, and SQLite does not allow a BEGIN
  // inside another. A savepoint lets one step of a batch fail and be undone while the batch's
  // earlier changes stay.
  if (!sqlite3_get_autocommit(db)) {
    if (sqlite3_exec(db, "SAVEPOINT step", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    if (!body()) {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be released as
      // well.
      sqlite3_exec(db, "ROLLBACK TO step; RELEASE step", nullptr, nullptr, nullptr);
      return false;
    }
    return sqlite3_exec(db, "RELEASE step", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // IMMEDIATE takes the write lock before the body reads. With a plain BEGIN the lock would come
  // only at the first write, which can fail when another connection has written since the read.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  if (!body()) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A COMMIT that fails can leave the transaction open. Left so, the next call would take it for
    // a batch and only set a savepoint in it.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// One table's layout as SQLite reads its declaration, not its name list: each
// column's name, declared type, NOT NULL, default, primary key and
// hiddenness; whether the table has a rowid and is strict; and its indexes
// (those a PRIMARY KEY or UNIQUE makes too) with their columns, order and
// collation. Two tables of the same layout take the same statements the same
// way: a column declared INTEGER PRIMARY KEY is the rowid, and a garbled
// declaration of it (which still has the column's name) is not.
struct TableLayout {
  bool present = false;
  std::string kind;                            // rowid and strictness
  std::vector<std::string> columns;            // one description a column, in order
  std::map<std::string, std::string> indexes;  // by name: its description
};

std::string describeRow(const Statement& row, int columns) {
  std::string text;
  for (int i = 0; i < columns; ++i) {
    text += i ? "|" : "";
    text += row.isNull(i) ? std::string("NULL") : row.text(i);
  }
  return text;
}

// False with `error` set when the layout cannot be read.
bool readLayout(sqlite3* db, const std::string& table, TableLayout& layout, std::string* error) {
  auto failed = [&] {
    *error = sqlite3_errmsg(db);
    return false;
  };
  Statement kind(db,
                 "SELECT type, wr, strict FROM pragma_table_list WHERE schema = 'main' AND "
                 "name = ?1");
  kind.bind(1, table);
  if (!kind.ok())
    return failed();
  int step = kind.step();
  if (step == SQLITE_DONE)
    return true;
  if (step != SQLITE_ROW)
    return failed();
  layout.present = true;
  layout.kind = describeRow(kind, 3);
  Statement columns(db,
                    "SELECT name, upper(type), \"notnull\", dflt_value, pk, hidden FROM "
                    "pragma_table_xinfo(?1) ORDER BY cid");
  columns.bind(1, table);
  if (!columns.ok())
    return failed();
  while ((step = columns.step()) == SQLITE_ROW)
    layout.columns.push_back(describeRow(columns, 6));
  if (step != SQLITE_DONE)
    return failed();
  Statement indexes(db,
                    "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) ORDER "
                    "BY name");
  indexes.bind(1, table);
  if (!indexes.ok())
    return failed();
  std::vector<std::pair<std::string, std::string>> found;
  while ((step = indexes.step()) == SQLITE_ROW)
    found.emplace_back(indexes.text(0), describeRow(indexes, 4));
  if (step != SQLITE_DONE)
    return failed();
  for (auto& [name, description] : found) {
    Statement keys(db,
                   "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo(?1) "
                   "ORDER BY seqno");
    keys.bind(1, name);
    if (!keys.ok())
      return failed();
    while ((step = keys.step()) == SQLITE_ROW)
      description += ";" + describeRow(keys, 6);
    if (step != SQLITE_DONE)
      return failed();
    layout.indexes[name] = description;
  }
  return true;
}

// Where the tables of `db` differ from those `schema` declares, in words;
// empty when every table of the schema that is there has its layout. Indexes
// the schema declares may be missing when `indexesMayBeMissing` (a file
// without a version, which opening completes); one it does not declare is
// never taken, since an index can refuse writes (UNIQUE) or the rows of a
// query (partial).
std::string layoutDifference(sqlite3* db, const char* schema, bool indexesMayBeMissing) {
  sqlite3* reference = nullptr;
  if (sqlite3_open_v2(":memory:", &reference, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(reference);
    return "cannot compare it with this server's layout: out of memory";
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> ownedReference(reference,
                                                                       &sqlite3_close_v2);
  if (sqlite3_exec(reference, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      (schema == kSchema &&
       sqlite3_exec(reference, kLaterIndexes, nullptr, nullptr, nullptr) != SQLITE_OK))
    return std::string("cannot compare it with this server's layout: ") + sqlite3_errmsg(reference);
  std::vector<std::string> tables;
  {
    Statement names(reference,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                    "'sqlite_%' ORDER BY name");
    while (names.ok() && names.step() == SQLITE_ROW)
      tables.push_back(names.text(0));
  }
  for (const std::string& table : tables) {
    TableLayout wanted, found;
    std::string error;
    if (!readLayout(reference, table, wanted, &error) || !readLayout(db, table, found, &error))
      return "its table " + table + " cannot be read (" + error + ")";
    if (!found.present)
      continue;
    std::string differs = "its table " + table + " is not of this server's layout: ";
    if (found.kind != wanted.kind)
      return differs + "it is declared as another kind of table (WITHOUT ROWID or STRICT)";
    if (found.columns.size() != wanted.columns.size())
      return differs + "it has " + std::to_string(found.columns.size()) + " columns, not " +
             std::to_string(wanted.columns.size());
    for (std::size_t i = 0; i < wanted.columns.size(); ++i) {
      if (found.columns[i] != wanted.columns[i]) {
        std::string name = wanted.columns[i].substr(0, wanted.columns[i].find('|'));
        return differs + "its column " + std::to_string(i + 1) + " is not declared as this " +
               "server declares " + name +
               " (its name, type, NOT NULL, default or primary key differ)";
      }
    }
    for (const auto& [name, description] : found.indexes) {
      auto it = wanted.indexes.find(name);
      if (it == wanted.indexes.end())
        return differs + "it has an index this server does not make";
      if (it->second != description)
        return differs + "its index " + name + " is not declared as this server declares it";
    }
    if (!indexesMayBeMissing)
      for (const auto& [name, description] : wanted.indexes)
        if (!found.indexes.count(name) && !isLaterIndex(name))
          return differs + "its index " + name + " is missing";
  }
  return {};
}

// A log this server closed cleanly (its write-ahead log checkpointed and
// removed) is left with a marker beside it, "<log>-closed", that holds the
// file's identity: device, inode, size, and its modification and change
// times to the nanosecond (any write to the file, a copy over it or a change
// of its mode moves its change time). At the next open a log that is still
// as it was left skips the full integrity check, which reads every page (a
// second on a log of a million pushes) and so held the server's start; any
// other log gets it. The marker goes as the log is opened.
std::string closedMarkerOf(const std::filesystem::path& file) {
  return file.string() + "-closed";
}

std::string identityOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    return {};
  char text[160];
  std::snprintf(text, sizeof text, "%llu %llu %lld %lld.%09ld %lld.%09ld\n",
                (unsigned long long)info.st_dev, (unsigned long long)info.st_ino,
                (long long)info.st_size, (long long)info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                (long long)info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
  return text;
}

bool isBefore(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether `file` is as this server left it at a clean close; the marker is
// removed either way. The file's change time must also be older than the
// marker's own: file times move in clock ticks, and a write in the tick the
// marker was made in would otherwise leave the times as they were.
bool takeClosedMarker(const std::filesystem::path& file) {
  std::string marker = closedMarkerOf(file);
  std::string held;
  struct stat markerInfo {
  }, fileInfo{}, wal{};
  if (FILE* in = std::fopen(marker.c_str(), "re")) {
    char buffer[256];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    held.assign(buffer, n);
    if (::fstat(::fileno(in), &markerInfo) != 0)
      held.clear();
    std::fclose(in);
  }
  ::unlink(marker.c_str());
  bool walThere = ::stat((file.string() + "-wal").c_str(), &wal) == 0;
  return !held.empty() && !walThere && ::stat(file.c_str(), &fileInfo) == 0 &&
         isBefore(fileInfo.st_ctim, markerInfo.st_mtim) && held == identityOf(file);
}

// Leaves the marker of a clean close beside `file`, made after the file's
// last change time (it waits for the clock's next tick when need be).
void leaveClosedMarker(const std::filesystem::path& file) {
  std::string identity = identityOf(file);
  struct stat fileInfo {};
  if (identity.empty() || ::stat(file.c_str(), &fileInfo) != 0)
    return;
  std::string marker = closedMarkerOf(file);
  FILE* out = std::fopen(marker.c_str(), "we");
  if (!out)
    return;
  bool written = std::fputs(identity.c_str(), out) >= 0 && std::fflush(out) == 0;
  for (int attempt = 0; written && attempt < 50; ++attempt) {
    struct stat markerInfo {};
    if (::fstat(::fileno(out), &markerInfo) == 0 && isBefore(fileInfo.st_ctim, markerInfo.st_mtim))
      break;
    ::usleep(2000);
    ::futimens(::fileno(out), nullptr);  // now
  }
  if (std::fclose(out) != 0 || !written)
    ::unlink(marker.c_str());
}

// What a file found where the log belongs holds, read through a read-only
// connection so that reading cannot change it (no schema is made, no header
// field set, no journal mode switched, no hot journal rolled back, no
// checkpoint run on close). Empty when it can be opened for writing as it
// is; otherwise why it is refused.
std::string whyUnusable(const std::filesystem::path& file, bool fullCheck) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> owned(db, &sqlite3_close_v2);
  if (rc != SQLITE_OK)
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_busy_timeout(db, 2000);
  std::int64_t version = 0;
  {
    Statement read(db, "PRAGMA user_version");
    if (!read.ok() || read.step() != SQLITE_ROW)
      return sqlite3_errmsg(db);
    version = read.integer(0);
    if (version != 0 && version != 1 && version != 2 && version != kSchemaVersion)
      return "its format version is " + std::to_string(version) + ", not " +
             std::to_string(kSchemaVersion) + " (nor 1 or 2, which are migrated)";
  }
  {
    // Damaged pages, and a hot journal that a read-only connection cannot
    // roll back, fail here. The full check, as an index that lacks rows of
    // its table (which the quick check does not see) makes later writes fail
    // as corrupt; on a log of a hundred thousand pushes it takes a fraction
    // of a second, as the quick check does. A log closed cleanly and
    // unchanged since skips it (takeClosedMarker).
    Statement check(db, fullCheck ? "PRAGMA integrity_check(1)" : "PRAGMA schema_version");
    if (!check.ok() || check.step() != SQLITE_ROW)
      return sqlite3_errmsg(db);
    std::string verdict = check.text(0);
    if (fullCheck && verdict != "ok")
      return verdict;
  }
  {
    Statement tables(db,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                     "('pushes', 'deliveries', 'devices', 'rejections', 'offlineDevices', "
                     "'sqlite_sequence')");
    if (!tables.ok() || tables.step() != SQLITE_ROW)
      return sqlite3_errmsg(db);
    if (tables.integer(0) != 0)
      return "it holds tables of something else";
  }
  {
    // A trigger or a view of the file's own would run, or stand, beside
    // this server's statements.
    Statement others(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')");
    if (!others.ok() || others.step() != SQLITE_ROW)
      return sqlite3_errmsg(db);
    if (others.integer(0) != 0)
      return "it holds triggers or views of something else";
  }
  // Our tables, where they are there, are declared as this server declares
  // them: the same columns of the same types and keys, the same indexes (a
  // damaged schema text can keep the names and change the rest). A log of
  // version 1 is judged by that version's layout, and is migrated once
  // opened for writing.
  if (version == 1) {
    Statement deliveries(db,
                         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                         "'deliveries'");
    if (!deliveries.ok() || deliveries.step() != SQLITE_ROW)
      return sqlite3_errmsg(db);
    if (deliveries.integer(0) != 0)
      return "its format version is 1, but it holds a table of version 2";
    return layoutDifference(db, kSchemaVersion1, false);
  }
  // Version 2 lacks the offline devices' table, which opening adds.
  return layoutDifference(db, kSchema, version == 0);
}

}  // namespace

std::unique_ptr<PushLog> PushLog::open(const std::filesystem::path& file,
                                       std::string* error,
                                       OpenFailure* failure) {
  *failure = OpenFailure::kNone;
  // SQLite's count of the memory it holds takes a process-wide lock on
  // every allocation; nothing here reads it. Only possible before SQLite
  // starts (refused, and harmless, after).
  static const bool memoryCountOff = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)memoryCountOff;
  // A file that is there is judged first without writing to it; only one
  // that can be used as it is gets opened for writing.
  std::error_code missing;
  bool found = std::filesystem::exists(file, missing);
  if (found) {
    std::string why = whyUnusable(file, !takeClosedMarker(file));
    if (!why.empty()) {
      *error = "the push log " + file.string() + " is damaged or not a push log (" + why +
               "); move it away to start with an empty log, or restore it";
      *failure = OpenFailure::kUnreadable;
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = "cannot open the push log " + file.string() + ": " +
             (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    *failure = OpenFailure::kCannotOpen;
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  std::unique_ptr<PushLog> log(new PushLog(db));

  std::int64_t version = 0;
  {
    Statement read(db, "PRAGMA user_version");
    if (read.ok() && read.step() == SQLITE_ROW)
      version = read.integer(0);
  }
  // A log of this layout is used as it is: nothing is written to open it.
  // A new one gets its tables in one transaction before it is switched to
  // WAL; one of version 1 is migrated in one transaction, every push kept.
  if (version != kSchemaVersion &&
      (!log->execute("BEGIN IMMEDIATE") ||
       !log->execute(version == 1   ? kMigrationFrom1
                     : version == 2 ? kMigrationFrom2
                                    : kSchema) ||
       (version == 1 && !log->execute(kMigrationFrom2)) ||
       !log->execute(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str()) ||
       !log->execute("COMMIT"))) {
    std::string why = log->lastError_;
    log->execute("ROLLBACK");
    *error = "the push log " + file.string() + " cannot be set up: " + why +
             " (a damaged or foreign database file is refused; move it away)";
    *failure = found ? OpenFailure::kUnreadable : OpenFailure::kCannotOpen;
    return nullptr;
  }
  if (!log->execute("PRAGMA foreign_keys=ON") || !log->execute("PRAGMA journal_mode=WAL") ||
      !log->execute("PRAGMA synchronous=NORMAL")) {
    *error = "cannot set up the push log " + file.string() + ": " + log->lastError_;
    *failure = OpenFailure::kCannotOpen;
    return nullptr;
  }
  {
    Statement state(db, "SELECT EXISTS(SELECT 1 FROM devices) OR EXISTS(SELECT 1 FROM rejections)");
    log->deviceStateMayExist_ = !state.ok() || state.step() != SQLITE_ROW || state.integer(0);
  }
  {
    Statement offline(db, "SELECT token FROM offlineDevices");
    while (offline.ok() && offline.step() == SQLITE_ROW)
      log->offline_.insert(offline.text(0));
    log->offlineCount_.store(log->offline_.size());
  }
  log->file_ = file;
  {
    Statement version(db, "PRAGMA data_version");
    if (version.step() == SQLITE_ROW)
      log->dataVersion_ = version.integer(0);
  }
  log->checkpointer_ = std::make_unique<PushLogCheckpointer>(file);
  sqlite3_wal_hook(db, &PushLogCheckpointer::afterCommit, log->checkpointer_.get());
  bool indexMissing = true;
  {
    Statement later(db,
                    "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
                    "'pushesByDeviceToken'");
    indexMissing = !later.ok() || later.step() != SQLITE_ROW || later.integer(0) != 1;
  }
  if (indexMissing) {
    // Made on a thread of its own once the log is open; the log's users wait
    // for it meanwhile (PushLog's lock), none of them fails. The statement
    // above is finalized by now: the connection is the thread's alone until
    // it lets go of the lock (one still open would be finalized on this
    // thread while that one works on the connection).
    PushLog* opened = log.get();
    log->indexer_ = std::thread([opened] {
      std::lock_guard lock(opened->mutex_);
      if (!opened->execute(kLaterIndexes))
        std::fprintf(stderr,
                     "notification-host-serve: the push log's index by device cannot be made "
                     "(%s); the inbox's lists of one device scan the log\n",
                     opened->lastError_.c_str());
    });
  }
  log->startReadingApnsIds();
  return log;
}

void PushLog::startReadingApnsIds() {
  // A read transaction of a connection of its own pins the rows there are
  // now, before the log's first write; the thread reads their apns-ids from
  // it off the log's lock.
  sqlite3* reader = nullptr;
  std::int64_t snapshotSeq = 0;
  bool ok = sqlite3_open_v2(file_.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK &&
            sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) {
    Statement newest(reader, "SELECT coalesce(max(seq), 0) FROM pushes");
    ok = newest.ok() && newest.step() == SQLITE_ROW;
    if (ok)
      snapshotSeq = newest.integer(0);
  }
  if (!ok) {
    std::fprintf(stderr,
                 "notification-host-serve: the push log's apns-ids cannot be read (%s); a "
                 "lookup by apns-id reads the log\n",
                 reader ? sqlite3_errmsg(reader) : "out of memory");
    sqlite3_close(reader);
    apnsIds_.beginBuilding(0);  // never finished: every lookup reads the log
    return;
  }
  if (snapshotSeq == 0) {
    sqlite3_close(reader);  // an empty log: the index is complete as it is
    return;
  }
  apnsIds_.beginBuilding(snapshotSeq);
  apnsIdReader_ = std::thread([this, reader] {
    ApnsIdIndex::Snapshot snapshot;
    {
      Statement select(reader, "SELECT seq, apnsId FROM pushes ORDER BY seq");
      std::size_t rows = 0;
      while (select.step() == SQLITE_ROW) {
        if (++rows % 65536 == 0 && closing_.load(std::memory_order_relaxed))
          break;
        ApnsIdIndex::add(snapshot, select.textView(1), select.integer(0));
      }
    }
    sqlite3_close(reader);
    if (closing_.load())
      return;
    std::lock_guard lock(mutex_);
    apnsIds_.finishBuilding(std::move(snapshot));
  });
}

// Takes ownership of the connection, which the destructor closes.
PushLog::PushLog(sqlite3* db) : db_(db), statements_(std::make_unique<PushLogStatements>()) {
  statements_->db = db;
}

PushLog::~PushLog() {
  closing_ = true;
  if (apnsIdReader_.joinable())
    apnsIdReader_.join();
  if (indexer_.joinable())
    indexer_.join();
  statements_.reset();
  sqlite3_wal_hook(db_, nullptr, nullptr);
  // Its connection goes first: the log's own is then the last, and its close
  // checkpoints the rest and removes the write-ahead log.
  checkpointer_.reset();
  bool closed = sqlite3_close(db_) == SQLITE_OK;
  struct stat wal {};
  if (closed && !file_.empty() && ::stat((file_.string() + "-wal").c_str(), &wal) != 0)
    leaveClosedMarker(file_);
}

// Runs one or more statements separated by semicolons, as kSchema has, and ignores rows they
// return. lastError_ changes only on failure, so after a success it may still hold an older
// message.
bool PushLog::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    lastError_ = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool PushLog::beginBatch() {
  // The batch holds the log for this thread until commitBatch.
  mutex_.lock();
  if (inBatch()) {
    mutex_.unlock();
    return true;
  }
  batchFailed_ = false;
  if (!execute("BEGIN IMMEDIATE")) {
    mutex_.unlock();
    return false;
  }
  apnsIds_.beginBatch();
  return true;
}

bool PushLog::inBatch() const {
  std::lock_guard lock(mutex_);
  return !sqlite3_get_autocommit(db_);
}

bool PushLog::commitBatch() {
  std::lock_guard lock(mutex_);
  if (!inBatch())
    return true;
  bool committed = false;
  if (batchFailed_) {
    std::string why = lastError_;
    execute("ROLLBACK");
    lastError_ = why;
    batchFailed_ = false;
  } else if (execute("COMMIT")) {
    committed = true;
  } else {
    std::string why = lastError_;
    execute("ROLLBACK");
    lastError_ = why;
  }
  if (committed)
    apnsIds_.commit();
  else
    apnsIds_.rollBack();
  mutex_.unlock();  // beginBatch's
  return committed;
}

std::optional<std::int64_t> PushLog::insertPending(const AcceptedPush& push,
                                                   std::int64_t receivedAtMs,
                                                   std::string* error) {
  std::lock_guard lock(mutex_);
  Statement insert(*statements_,
                   "INSERT INTO pushes(apnsId, uniqueId, deviceToken, topic, pushType, priority, "
                   "expiration, collapseId, payload, authentication, teamId, keyId, receivedAt, "
                   "status) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                   "'pending')");
  insert.bindStatic(1, push.apnsId)
      .bindStatic(2, push.uniqueId)
      .bindStatic(3, push.deviceToken)
      .bindStatic(4, push.topic)
      .bindStatic(5, push.pushType)
      .bind(6, std::int64_t{push.priority})
      .bind(7, push.expiration)
      .bindStatic(8, push.collapseId)
      .bindStaticBlob(9, push.payload)
      .bindStatic(10, push.authentication)
      .bindStatic(11, push.teamId)
      .bindStatic(12, push.keyId)
      .bind(13, receivedAtMs);
  if (!insert.run()) {
    *error = lastError_ = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  std::int64_t seq = sqlite3_last_insert_rowid(db_);
  apnsIds_.added(push.apnsId, seq);
  return seq;
}

std::optional<std::pair<std::int64_t, std::string>> PushLog::insertDelivered(
    const AcceptedPush& push,
    std::int64_t receivedAtMs,
    const std::string& status,
    const std::string& reportText,
    std::int64_t deliveredAtMs,
    std::vector<std::int64_t>* replaced,
    std::string* error) {
  std::lock_guard lock(mutex_);
  // The newest push: no later one can have replaced it; it replaces the
  // device's earlier shown ones with its collapse id.
  std::vector<std::int64_t> replacedNow;
  bool collapses = status == "shown" && !push.collapseId.empty();
  if (collapses) {
    Statement earlier(*statements_,
                      "SELECT seq FROM pushes WHERE deviceToken = ?1 AND collapseId = ?2 AND "
                      "collapseId <> '' AND status = 'shown'");
    earlier.bindStatic(1, push.deviceToken).bindStatic(2, push.collapseId);
    while (earlier.step() == SQLITE_ROW)
      replacedNow.push_back(earlier.integer(0));
  }
  std::int64_t seq = 0;
  bool hasReport = !reportText.empty() && reportText != "null";
  auto write = [&] {
    if (!replacedNow.empty()) {
      Statement replace(*statements_,
                        "UPDATE pushes SET status = 'replaced' WHERE deviceToken = ?1 AND "
                        "collapseId = ?2 AND collapseId <> '' AND status = 'shown'");
      replace.bindStatic(1, push.deviceToken).bindStatic(2, push.collapseId);
      if (!replace.run())
        return false;
    }
    Statement insert(*statements_,
                     "INSERT INTO pushes(apnsId, uniqueId, deviceToken, topic, pushType, priority, "
                     "expiration, collapseId, payload, authentication, teamId, keyId, receivedAt, "
                     "status, deliveredAt) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                     "?12, ?13, ?14, ?15)");
    insert.bindStatic(1, push.apnsId)
        .bindStatic(2, push.uniqueId)
        .bindStatic(3, push.deviceToken)
        .bindStatic(4, push.topic)
        .bindStatic(5, push.pushType)
        .bind(6, std::int64_t{push.priority})
        .bind(7, push.expiration)
        .bindStatic(8, push.collapseId)
        .bindStaticBlob(9, push.payload)
        .bindStatic(10, push.authentication)
        .bindStatic(11, push.teamId)
        .bindStatic(12, push.keyId)
        .bind(13, receivedAtMs)
        .bindStatic(14, status)
        .bind(15, deliveredAtMs);
    if (!insert.run())
      return false;
    seq = sqlite3_last_insert_rowid(db_);
    if (!hasReport)
      return true;
    Statement report(*statements_, "INSERT INTO deliveries(seq, report) VALUES(?1, ?2)");
    report.bind(1, seq).bindStatic(2, reportText);
    return report.run();
  };
  bool ok;
  if (inBatch()) {
    ok = write();
    if (!ok && (!replacedNow.empty() || seq != 0))
      batchFailed_ = true;  // part of it was written
  } else {
    ok = transaction(db_, write);
  }
  if (!ok) {
    *error = lastError_ = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  apnsIds_.added(push.apnsId, seq);
  if (replaced)
    *replaced = std::move(replacedNow);
  return std::make_pair(seq, status);
}

std::optional<std::int64_t> PushLog::insertRejected(const RejectedRequest& request,
                                                    std::int64_t receivedAtMs) {
  // What the endpoint could not read yet keeps the columns' defaults, which
  // are an AcceptedPush's.
  AcceptedPush push;
  push.apnsId = request.apnsId;
  push.deviceToken = request.deviceToken;
  push.topic = request.topic;
  push.pushType = request.pushType;
  push.payload = request.payload;
  push.authentication = request.authentication;
  ApnsResponse answer;
  answer.status = request.status;
  answer.reason = request.reason;
  return insertRejected(push, answer, receivedAtMs);
}

std::optional<std::int64_t> PushLog::insertRejected(const AcceptedPush& push,
                                                    const ApnsResponse& answer,
                                                    std::int64_t receivedAtMs) {
  std::lock_guard lock(mutex_);
  Statement insert(*statements_,
                   "INSERT INTO pushes(apnsId, uniqueId, deviceToken, topic, pushType, priority, "
                   "expiration, collapseId, payload, authentication, teamId, keyId, receivedAt, "
                   "status, httpStatus, reason) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                   "?11, ?12, ?13, 'rejected', ?14, ?15)");
  insert.bind(1, push.apnsId)
      .bind(2, push.uniqueId)
      .bind(3, push.deviceToken)
      .bind(4, push.topic)
      .bind(5, push.pushType)
      .bind(6, std::int64_t{push.priority})
      .bind(7, push.expiration)
      .bind(8, push.collapseId)
      .bindBlob(9, push.payload.substr(0, 4096))
      .bind(10, push.authentication)
      .bind(11, push.teamId)
      .bind(12, push.keyId)
      .bind(13, receivedAtMs)
      .bind(14, std::int64_t{answer.status})
      .bind(15, answer.reason);
  if (!insert.run()) {
    lastError_ = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  std::int64_t seq = sqlite3_last_insert_rowid(db_);
  apnsIds_.added(push.apnsId, seq);
  return seq;
}

std::optional<std::string> PushLog::recordEncodedDelivery(std::int64_t seq,
                                                          const std::string& status,
                                                          const std::string& reportText,
                                                          std::int64_t nowMs,
                                                          std::vector<std::int64_t>* replaced) {
  std::lock_guard lock(mutex_);
  // Everything is read before anything is written: a push that is not
  // pending is refused with nothing changed, and a batch needs no savepoint.
  std::string token, collapseId;
  {
    Statement row(*statements_,
                  "SELECT deviceToken, collapseId FROM pushes WHERE seq = ?1 AND status = "
                  "'pending'");
    row.bind(1, seq);
    int found = row.step();
    if (found != SQLITE_ROW) {
      if (found != SQLITE_DONE)
        lastError_ = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    token = row.text(0);
    collapseId = row.text(1);
  }
  std::string final = status;
  std::vector<std::int64_t> replacedNow;
  if (status == "shown" && !collapseId.empty()) {
    // "collapseId <> ''" lets these use the index of pushes with one.
    Statement later(*statements_,
                    "SELECT count(*) FROM pushes WHERE deviceToken = ?1 AND collapseId = ?2 AND "
                    "collapseId <> '' AND seq > ?3 AND status IN ('shown', 'replaced')");
    later.bind(1, token).bind(2, collapseId).bind(3, seq);
    if (later.step() != SQLITE_ROW) {
      lastError_ = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    if (later.integer(0) > 0) {
      final = "replaced";
    } else {
      Statement earlier(*statements_,
                        "SELECT seq FROM pushes WHERE deviceToken = ?1 AND collapseId = ?2 AND "
                        "collapseId <> '' AND seq < ?3 AND status = 'shown'");
      earlier.bind(1, token).bind(2, collapseId).bind(3, seq);
      while (earlier.step() == SQLITE_ROW)
        replacedNow.push_back(earlier.integer(0));
    }
  }
  bool hasReport = !reportText.empty() && reportText != "null";
  auto write = [&] {
    if (!replacedNow.empty()) {
      Statement replace(*statements_,
                        "UPDATE pushes SET status = 'replaced' WHERE deviceToken = ?1 AND "
                        "collapseId = ?2 AND collapseId <> '' AND seq < ?3 AND status = 'shown'");
      replace.bind(1, token).bind(2, collapseId).bind(3, seq);
      if (!replace.run())
        return false;
    }
    Statement update(*statements_,
                     "UPDATE pushes SET status = ?1, deliveredAt = ?2 WHERE seq = ?3 AND status = "
                     "'pending'");
    update.bind(1, final).bind(2, nowMs).bind(3, seq);
    if (!update.run() || sqlite3_changes(db_) != 1)
      return false;
    if (!hasReport)
      return true;
    Statement insert(*statements_, "INSERT INTO deliveries(seq, report) VALUES(?1, ?2)");
    insert.bind(1, seq).bindStatic(2, reportText);
    return insert.run();
  };
  bool ok;
  if (inBatch()) {
    // A write that fails part of the way fails the whole batch: its commit
    // rolls it back.
    ok = write();
    if (!ok)
      batchFailed_ = true;
  } else {
    ok = transaction(db_, write);
  }
  if (!ok) {
    lastError_ = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  if (replaced)
    *replaced = std::move(replacedNow);
  return final;
}

std::vector<StoredPush> PushLog::pending() {
  std::lock_guard lock(mutex_);
  Statement select(*statements_, std::string("SELECT ") + kColumns +
                                     " WHERE p.status = 'pending' ORDER BY p.seq");
  return readRows(select);
}

std::vector<StoredPush> PushLog::list(const PushFilter& filter) {
  std::lock_guard lock(mutex_);
  // Only the conditions asked for, each its own, so that an index is used
  // (a condition "?1 = '' OR ..." takes none, and a rare value scans the
  // log); each value bound. The text is looked for with instr (no wildcards
  // to escape) in the columns and in the alert's texts of the payload and of
  // the delivery's record.
  std::vector<std::string> conditions;
  if (!filter.deviceToken.empty())
    conditions.push_back("p.deviceToken = ?1");
  if (!filter.status.empty())
    conditions.push_back("p.status = ?2");
  if (!filter.pushType.empty())
    conditions.push_back("p.pushType = ?4");
  if (!filter.topic.empty())
    conditions.push_back("p.topic = ?5");
  if (filter.before)
    conditions.push_back("p.seq < ?6");
  std::string sql = std::string("SELECT ") + kColumns;
  for (std::size_t i = 0; i < conditions.size(); ++i)
    sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  if (!filter.text.empty()) {
    const char* payloadTexts =
        "CASE WHEN json_valid(CAST(p.payload AS TEXT)) THEN "
        "coalesce(json_extract(CAST(p.payload AS TEXT), '$.aps.alert.title'), '') || char(10) || "
        "coalesce(json_extract(CAST(p.payload AS TEXT), '$.aps.alert.subtitle'), '') || "
        "char(10) || "
        "coalesce(json_extract(CAST(p.payload AS TEXT), '$.aps.alert.body'), '') || char(10) || "
        "CASE WHEN json_type(CAST(p.payload AS TEXT), '$.aps.alert') = 'text' THEN "
        "json_extract(CAST(p.payload AS TEXT), '$.aps.alert') ELSE '' END ELSE '' END";
    const char* shownTexts =
        "CASE WHEN d.report IS NOT NULL AND json_valid(d.report) THEN "
        "coalesce(json_extract(d.report, '$.title'), '') || char(10) || "
        "coalesce(json_extract(d.report, '$.subtitle'), '') || char(10) || "
        "coalesce(json_extract(d.report, '$.body'), '') ELSE '' END";
    sql += std::string(conditions.empty() ? " WHERE" : " AND") +
           std::string(
               " (instr(lower(p.apnsId), ?7) OR instr(lower(p.deviceToken), ?7) OR "
               "instr(lower(p.topic), ?7) OR instr(lower(p.collapseId), ?7) OR "
               "instr(lower(") +
           payloadTexts + "), ?7) OR instr(lower(" + shownTexts + "), ?7))";
  }
  sql += " ORDER BY p.seq DESC LIMIT ?3";
  std::string text = filter.text;
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Statement select(*statements_, sql);
  select.bind(1, filter.deviceToken).bind(2, filter.status).bind(3, filter.limit);
  if (!filter.pushType.empty())
    select.bind(4, filter.pushType);
  if (!filter.topic.empty())
    select.bind(5, filter.topic);
  if (filter.before)
    select.bind(6, filter.before);
  if (!text.empty())
    select.bind(7, text);
  return readRows(select);
}

bool PushLog::writtenElsewhere() {
  if (!writtenElsewhere_) {
    Statement version(*statements_, "PRAGMA data_version");
    writtenElsewhere_ = version.step() != SQLITE_ROW || version.integer(0) != dataVersion_;
  }
  return writtenElsewhere_;
}

std::optional<StoredPush> PushLog::find(const std::string& apnsId) {
  std::lock_guard lock(mutex_);
  // The index knows this connection's writes only.
  if (apnsIds_.built() && !writtenElsewhere()) {
    // The rows whose apnsId has the same print, newest first: only one row
    // in 65,536 is another apnsId's.
    std::optional<StoredPush> found;
    apnsIds_.newest(apnsId, [&](std::int64_t seq) {
      Statement select(*statements_, std::string("SELECT ") + kColumns + " WHERE p.seq = ?1");
      select.bind(1, seq);
      auto rows = readRows(select);
      if (rows.empty() || rows.front().push.apnsId != apnsId)
        return false;
      found = std::move(rows.front());
      return true;
    });
    return found;
  }
  // No index on the random apnsId in the file (it would cost a random page
  // a push): the rows are read newest first.
  Statement select(*statements_, std::string("SELECT ") + kColumns +
                                     " WHERE p.apnsId = ?1 ORDER BY p.seq DESC LIMIT 1");
  select.bind(1, apnsId);
  auto rows = readRows(select);
  if (rows.empty())
    return std::nullopt;
  return rows.front();
}

std::vector<std::pair<std::int64_t, std::string>> PushLog::apnsIdsAfter(std::int64_t seq,
                                                                        std::int64_t limit) {
  std::lock_guard lock(mutex_);
  Statement select(*statements_,
                   "SELECT seq, apnsId FROM pushes WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  select.bind(1, seq).bind(2, limit);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (select.step() == SQLITE_ROW)
    rows.emplace_back(select.integer(0), select.text(1));
  return rows;
}

std::int64_t PushLog::newestSeq() {
  std::lock_guard lock(mutex_);
  Statement select(*statements_, "SELECT coalesce(max(seq), 0) FROM pushes");
  return select.step() == SQLITE_ROW ? select.integer(0) : 0;
}

std::optional<StoredPush> PushLog::find(std::int64_t seq) {
  std::lock_guard lock(mutex_);
  Statement select(*statements_, std::string("SELECT ") + kColumns + " WHERE p.seq = ?1");
  select.bind(1, seq);
  auto rows = readRows(select);
  if (rows.empty())
    return std::nullopt;
  return rows.front();
}

std::vector<std::string> PushLog::clear() {
  std::lock_guard lock(mutex_);
  return removeBelow(std::numeric_limits<std::int64_t>::max()).records;
}

PushLog::Removed PushLog::removeBelow(std::int64_t seq) {
  Removed removed;
  std::vector<std::int64_t> removedRows;
  bool done = transaction(db_, [&] {
    Statement reports(*statements_,
                      "SELECT d.report FROM deliveries d JOIN pushes p ON p.seq = d.seq WHERE "
                      "d.seq < ?1 AND p.status <> 'pending'");
    reports.bind(1, seq);
    while (reports.step() == SQLITE_ROW)
      removed.records.push_back(reports.text(0));
    Statement deliveries(*statements_,
                         "DELETE FROM deliveries WHERE seq < ?1 AND seq IN (SELECT seq FROM "
                         "pushes WHERE seq < ?1 AND status <> 'pending')");
    deliveries.bind(1, seq);
    if (!deliveries.run())
      return false;
    Statement pushes(*statements_,
                     "DELETE FROM pushes WHERE seq < ?1 AND status <> 'pending' RETURNING seq");
    pushes.bind(1, seq);
    int step;
    while ((step = pushes.step()) == SQLITE_ROW)
      removedRows.push_back(pushes.integer(0));
    return step == SQLITE_DONE;
  });
  if (!done) {
    lastError_ = sqlite3_errmsg(db_);
    return Removed{};
  }
  // The rows' prints go once their removal is done.
  for (std::int64_t row : removedRows)
    apnsIds_.removed(row);
  removed.pushes = removedRows.size();
  return removed;
}

PushLog::Removed PushLog::prune(std::int64_t keep,
                                std::int64_t receivedBeforeMs,
                                std::size_t most) {
  std::lock_guard lock(mutex_);
  Removed removed;
  // Rows below `below` lie beyond the `keep` newest.
  std::int64_t below = 0;
  if (keep > 0 && apnsIds_.built() && !writtenElsewhere()) {
    // The index in memory holds every row's seq: counting back `keep` of
    // them there costs no read of the log's rows.
    below = apnsIds_.nthNewest(static_cast<std::size_t>(keep)).value_or(0);
  } else if (keep > 0) {
    Statement edge(*statements_, "SELECT seq FROM pushes ORDER BY seq DESC LIMIT 1 OFFSET ?1");
    edge.bind(1, keep - 1);
    if (edge.step() == SQLITE_ROW)
      below = edge.integer(0);
  }
  if (below == 0 && receivedBeforeMs == 0)
    return removed;
  // From the oldest row on, the pending ones skipped, up to the first that
  // is to be kept (rows arrive in the order of their receivedAt): the scan
  // costs the rows removed and the pending ones, whatever the log's size.
  std::vector<std::int64_t> due;
  Statement select(*statements_, "SELECT seq, status, receivedAt FROM pushes ORDER BY seq");
  while (due.size() <= most && select.step() == SQLITE_ROW) {
    std::int64_t seq = select.integer(0);
    if (select.text(1) == "pending")
      continue;
    if (seq >= below && select.integer(2) >= receivedBeforeMs)
      break;
    due.push_back(seq);
  }
  if (due.size() > most) {
    removed.more = true;
    due.pop_back();
  }
  if (due.empty())
    return removed;
  // Every row up to the last one due that is not pending is due. A
  // removal that failed (it removes nothing) is not tried again at once.
  Removed done = removeBelow(due.back() + 1);
  done.more = removed.more && done.pushes > 0;
  return done;
}

PushLog::Removed PushLog::removeBefore(std::int64_t seq) {
  std::lock_guard lock(mutex_);
  return removeBelow(seq);
}

std::vector<std::pair<std::string, std::int64_t>> PushLog::countByStatus() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::int64_t>> counts;
  Statement select(*statements_, "SELECT status, count(*) FROM pushes GROUP BY status");
  while (select.step() == SQLITE_ROW)
    counts.emplace_back(select.text(0), select.integer(1));
  return counts;
}

std::pair<std::uint64_t, std::uint64_t> PushLog::fileBytes() {
  std::string file;
  {
    std::lock_guard lock(mutex_);
    const char* name = sqlite3_db_filename(db_, "main");
    file = name ? name : "";
  }
  auto bytes = [](const std::string& path) -> std::uint64_t {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
  };
  return {bytes(file), bytes(file + "-wal")};
}

bool PushLog::unregister(const std::string& token, std::int64_t atMs) {
  std::lock_guard lock(mutex_);
  deviceStateMayExist_ = true;
  Statement upsert(*statements_,
                   "INSERT INTO devices(token, unregisteredAt) VALUES(?1, ?2) ON CONFLICT(token) "
                   "DO UPDATE SET unregisteredAt = excluded.unregisteredAt");
  upsert.bind(1, token).bind(2, atMs);
  return upsert.run();
}

bool PushLog::reregister(const std::string& token) {
  std::lock_guard lock(mutex_);
  return transaction(db_, [&] {
    Statement device(*statements_, "DELETE FROM devices WHERE token = ?1");
    device.bind(1, token);
    Statement queued(*statements_, "DELETE FROM rejections WHERE token = ?1");
    queued.bind(1, token);
    return device.run() && queued.run();
  });
}

bool PushLog::queueRejection(const std::string& token, const QueuedRejection& rejection) {
  std::lock_guard lock(mutex_);
  deviceStateMayExist_ = true;
  Statement insert(*statements_,
                   "INSERT INTO rejections(token, status, reason, remaining) VALUES(?1, ?2, ?3, "
                   "?4)");
  insert.bind(1, token)
      .bind(2, std::int64_t{rejection.status})
      .bind(3, rejection.reason)
      .bind(4, rejection.remaining);
  return insert.run();
}

DeviceState PushLog::device(const std::string& token) {
  std::lock_guard lock(mutex_);
  DeviceState state;
  Statement device(*statements_, "SELECT unregisteredAt FROM devices WHERE token = ?1");
  device.bind(1, token);
  if (device.step() == SQLITE_ROW)
    state.unregisteredAtMs = device.optionalInteger(0);
  Statement queued(*statements_,
                   "SELECT status, reason, remaining FROM rejections WHERE token = ?1 AND "
                   "remaining > 0 ORDER BY id");
  queued.bind(1, token);
  while (queued.step() == SQLITE_ROW) {
    state.rejections.push_back(
        {static_cast<int>(queued.integer(0)), queued.text(1), queued.integer(2)});
  }
  return state;
}

std::optional<ApnsResponse> PushLog::takeDeviceAnswer(const std::string& token,
                                                      std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  // Most logs hold no device state at all: then no push needs a read.
  if (!deviceStateMayExist_)
    return std::nullopt;
  // Reads first: most pushes go to devices with nothing queued, and need no
  // write. One connection on one thread: nothing changes between the read
  // and the write.
  Statement queued(*statements_,
                   "SELECT id, status, reason, remaining FROM rejections WHERE token = ?1 AND "
                   "remaining > 0 ORDER BY id LIMIT 1");
  queued.bind(1, token);
  if (queued.step() == SQLITE_ROW) {
    ApnsResponse response;
    response.status = static_cast<int>(queued.integer(1));
    response.reason = queued.text(2);
    if (response.status == 410)
      response.timestamp = nowMs;
    Statement take(*statements_,
                   queued.integer(3) > 1
                       ? "UPDATE rejections SET remaining = remaining - 1 WHERE id = ?1"
                       : "DELETE FROM rejections WHERE id = ?1");
    take.bind(1, queued.integer(0));
    if (!take.run()) {
      lastError_ = sqlite3_errmsg(db_);
      return std::nullopt;
    }
    return response;
  }
  Statement device(*statements_,
                   "SELECT unregisteredAt FROM devices WHERE token = ?1 AND "
                   "unregisteredAt IS NOT NULL");
  device.bind(1, token);
  if (device.step() == SQLITE_ROW) {
    ApnsResponse response;
    response.status = 410;
    response.reason = "Unregistered";
    response.timestamp = device.integer(0);
    return response;
  }
  return std::nullopt;
}

bool PushLog::setOffline(const std::string& token, std::int64_t atMs) {
  std::lock_guard lock(mutex_);
  Statement insert(*statements_,
                   "INSERT INTO offlineDevices(token, since, afterSeq) VALUES(?1, ?2, "
                   "(SELECT coalesce(max(seq), 0) FROM pushes)) ON CONFLICT(token) DO NOTHING");
  insert.bind(1, token).bind(2, atMs);
  if (!insert.run()) {
    lastError_ = sqlite3_errmsg(db_);
    return false;
  }
  std::lock_guard offlineLock(offlineMutex_);
  offline_.insert(token);
  offlineCount_.store(offline_.size(), std::memory_order_release);
  return true;
}

std::optional<std::vector<StoredPush>> PushLog::setOnline(const std::string& token,
                                                          std::int64_t nowSeconds,
                                                          std::int64_t nowMs,
                                                          std::vector<std::int64_t>* expired) {
  std::lock_guard lock(mutex_);
  std::vector<StoredPush> stored;
  const char* storedRows =
      " WHERE p.deviceToken = ?1 AND p.status = 'pending' AND p.seq > (SELECT afterSeq FROM "
      "offlineDevices WHERE token = ?1)";
  bool ok = transaction(db_, [&] {
    Statement select(*statements_, std::string("SELECT p.seq, p.expiration FROM pushes p") +
                                       storedRows + " ORDER BY p.seq");
    select.bind(1, token);
    std::vector<std::int64_t> passed;
    while (select.step() == SQLITE_ROW) {
      auto expiration = select.optionalInteger(1);
      if (expiration && *expiration < nowSeconds)
        passed.push_back(select.integer(0));
    }
    for (std::int64_t seq : passed) {
      Statement update(*statements_,
                       "UPDATE pushes SET status = 'expired', deliveredAt = ?2 WHERE seq = ?1");
      update.bind(1, seq).bind(2, nowMs);
      if (!update.run())
        return false;
    }
    Statement rows(*statements_,
                   std::string("SELECT ") + kColumns + storedRows + " ORDER BY p.seq");
    rows.bind(1, token);
    stored = readRows(rows);
    Statement remove(*statements_, "DELETE FROM offlineDevices WHERE token = ?1");
    remove.bind(1, token);
    if (!remove.run())
      return false;
    *expired = std::move(passed);
    return true;
  });
  if (!ok) {
    lastError_ = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  std::lock_guard offlineLock(offlineMutex_);
  offline_.erase(token);
  offlineCount_.store(offline_.size(), std::memory_order_release);
  return stored;
}

bool PushLog::isOffline(const std::string& token) const {
  if (offlineCount_.load(std::memory_order_acquire) == 0)
    return false;
  std::lock_guard lock(offlineMutex_);
  return offline_.count(token) != 0;
}

bool PushLog::anyOffline() const {
  return offlineCount_.load(std::memory_order_acquire) != 0;
}

std::optional<std::int64_t> PushLog::offlineSince(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement select(*statements_, "SELECT since FROM offlineDevices WHERE token = ?1");
  select.bind(1, token);
  if (select.step() != SQLITE_ROW)
    return std::nullopt;
  return select.integer(0);
}

std::optional<std::int64_t> PushLog::insertStored(const AcceptedPush& push,
                                                  std::int64_t receivedAtMs,
                                                  std::vector<std::int64_t>* discarded,
                                                  std::string* error) {
  std::lock_guard lock(mutex_);
  // Read first: a batch needs no savepoint when the read fails.
  std::vector<std::int64_t> earlier;
  {
    Statement select(*statements_,
                     "SELECT seq FROM pushes WHERE deviceToken = ?1 AND topic = ?2 AND status = "
                     "'pending' AND seq > (SELECT afterSeq FROM offlineDevices WHERE token = ?1)");
    select.bindStatic(1, push.deviceToken).bindStatic(2, push.topic);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW)
      earlier.push_back(select.integer(0));
    if (rc != SQLITE_DONE) {
      *error = lastError_ = sqlite3_errmsg(db_);
      return std::nullopt;
    }
  }
  std::optional<std::int64_t> seq;
  auto write = [&] {
    for (std::int64_t old : earlier) {
      Statement update(*statements_,
                       "UPDATE pushes SET status = 'discarded', deliveredAt = ?2 WHERE seq = ?1");
      update.bind(1, old).bind(2, receivedAtMs);
      if (!update.run())
        return false;
    }
    seq = insertPending(push, receivedAtMs, error);
    return seq.has_value();
  };
  bool ok;
  if (inBatch()) {
    ok = write();
    if (!ok && !earlier.empty())
      batchFailed_ = true;  // part of it was written
  } else {
    ok = transaction(db_, write);
    if (!ok && seq)
      apnsIds_.removed(*seq);  // its commit failed
  }
  if (!ok) {
    *error = lastError_ = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  *discarded = std::move(earlier);
  return seq;
}

std::vector<std::int64_t> PushLog::expireStored(std::int64_t nowSeconds, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> expired;
  const char* passed =
      " FROM pushes p JOIN offlineDevices o ON o.token = p.deviceToken WHERE p.status = "
      "'pending' AND p.seq > o.afterSeq AND p.expiration IS NOT NULL AND p.expiration < ?1";
  transaction(db_, [&] {
    Statement select(*statements_, std::string("SELECT p.seq") + passed + " ORDER BY p.seq");
    select.bind(1, nowSeconds);
    while (select.step() == SQLITE_ROW)
      expired.push_back(select.integer(0));
    for (std::int64_t seq : expired) {
      Statement update(*statements_,
                       "UPDATE pushes SET status = 'expired', deliveredAt = ?2 WHERE seq = ?1");
      update.bind(1, seq).bind(2, nowMs);
      if (!update.run())
        return false;
    }
    return true;
  });
  return expired;
}

std::vector<StoredPush> PushLog::pendingToDeliver() {
  std::lock_guard lock(mutex_);
  Statement select(*statements_,
                   std::string("SELECT ") + kColumns +
                       " WHERE p.status = 'pending' AND NOT EXISTS (SELECT 1 FROM offlineDevices "
                       "o WHERE o.token = p.deviceToken AND p.seq > o.afterSeq) ORDER BY p.seq");
  return readRows(select);
}

std::int64_t PushLog::storedCount() {
  std::lock_guard lock(mutex_);
  Statement select(*statements_,
                   "SELECT count(*) FROM pushes p JOIN offlineDevices o ON o.token = "
                   "p.deviceToken WHERE p.status = 'pending' AND p.seq > o.afterSeq");
  return select.step() == SQLITE_ROW ? select.integer(0) : 0;
}

std::vector<DeviceSummary> PushLog::devices() {
  std::lock_guard lock(mutex_);
  std::map<std::string, DeviceSummary> byToken;
  auto entry = [&](const std::string& token) -> DeviceSummary& {
    DeviceSummary& device = byToken[token];
    device.token = token;
    return device;
  };
  {
    Statement select(*statements_,
                     "SELECT deviceToken, status, count(*), max(receivedAt) FROM pushes WHERE "
                     "deviceToken <> '' GROUP BY deviceToken, status");
    while (select.step() == SQLITE_ROW) {
      DeviceSummary& device = entry(select.text(0));
      device.counts.emplace_back(select.text(1), select.integer(2));
      std::int64_t last = select.integer(3);
      if (!device.lastPushAtMs || *device.lastPushAtMs < last)
        device.lastPushAtMs = last;
    }
  }
  {
    Statement select(*statements_, "SELECT token, unregisteredAt FROM devices");
    while (select.step() == SQLITE_ROW)
      entry(select.text(0)).unregisteredAtMs = select.optionalInteger(1);
  }
  {
    Statement select(*statements_, "SELECT DISTINCT token FROM rejections");
    while (select.step() == SQLITE_ROW)
      entry(select.text(0));
  }
  {
    Statement select(*statements_, "SELECT token, since FROM offlineDevices");
    while (select.step() == SQLITE_ROW)
      entry(select.text(0)).offlineSinceMs = select.integer(1);
  }
  std::vector<DeviceSummary> devices;
  for (auto& [token, device] : byToken)
    devices.push_back(std::move(device));
  return devices;
}

bool PushLog::apnsIdsIndexed() {
  std::lock_guard lock(mutex_);
  return apnsIds_.built();
}

}  // namespace push_server
