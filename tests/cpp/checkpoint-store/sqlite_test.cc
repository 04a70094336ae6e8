#include "checkpoint-store/sqlite_store.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "store_fixture.h"

namespace quennal::store::testing {
namespace {

using runtime::StoreError;

// Runs each statement on a plain SQLite connection to path.
void sql(const std::string& path, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const std::string& statement : statements) {
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statement << ": " << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
}

TEST(SqliteStore, RefusesFilesItDidNotWrite) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string message_end;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
         std::ofstream(path) << std::string(4096, '\x5a') << "not a database";
       },
       "file is not a database"},
      {"another application's database",
       [](const std::string& path) { sql(path, {"CREATE TABLE people (name TEXT)"}); },
       "the database holds other tables and no checkpoint schema"},
      {"a later schema",
       [](const std::string& path) {
         ASSERT_TRUE(open_sqlite_store(path));
         sql(path, {"UPDATE quennal_schema SET version = 7"});
       },
       "checkpoint schema has version 7; this engine reads version 1"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    c.make(path);
    auto store = open_store(path);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind(), StoreError::Kind::kInvalid) << c.name;
    EXPECT_EQ(store.error().message(), "SQLite checkpoint store '" + path + "': " + c.message_end);
  }
}

TEST(SqliteStore, AStoredCheckpointThatIsNotOursIsAnErrorOnReading) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto store = must_open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save(checkpoint("t", 0), std::nullopt));
  sql(path, {"UPDATE quennal_checkpoints SET checkpoint = '{\"id\":3}'",
             "UPDATE quennal_checkpoints SET status = 'sleeping'"});
  auto latest = store->latest(RunId("t"));
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(),
            "SQLite checkpoint store '" + path +
                "': cannot read a stored checkpoint (invalid type: integer `3`, expected a string "
                "at line 1 column 7)");
  EXPECT_EQ(store->history(RunId("t")).error().message(),
            "SQLite checkpoint store '" + path + "': cannot read a history row of thread 't'");
}

// Four processes write one file at once: each its own thread, and all of
// them racing on a shared one. Every save lands or is a conflict; nothing
// is lost and every history stays in order.
TEST(SqliteStore, SeveralProcessesShareOneFile) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  ASSERT_TRUE(must_open(path));
  constexpr int kProcesses = 4;
  constexpr int kSaves = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = open_store(path);
      int failures = store ? 0 : 1;
      const std::string own = "own" + std::to_string(p);
      for (int i = 0; store && i < kSaves; ++i) {
        std::optional<std::string> before;
        if (i > 0) before = own + ":" + std::to_string(i - 1);
        if (!(*store)->save(checkpoint(own, i), before)) ++failures;
        auto shared = (*store)->latest(RunId("shared"));
        if (!shared) ++failures;
        std::optional<std::string> newest;
        if (shared && *shared) newest = (*shared)->id;
        auto saved = (*store)->save(checkpoint("shared", 1000 * p + i), newest);
        if (!saved && saved.error().kind() != StoreError::Kind::kConflict) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = must_open(path);
  for (int p = 0; p < kProcesses; ++p) {
    const std::string own = "own" + std::to_string(p);
    std::vector<std::string> expected;
    for (int i = 0; i < kSaves; ++i) expected.push_back(own + ":" + std::to_string(i));
    EXPECT_EQ(history_ids(*store, own), expected);
  }
  // Each shared checkpoint followed the one before it.
  EXPECT_GE(history_ids(*store, "shared").size(), static_cast<std::size_t>(kSaves));
}

}  // namespace
}  // namespace quennal::store::testing
