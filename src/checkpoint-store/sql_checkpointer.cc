#include "checkpoint-store/sql_checkpointer.h"

#include <charconv>
#include <utility>

#include "checkpoint-store/cancellation.h"
#include "checkpoint-store/checkpoint_json.h"
#include "checkpoint-store/store.h"
#include "graph-model/json_form.h"
#include "json/parser.h"

namespace quennal::store {

namespace {

// Appends the checkpoint at the thread's next position, but only while the
// thread's newest checkpoint is still $8 (NULL: the thread has none).
constexpr std::string_view kSave =
    "INSERT INTO quennal_checkpoints"
    " (thread_id, position, checkpoint_id, step, status, node, created_at, checkpoint)"
    " SELECT $1, COALESCE(MAX(position) + 1, 0), $2, CAST($3 AS BIGINT), $4, $5, $6, $7"
    " FROM quennal_checkpoints WHERE thread_id = $1"
    " HAVING (SELECT checkpoint_id FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1) IS NOT DISTINCT FROM $8";
constexpr std::string_view kHistory =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1 ORDER BY position";
constexpr std::string_view kLatest =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1";
constexpr std::string_view kFind =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2";

// Claims a thread for a run ($3) of this handle ($2) for $4 ms, unless a
// lease that has not yet expired holds it.
std::string claim_statement(std::string_view now) {
  const std::string clock(now);
  return "INSERT INTO quennal_leases (thread_id, worker, holder, expires_at)"
         " VALUES ($1, $2, $3, " + clock + " + CAST($4 AS BIGINT))"
         " ON CONFLICT (thread_id) DO UPDATE SET worker = excluded.worker,"
         " holder = excluded.holder, expires_at = excluded.expires_at"
         " WHERE quennal_leases.expires_at <= " + clock;
}

// Extends every lease of this handle ($1) to $2 ms from now.
std::string renew_statement(std::string_view now) {
  return "UPDATE quennal_leases SET expires_at = " + std::string(now) +
         " + CAST($2 AS BIGINT) WHERE worker = $1";
}

constexpr std::string_view kRelease =
    "DELETE FROM quennal_leases WHERE thread_id = $1 AND holder = $2";
constexpr std::string_view kErase = "DELETE FROM quennal_checkpoints WHERE thread_id = $1";

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

std::expected<std::span<const std::string_view>, StoreError> schema_upgrade(
    const SqlResult& versions, std::string_view store_name) {
  const std::optional<std::uint64_t> version =
      versions.rows.size() == 1 && versions.rows[0].size() == 1 ? parse_u64(versions.rows[0][0])
                                                                : std::nullopt;
  if (version == static_cast<std::uint64_t>(kSchemaVersion)) return {};
  if (version == 1u) return kUpgradeFromVersion1;
  std::string found = versions.rows.size() == 1 && !versions.rows[0].empty()
                          ? "version " + versions.rows[0][0].substr(0, 20)
                          : "no single version";
  return std::unexpected(StoreError(
      StoreError::Kind::kInvalid,
      std::string(store_name) + ": checkpoint schema has " + found + "; this engine reads version " +
          std::to_string(kSchemaVersion)));
}

// Gives the thread back when dropped.
class SqlCheckpointer::Lease final : public ThreadLease {
 public:
  Lease(SqlCheckpointer& store, RunId thread, std::string holder)
      : store_(store), thread_(std::move(thread)), holder_(std::move(holder)) {}
  ~Lease() override { store_.release(thread_, holder_); }

 private:
  SqlCheckpointer& store_;
  RunId thread_;
  std::string holder_;
};

SqlCheckpointer::SqlCheckpointer(std::unique_ptr<SqlConnection> connection,
                                 std::string store_name, std::chrono::milliseconds lease_ttl)
    : claim_sql_(claim_statement(connection->clock_sql())),
      renew_sql_(renew_statement(connection->clock_sql())),
      connection_(std::move(connection)),
      store_name_(std::move(store_name)),
      lease_ttl_(lease_ttl),
      worker_(random_name("worker-")) {}

SqlCheckpointer::~SqlCheckpointer() {
  {
    std::lock_guard lock(renew_mutex_);
    stopping_ = true;
  }
  renew_wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

std::expected<std::unique_ptr<ThreadLease>, StoreError> SqlCheckpointer::lease(
    const RunId& thread) {
  std::string holder = random_name("run-");
  const std::string ttl = std::to_string(lease_ttl_.count());
  const SqlParam params[] = {thread.str(), worker_, holder, ttl};
  auto claimed = connection_->write(claim_sql_, params);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (claimed->changed != 1) return std::unexpected(StoreError::busy(thread));
  {
    std::lock_guard lock(renew_mutex_);
    ++held_;
    if (!renewer_.joinable()) renewer_ = std::thread(&SqlCheckpointer::renew_leases, this);
  }
  return std::make_unique<Lease>(*this, thread, std::move(holder));
}

// A lease that cannot be given back (the store is gone) ends when it expires.
void SqlCheckpointer::release(const RunId& thread, const std::string& holder) {
  const SqlParam params[] = {thread.str(), holder};
  (void)connection_->write(kRelease, params);
  std::lock_guard lock(renew_mutex_);
  --held_;
}

// Every third of a lease's life, extends all the leases this handle holds;
// a renewal that fails is tried again at the next turn.
void SqlCheckpointer::renew_leases() {
  mark_store_thread();
  const std::string ttl = std::to_string(lease_ttl_.count());
  const SqlParam params[] = {worker_, ttl};
  std::unique_lock lock(renew_mutex_);
  while (!renew_wake_.wait_for(lock, lease_ttl_ / 3, [this] { return stopping_; })) {
    if (held_ == 0) continue;
    lock.unlock();
    (void)connection_->write(renew_sql_, params);
    lock.lock();
  }
}

std::expected<void, StoreError> SqlCheckpointer::erase(const RunId& thread) {
  auto held = lease(thread);
  if (!held) return std::unexpected(std::move(held.error()));
  const SqlParam params[] = {thread.str()};
  auto erased = connection_->write(kErase, params);
  if (!erased) return std::unexpected(std::move(erased.error()));
  return {};
}

std::expected<void, StoreError> SqlCheckpointer::save(Checkpoint checkpoint,
                                                      const std::optional<std::string>& latest) {
  const std::string json = write_checkpoint(checkpoint);
  const std::string step = std::to_string(checkpoint.state.step);
  const SqlParam params[] = {
      checkpoint.run_id.str(),
      checkpoint.id,
      step,
      graph::name_of(checkpoint.state.status),
      checkpoint.state.current_node.str(),
      checkpoint.created_at,
      json,
      latest ? SqlParam(*latest) : std::nullopt,
  };
  auto saved = connection_->write(kSave, params);
  if (!saved && saved.error().kind() != StoreError::Kind::kConflict) {
    return std::unexpected(std::move(saved.error()));
  }
  if (!saved || saved->changed != 1) {
    return std::unexpected(StoreError::conflict(checkpoint.run_id));
  }
  return {};
}

std::expected<std::vector<CheckpointSummary>, StoreError> SqlCheckpointer::history(
    const RunId& thread) const {
  const SqlParam params[] = {thread.str()};
  auto found = connection_->read(kHistory, params);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<CheckpointSummary> summaries;
  summaries.reserve(found->rows.size());
  const std::string row_name = "a history row of thread '" + thread.str() + "'";
  for (const std::vector<std::string>& row : found->rows) {
    if (row.size() != 1) return std::unexpected(invalid(row_name));
    auto checkpoint = read_checkpoint(row[0]);
    if (!checkpoint) {
      return std::unexpected(invalid(row_name + " (" + checkpoint.error().message() + ")"));
    }
    summaries.push_back(runtime::summary_of(*checkpoint));
  }
  return summaries;
}

std::expected<std::optional<Checkpoint>, StoreError> SqlCheckpointer::latest(
    const RunId& thread) const {
  const SqlParam params[] = {thread.str()};
  return read_one(kLatest, params);
}

std::expected<std::optional<Checkpoint>, StoreError> SqlCheckpointer::find(
    const RunId& thread, std::string_view checkpoint_id) const {
  const SqlParam params[] = {thread.str(), checkpoint_id};
  return read_one(kFind, params);
}

// The checkpoint in the first column of the statement's one row, if any.
std::expected<std::optional<Checkpoint>, StoreError> SqlCheckpointer::read_one(
    std::string_view sql, std::span<const SqlParam> params) const {
  auto found = connection_->read(sql, params);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->rows.empty()) return std::nullopt;
  if (found->rows[0].size() != 1) return std::unexpected(invalid("a stored checkpoint"));
  auto checkpoint = read_checkpoint(found->rows[0][0]);
  if (!checkpoint) {
    return std::unexpected(invalid("a stored checkpoint (" + checkpoint.error().message() + ")"));
  }
  return std::move(*checkpoint);
}

StoreError SqlCheckpointer::invalid(std::string_view what) const {
  return StoreError(StoreError::Kind::kInvalid,
                    store_name_ + ": cannot read " + std::string(what));
}

}  // namespace quennal::store
