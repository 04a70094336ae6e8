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

  std::expected<SqlResult, StoreError> read(std::string_view sql,
                                            std::span<const SqlParam> params) override;
  std::expected<SqlResult, StoreError> write(std::string_view sql,
                                             std::span<const SqlParam> params) override;
  std::expected<bool, StoreError> write_all(std::span<const SqlWrite> writes) override;
  std::string_view clock_sql() const override {
    return "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";
  }
  // Creates the schema in an empty database, else checks it is ours and
  // brings it up to date; a database that is not ours is left as it was.
  std::expected<void, StoreError> prepare_schema();
  // Switches a database of ours to write-ahead logging.
  std::expected<void, StoreError> use_wal();

 private:
  static int wait_while_busy(void* self, int attempts);
  std::expected<SqlResult, StoreError> run(std::string_view sql, std::span<const SqlParam> params);
  std::expected<sqlite3_stmt*, StoreError> statement(std::string_view sql);
  std::expected<void, StoreError> in_transaction(
      const std::function<std::expected<void, StoreError>()>& body);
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

}  // namespace

std::expected<std::shared_ptr<runtime::Checkpointer>, StoreError> open_sqlite_store(
    const std::string& path, std::chrono::milliseconds lease_ttl) {
  std::string store_name = "SQLite checkpoint store '" + path.substr(0, kShownPathBytes) + "'";
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (opened != SQLITE_OK) {
    StoreError failure(StoreError::Kind::kUnavailable,
                       store_name + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
    sqlite3_close(db);
    return std::unexpected(std::move(failure));
  }
  sqlite3_extended_result_codes(db, 1);
  auto connection = std::make_unique<SqliteConnection>(db, store_name);
  if (auto schema = connection->prepare_schema(); !schema) return std::unexpected(schema.error());
  if (auto wal = connection->use_wal(); !wal) return std::unexpected(wal.error());
  return std::make_shared<SqlCheckpointer>(std::move(connection), std::move(store_name), lease_ttl);
}

namespace {

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared);
  sqlite3_close(db_);
}

std::expected<SqlResult, StoreError> SqliteConnection::read(std::string_view sql,
                                                            std::span<const SqlParam> params) {
  const MutexLock lock(mutex_);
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

std::expected<bool, StoreError> SqliteConnection::write_all(std::span<const SqlWrite> writes) {
  const MutexLock lock(mutex_);
  bool refused = false;
  auto done = in_transaction([&] {
    return run_writes(
        writes, [this](auto sql, auto params) { return run(sql, params); }, refused);
  });
  if (!done && !refused) return std::unexpected(std::move(done.error()));
  return !refused;
}

std::expected<void, StoreError> SqliteConnection::prepare_schema() {
  return in_transaction([this]() -> std::expected<void, StoreError> {
    auto tables = run("SELECT name FROM sqlite_master WHERE type = 'table'", {});
    if (!tables) return std::unexpected(std::move(tables.error()));
    bool ours = false;
    for (const auto& row : tables->rows) ours = ours || row[0] == "quennal_schema";
    if (!ours && !tables->rows.empty()) {
      return std::unexpected(
          StoreError(StoreError::Kind::kInvalid,
                     store_name_ + ": the database holds other tables and no checkpoint schema"));
    }
    std::span<const std::string_view> statements = kCreateSchema;
    if (ours) {
      auto versions = run(kReadSchemaVersion, {});
      if (!versions) return std::unexpected(std::move(versions.error()));
      auto upgrade = schema_upgrade(*versions, store_name_);
      if (!upgrade) return std::unexpected(std::move(upgrade.error()));
      statements = *upgrade;
    }
    for (std::string_view statement : statements) {
      if (auto done = run(statement, {}); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
  });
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
std::expected<void, StoreError> SqliteConnection::in_transaction(
    const std::function<std::expected<void, StoreError>()>& body) {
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

// A corrupt or foreign file shows here: "file is not a database",
// "database disk image is malformed".
StoreError SqliteConnection::error(int code) const {
  const bool invalid = (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT;
  return StoreError(invalid ? StoreError::Kind::kInvalid : StoreError::Kind::kUnavailable,
                    store_name_ + ": " + sqlite3_errstr(code));
}

}  // namespace

}  // namespace quennal::store
