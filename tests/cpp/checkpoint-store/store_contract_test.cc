#include "store_contract.h"

#include <sqlite3.h>

#include <cstdint>

#include "graph-runtime/interfaces.h"

namespace quennal::store::testing {
namespace {

using runtime::StoreError;

std::vector<std::vector<std::string>> sqlite_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);  // the store's own writes may hold the lock a moment
    sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          auto& row = static_cast<std::vector<std::vector<std::string>>*>(out)->emplace_back();
          for (int i = 0; i < columns; ++i) row.emplace_back(values[i] ? values[i] : "");
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

TEST_P(StoreContract, KeepsEachThreadsCheckpointsInOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string t = fresh_thread("order");
  const std::string other = fresh_thread("other");
  const json::Object channels{{"big", json::Value(std::string(3000, 'x'))},
                              {"n", -2},
                              {"f", 2.0},
                              {"floats", json::Array{1e300, -0.0, 5e-324, 0.1, -1.5e-7}},
                              {"ints", json::Array{UINT64_MAX, INT64_MIN}},
                              {"list", json::Array{1, "a", nullptr, json::Object{{"k", true}}}}};
  Checkpoint first = checkpoint(t, 0);
  first.state.checkpoint_id.reset();
  ASSERT_TRUE(store->save(first, std::nullopt));
  ASSERT_TRUE(store->save(checkpoint(other, 5), std::nullopt));
  // A step of several tasks, one done, stopped by another.
  Checkpoint waiting = checkpoint(t, 1, GraphStatus::kSuspended);
  waiting.superstep = runtime::Superstep{
      {{NodeId("b"), std::nullopt}, {NodeId("c"), json::Object{{"doc", "x"}}}},
      NodeId("j"),
      {{1, {{"n", 2}}, std::vector<runtime::Task>{{NodeId("d"), json::Object{}}}}}};
  waiting.parent = t + ":0";
  waiting.writers = {NodeId("a"), NodeId("c")};
  waiting.suspension = runtime::Suspension{"need-info", {{"asked", "colour?"}}};
  waiting.step_pending = true;
  ASSERT_TRUE(store->save(waiting, t + ":0"));
  Checkpoint last = checkpoint(t, 7, GraphStatus::kFailed, channels);
  last.failure = runtime::Failure{"KeyError: 'k'",
                                  runtime::ErrorTrace{"Traceback ...\n", "/src/n\u00e9.py", 12}};
  ASSERT_TRUE(store->save(last, t + ":1"));

  auto history = store->history(RunId(t));
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[1],
            (runtime::CheckpointSummary{t + ":1", 1, GraphStatus::kSuspended, NodeId("n1"),
                                        "1700000000002", t + ":0", waiting.writers}));
  EXPECT_EQ(history_ids(*store, t), (std::vector<std::string>{t + ":0", t + ":1", t + ":7"}));
  EXPECT_EQ(history_ids(*store, other), (std::vector<std::string>{other + ":5"}));
  EXPECT_EQ(store->latest(RunId(t)).value(), last);
  EXPECT_EQ(store->find(RunId(t), t + ":0").value(), first);
  EXPECT_EQ(store->find(RunId(t), t + ":1").value(), waiting);
  EXPECT_EQ(store->find(RunId(other), t + ":0").value(), std::nullopt);
  EXPECT_EQ(store->latest(RunId(fresh_thread("none"))).value(), std::nullopt);
  EXPECT_TRUE(history_ids(*store, fresh_thread("none")).empty());
}

TEST_P(StoreContract, RefusesASaveThatDoesNotFollowTheThreadsLatest) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string t = fresh_thread("stale");
  ASSERT_TRUE(store->save(checkpoint(t, 0), std::nullopt));
  ASSERT_TRUE(store->save(checkpoint(t, 1), t + ":0"));
  for (const std::optional<std::string>& stale :
       {std::optional<std::string>(t + ":0"), std::optional<std::string>(),
        std::optional<std::string>(t + ":9")}) {
    auto saved = store->save(checkpoint(t, 2), stale);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), StoreError::conflict(RunId(t)));
  }
  EXPECT_EQ(history_ids(*store, t), (std::vector<std::string>{t + ":0", t + ":1"}));
}

// Two writers (two connections) continue the same checkpoint at the same
// moment, round after round: exactly one of them goes on each time.
TEST_P(StoreContract, OfTwoWritersAtOnceExactlyOneGoesOn) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  const std::string t = fresh_thread("race");
  ASSERT_TRUE(first->save(checkpoint(t, 0), std::nullopt));
  constexpr int kRounds = 20;
  std::atomic<int> wins{0}, conflicts{0}, failures{0};
  std::barrier start(2);
  auto writer = [&](Checkpointer& store, std::uint64_t offset) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      // Both continue from the newest checkpoint as it stood before the round.
      const std::string latest = t + ":" + std::to_string(round * 2);
      auto saved = store.save(checkpoint(t, round * 2 + 1 + offset), latest);
      if (saved) ++wins;
      else if (saved.error().kind() == StoreError::Kind::kConflict) ++conflicts;
      else ++failures;
      start.arrive_and_wait();
      // One writer lays the next round's base after the winner's checkpoint.
      if (offset == 0) {
        auto newest = store.latest(RunId(t));
        EXPECT_TRUE(newest && *newest && store.save(checkpoint(t, round * 2 + 2), (*newest)->id));
      }
    }
  };
  std::thread other([&] { writer(*second, 1000); });
  writer(*first, 0);
  other.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wins.load(), kRounds);
  EXPECT_EQ(conflicts.load(), kRounds);
  EXPECT_EQ(history_ids(*first, t).size(), 1u + 2 * kRounds);
}

TEST_P(StoreContract, ALeaseKeepsOtherWorkersOutUntilItIsDropped) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  const std::string t = fresh_thread("lease");
  ASSERT_TRUE(first->save(checkpoint(t, 0), std::nullopt));
  {
    auto held = first->lease(RunId(t));
    ASSERT_TRUE(held) << held.error().message();
    for (Checkpointer* store : {first.get(), second.get()}) {
      auto refused = store->lease(RunId(t));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), StoreError::busy(RunId(t)));
      EXPECT_EQ(refused.error().message(), "thread '" + t + "' is being run by another worker");
      EXPECT_EQ(store->erase(RunId(t)).error(), StoreError::busy(RunId(t)));
    }
    EXPECT_TRUE(second->lease(RunId(fresh_thread("other"))));
  }
  auto again = second->lease(RunId(t));
  ASSERT_TRUE(again) << again.error().message();
  again->reset();
  EXPECT_EQ(history_ids(*second, t), (std::vector<std::string>{t + ":0"}));
}

TEST_P(StoreContract, EraseDropsOneThreadWhole) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string t = fresh_thread("erase");
  const std::string kept = fresh_thread("kept");
  ASSERT_TRUE(store->save(checkpoint(t, 0), std::nullopt));
  ASSERT_TRUE(store->save(checkpoint(t, 1), t + ":0"));
  ASSERT_TRUE(store->save(checkpoint(kept, 0), std::nullopt));
  ASSERT_TRUE(store->erase(RunId(t)));
  ASSERT_TRUE(store->erase(RunId(fresh_thread("unknown"))));
  EXPECT_TRUE(history_ids(*store, t).empty());
  EXPECT_EQ(store->latest(RunId(t)).value(), std::nullopt);
  EXPECT_EQ(history_ids(*store, kept), (std::vector<std::string>{kept + ":0"}));
  // The thread's numbers are not given out again.
  EXPECT_EQ(store->first_number(RunId(t)).value(), 2u);
  EXPECT_EQ(store->first_number(RunId(kept)).value(), 0u);
  EXPECT_EQ(store->save(checkpoint(t, 1), std::nullopt).error(), StoreError::conflict(RunId(t)));
  ASSERT_TRUE(store->save(checkpoint(t, 5), std::nullopt));
  EXPECT_EQ(history_ids(*store, t), (std::vector<std::string>{t + ":5"}));
  ASSERT_TRUE(store->erase(RunId(t)));
  EXPECT_EQ(store->first_number(RunId(t)).value(), 6u);
  // A runtime starting the thread afresh numbers its checkpoints from there.
  auto chat = chat_runtime(store, 2).start(RunId(t), {});
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(history_ids(*store, t), (std::vector<std::string>{t + ":6", t + ":7", t + ":8"}));
}

// A worker's lease is taken from it (it lapsed while the worker stood
// still, and another worker took the thread, or deleted it and started it
// afresh): its renewal finds the lease lost, and its next save keeps
// nothing, even where the thread's newest checkpoint is the one it follows.
TEST_P(StoreContract, ALeaseTakenFromItsHolderSavesNothingMore) {
  if (!GetParam().query) GTEST_SKIP() << "an in-memory lease lasts until it is dropped";
  const StoreOptions options{.lease_ttl = std::chrono::milliseconds(400)};
  struct Case {
    std::string name;
    std::string taking;  // what the lease row becomes, as SQL
    bool restart;        // whether the other worker deletes and starts the thread afresh
  };
  const Case cases[] = {
      {"taken", "UPDATE quennal_leases SET holder = 'run-other'", false},
      {"deleted and started afresh", "DELETE FROM quennal_leases", true},
  };
  for (const Case& c : cases) {
    auto stale = open(options);
    auto other = open(options);
    ASSERT_TRUE(stale && other);
    const std::string t = fresh_thread("lost");
    auto held = stale->lease(RunId(t));
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE((*held)->save(checkpoint(t, 0), std::nullopt));
    ASSERT_TRUE((*held)->save(checkpoint(t, 1), t + ":0"));
    GetParam().query(dir_, c.taking + " WHERE thread_id = '" + t + "'");
    std::vector<std::string> kept{t + ":0", t + ":1"};
    if (c.restart) {
      ASSERT_TRUE(other->erase(RunId(t))) << c.name;
      auto fresh = other->lease(RunId(t));
      ASSERT_TRUE(fresh) << c.name;
      ASSERT_TRUE((*fresh)->save(checkpoint(t, 2), std::nullopt)) << c.name;
      kept = {t + ":2"};
    }
    EXPECT_TRUE((*held)->lost().sleep_for(std::chrono::seconds(10))) << c.name;
    auto saved = (*held)->save(checkpoint(t, 2), t + ":1");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), StoreError::lease_lost(RunId(t))) << c.name;
    EXPECT_EQ(saved.error().message(),
              "thread '" + t +
                  "' was taken from this worker (its lease lapsed and another worker took the "
                  "thread, or deleted it); this run saves nothing more");
    EXPECT_EQ(history_ids(*stale, t), kept) << c.name;
  }
}

// Workers on several threads (and, for the durable stores, two handles)
// race for one thread's lease, round after round: never two at once.
TEST_P(StoreContract, NoTwoWorkersHoldAThreadAtOnce) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  const std::string t = fresh_thread("contended");
  constexpr int kWorkers = 4;
  constexpr int kRounds = 25;
  std::atomic<int> inside{0}, overlaps{0}, wins{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Checkpointer& store = w % 2 == 0 ? *first : *second;
      const std::string own = t + "-own" + std::to_string(w);
      int saved = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto held = store.lease(RunId(t));
        if (!held) {
          if (held.error().kind() != StoreError::Kind::kBusy) ++failures;
          continue;
        }
        if (++inside > 1) ++overlaps;
        ++wins;
        // Meanwhile the handle serves other threads' statements.
        std::optional<std::string> before;
        if (saved > 0) before = own + ":" + std::to_string(saved - 1);
        if (!store.save(checkpoint(own, saved++), before) || !store.history(RunId(own))) {
          ++failures;
        }
        --inside;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(wins.load(), 1);
}

// A graph a -> gate -> b run by one runtime and continued by another, as a
// second process would: the ids go on increasing and the history is whole.
TEST_P(StoreContract, AnotherRuntimeContinuesTheThread) {
  graph::GraphDefinition definition;
  definition.id = graph::GraphId("g");
  definition.entry_node_id = NodeId("a");
  for (const char* id : {"a", "gate", "b"}) {
    definition.nodes.push_back({.id = NodeId(id),
                                .type = std::string_view(id) == "gate" ? graph::NodeType::kHumanGate
                                                                       : graph::NodeType::kAction});
  }
  definition.edges.push_back({graph::EdgeId("1"), NodeId("a"), NodeId("gate")});
  definition.edges.push_back({graph::EdgeId("2"), NodeId("gate"), NodeId("b")});
  runtime::InMemoryNodeRegistry registry;
  registry.register_handler(NodeId("a"), runtime::sync_handler([](const GraphState&) {
                              return runtime::UpdateMap{{"a", true}};
                            }));
  registry.register_handler(NodeId("b"), runtime::sync_handler([](const GraphState& state) {
                              return runtime::UpdateMap{{"b", *state.channels.find("answer")}};
                            }));
  const std::string t = fresh_thread("runtime");
  {
    runtime::GraphRuntime first(definition, registry, {}, open());
    auto suspended = first.start(RunId(t), {});
    ASSERT_TRUE(suspended) << suspended.error().message();
    EXPECT_EQ(suspended->state.status, GraphStatus::kSuspended);
  }
  runtime::GraphRuntime second(definition, registry, {}, open());
  auto done = second.resume(RunId(t), {{"answer", "yes"}});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->state.status, GraphStatus::kCompleted);
  EXPECT_EQ(done->state.channels, (json::Object{{"a", true}, {"answer", "yes"}, {"b", "yes"}}));
  EXPECT_EQ(history_ids(*open(), t),
            (std::vector<std::string>{t + ":0", t + ":1", t + ":2", t + ":3", t + ":4"}));
  EXPECT_EQ(second.resume(RunId(t), {}).error().message(),
            "run '" + t + "' is completed and cannot be resumed");
}

// A chat of six messages, then a second branch from its fourth checkpoint
// (three messages) in another voice: every checkpoint of either branch reads
// back with its own messages, and the thread goes on from the newest.
TEST_P(StoreContract, TheBranchesOfAThreadKeepTheirOwnAppendedMessages) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string t = fresh_thread("branches");
  const std::string doc(2000, 'd');
  auto first = chat_runtime(store, 6).start(RunId(t), {{"doc", doc}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(chat_messages(first->state),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  const std::vector<std::string> trunk = history_ids(*store, t);
  ASSERT_EQ(trunk.size(), 7u);

  auto second = chat_runtime(store, 6).resume(RunId(t), {{"voice", "b"}}, trunk[3]);
  ASSERT_TRUE(second) << second.error().message();
  const std::vector<std::string> branch{"m0", "m1", "m2", "b3", "b4", "b5"};
  EXPECT_EQ(chat_messages(second->state), branch);
  const std::vector<std::string> all = history_ids(*store, t);
  ASSERT_EQ(all.size(), 11u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto found = store->find(RunId(t), all[i]);
    ASSERT_TRUE(found && *found) << all[i];
    std::vector<std::string> expected(branch.begin(), branch.begin() + (i < 7 ? i : i - 4));
    for (std::size_t m = 3; i < 7 && m < i; ++m) expected[m] = "m" + std::to_string(m);
    EXPECT_EQ(chat_messages((*found)->state), expected) << all[i];
    EXPECT_EQ(*(*found)->state.channels.find("doc"), json::Value(doc)) << all[i];
  }
  auto newest = store->latest(RunId(t));
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->state, second->state);
}

// Each step stores the message it appended, and the unchanged document
// once; erasing the thread drops them all.
TEST_P(StoreContract, AChatStoresEachMessageAndAnUnchangedDocumentOnce) {
  if (!GetParam().query) GTEST_SKIP() << "the in-memory store keeps no bytes";
  auto store = open();
  ASSERT_TRUE(store);
  const std::string t = fresh_thread("bytes");
  constexpr std::size_t kSteps = 40, kMessage = 200, kDoc = 50'000;
  auto done =
      chat_runtime(store, kSteps, kMessage).start(RunId(t), {{"doc", std::string(kDoc, 'd')}});
  ASSERT_TRUE(done) << done.error().message();
  auto query = [&](const std::string& sql) {
    auto rows = GetParam().query(dir_, sql);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : std::string("?");
  };
  const std::string where = " WHERE thread_id = '" + t + "'";
  const std::string count = "SELECT COUNT(*) FROM quennal_channel_values" + where;
  EXPECT_EQ(query(count + " AND channel = 'doc'"), "1");
  const std::size_t values =
      std::stoul(query("SELECT SUM(LENGTH(value)) FROM quennal_channel_values" + where));
  EXPECT_LT(values, kDoc + kSteps * (kMessage + 10));
  const std::size_t frames =
      std::stoul(query("SELECT MAX(LENGTH(checkpoint)) FROM quennal_checkpoints" + where));
  EXPECT_LT(frames, 1000u);
  ASSERT_TRUE(store->erase(RunId(t)));
  EXPECT_EQ(query(count), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    ::testing::Values(
        StoreKind{"memory", [](const TempDir&) { return std::string("memory"); }},
        StoreKind{"sqlite", [](const TempDir& dir) { return "sqlite://" + dir.file("runs.db"); },
                  [](const TempDir& dir, const std::string& sql) {
                    return sqlite_rows(dir.file("runs.db"), sql);
                  }},
        StoreKind{"plain_path", [](const TempDir& dir) { return dir.file("p.db"); }}),
    store_name);

}  // namespace
}  // namespace quennal::store::testing
