// The checkpoint store over a SQL database, written once for SQLite and
// PostgreSQL: both keep the same tables, and each engine speaks through its
// own SqlConnection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

using runtime::Checkpoint;
using runtime::CheckpointSummary;
using runtime::RunId;
using runtime::StoreError;
using runtime::ThreadLease;

// A statement parameter: text, or SQL NULL.
using SqlParam = std::optional<std::string_view>;

struct SqlResult {
  std::vector<std::vector<std::string>> rows;  // every column as text
  std::uint64_t changed = 0;                   // rows a write statement changed
};

// Where statements run; safe to use from several threads at once. Statements
// are constants or live as long as the connection (it may keep them prepared
// by their text), with parameters $1, $2, ..., each first seen in that
// order; every value is bound, never spliced into the text.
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
  // An expression for the database's clock in whole milliseconds since the
  // Unix epoch: leases are timed by it, so workers on machines whose clocks
  // differ agree on when one ends.
  virtual std::string_view clock_sql() const = 0;
};

// The tables' schema. The checkpoints' key orders each thread's history;
// finding a checkpoint by id walks its thread's keys (the runtime numbers a
// thread's ids in increasing order, so they are distinct), which spares every
// save a second index. A lease row names the store handle that renews it
// (worker) and the one run that holds it (holder).
inline constexpr int kSchemaVersion = 2;
inline constexpr std::string_view kCreateLeases =
    "CREATE TABLE quennal_leases ("
    " thread_id TEXT PRIMARY KEY,"
    " worker TEXT NOT NULL,"
    " holder TEXT NOT NULL,"
    " expires_at BIGINT NOT NULL)";  // by the database's clock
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
    kCreateLeases,
    "INSERT INTO quennal_schema (version) VALUES (2)",
};
// A store of version 1, written before leases, gains the lease table.
inline constexpr std::string_view kUpgradeFromVersion1[] = {
    kCreateLeases,
    "UPDATE quennal_schema SET version = 2",
};
inline constexpr std::string_view kReadSchemaVersion = "SELECT version FROM quennal_schema";
// The statements that bring a schema of the versions read up to this
// engine's: none for the current one; an error for a version it cannot read.
std::expected<std::span<const std::string_view>, StoreError> schema_upgrade(
    const SqlResult& versions, std::string_view store_name);

class SqlCheckpointer final : public runtime::Checkpointer {
 public:
  // store_name starts every error text ("SQLite checkpoint store 'runs.db'").
  // A lease lasts lease_ttl unless renewed; a background thread renews the
  // held ones every third of it.
  SqlCheckpointer(std::unique_ptr<SqlConnection> connection, std::string store_name,
                  std::chrono::milliseconds lease_ttl);
  ~SqlCheckpointer() override;

  std::expected<std::unique_ptr<ThreadLease>, StoreError> lease(const RunId& thread) override;
  std::expected<void, StoreError> erase(const RunId& thread) override;
  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override;
  std::expected<std::vector<CheckpointSummary>, StoreError> history(
      const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> latest(const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> find(
      const RunId& thread, std::string_view checkpoint_id) const override;

 private:
  class Lease;

  std::expected<std::optional<Checkpoint>, StoreError> read_one(
      std::string_view sql, std::span<const SqlParam> params) const;
  StoreError invalid(std::string_view what) const;
  void release(const RunId& thread, const std::string& holder);
  void renew_leases();

  // The lease statements, over the connection's clock; they outlive it.
  const std::string claim_sql_;
  const std::string renew_sql_;
  std::unique_ptr<SqlConnection> connection_;
  const std::string store_name_;
  const std::chrono::milliseconds lease_ttl_;
  const std::string worker_;  // this handle's name in the lease rows it renews

  // The renewing thread, started with the first lease.
  std::mutex renew_mutex_;
  std::condition_variable renew_wake_;
  std::size_t held_ = 0;   // guarded by renew_mutex_
  bool stopping_ = false;  // guarded by renew_mutex_
  std::thread renewer_;
};

}  // namespace quennal::store
