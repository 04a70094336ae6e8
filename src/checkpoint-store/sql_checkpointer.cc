#include "checkpoint-store/sql_checkpointer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <utility>

#include "checkpoint-store/cancellation.h"
#include "checkpoint-store/checkpoint_json.h"
#include "checkpoint-store/store.h"
#include "graph-model/json_form.h"
#include "json/parser.h"
#include "json/writer.h"

namespace quennal::store {

namespace {

// Appends the checkpoint at the thread's next position, but only while the
// thread's newest checkpoint is still $8 (NULL: the thread has none) and its
// number $9 is not one the thread used before it was erased. Both look up
// the newest row through the key's index, so a save costs the same however
// long the thread's history is.
constexpr std::string_view kSave =
    "INSERT INTO quennal_checkpoints"
    " (thread_id, position, checkpoint_id, step, status, node, created_at, checkpoint)"
    " SELECT $1, COALESCE((SELECT position FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1) + 1, 0), $2, CAST($3 AS BIGINT), $4, $5, $6, $7"
    " WHERE (SELECT checkpoint_id FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1) IS NOT DISTINCT FROM $8"
    " AND COALESCE(CAST($9 AS BIGINT) >= (SELECT first_number FROM quennal_threads"
    " WHERE thread_id = $1), TRUE)";
constexpr std::string_view kThreadFirstNumber =
    "SELECT first_number FROM quennal_threads WHERE thread_id = $1";
constexpr std::string_view kHistory =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1 ORDER BY position";
constexpr std::string_view kLatest =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1";
constexpr std::string_view kFind =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2";
constexpr std::string_view kSaveValue =
    "INSERT INTO quennal_channel_values (thread_id, channel, version, extends, length, value)"
    " VALUES ($1, $2, CAST($3 AS BIGINT), CAST($4 AS BIGINT), CAST($5 AS BIGINT), $6)";
constexpr std::string_view kStoredLength =
    "SELECT length FROM quennal_channel_values"
    " WHERE thread_id = $1 AND channel = $2 AND version = CAST($3 AS BIGINT)";
// A channel's value at version $3: its pieces, oldest first, following each
// tail to the version it extends (always an older one).
constexpr std::string_view kReadValue =
    "WITH RECURSIVE chain (version, extends, value) AS ("
    " SELECT version, extends, value FROM quennal_channel_values"
    " WHERE thread_id = $1 AND channel = $2 AND version = CAST($3 AS BIGINT)"
    " UNION ALL"
    " SELECT stored.version, stored.extends, stored.value"
    " FROM chain JOIN quennal_channel_values stored"
    " ON stored.thread_id = $1 AND stored.channel = $2 AND stored.version = chain.extends"
    " WHERE chain.extends < chain.version)"
    " SELECT extends, value FROM chain ORDER BY version";

// Claims a thread for a run ($3) of this handle ($2) for $4 ms, unless a
// lease that has not yet expired holds it.
std::string claim_statement(std::string_view now) {
  const std::string clock(now);
  return "INSERT INTO quennal_leases (thread_id, worker, holder, expires_at)"
         " VALUES ($1, $2, $3, " +
         clock +
         " + CAST($4 AS BIGINT))"
         " ON CONFLICT (thread_id) DO UPDATE SET worker = excluded.worker,"
         " holder = excluded.holder, expires_at = excluded.expires_at"
         " WHERE quennal_leases.expires_at <= " +
         clock;
}

// Extends the lease of thread $1 held by run $2 to $3 ms from now; changes
// no row once another worker took the thread or it was erased. Run first in
// a save's transaction, it fences the save (on PostgreSQL it also locks the
// lease row until the save commits, so no claim slips in between).
std::string renew_statement(std::string_view now) {
  return "UPDATE quennal_leases SET expires_at = " + std::string(now) +
         " + CAST($3 AS BIGINT) WHERE thread_id = $1 AND holder = $2";
}

constexpr std::string_view kRelease =
    "DELETE FROM quennal_leases WHERE thread_id = $1 AND holder = $2";
constexpr std::string_view kLatestId =
    "SELECT checkpoint_id FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1";
constexpr std::string_view kErase = "DELETE FROM quennal_checkpoints WHERE thread_id = $1";
constexpr std::string_view kEraseValues = "DELETE FROM quennal_channel_values WHERE thread_id = $1";
constexpr std::string_view kSetFirstNumber =
    "INSERT INTO quennal_threads (thread_id, first_number) VALUES ($1, CAST($2 AS BIGINT))"
    " ON CONFLICT (thread_id) DO UPDATE SET first_number = excluded.first_number";

constexpr std::string_view kReadSchemaVersion = "SELECT version FROM quennal_schema";
constexpr std::string_view kInsertSchemaVersion =
    "INSERT INTO quennal_schema (version) VALUES (CAST($1 AS INTEGER))";
constexpr std::string_view kUpdateSchemaVersion =
    "UPDATE quennal_schema SET version = CAST($1 AS INTEGER)";

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The version of the schema there, one this engine reads.
std::expected<std::size_t, StoreError> schema_version(const SqlRun& run,
                                                      std::string_view store_name) {
  auto versions = run(kReadSchemaVersion, {});
  if (!versions) return std::unexpected(std::move(versions.error()));
  const std::optional<std::uint64_t> version =
      versions->rows.size() == 1 && versions->rows[0].size() == 1 ? parse_u64(versions->rows[0][0])
                                                                  : std::nullopt;
  if (version && *version >= 1 && *version <= kSchemaVersion) return *version;
  std::string found = versions->rows.size() == 1 && !versions->rows[0].empty()
                          ? "version " + versions->rows[0][0].substr(0, 20)
                          : "no single version";
  return std::unexpected(
      StoreError(StoreError::Kind::kInvalid, std::string(store_name) + ": checkpoint schema has " +
                                                 found + "; this engine reads version " +
                                                 std::to_string(kSchemaVersion)));
}

}  // namespace

std::expected<void, StoreError> prepare_schema(const SqlRun& run, bool has_schema,
                                               std::string_view store_name) {
  std::size_t version = 0;
  if (has_schema) {
    auto found = schema_version(run, store_name);
    if (!found) return std::unexpected(std::move(found.error()));
    version = *found;
  }
  if (version == kSchemaVersion) return {};
  for (std::size_t step = version; step < kSchemaVersion; ++step) {
    for (std::string_view statement : kSchemaSteps[step]) {
      if (auto done = run(statement, {}); !done) return std::unexpected(std::move(done.error()));
    }
  }
  const std::string current = std::to_string(kSchemaVersion);
  const SqlParam params[] = {current};
  auto written = run(has_schema ? kUpdateSchemaVersion : kInsertSchemaVersion, params);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, StoreError> check_schema(const SqlRun& run, std::string_view store_name) {
  auto version = schema_version(run, store_name);
  if (!version) return std::unexpected(std::move(version.error()));
  return {};
}

std::expected<void, StoreError> run_writes(std::span<const SqlWrite> writes, const SqlRun& run,
                                           SqlRefusal& refused) {
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto ran = run(writes[i].sql, writes[i].params);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (writes[i].must_change && ran->changed == 0) {
      refused = i;
      return std::unexpected(StoreError(StoreError::Kind::kConflict, ""));
    }
  }
  return {};
}

// Gives the thread back when dropped; saves only while it holds the thread.
class SqlCheckpointer::Lease final : public ThreadLease {
 public:
  Lease(SqlCheckpointer& store, RunId thread, std::string holder)
      : ThreadLease(std::move(thread)), store_(store), holder_(std::move(holder)) {}
  ~Lease() override { store_.release(thread(), holder_); }

  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override {
    return store_.save_as(std::move(checkpoint), latest, this);
  }
  const std::string& holder() const { return holder_; }
  // What cancels lost().
  const std::shared_ptr<CancelToken>& signal() const { return lost_signal(); }

 private:
  SqlCheckpointer& store_;
  std::string holder_;
};

SqlCheckpointer::SqlCheckpointer(std::unique_ptr<SqlConnection> connection, std::string store_name,
                                 std::chrono::milliseconds lease_ttl)
    : claim_sql_(claim_statement(connection->clock_sql())),
      renew_sql_(renew_statement(connection->clock_sql())),
      connection_(std::move(connection)),
      store_name_(std::move(store_name)),
      lease_ttl_(lease_ttl),
      worker_(random_name("worker-")) {}

SqlCheckpointer::~SqlCheckpointer() {
  {
    const MutexLock lock(renew_mutex_);
    stopping_ = true;
  }
  renew_wake_.notify_all();
  if (renewer_.joinable()) renewer_.join();
}

// Leases of this handle that could not be given back are given back first:
// this handle's own runs are never kept out by them.
std::expected<std::unique_ptr<ThreadLease>, StoreError> SqlCheckpointer::lease(
    const RunId& thread) {
  give_back_unreleased();
  std::string holder = random_name("run-");
  const std::string ttl = std::to_string(lease_ttl_.count());
  const SqlParam params[] = {thread.str(), worker_, holder, ttl};
  auto claimed = connection_->write(claim_sql_, params);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (claimed->changed != 1) return std::unexpected(StoreError::busy(thread));
  auto lease = std::make_unique<Lease>(*this, thread, std::move(holder));
  {
    const MutexLock lock(renew_mutex_);
    held_.emplace(lease->holder(), Held{thread, lease->signal()});
    if (!renewer_.joinable()) renewer_ = std::thread(&SqlCheckpointer::renew_leases, this);
  }
  return lease;
}

// The lease is renewed no more; one that cannot be given back (the store is
// unreachable) is given back once the store answers again.
void SqlCheckpointer::release(const RunId& thread, const std::string& holder) {
  {
    const MutexLock lock(renew_mutex_);
    held_.erase(holder);
  }
  const SqlParam params[] = {thread.str(), holder};
  if (connection_->write(kRelease, params)) return;
  const MutexLock lock(renew_mutex_);
  unreleased_.emplace_back(thread, holder);
}

void SqlCheckpointer::give_back_unreleased() {
  std::vector<std::pair<RunId, std::string>> leases;
  {
    const MutexLock lock(renew_mutex_);
    if (unreleased_.empty()) return;
    leases.swap(unreleased_);
  }
  std::vector<std::pair<RunId, std::string>> failed;
  for (auto& [thread, holder] : leases) {
    const SqlParam params[] = {thread.str(), holder};
    if (!connection_->write(kRelease, params)) failed.emplace_back(std::move(thread), holder);
  }
  if (failed.empty()) return;
  const MutexLock lock(renew_mutex_);
  std::ranges::move(failed, std::back_inserter(unreleased_));
}

// Every kRenewalsPerLease-th of a lease's life, renews the held leases and
// gives back the unreleased ones; what fails is tried again at the next turn.
void SqlCheckpointer::renew_leases() {
  mark_store_thread();
  MutexLock lock(renew_mutex_);
  while (!lock.wait_for(renew_wake_, lease_ttl_ / kRenewalsPerLease,
                        [this]() REQUIRES(renew_mutex_) { return stopping_; })) {
    if (held_.empty() && unreleased_.empty()) continue;
    lock.unlock();
    give_back_unreleased();
    renew_held();
    lock.lock();
  }
}

// A lease whose renewal changes no row is no longer its holder's: its run
// is told, and it is renewed no more.
void SqlCheckpointer::renew_held() {
  std::vector<std::pair<std::string, Held>> held;
  {
    const MutexLock lock(renew_mutex_);
    held.assign(held_.begin(), held_.end());
  }
  const std::string ttl = std::to_string(lease_ttl_.count());
  for (const auto& [holder, lease] : held) {
    const SqlParam params[] = {lease.thread.str(), holder, ttl};
    auto renewed = connection_->write(renew_sql_, params);
    if (!renewed || renewed->changed != 0) continue;
    {
      const MutexLock lock(renew_mutex_);
      held_.erase(holder);
    }
    lease.lost->cancel();
  }
}

std::expected<void, StoreError> SqlCheckpointer::erase(const RunId& thread) {
  auto held = lease(thread);
  if (!held) return std::unexpected(std::move(held.error()));
  const auto& lease = static_cast<const Lease&>(**held);
  auto first = first_number(thread);
  if (!first) return std::unexpected(std::move(first.error()));
  const SqlParam params[] = {thread.str()};
  auto last = connection_->read(kLatestId, params);
  if (!last) return std::unexpected(std::move(last.error()));
  if (last->rows.empty()) return {};
  const std::optional<std::uint64_t> number =
      last->rows[0].size() == 1 ? runtime::checkpoint_number(last->rows[0][0]) : std::nullopt;
  const std::string next = std::to_string(std::max(*first, number ? *number + 1 : 0));
  const std::string ttl = std::to_string(lease_ttl_.count());
  const SqlParam fence[] = {thread.str(), lease.holder(), ttl};
  const SqlParam floor[] = {thread.str(), next};
  const SqlWrite writes[] = {{renew_sql_, fence},
                             {kErase, params, false},
                             {kEraseValues, params, false},
                             {kSetFirstNumber, floor}};
  auto erased = connection_->write_all(writes);
  if (!erased) return std::unexpected(std::move(erased.error()));
  if (*erased) return std::unexpected(StoreError::busy(thread));
  return {};
}

std::expected<std::uint64_t, StoreError> SqlCheckpointer::first_number(const RunId& thread) const {
  const SqlParam params[] = {thread.str()};
  auto found = connection_->read(kThreadFirstNumber, params);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->rows.empty()) return 0;
  const std::optional<std::uint64_t> number =
      found->rows[0].size() == 1 ? parse_u64(found->rows[0][0]) : std::nullopt;
  if (!number) return std::unexpected(invalid("the first number of thread '" + thread.str() + "'"));
  return *number;
}

// A channel value to store: whole (no extends) or the tail appended to the
// list stored at version `extends`.
struct SqlCheckpointer::Piece {
  std::string channel;
  std::string version;
  std::optional<std::string> extends;
  std::optional<std::string> length;
  std::string text;
};

std::expected<void, StoreError> SqlCheckpointer::save(Checkpoint checkpoint,
                                                      const std::optional<std::string>& latest) {
  return save_as(std::move(checkpoint), latest, nullptr);
}

// Channels this checkpoint's step changed are stored as pieces of their own;
// those an earlier checkpoint holds are named by their version alone; those
// without a version stay in the checkpoint's JSON. A lease's save renews it
// first, in the same transaction, and is refused once it no longer holds.
std::expected<void, StoreError> SqlCheckpointer::save_as(Checkpoint checkpoint,
                                                         const std::optional<std::string>& latest,
                                                         const Lease* lease) {
  auto pieces = new_pieces(checkpoint);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  const std::string json = write_checkpoint(checkpoint);
  const std::string step = std::to_string(checkpoint.state.step);
  const std::optional<std::uint64_t> number = runtime::checkpoint_number(checkpoint.id);
  const std::string number_text = number ? std::to_string(*number) : "";
  const SqlParam params[] = {
      checkpoint.run_id.str(),
      checkpoint.id,
      step,
      graph::name_of(checkpoint.state.status),
      checkpoint.state.current_node.str(),
      checkpoint.created_at,
      json,
      latest ? SqlParam(*latest) : std::nullopt,
      number ? SqlParam(number_text) : std::nullopt,
  };
  const std::string ttl = std::to_string(lease_ttl_.count());
  const SqlParam fence[] = {checkpoint.run_id.str(),
                            lease ? std::string_view(lease->holder()) : std::string_view(), ttl};
  std::vector<std::array<SqlParam, 6>> piece_params;
  piece_params.reserve(pieces->size());
  std::vector<SqlWrite> writes;
  if (lease) writes.push_back({renew_sql_, fence});
  writes.push_back({kSave, params});
  for (const Piece& piece : *pieces) {
    piece_params.push_back({checkpoint.run_id.str(), piece.channel, piece.version,
                            piece.extends ? SqlParam(*piece.extends) : std::nullopt,
                            piece.length ? SqlParam(*piece.length) : std::nullopt, piece.text});
    writes.push_back({kSaveValue, piece_params.back()});
  }
  auto saved = connection_->write_all(writes);
  if (!saved && saved.error().kind() != StoreError::Kind::kConflict) {
    return std::unexpected(std::move(saved.error()));
  }
  if (saved && !*saved) return {};
  if (lease && saved && **saved == 0) {
    lease->signal()->cancel();
    return std::unexpected(StoreError::lease_lost(checkpoint.run_id));
  }
  return std::unexpected(StoreError::conflict(checkpoint.run_id));
}

// Takes out of the checkpoint's channels those it stores apart, and encodes
// the ones its step changed.
std::expected<std::vector<SqlCheckpointer::Piece>, StoreError> SqlCheckpointer::new_pieces(
    Checkpoint& checkpoint) const {
  const std::optional<std::uint64_t> number = runtime::checkpoint_number(checkpoint.id);
  json::Object kept;
  std::vector<Piece> pieces;
  for (auto& [name, value] : checkpoint.state.channels) {
    auto version = checkpoint.state.channel_versions.find(name);
    const std::optional<std::uint64_t> saved =
        version == checkpoint.state.channel_versions.end() ? std::nullopt : version->second.saved;
    if (!number || !saved || *saved > *number) {
      kept.set(name, std::move(value));
      continue;
    }
    if (*saved != *number) continue;  // an earlier checkpoint holds it
    const std::optional<std::uint64_t> extends = version->second.extends;
    const json::Array* list = std::as_const(value).if_array();  // shared: read, never copied
    std::size_t stored = 0;
    if (list != nullptr && extends && *extends < *number) {
      auto length = stored_length(checkpoint.run_id, name, *extends);
      if (!length) return std::unexpected(std::move(length.error()));
      if (*length && **length <= list->size()) stored = static_cast<std::size_t>(**length);
    }
    Piece& piece =
        pieces.emplace_back(Piece{name,
                                  std::to_string(*number),
                                  std::nullopt,
                                  list ? std::optional(std::to_string(list->size())) : std::nullopt,
                                  {}});
    if (stored != 0) {
      piece.extends = std::to_string(*extends);
      piece.text = write_tail(*list, stored);
    } else {
      json::write(value, piece.text);
    }
  }
  checkpoint.state.channels = std::move(kept);
  return pieces;
}

// How many elements the list stored at the version has; nullopt when that
// version holds no list.
std::expected<std::optional<std::uint64_t>, StoreError> SqlCheckpointer::stored_length(
    const RunId& thread, const std::string& channel, std::uint64_t version) const {
  const std::string number = std::to_string(version);
  const SqlParam params[] = {thread.str(), channel, number};
  auto found = connection_->read(kStoredLength, params);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->rows.size() != 1 || found->rows[0].size() != 1) return std::nullopt;
  return parse_u64(found->rows[0][0]);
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
  if (auto read = read_channels(*checkpoint); !read) return std::unexpected(read.error());
  return std::move(*checkpoint);
}

// Fills in the channels the checkpoint's JSON names by version alone.
std::expected<void, StoreError> SqlCheckpointer::read_channels(Checkpoint& checkpoint) const {
  for (const auto& [name, version] : checkpoint.state.channel_versions) {
    if (checkpoint.state.channels.contains(name)) continue;
    auto value = read_value(checkpoint.run_id, name, version.saved);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
      return std::unexpected(invalid("channel '" + name.substr(0, 200) + "' of checkpoint '" +
                                     checkpoint.id.substr(0, 200) + "' (" + value->error() + ")"));
    }
    checkpoint.state.channels.set(name, std::move(**value));
  }
  return {};
}

// The channel's value at the version, or what keeps its pieces from making one.
std::expected<std::expected<json::Value, std::string>, StoreError> SqlCheckpointer::read_value(
    const RunId& thread, const std::string& channel, std::optional<std::uint64_t> version) const {
  using Made = std::expected<json::Value, std::string>;
  if (!version) return Made(std::unexpect, "no value and no version");
  const std::string number = std::to_string(*version);
  const SqlParam params[] = {thread.str(), channel, number};
  auto found = connection_->read(kReadValue, params);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<std::string> pieces;
  for (std::vector<std::string>& row : found->rows) {
    if (row.size() != 2 || row[0].empty() != pieces.empty()) {
      return Made(std::unexpect, "a list tail extends no stored value");
    }
    pieces.push_back(std::move(row[1]));
  }
  return assemble_value(pieces);
}

StoreError SqlCheckpointer::invalid(std::string_view what) const {
  return StoreError(StoreError::Kind::kInvalid, store_name_ + ": cannot read " + std::string(what));
}

}  // namespace quennal::store
