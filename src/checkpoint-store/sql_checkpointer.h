// The checkpoint store over a SQL database, written once for SQLite and
// PostgreSQL: both keep the same table, and each engine speaks through its
// own SqlConnection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

using runtime::Checkpoint;
using runtime::CheckpointSummary;
using runtime::RunId;
using runtime::StoreError;

// A statement parameter: text, or SQL NULL.
using SqlParam = std::optional<std::string_view>;

struct SqlResult {
  std::vector<std::vector<std::string>> rows;  // every column as text
  std::uint64_t changed = 0;                   // rows a write statement changed
};

// One open connection. Statements are constants (a connection may keep them
// prepared by their text) with parameters $1, $2, ..., each first seen in
// that order; every value is bound, never spliced into the text.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs a statement that only reads.
  virtual std::expected<SqlResult, StoreError> read(std::string_view sql,
                                                    std::span<const SqlParam> params) = 0;
  // Runs one writing statement as its own transaction. A unique-key
  // violation is a kConflict error with an empty message.
  virtual std::expected<SqlResult, StoreError> write(std::string_view sql,
                                                     std::span<const SqlParam> params) = 0;
};

// The table's schema, created when a database has none. The key orders each
// thread's history; finding a checkpoint by id walks its thread's keys (the
// runtime numbers a thread's ids in increasing order, so they are distinct),
// which spares every save a second index.
inline constexpr int kSchemaVersion = 1;
inline constexpr std::string_view kCreateSchema[] = {
    "CREATE TABLE quennal_schema (version INTEGER NOT NULL)",
    "CREATE TABLE quennal_checkpoints ("
    " thread_id TEXT NOT NULL,"
    " position BIGINT NOT NULL,"  // 0, 1, ... in order of saving
    " checkpoint_id TEXT NOT NULL,"
    " step BIGINT NOT NULL,"
    " status TEXT NOT NULL,"
    " node TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " checkpoint TEXT NOT NULL,"  // the whole checkpoint as JSON
    " PRIMARY KEY (thread_id, position))",
    "INSERT INTO quennal_schema (version) VALUES (1)",
};
inline constexpr std::string_view kReadSchemaVersion = "SELECT version FROM quennal_schema";
// Fails unless the schema version read is the one this engine writes.
std::expected<void, StoreError> check_schema_version(const SqlResult& versions,
                                                     std::string_view store_name);

class SqlCheckpointer final : public runtime::Checkpointer {
 public:
  // store_name starts every error text ("SQLite checkpoint store 'runs.db'").
  SqlCheckpointer(std::unique_ptr<SqlConnection> connection, std::string store_name);

  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override;
  std::expected<std::vector<CheckpointSummary>, StoreError> history(
      const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> latest(const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> find(
      const RunId& thread, std::string_view checkpoint_id) const override;

 private:
  std::expected<std::optional<Checkpoint>, StoreError> read_one(
      std::string_view sql, std::span<const SqlParam> params) const;
  StoreError invalid(std::string_view what) const;

  // One statement at a time on the connection.
  mutable std::mutex mutex_;
  std::unique_ptr<SqlConnection> connection_;
  std::string store_name_;
};

}  // namespace quennal::store
