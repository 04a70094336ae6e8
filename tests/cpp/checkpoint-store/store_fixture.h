// Shared pieces of the checkpoint store tests: checkpoints to save, a
// temporary folder, and the store handles a contract case runs against.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint-store/store.h"
#include "graph-runtime/runtime.h"

namespace quennal::store::testing {

using graph::GraphState;
using graph::GraphStatus;
using runtime::Checkpoint;
using runtime::NodeId;
using runtime::RunId;

inline Checkpoint checkpoint(const std::string& thread, std::uint64_t number,
                             GraphStatus status = GraphStatus::kRunning,
                             json::Object channels = {}) {
  const std::string id = thread + ":" + std::to_string(number);
  GraphState state{.run_id = RunId(thread),
                   .graph_id = graph::GraphId("g"),
                   .current_node = NodeId("n" + std::to_string(number)),
                   .status = status,
                   .channels = std::move(channels),
                   .step = number,
                   .checkpoint_id = id,
                   .created_at = "1700000000000",
                   .updated_at = "1700000000001"};
  return Checkpoint{id, RunId(thread), std::move(state), "1700000000002"};
}

inline std::vector<std::string> history_ids(const Checkpointer& store, const std::string& thread) {
  std::vector<std::string> ids;
  auto history = store.history(RunId(thread));
  EXPECT_TRUE(history) << history.error().message();
  if (history) {
    for (const runtime::CheckpointSummary& line : *history) ids.push_back(line.id);
  }
  return ids;
}

// A folder removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quennal-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The PostgreSQL server the harness started; a test without one fails.
inline std::string postgres_url() {
  const char* url = std::getenv("QUENNAL_TEST_POSTGRES");
  if (!url) {
    ADD_FAILURE() << "QUENNAL_TEST_POSTGRES is not set: run these cases through "
                     "tests/support/postgres_server.py (ctest does)";
    return "postgresql://unset@127.0.0.1:1/none";
  }
  return url;
}

// Stops or starts the harness's server ("stop", "start").
inline void postgres_control(const std::string& action) {
  const char* ctl = std::getenv("QUENNAL_TEST_POSTGRES_CTL");
  ASSERT_NE(ctl, nullptr) << "QUENNAL_TEST_POSTGRES_CTL is not set";
  ASSERT_EQ(std::system((std::string(ctl) + " " + action).c_str()), 0) << action;
}

inline std::shared_ptr<Checkpointer> must_open(const std::string& target) {
  auto store = open_store(target);
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return nullptr;
  }
  return *store;
}

// Unique per process and call: Postgres cases share one database.
inline std::string fresh_thread(const std::string& name) {
  static int counter = 0;
  return name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace quennal::store::testing
