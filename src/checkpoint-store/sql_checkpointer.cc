#include "checkpoint-store/sql_checkpointer.h"

#include <charconv>
#include <utility>

#include "checkpoint-store/checkpoint_json.h"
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
    "SELECT checkpoint_id, step, status, node, created_at FROM quennal_checkpoints"
    " WHERE thread_id = $1 ORDER BY position";
constexpr std::string_view kLatest =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1"
    " ORDER BY position DESC LIMIT 1";
constexpr std::string_view kFind =
    "SELECT checkpoint FROM quennal_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2";

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<graph::GraphStatus> parse_status(std::string_view text) {
  for (std::size_t i = 0; i < std::size(graph::kGraphStatusNames); ++i) {
    if (graph::kGraphStatusNames[i] == text) return static_cast<graph::GraphStatus>(i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, StoreError> check_schema_version(const SqlResult& versions,
                                                     std::string_view store_name) {
  if (versions.rows.size() == 1 && versions.rows[0].size() == 1 &&
      parse_u64(versions.rows[0][0]) == static_cast<std::uint64_t>(kSchemaVersion)) {
    return {};
  }
  std::string found = versions.rows.size() == 1 && !versions.rows[0].empty()
                          ? "version " + versions.rows[0][0].substr(0, 20)
                          : "no single version";
  return std::unexpected(StoreError(
      StoreError::Kind::kInvalid,
      std::string(store_name) + ": checkpoint schema has " + found + "; this engine reads version " +
          std::to_string(kSchemaVersion)));
}

SqlCheckpointer::SqlCheckpointer(std::unique_ptr<SqlConnection> connection,
                                 std::string store_name)
    : connection_(std::move(connection)), store_name_(std::move(store_name)) {}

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
  std::expected<SqlResult, StoreError> saved;
  {
    std::lock_guard lock(mutex_);
    saved = connection_->write(kSave, params);
  }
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
  std::expected<SqlResult, StoreError> found;
  {
    std::lock_guard lock(mutex_);
    found = connection_->read(kHistory, params);
  }
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<CheckpointSummary> summaries;
  summaries.reserve(found->rows.size());
  for (std::vector<std::string>& row : found->rows) {
    std::optional<std::uint64_t> step = row.size() == 5 ? parse_u64(row[1]) : std::nullopt;
    std::optional<graph::GraphStatus> status = row.size() == 5 ? parse_status(row[2]) : std::nullopt;
    if (!step || !status) return std::unexpected(invalid("a history row of thread '" + thread.str() + "'"));
    summaries.push_back({std::move(row[0]), *step, *status, runtime::NodeId(std::move(row[3])),
                         std::move(row[4])});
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
  std::expected<SqlResult, StoreError> found;
  {
    std::lock_guard lock(mutex_);
    found = connection_->read(sql, params);
  }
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
