#include "checkpoint-store/sqlite_store.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <variant>

#include "base/interrupt.h"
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

std::string bytes_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

constexpr std::chrono::milliseconds kShortLease{300};

TEST(SqliteStore, RefusesFilesItDidNotWriteAndLeavesThemAsTheyWere) {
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
         ASSERT_TRUE(open_store(path));
         sql(path, {"UPDATE quennal_schema SET version = 7"});
       },
       "checkpoint schema has version 7; this engine reads version 4"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    c.make(path);
    const std::string before = bytes_of(path);
    auto store = open_store(path);
    EXPECT_EQ(bytes_of(path), before) << c.name;
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().kind(), StoreError::Kind::kInvalid) << c.name;
    EXPECT_EQ(store.error().message(), "SQLite checkpoint store '" + path + "': " + c.message_end);
  }
}

// Files of both earlier schemas: their checkpoints read as they were, the
// thread goes on in the new layout, and the file gains the lease table.
TEST(SqliteStore, ReadsAndUpgradesFilesOfEarlierSchemas) {
  TempDir dir;
  for (int version : {1, 2}) {
    const std::string path = dir.file("v" + std::to_string(version) + ".db");
    std::vector<std::string> statements = kFirstSchema;
    if (version == 2) {
      statements.insert(statements.end(), kSecondSchema.begin(), kSecondSchema.end());
    }
    statements.push_back(kInsertOldCheckpoint);
    sql(path, statements);
    auto store = must_open(path);
    ASSERT_TRUE(store);
    {
      auto held = store->lease(RunId("t"));
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_EQ(store->lease(RunId("t")).error().kind(), StoreError::Kind::kBusy);
    }
    auto done = chat_runtime(store, 3).resume(RunId("t"), {});
    ASSERT_TRUE(done) << version << ": " << done.error().message();
    EXPECT_EQ(chat_messages(done->state), (std::vector<std::string>{"m0", "m1", "m2"})) << version;
    auto reopened = must_open(path);
    EXPECT_EQ(reopened->latest(RunId("t")).value()->state, done->state) << version;
    auto old = reopened->find(RunId("t"), "t:0");
    ASSERT_TRUE(old && *old) << version;
    EXPECT_EQ((*old)->state.channels, kOldChannels) << version;
  }
}

// Pieces of a channel that do not make a value are an error on reading.
TEST(SqliteStore, StoredPiecesThatMakeNoValueAreAnErrorOnReading) {
  TempDir dir;
  const std::string path = dir.file("pieces.db");
  auto store = must_open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(chat_runtime(store, 3).start(RunId("t"), {}));
  const std::string messages = " WHERE channel = 'messages'";
  struct Case {
    std::string name;
    std::string change;
    std::string reason;
  };
  const Case cases[] = {
      {"a whole value that is no JSON",
       "UPDATE quennal_channel_values SET value = '[1' " + messages + " AND extends IS NULL",
       "EOF while parsing a list at line 1 column 2"},
      {"a tail that extends no list",
       "UPDATE quennal_channel_values SET value = '{}'" + messages + " AND extends IS NULL",
       "a list tail extends no list"},
      {"a tail whose list is gone",
       "DELETE FROM quennal_channel_values" + messages + " AND extends IS NULL",
       "a list tail extends no stored value"},
      {"a missing value", "DELETE FROM quennal_channel_values", "no stored value"},
  };
  for (const Case& c : cases) {
    sql(path, {c.change});
    auto latest = store->latest(RunId("t"));
    ASSERT_FALSE(latest) << c.name;
    EXPECT_EQ(latest.error().kind(), StoreError::Kind::kInvalid) << c.name;
    EXPECT_EQ(latest.error().message(),
              "SQLite checkpoint store '" + path +
                  "': cannot read channel 'messages' of checkpoint 't:3' (" + c.reason + ")")
        << c.name;
  }
}

// A worker that dies holding a lease (here a child process that exits
// without giving it back) keeps others out only until the lease expires; a
// live worker's lease is renewed for as long as it holds it.
TEST(SqliteStore, ALeaseOutlivesItsWorkerOnlyUntilItExpires) {
  TempDir dir;
  const std::string path = dir.file("leases.db");
  auto store = open_sqlite_store(path, kShortLease);
  ASSERT_TRUE(store);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto crashing = open_sqlite_store(path, kShortLease);
    auto held = crashing ? (*crashing)->lease(RunId("crashed")) : std::unexpected(crashing.error());
    _exit(held ? 0 : 1);  // no destructor runs: the lease is never given back
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((*store)->lease(RunId("crashed")).error().kind(), StoreError::Kind::kBusy);

  auto live = (*store)->lease(RunId("live"));
  ASSERT_TRUE(live);
  auto other = open_sqlite_store(path, kShortLease);
  ASSERT_TRUE(other);
  // Four lease lifetimes: the crashed worker's lease lapses, the live one's
  // is renewed throughout.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(kShortLease / 3);
    EXPECT_EQ((*other)->lease(RunId("live")).error().kind(), StoreError::Kind::kBusy) << i;
  }
  EXPECT_TRUE((*other)->lease(RunId("crashed")));
  live->reset();
  EXPECT_TRUE((*other)->lease(RunId("live")));
}

// The host's hook ends a wait for another connection's write lock: asked on
// every turn of the wait, the operation fails once it says stop.
TEST(SqliteStore, TheCancellationHookEndsAWaitForTheWriteLock) {
  TempDir dir;
  const std::string path = dir.file("locked.db");
  auto store = must_open(path);
  ASSERT_TRUE(store);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  static std::atomic<int> polls{0};
  polls = 0;
  set_interrupt_poll([] { return ++polls >= 3; });
  auto saved = store->save(checkpoint("t", 0), std::nullopt);
  set_interrupt_poll(nullptr);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "SQLite checkpoint store '" + path + "': database is locked");
  EXPECT_EQ(polls.load(), 3);
  EXPECT_TRUE(store->save(checkpoint("t", 0), std::nullopt));
}

// The file is removed, or replaced by a copy, while a run is in its first
// node: the run fails with the store's error at its next save, and so does
// every later operation, rather than going on in a file nobody else sees.
TEST(SqliteStore, AFileRemovedOrReplacedUnderTheStoreFailsItsRun) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed",
       [](const std::string& path) {
         for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
       }},
      {"replaced",
       [](const std::string& path) {
         std::filesystem::copy_file(path, path + ".copy");
         std::filesystem::rename(path + ".copy", path);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("runs.db");
    auto store = must_open(path);
    ASSERT_TRUE(store);
    auto runtime = chat_runtime(store, 3);
    bool changed = false;
    runtime.event_bus().subscribe(
        std::make_shared<const std::function<void(const runtime::RunEvent&)>>(
            [&](const runtime::RunEvent& event) {
              if (changed || !std::holds_alternative<runtime::NodeStarted>(event)) return;
              changed = true;
              c.change(path);
            }));
    auto run = runtime.start(RunId("t"), {});
    ASSERT_FALSE(run) << c.name;
    const std::string gone =
        "SQLite checkpoint store '" + path + "': the database file was removed or replaced";
    EXPECT_EQ(run.error().kind(), runtime::RuntimeError::Kind::kCheckpointStore) << c.name;
    EXPECT_EQ(run.error().message(), gone) << c.name;
    EXPECT_EQ(store->history(RunId("t")).error(), StoreError(StoreError::Kind::kUnavailable, gone))
        << c.name;
    EXPECT_EQ(store->lease(RunId("t")).error().message(), gone) << c.name;
  }
}

// Storage that refuses writes: a read-only bind mount of the store's folder
// (as root), else the folder and file made read-only.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(const std::string& folder, const std::string& view) : folder_(folder) {
    std::filesystem::create_directories(view);
    const std::string quoted_view = "'" + view + "'";
    mounted_ = std::system(("mount --bind '" + folder + "' " + quoted_view + " 2>/dev/null && " +
                            "mount -o remount,ro,bind " + quoted_view + " 2>/dev/null")
                               .c_str()) == 0;
    if (mounted_) {
      path_ = view;
      return;
    }
    (void)std::system(("umount " + quoted_view + " 2>/dev/null").c_str());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    path_ = folder;
  }
  ~ReadOnlyView() {
    if (mounted_) {
      (void)std::system(("umount '" + path_ + "'").c_str());
    } else {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  bool mounted_ = false;
};

// A store on read-only storage, closed cleanly (so no write-ahead files lie
// beside it), opens for reading; every write fails with SQLite's words.
TEST(SqliteStore, AStoreOnReadOnlyStorageReadsAndRefusesWrites) {
  TempDir dir;
  const std::string folder = dir.file("data");
  std::filesystem::create_directories(folder);
  GraphState done;
  {
    auto store = must_open(folder + "/runs.db");
    ASSERT_TRUE(store);
    auto run = chat_runtime(store, 3).start(RunId("t"), {});
    ASSERT_TRUE(run) << run.error().message();
    done = run->state;
  }
  ASSERT_FALSE(std::filesystem::exists(folder + "/runs.db-wal"));
  // A folder name that a SQLite URI would read otherwise.
  const ReadOnlyView view(folder, dir.file("view %3f?#"));
  const std::string path = view.path() + "/runs.db";
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(history_ids(**store, "t"), (std::vector<std::string>{"t:0", "t:1", "t:2", "t:3"}));
  auto latest = (*store)->latest(RunId("t"));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->state, done);
  const StoreError refused(
      StoreError::Kind::kUnavailable,
      "SQLite checkpoint store '" + path + "': attempt to write a readonly database");
  EXPECT_EQ((*store)->lease(RunId("t")).error(), refused);
  EXPECT_EQ((*store)->save(checkpoint("u", 0), std::nullopt).error(), refused);
  EXPECT_EQ((*store)->erase(RunId("t")).error(), refused);
  EXPECT_EQ(history_ids(**store, "t").size(), 4u);
}

TEST(SqliteStore, AStoredCheckpointThatIsNotOursIsAnErrorOnReading) {
  TempDir dir;
  const std::string path = dir.file("runs.db");
  auto store = must_open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->save(checkpoint("t", 0), std::nullopt));
  sql(path, {"UPDATE quennal_checkpoints SET checkpoint = '{\"id\":3}'"});
  const std::string problem = " (invalid type: integer `3`, expected a string at line 1 column 7)";
  auto latest = store->latest(RunId("t"));
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(),
            "SQLite checkpoint store '" + path + "': cannot read a stored checkpoint" + problem);
  EXPECT_EQ(
      store->history(RunId("t")).error().message(),
      "SQLite checkpoint store '" + path + "': cannot read a history row of thread 't'" + problem);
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
