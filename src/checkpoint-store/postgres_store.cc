#include "checkpoint-store/postgres_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <utility>
#include <vector>

#include "checkpoint-store/sql_checkpointer.h"

namespace quennal::store {

namespace {

constexpr std::string_view kStoreName = "PostgreSQL checkpoint store";
constexpr Oid kTextOid = 25;
constexpr std::string_view kUniqueViolation = "23505";
// Serialises schema creation between workers starting at once.
constexpr std::string_view kLockSchema = "SELECT pg_advisory_xact_lock(7120431655)";
constexpr std::string_view kHasSchema = "SELECT to_regclass('quennal_schema') IS NOT NULL";

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PostgresConnection final : public SqlConnection {
 public:
  PostgresConnection(PGconn* connection, std::vector<std::string> secrets)
      : connection_(connection), secrets_(std::move(secrets)) {}
  ~PostgresConnection() override { PQfinish(connection_); }

  std::expected<SqlResult, StoreError> read(std::string_view sql,
                                            std::span<const SqlParam> params) override;
  std::expected<SqlResult, StoreError> write(std::string_view sql,
                                             std::span<const SqlParam> params) override;
  // Creates the schema when the database has none, else checks its version.
  std::expected<void, StoreError> prepare_schema();
  // The connection's own error, without the secrets.
  StoreError failure() const;

 private:
  std::expected<SqlResult, StoreError> run(std::string_view sql, std::span<const SqlParam> params);
  std::expected<void, StoreError> reconnect_if_broken();
  StoreError error(std::string_view message) const;

  PGconn* connection_;
  // The connection text and its password, cut out of every error text.
  std::vector<std::string> secrets_;
};

// The password the connection text names, if any; nullopt when the text
// cannot be parsed at all.
std::optional<std::vector<std::string>> secrets_of(const std::string& connection_text) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_text.c_str(), &parse_error);
  PQfreemem(parse_error);
  if (!options) return std::nullopt;
  std::vector<std::string> secrets{connection_text};
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val && *option->val) {
      secrets.emplace_back(option->val);
    }
  }
  PQconninfoFree(options);
  return secrets;
}

}  // namespace

std::expected<std::shared_ptr<runtime::Checkpointer>, StoreError> open_postgres_store(
    const std::string& connection_text) {
  std::optional<std::vector<std::string>> secrets = secrets_of(connection_text);
  if (!secrets) {
    return std::unexpected(StoreError(StoreError::Kind::kInvalid,
                                      std::string(kStoreName) + ": the connection text is not valid"));
  }
  // Keys before "dbname" are defaults that the expanded connection text
  // overrides: bounded waits for connecting and for a server that stops
  // answering (keepalives, and at most 30 s of unacknowledged data).
  const char* const keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                                  "keepalives_count", "tcp_user_timeout", "application_name",
                                  "dbname", nullptr};
  const char* const values[] = {"10", "30", "10", "3", "30000", "quennal",
                                connection_text.c_str(), nullptr};
  auto connection = std::make_unique<PostgresConnection>(
      PQconnectdbParams(keywords, values, /*expand_dbname=*/1), std::move(*secrets));
  if (auto schema = connection->prepare_schema(); !schema) return std::unexpected(schema.error());
  return std::make_shared<SqlCheckpointer>(std::move(connection), std::string(kStoreName));
}

namespace {

// Reads are retried once on a connection opened again, so a thread can be
// continued after the server restarted.
std::expected<SqlResult, StoreError> PostgresConnection::read(std::string_view sql,
                                                              std::span<const SqlParam> params) {
  if (auto ready = reconnect_if_broken(); !ready) return std::unexpected(ready.error());
  auto result = run(sql, params);
  if (result || PQstatus(connection_) == CONNECTION_OK) return result;
  if (auto ready = reconnect_if_broken(); !ready) return std::unexpected(ready.error());
  return run(sql, params);
}

// A write is never retried: the server may have committed it before the
// connection broke.
std::expected<SqlResult, StoreError> PostgresConnection::write(std::string_view sql,
                                                               std::span<const SqlParam> params) {
  if (auto ready = reconnect_if_broken(); !ready) return std::unexpected(ready.error());
  return run(sql, params);
}

std::expected<void, StoreError> PostgresConnection::prepare_schema() {
  if (PQstatus(connection_) != CONNECTION_OK) return std::unexpected(failure());
  if (auto begun = run("BEGIN", {}); !begun) return std::unexpected(begun.error());
  auto prepared = [&]() -> std::expected<void, StoreError> {
    if (auto locked = run(kLockSchema, {}); !locked) return std::unexpected(locked.error());
    auto has = run(kHasSchema, {});
    if (!has) return std::unexpected(has.error());
    if (has->rows.size() == 1 && has->rows[0] == std::vector<std::string>{"t"}) {
      auto versions = run(kReadSchemaVersion, {});
      if (!versions) return std::unexpected(versions.error());
      return check_schema_version(*versions, kStoreName);
    }
    for (std::string_view create : kCreateSchema) {
      if (auto made = run(create, {}); !made) return std::unexpected(made.error());
    }
    return {};
  }();
  auto ended = run(prepared ? "COMMIT" : "ROLLBACK", {});
  if (!prepared) return prepared;
  if (!ended) return std::unexpected(ended.error());
  return {};
}

std::expected<SqlResult, StoreError> PostgresConnection::run(std::string_view sql,
                                                             std::span<const SqlParam> params) {
  std::vector<Oid> types(params.size(), kTextOid);
  std::vector<const char*> values;
  std::vector<int> lengths;
  const std::vector<int> formats(params.size(), 1);  // binary text: no terminator needed
  for (const SqlParam& param : params) {
    values.push_back(param ? param->data() : nullptr);
    lengths.push_back(param ? static_cast<int>(param->size()) : 0);
  }
  const std::string statement(sql);
  Result result(PQexecParams(connection_, statement.c_str(), static_cast<int>(params.size()),
                             types.data(), values.data(), lengths.data(), formats.data(),
                             /*resultFormat=*/0),
                &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (state && state == kUniqueViolation) {
      return std::unexpected(StoreError(StoreError::Kind::kConflict, ""));
    }
    const char* message = result ? PQresultErrorMessage(result.get()) : "";
    return std::unexpected(error(*message ? message : PQerrorMessage(connection_)));
  }
  SqlResult rows;
  const int row_count = PQntuples(result.get());
  const int column_count = PQnfields(result.get());
  rows.rows.reserve(static_cast<std::size_t>(row_count));
  for (int row = 0; row < row_count; ++row) {
    std::vector<std::string>& columns = rows.rows.emplace_back();
    for (int column = 0; column < column_count; ++column) {
      columns.emplace_back(PQgetvalue(result.get(), row, column),
                           static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
    }
  }
  const std::string_view changed = PQcmdTuples(result.get());
  std::from_chars(changed.data(), changed.data() + changed.size(), rows.changed);
  return rows;
}

std::expected<void, StoreError> PostgresConnection::reconnect_if_broken() {
  if (PQstatus(connection_) == CONNECTION_OK) return {};
  PQreset(connection_);
  if (PQstatus(connection_) != CONNECTION_OK) return std::unexpected(failure());
  return {};
}

StoreError PostgresConnection::failure() const { return error(PQerrorMessage(connection_)); }

// libpq's text on one line, with every secret cut out.
StoreError PostgresConnection::error(std::string_view message) const {
  std::string text(message);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return StoreError(StoreError::Kind::kUnavailable, std::string(kStoreName) + ": " + text);
}

}  // namespace

}  // namespace quennal::store
