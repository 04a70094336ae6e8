#include "checkpoint-store/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <condition_variable>
#include <functional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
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

// One libpq connection, used by one thread at a time.
class PostgresConnection {
 public:
  // Connects with the pool's settings; secrets are cut out of every error.
  PostgresConnection(const char* const* keywords, const char* const* values,
                     const std::vector<std::string>& secrets);
  ~PostgresConnection() { PQfinish(connection_); }
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  std::expected<SqlResult, StoreError> run(std::string_view sql, std::span<const SqlParam> params);
  // Runs body between BEGIN and COMMIT, or ROLLBACK when it fails.
  std::expected<void, StoreError> in_transaction(
      const std::function<std::expected<void, StoreError>()>& body);
  // Creates the schema when the database has none, else checks its version
  // and brings it up to date.
  std::expected<void, StoreError> prepare_schema();
  bool broken() const { return PQstatus(connection_) != CONNECTION_OK; }
  // Whether an idle connection is still good: the server says nothing to
  // one unless it ended it (a restart), so anything to read means it is gone.
  bool still_open() const {
    pollfd socket{PQsocket(connection_), POLLIN, 0};
    return !broken() && poll(&socket, 1, 0) == 0;
  }
  // The connection's own error, without the secrets.
  StoreError failure() const { return error(PQerrorMessage(connection_)); }

 private:
  static void log_notice(void* self, const PGresult* notice);
  StoreError error(std::string_view message) const;

  const std::vector<std::string>& secrets_;
  PGconn* connection_;
};

// Up to kPostgresPoolSize connections, opened as threads need them and kept
// for the next statement; one that broke is closed, and with it the idle
// ones, which a server restart broke too.
class PostgresPool final : public SqlConnection {
 public:
  PostgresPool(std::string connection_text, std::vector<std::string> secrets);

  std::expected<SqlResult, StoreError> read(std::string_view sql,
                                            std::span<const SqlParam> params) override;
  std::expected<SqlResult, StoreError> write(std::string_view sql,
                                             std::span<const SqlParam> params) override;
  std::expected<SqlRefusal, StoreError> write_all(std::span<const SqlWrite> writes) override;
  std::string_view clock_sql() const override {
    return "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";
  }
  std::expected<void, StoreError> prepare_schema();

 private:
  // A connection taken from the pool for one operation, given back when
  // dropped.
  class Borrowed {
   public:
    Borrowed(PostgresPool& pool, std::unique_ptr<PostgresConnection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Borrowed(Borrowed&&) = default;
    ~Borrowed() {
      if (connection_) pool_.give_back(std::move(connection_));
    }
    PostgresConnection* operator->() const { return connection_.get(); }

   private:
    PostgresPool& pool_;
    std::unique_ptr<PostgresConnection> connection_;
  };

  std::expected<Borrowed, StoreError> borrow();
  void give_back(std::unique_ptr<PostgresConnection> connection);

  const std::string connection_text_;
  // The connection text and its password, cut out of every error text.
  const std::vector<std::string> secrets_;
  Mutex mutex_;
  std::condition_variable given_back_;
  std::vector<std::unique_ptr<PostgresConnection>> idle_ GUARDED_BY(mutex_);
  std::size_t open_ GUARDED_BY(mutex_) = 0;  // connections open, idle or borrowed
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
    const std::string& connection_text, std::chrono::milliseconds lease_ttl) {
  std::optional<std::vector<std::string>> secrets = secrets_of(connection_text);
  if (!secrets) {
    return std::unexpected(
        StoreError(StoreError::Kind::kInvalid,
                   std::string(kStoreName) + ": the connection text is not valid"));
  }
  auto pool = std::make_unique<PostgresPool>(connection_text, std::move(*secrets));
  if (auto schema = pool->prepare_schema(); !schema) return std::unexpected(schema.error());
  return std::make_shared<SqlCheckpointer>(std::move(pool), std::string(kStoreName), lease_ttl);
}

namespace {

PostgresConnection::PostgresConnection(const char* const* keywords, const char* const* values,
                                       const std::vector<std::string>& secrets)
    : secrets_(secrets), connection_(PQconnectdbParams(keywords, values, /*expand_dbname=*/1)) {
  if (connection_ != nullptr) PQsetNoticeReceiver(connection_, log_notice, this);
}

PostgresPool::PostgresPool(std::string connection_text, std::vector<std::string> secrets)
    : connection_text_(std::move(connection_text)), secrets_(std::move(secrets)) {}

// Reads are retried once on a connection opened again, so a thread can be
// continued after the server restarted.
std::expected<SqlResult, StoreError> PostgresPool::read(std::string_view sql,
                                                        std::span<const SqlParam> params) {
  for (int attempt = 0;; ++attempt) {
    auto connection = borrow();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto result = (*connection)->run(sql, params);
    if (result || !(*connection)->broken() || attempt == 1) return result;
  }
}

// A write is never retried: the server may have committed it before the
// connection broke.
std::expected<SqlResult, StoreError> PostgresPool::write(std::string_view sql,
                                                         std::span<const SqlParam> params) {
  auto connection = borrow();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->run(sql, params);
}

// Like a write, never retried.
std::expected<SqlRefusal, StoreError> PostgresPool::write_all(std::span<const SqlWrite> writes) {
  auto connection = borrow();
  if (!connection) return std::unexpected(std::move(connection.error()));
  SqlRefusal refused;
  auto done = (*connection)->in_transaction([&] {
    auto run = [&](auto sql, auto params) { return (*connection)->run(sql, params); };
    return run_writes(writes, run, refused);
  });
  if (!done && !refused) return std::unexpected(std::move(done.error()));
  return refused;
}

std::expected<void, StoreError> PostgresPool::prepare_schema() {
  auto connection = borrow();
  if (!connection) return std::unexpected(std::move(connection.error()));
  return (*connection)->prepare_schema();
}

// An idle connection that still answers, or a new one while fewer than the
// pool's size are open; otherwise waits for one to be given back. Idle
// connections that the server ended are closed, so the first statement after
// a restart runs on a fresh one.
std::expected<PostgresPool::Borrowed, StoreError> PostgresPool::borrow() {
  std::vector<std::unique_ptr<PostgresConnection>> closing;
  {
    MutexLock lock(mutex_);
    lock.wait(given_back_,
              [this]() REQUIRES(mutex_) { return !idle_.empty() || open_ < kPostgresPoolSize; });
    while (!idle_.empty()) {
      std::unique_ptr<PostgresConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->still_open()) {
        if (!closing.empty()) given_back_.notify_all();  // room for others to open one
        return Borrowed(*this, std::move(connection));
      }
      closing.push_back(std::move(connection));
      --open_;
    }
    ++open_;
  }
  closing.clear();  // outside the lock
  // Keys before "dbname" are defaults that the expanded connection text
  // overrides: bounded waits for connecting and for a server that stops
  // answering (keepalives, and at most 30 s of unacknowledged data).
  const char* const keywords[] = {"connect_timeout",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "application_name",
                                  "dbname",
                                  nullptr};
  const char* const values[] = {
      "10", "30", "10", "3", "30000", "quennal", connection_text_.c_str(), nullptr};
  auto connection = std::make_unique<PostgresConnection>(keywords, values, secrets_);
  if (connection->broken()) {
    StoreError failure = connection->failure();
    give_back(std::move(connection));
    return std::unexpected(std::move(failure));
  }
  return Borrowed(*this, std::move(connection));
}

void PostgresPool::give_back(std::unique_ptr<PostgresConnection> connection) {
  std::vector<std::unique_ptr<PostgresConnection>> closing;
  {
    const MutexLock lock(mutex_);
    if (connection->broken()) {
      closing.swap(idle_);
      closing.push_back(std::move(connection));
      open_ -= closing.size();
    } else {
      idle_.push_back(std::move(connection));
    }
  }
  given_back_.notify_all();
}  // the broken connections close here, outside the lock

std::expected<void, StoreError> PostgresConnection::in_transaction(
    const std::function<std::expected<void, StoreError>()>& body) {
  if (auto begun = run("BEGIN", {}); !begun) return std::unexpected(begun.error());
  auto done = body();
  auto ended = run(done ? "COMMIT" : "ROLLBACK", {});
  if (!done) return done;
  if (!ended) return std::unexpected(ended.error());
  return {};
}

std::expected<void, StoreError> PostgresConnection::prepare_schema() {
  return in_transaction([this]() -> std::expected<void, StoreError> {
    if (auto locked = run(kLockSchema, {}); !locked) return std::unexpected(locked.error());
    auto has = run(kHasSchema, {});
    if (!has) return std::unexpected(has.error());
    const bool has_schema = has->rows.size() == 1 && has->rows[0] == std::vector<std::string>{"t"};
    return store::prepare_schema([this](auto sql, auto params) { return run(sql, params); },
                                 has_schema, kStoreName);
  });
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

// A server's notice (a warning, say) goes to the engine's log, never to
// stderr.
void PostgresConnection::log_notice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const bool warning = severity != nullptr && std::string_view(severity) == "WARNING";
  const log::Level level = warning ? log::Level::kWarning : log::Level::kInfo;
  if (!log::enabled(log::Area::kStore, level)) return;
  const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  const StoreError text = static_cast<PostgresConnection*>(self)->error(primary ? primary : "");
  log::write(log::Area::kStore, level, text.message(),
             {{"severity", std::string_view(severity ? severity : "")}});
}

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
