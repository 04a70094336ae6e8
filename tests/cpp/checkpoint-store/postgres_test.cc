// Cases against the throwaway server of tests/support/postgres_server.py,
// which ctest starts around them.
#include "checkpoint-store/postgres_store.h"

#include <libpq-fe.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "store_contract.h"

namespace quennal::store::testing {
namespace {

using runtime::StoreError;

std::vector<std::vector<std::string>> postgres_rows(const std::string& url,
                                                    const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGconn* connection = PQconnectdb(url.c_str());
  PGresult* result = PQexec(connection, sql.c_str());
  for (int row = 0; row < PQntuples(result); ++row) {
    auto& columns = rows.emplace_back();
    for (int column = 0; column < PQnfields(result); ++column) {
      columns.emplace_back(PQgetvalue(result, row, column));
    }
  }
  PQclear(result);
  PQfinish(connection);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         ::testing::Values(StoreKind{"postgres",
                                                     [](const TempDir&) { return postgres_url(); },
                                                     [](const TempDir&, const std::string& sql) {
                                                       return postgres_rows(postgres_url(), sql);
                                                     }}),
                         store_name);

// The password of the harness's URL, which no error may show.
std::string password_of(const std::string& url) {
  const std::size_t colon = url.find(':', url.find("//") + 2);
  return url.substr(colon + 1, url.find('@') - colon - 1);
}

TEST(PostgresStore, NoErrorShowsTheConnectionTextOrItsPassword) {
  const std::string url = postgres_url();
  const std::string wrong_password =
      "postgresql://quennal:Sup3rSecret@" + url.substr(url.find('@') + 1);
  const std::string closed_port = "postgresql://quennal:Sup3rSecret@127.0.0.1:1/postgres";
  const std::string bad_option =
      "postgresql://quennal:Sup3rSecret@127.0.0.1/db?nonsense=Sup3rSecret";
  for (const std::string& target : {wrong_password, closed_port, bad_option}) {
    auto store = open_store(target);
    ASSERT_FALSE(store) << target;
    const std::string& message = store.error().message();
    EXPECT_TRUE(message.starts_with("PostgreSQL checkpoint store: ")) << message;
    EXPECT_EQ(message.find("Sup3rSecret"), std::string::npos) << message;
    EXPECT_EQ(message.find(target), std::string::npos) << message;
  }
  EXPECT_NE(open_store(wrong_password).error().message().find("password authentication failed"),
            std::string::npos);
}

// The server stops while a run is in its second node: the run fails with the
// store's error, and once the server is back the thread resumes from what
// was committed, on the same store handle.
TEST(PostgresStore, AServerStoppedMidRunFailsTheRunAndARestartLetsItResume) {
  const std::string url = postgres_url();
  auto store = must_open(url);
  ASSERT_TRUE(store);
  graph::GraphDefinition definition;
  definition.id = graph::GraphId("g");
  definition.entry_node_id = NodeId("a");
  for (const char* id : {"a", "b", "c"}) definition.nodes.push_back({.id = NodeId(id)});
  definition.edges.push_back({graph::EdgeId("1"), NodeId("a"), NodeId("b")});
  definition.edges.push_back({graph::EdgeId("2"), NodeId("b"), NodeId("c")});
  runtime::InMemoryNodeRegistry registry;
  bool stop_in_b = true;
  for (const char* id : {"a", "b", "c"}) {
    registry.register_handler(NodeId(id),
                              runtime::sync_handler([id, &stop_in_b](const GraphState&) {
                                if (std::string_view(id) == "b" && stop_in_b)
                                  postgres_control("stop");
                                return runtime::UpdateMap{{id, true}};
                              }));
  }
  runtime::GraphRuntime runtime(definition, registry, {}, store);
  const std::string t = fresh_thread("restart");
  auto failed = runtime.start(RunId(t), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), runtime::RuntimeError::Kind::kCheckpointStore);
  EXPECT_TRUE(failed.error().message().starts_with("PostgreSQL checkpoint store: "))
      << failed.error().message();
  EXPECT_EQ(failed.error().message().find(password_of(url)), std::string::npos);

  postgres_control("start");
  stop_in_b = false;
  auto done = runtime.resume(RunId(t), {});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(done->state.channels, (json::Object{{"a", true}, {"b", true}, {"c", true}}));
  EXPECT_EQ(history_ids(*store, t).size(), 5u);  // start, a, resumed, b, c
}

// The server stops while a handle holds leases and comes back: the leases
// its runs dropped meanwhile, which it could not give back, are given back
// when the server answers again, at once to the handle's own next claim and
// by its renewal to other workers (long before they would lapse), and are
// never renewed though the handle goes on renewing a lease it still holds.
TEST(PostgresStore, LeasesThatCouldNotBeGivenBackAreGivenBackOnceTheServerIsBack) {
  const std::string url = postgres_url();
  constexpr std::chrono::milliseconds kLease{12'000};
  auto store = open_postgres_store(url, kLease);
  auto other = open_postgres_store(url, kLease);
  ASSERT_TRUE(store && other);
  const std::string own = fresh_thread("own"), others = fresh_thread("others");
  auto still_held = (*store)->lease(RunId(fresh_thread("held")));
  ASSERT_TRUE(still_held);
  {
    auto first = (*store)->lease(RunId(own));
    auto second = (*store)->lease(RunId(others));
    ASSERT_TRUE(first && second);
    postgres_control("stop");
  }
  postgres_control("start");
  auto again = (*store)->lease(RunId(own));
  EXPECT_TRUE(again) << again.error().message();
  bool free = false;
  for (auto end = std::chrono::steady_clock::now() + kLease * 3 / 4;
       !free && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    auto taken = (*other)->lease(RunId(others));
    ASSERT_TRUE(taken || taken.error().kind() == StoreError::Kind::kBusy)
        << taken.error().message();
    free = taken.has_value();
  }
  EXPECT_TRUE(free) << "the lease dropped during the outage still holds the thread";
}

// Runs each statement on a connection of its own, to the harness's database
// unless told another.
void postgres_sql(const std::vector<std::string>& statements,
                  const std::string& url = postgres_url()) {
  PGconn* connection = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  for (const std::string& statement : statements) {
    PGresult* result = PQexec(connection, statement.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << statement << PQerrorMessage(connection);
    PQclear(result);
  }
  PQfinish(connection);
}

// A database of the second schema, made by its own statements: its
// checkpoint reads as it was and the thread goes on in the new layout.
TEST(PostgresStore, ReadsAndUpgradesADatabaseOfTheSecondSchema) {
  const std::string name = "quennal_v2_" + std::to_string(getpid());
  postgres_sql({"DROP DATABASE IF EXISTS " + name, "CREATE DATABASE " + name});
  const std::string url = postgres_url();
  const std::string old_url = url.substr(0, url.rfind('/') + 1) + name;
  std::vector<std::string> statements = kFirstSchema;
  statements.insert(statements.end(), kSecondSchema.begin(), kSecondSchema.end());
  statements.push_back(kInsertOldCheckpoint);
  postgres_sql(statements, old_url);
  {
    auto store = must_open(old_url);
    ASSERT_TRUE(store);
    auto done = chat_runtime(store, 3).resume(RunId("t"), {});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(chat_messages(done->state), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(must_open(old_url)->latest(RunId("t")).value()->state, done->state);
    auto old = store->find(RunId("t"), "t:0");
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->state.channels, kOldChannels);
  }
  postgres_sql({"DROP DATABASE " + name});
}

class Records final : public log::Sink {
 public:
  void write(log::Area area, log::Level level, std::string_view message,
             std::span<const log::Field>) noexcept override {
    std::lock_guard lock(mutex_);
    if (area == log::Area::kStore) records_.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<log::Level, std::string>> taken() {
    std::lock_guard lock(mutex_);
    return std::move(records_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> records_;
};

// A trigger makes the server warn on each save of the test's thread.
TEST(PostgresStore, TheServersNoticesGoToTheLogNotToStderr) {
  auto store = must_open(postgres_url());
  ASSERT_TRUE(store);
  postgres_sql(
      {"CREATE OR REPLACE FUNCTION quennal_test_notice() RETURNS trigger AS $$ BEGIN"
       " IF NEW.thread_id LIKE 'notice-%' THEN RAISE WARNING 'saving %',"
       " NEW.checkpoint_id; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
       "DROP TRIGGER IF EXISTS quennal_test_notice ON quennal_checkpoints",
       "CREATE TRIGGER quennal_test_notice BEFORE INSERT ON quennal_checkpoints"
       " FOR EACH ROW EXECUTE FUNCTION quennal_test_notice()"});
  Records records;
  log::set_sink(&records);
  log::set_threshold(log::Area::kStore, log::Level::kDebug);
  const std::string t = fresh_thread("notice");
  ::testing::internal::CaptureStderr();
  const bool saved = store->save(checkpoint(t, 0), std::nullopt).has_value();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  log::set_threshold(log::Area::kStore, std::nullopt);
  log::set_sink(nullptr);
  postgres_sql({"DROP TRIGGER quennal_test_notice ON quennal_checkpoints"});
  EXPECT_TRUE(saved);
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(records.taken(),
            (std::vector<std::pair<log::Level, std::string>>{
                {log::Level::kWarning, "PostgreSQL checkpoint store: saving " + t + ":0"}}));
}

}  // namespace
}  // namespace quennal::store::testing
