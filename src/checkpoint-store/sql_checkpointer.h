// The checkpoint store over a SQL database, written once for SQLite and
// PostgreSQL: both keep the same tables, and each engine speaks through its
// own SqlConnection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel_token.h"
#include "base/mutex.h"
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

// One statement of a transaction; unless it may change nothing, the
// transaction holds only if it changes a row.
struct SqlWrite {
  std::string_view sql;
  std::span<const SqlParam> params;
  bool must_change = true;
};

// Of a transaction's writes, the first that must change a row and changed
// none (so nothing was kept); nullopt when every write held.
using SqlRefusal = std::optional<std::size_t>;

// What a connection runs a statement with.
using SqlRun = std::function<std::expected<SqlResult, StoreError>(
    std::string_view sql, std::span<const SqlParam> params)>;
// The body of SqlConnection::write_all inside its transaction: runs the
// writes in order, and fails at the first that fails or must change a row
// and changes none (then setting refused).
std::expected<void, StoreError> run_writes(std::span<const SqlWrite> writes, const SqlRun& run,
                                           SqlRefusal& refused);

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
  // Runs the statements in order as one transaction, kept only when none
  // is refused (see SqlRefusal). A unique-key violation is a kConflict
  // error with an empty message.
  virtual std::expected<SqlRefusal, StoreError> write_all(std::span<const SqlWrite> writes) = 0;
  // An expression for the database's clock in whole milliseconds since the
  // Unix epoch: leases are timed by it, so workers on machines whose clocks
  // differ agree on when one ends.
  virtual std::string_view clock_sql() const = 0;
};

// The tables' schema. The checkpoints' key orders each thread's history, and
// an index finds a checkpoint by id. A checkpoint row holds the checkpoint as
// JSON with, for each channel that has a version, only that version: the
// value is the channel row the version names, and a list that steps only
// appended to is its first whole value followed by the tails each step added
// (extends names the version a tail follows; length counts the whole list's
// elements; NULL for a value that is no list). A lease row names the store
// handle that took it (worker) and the one run that holds it (holder). A
// thread row remembers, for a thread that was erased, the number its next
// checkpoints start from.
inline constexpr std::string_view kCreateLeases =
    "CREATE TABLE quennal_leases ("
    " thread_id TEXT PRIMARY KEY,"
    " worker TEXT NOT NULL,"
    " holder TEXT NOT NULL,"
    " expires_at BIGINT NOT NULL)";  // by the database's clock
inline constexpr std::string_view kCreateChannelValues =
    "CREATE TABLE quennal_channel_values ("
    " thread_id TEXT NOT NULL,"
    " channel TEXT NOT NULL,"
    " version BIGINT NOT NULL,"  // the number of the checkpoint that first held it
    " extends BIGINT,"           // NULL: a whole value
    " length BIGINT,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY (thread_id, channel, version))";
inline constexpr std::string_view kIndexCheckpointIds =
    "CREATE INDEX quennal_checkpoints_by_id ON quennal_checkpoints (thread_id, checkpoint_id)";
inline constexpr std::string_view kCreateThreads =
    "CREATE TABLE quennal_threads ("
    " thread_id TEXT PRIMARY KEY,"
    " first_number BIGINT NOT NULL)";
inline constexpr std::string_view kSchemaVersion1[] = {
    "CREATE TABLE quennal_schema (version INTEGER NOT NULL)",
    "CREATE TABLE quennal_checkpoints ("
    " thread_id TEXT NOT NULL,"
    " position BIGINT NOT NULL,"  // 0, 1, ... in order of saving
    " checkpoint_id TEXT NOT NULL,"
    " step BIGINT NOT NULL,"
    " status TEXT NOT NULL,"
    " node TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " checkpoint TEXT NOT NULL,"
    " PRIMARY KEY (thread_id, position))",
};
inline constexpr std::string_view kSchemaVersion2[] = {kCreateLeases};
inline constexpr std::string_view kSchemaVersion3[] = {kCreateChannelValues, kIndexCheckpointIds};
inline constexpr std::string_view kSchemaVersion4[] = {kCreateThreads};
// What each version added to the one before. A store of an earlier version
// keeps its rows (their checkpoints hold their channels whole) and gains
// what the later versions added; a new step is a new version.
inline constexpr std::span<const std::string_view> kSchemaSteps[] = {
    kSchemaVersion1, kSchemaVersion2, kSchemaVersion3, kSchemaVersion4};
inline constexpr std::size_t kSchemaVersion = std::size(kSchemaSteps);

// Inside the caller's transaction, creates the schema (has_schema false) or
// brings the one there up to this engine's version; an error for a version
// it cannot read.
std::expected<void, StoreError> prepare_schema(const SqlRun& run, bool has_schema,
                                               std::string_view store_name);
// Whether this engine reads the schema there as it is, changing nothing (a
// store on read-only storage).
std::expected<void, StoreError> check_schema(const SqlRun& run, std::string_view store_name);

// How many times a lease is renewed in its lifetime: a renewal may come
// late by most of a lease (a process starved of the processor, a statement
// waiting for the write lock) before the lease lapses.
inline constexpr int kRenewalsPerLease = 4;

class SqlCheckpointer final : public runtime::Checkpointer {
 public:
  // store_name starts every error text ("SQLite checkpoint store 'runs.db'").
  // A lease lasts lease_ttl unless renewed; a background thread renews each
  // held one every kRenewalsPerLease-th of it, finds the ones taken from
  // their holder, and gives back the ones whose giving back failed.
  SqlCheckpointer(std::unique_ptr<SqlConnection> connection, std::string store_name,
                  std::chrono::milliseconds lease_ttl);
  ~SqlCheckpointer() override;

  std::expected<std::unique_ptr<ThreadLease>, StoreError> lease(const RunId& thread) override;
  std::expected<void, StoreError> erase(const RunId& thread) override;
  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override;
  std::expected<std::uint64_t, StoreError> first_number(const RunId& thread) const override;
  std::expected<std::vector<CheckpointSummary>, StoreError> history(
      const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> latest(const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> find(
      const RunId& thread, std::string_view checkpoint_id) const override;

 private:
  class Lease;
  struct Piece;
  // A lease this handle holds: its thread, and what tells its run it was lost.
  struct Held {
    RunId thread;
    std::shared_ptr<CancelToken> lost;
  };

  // Saves as save() does; with a lease, only while it holds the thread.
  std::expected<void, StoreError> save_as(Checkpoint checkpoint,
                                          const std::optional<std::string>& latest,
                                          const Lease* lease);
  std::expected<std::vector<Piece>, StoreError> new_pieces(Checkpoint& checkpoint) const;
  std::expected<std::optional<Checkpoint>, StoreError> read_one(
      std::string_view sql, std::span<const SqlParam> params) const;
  std::expected<void, StoreError> read_channels(Checkpoint& checkpoint) const;
  std::expected<std::expected<json::Value, std::string>, StoreError> read_value(
      const RunId& thread, const std::string& channel, std::optional<std::uint64_t> version) const;
  std::expected<std::optional<std::uint64_t>, StoreError> stored_length(
      const RunId& thread, const std::string& channel, std::uint64_t version) const;
  StoreError invalid(std::string_view what) const;
  void release(const RunId& thread, const std::string& holder);
  void give_back_unreleased();
  void renew_leases();
  void renew_held();

  // The lease statements, over the connection's clock; they outlive it.
  const std::string claim_sql_;
  const std::string renew_sql_;
  std::unique_ptr<SqlConnection> connection_;
  const std::string store_name_;
  const std::chrono::milliseconds lease_ttl_;
  const std::string worker_;  // this handle's name in the lease rows it takes

  // The renewing thread, started with the first lease.
  Mutex renew_mutex_;
  std::condition_variable renew_wake_;
  std::map<std::string, Held> held_ GUARDED_BY(renew_mutex_);  // by holder
  // Leases whose giving back failed (the store could not be reached), as
  // thread and holder.
  std::vector<std::pair<RunId, std::string>> unreleased_ GUARDED_BY(renew_mutex_);
  bool stopping_ GUARDED_BY(renew_mutex_) = false;
  std::thread renewer_;
};

}  // namespace quennal::store
