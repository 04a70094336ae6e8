#include "checkpoint-store/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "checkpoint-store/cancellation.h"
#include "checkpoint-store/sql_checkpointer.h"

namespace quennal::store {

namespace {

// A path shown in an error is cut to this many bytes.
constexpr std::size_t kShownPathBytes = 200;

class SqliteConnection final : public SqlConnection {
 public:
  SqliteConnection(sqlite3* db, std::string store_name)
      : db_(db), store_name_(std::move(store_name)) {
    sqlite3_busy_handler(db_, wait_while_busy, this);
  }
  ~SqliteConnection() override;

  // Opens the database at path (a URI with SQLITE_OPEN_URI) with flags.
  static std::expected<std::unique_ptr<SqliteConnection>, StoreError> open(
      const std::string& path, int flags, const std::string& store_name);

  std::expected<SqlResult, StoreError> read(std::string_view sql,
                                            std::span<const SqlParam> params) override;
  std::expected<SqlResult, StoreError> write(std::string_view sql,
                                             std::span<const SqlParam> params) override;
  std::expected<SqlRefusal, StoreError> write_all(std::span<const SqlWrite> writes) override;
  std::string_view clock_sql() const override {
    return "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";
  }
  // Whether the file or the storage under it refuses writes.
  bool read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }
  // Whether a read-only database can be read without the shared-memory file
  // that write-ahead logging keeps beside it, which read-only storage cannot
  // hold.
  bool readable_as_it_is();
  // Creates the schema in an empty database, else checks it is ours and
  // brings it up to date; a database that is not ours is left as it was.
  // Read-only, only checks.
  std::expected<void, StoreError> prepare_schema();
  // Switches a database of ours to write-ahead logging.
  std::expected<void, StoreError> use_wal();

 private:
  static int wait_while_busy(void* self, int attempts);
  std::expected<SqlResult, StoreError> run(std::string_view sql, std::span<const SqlParam> params);
  std::expected<sqlite3_stmt*, StoreError> statement(std::string_view sql);
  std::expected<void, StoreError> in_transaction(
      const std::function<std::expected<void, StoreError>()>& body);
  std::expected<void, StoreError> still_in_place();
  StoreError error(int code) const;

  // One statement, or one transaction, at a time.
  Mutex mutex_;
  sqlite3* db_;
  std::string store_name_;
  // Prepared once per statement text.
  std::unordered_map<std::string_view, sqlite3_stmt*> statements_;
  // When the current wait for another process's write lock began.
  std::chrono::steady_clock::time_point busy_since_;
};

// A URI that opens path read-only as a file nobody changes: no locks and no
// shared-memory file. Of the path, only what a URI would read otherwise is
// escaped.
std::string immutable_uri(const std::string& path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      default: uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

// A database on read-only storage is opened for reading: its schema must be
// one this engine reads, and every write fails with SQLite's own words.
std::expected<std::shared_ptr<runtime::Checkpointer>, StoreError> open_sqlite_store(
    const std::string& path, std::chrono::milliseconds lease_ttl) {
  std::string store_name = "SQLite checkpoint store '" + path.substr(0, kShownPathBytes) + "'";
  auto connection =
      SqliteConnection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, store_name);
  if (connection && (*connection)->read_only() && !(*connection)->readable_as_it_is()) {
    connection = SqliteConnection::open(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                        store_name);
  }
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto schema = (*connection)->prepare_schema(); !schema) {
    return std::unexpected(schema.error());
  }
  if (!(*connection)->read_only()) {
    if (auto wal = (*connection)->use_wal(); !wal) return std::unexpected(wal.error());
  }
  return std::make_shared<SqlCheckpointer>(std::move(*connection), std::move(store_name),
                                           lease_ttl);
}

namespace {

std::expected<std::unique_ptr<SqliteConnection>, StoreError> SqliteConnection::open(
    const std::string& path, int flags, const std::string& store_name) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (opened != SQLITE_OK) {
    StoreError failure(StoreError::Kind::kUnavailable,
                       store_name + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
    sqlite3_close(db);
    return std::unexpected(std::move(failure));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<SqliteConnection>(db, store_name);
}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared);
  sqlite3_close(db_);
}

std::expected<SqlResult, StoreError> SqliteConnection::read(std::string_view sql,
                                                            std::span<const SqlParam> params) {
  const MutexLock lock(mutex_);
  if (auto here = still_in_place(); !here) return std::unexpected(std::move(here.error()));
  return run(sql, params);
}

std::expected<SqlResult, StoreError> SqliteConnection::write(std::string_view sql,
                                                             std::span<const SqlParam> params) {
  const MutexLock lock(mutex_);
  SqlResult result;
  auto done = in_transaction([&]() -> std::expected<void, StoreError> {
    auto ran = run(sql, params);
    if (!ran) return std::unexpected(std::move(ran.error()));
    result = std::move(*ran);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return result;
}

std::expected<SqlRefusal, StoreError> SqliteConnection::write_all(
    std::span<const SqlWrite> writes) {
  const MutexLock lock(mutex_);
  SqlRefusal refused;
  auto done = in_transaction([&] {
    return run_writes(
        writes, [this](auto sql, auto params) { return run(sql, params); }, refused);
  });
  if (!done && !refused) return std::unexpected(std::move(done.error()));
  return refused;
}

bool SqliteConnection::readable_as_it_is() {
  const MutexLock lock(mutex_);
  const int read =
      sqlite3_exec(db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
  return (read & 0xff) != SQLITE_CANTOPEN;
}

std::expected<void, StoreError> SqliteConnection::prepare_schema() {
  const auto body = [this]() -> std::expected<void, StoreError> {
    auto tables = run("SELECT name FROM sqlite_master WHERE type = 'table'", {});
    if (!tables) return std::unexpected(std::move(tables.error()));
    bool ours = false;
    for (const auto& row : tables->rows) ours = ours || row[0] == "quennal_schema";
    if (!ours && !tables->rows.empty()) {
      return std::unexpected(
          StoreError(StoreError::Kind::kInvalid,
                     store_name_ + ": the database holds other tables and no checkpoint schema"));
    }
    if (!ours && read_only()) {
      return std::unexpected(StoreError(StoreError::Kind::kInvalid,
                                        store_name_ + ": the database is read-only and empty"));
    }
    const SqlRun run_here = [this](auto sql, auto params) { return run(sql, params); };
    if (read_only()) return check_schema(run_here, store_name_);
    return store::prepare_schema(run_here, ours, store_name_);
  };
  const MutexLock lock(mutex_);
  return read_only() ? body() : in_transaction(body);
}

std::expected<void, StoreError> SqliteConnection::use_wal() {
  for (std::string_view pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto set = run(pragma, {}); !set) return std::unexpected(std::move(set.error()));
  }
  return {};
}

// SQLite's busy handler: waits a little longer each time, up to the busy
// timeout, and gives up at once when the host asks to stop (Ctrl-C).
int SqliteConnection::wait_while_busy(void* self, int attempts) {
  auto& connection = *static_cast<SqliteConnection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) connection.busy_since_ = now;
  if (cancelled() || now - connection.busy_since_ >= kSqliteBusyTimeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + attempts, 20)));
  return 1;
}

// Runs body between BEGIN IMMEDIATE (the write lock taken up front, waiting
// for other writers up to the busy timeout) and COMMIT; rolls back on failure.
// Nothing runs once the file was removed or replaced.
std::expected<void, StoreError> SqliteConnection::in_transaction(
    const std::function<std::expected<void, StoreError>()>& body) {
  if (auto here = still_in_place(); !here) return std::unexpected(std::move(here.error()));
  if (auto begun = run("BEGIN IMMEDIATE", {}); !begun) return std::unexpected(begun.error());
  auto done = body();
  if (done) {
    auto committed = run("COMMIT", {});
    if (committed) return {};
    done = std::unexpected(std::move(committed.error()));
  }
  if (!sqlite3_get_autocommit(db_)) (void)run("ROLLBACK", {});
  return done;
}

std::expected<SqlResult, StoreError> SqliteConnection::run(std::string_view sql,
                                                           std::span<const SqlParam> params) {
  auto prepared = statement(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* stmt = *prepared;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string name = "$" + std::to_string(i + 1);
    const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
    const int bound = params[i] ? sqlite3_bind_text64(stmt, index, params[i]->data(),
                                                      params[i]->size(), SQLITE_STATIC, SQLITE_UTF8)
                                : sqlite3_bind_null(stmt, index);
    if (bound != SQLITE_OK) {
      sqlite3_reset(stmt);
      return std::unexpected(error(bound));
    }
  }
  SqlResult result;
  int stepped;
  while ((stepped = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string>& row = result.rows.emplace_back();
    const int columns = sqlite3_column_count(stmt);
    for (int column = 0; column < columns; ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, column)) : "");
    }
  }
  result.changed = static_cast<std::uint64_t>(sqlite3_changes64(db_));
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (stepped == SQLITE_CONSTRAINT_PRIMARYKEY || stepped == SQLITE_CONSTRAINT_UNIQUE) {
    return std::unexpected(StoreError(StoreError::Kind::kConflict, ""));
  }
  if (stepped != SQLITE_DONE) return std::unexpected(error(stepped));
  return result;
}

std::expected<sqlite3_stmt*, StoreError> SqliteConnection::statement(std::string_view sql) {
  auto cached = statements_.find(sql);
  if (cached != statements_.end()) return cached->second;
  sqlite3_stmt* stmt = nullptr;
  const int prepared = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (prepared != SQLITE_OK) return std::unexpected(error(prepared));
  statements_.emplace(sql, stmt);
  return stmt;
}

// A file removed or replaced under the open connection would still serve it
// alone: what it read would be stale, and what it wrote, lost.
std::expected<void, StoreError> SqliteConnection::still_in_place() {
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) {
    return {};
  }
  return std::unexpected(StoreError(StoreError::Kind::kUnavailable,
                                    store_name_ + ": the database file was removed or replaced"));
}

// A corrupt or foreign file shows here: "file is not a database",
// "database disk image is malformed".
StoreError SqliteConnection::error(int code) const {
  const bool invalid = (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT;
  return StoreError(invalid ? StoreError::Kind::kInvalid : StoreError::Kind::kUnavailable,
                    store_name_ + ": " + sqlite3_errstr(code));
}

}  // namespace

}  // namespace quennal::store
