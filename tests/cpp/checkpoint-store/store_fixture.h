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

// Builds a checkpoint whose id is "<thread>:<number>": checkpoint("t", 3) gives id "t:3", run id
// "t", node "n3" and step 3. All three time texts are fixed, so two calls with the same arguments
// give equal checkpoints.
inline Checkpoint checkpoint(const std::string& thread, std::uint64_t number,
                             GraphStatus status = GraphStatus::kRunning,
                             json::Object channels = {}) {
  const std::string id = thread + ":" + std::to_string(number);
  // Designated initializers must follow GraphState's declaration order, so a new field goes into
  // this list at its declared place.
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

// Keeps each history line's id in the order the store returns them; a failed read gives an empty
// list.
inline std::vector<std::string> history_ids(const Checkpointer& store, const std::string& thread) {
  std::vector<std::string> ids;
  auto history = store.history(RunId(thread));
  // The streamed text is built only when the check fails; the check is non-fatal, hence the guard
  // below.
  EXPECT_TRUE(history) << history.error().message();
  if (history) {
    for (const runtime::CheckpointSummary& line : *history) ids.push_back(line.id);
  }
  return ids;
}

// A chat: node "say" appends one message, "<voice><n>" padded to
// message_bytes, to the list "messages" and goes on until it holds `until`,
// beside a channel "doc" that only the input writes.
inline runtime::GraphRuntime chat_runtime(std::shared_ptr<Checkpointer> store, std::size_t until,
                                          std::size_t message_bytes = 8) {
  graph::GraphDefinition definition;
  definition.id = graph::GraphId("chat");
  definition.entry_node_id = NodeId("say");
  definition.nodes.push_back({.id = NodeId("say")});
  // The append reducer makes each update's message add to the list instead of replacing it.
  definition.channels["messages"] = {.reducer = graph::ChannelReducer::kAppend};
  runtime::InMemoryNodeRegistry registry;
  registry.register_handler(
      NodeId("say"), std::make_shared<const std::function<runtime::NodeOutput(GraphState)>>(
                         [until, message_bytes](const GraphState& state) {
                           const json::Value* messages = state.channels.find("messages");
                           // The list's size before this run numbers the new message, and is 0
                           // when the channel is absent or not an array, so the first message is
                           // "m0".
                           const std::size_t count =
                               messages && messages->is_array() ? messages->as_array().size() : 0;
                           const json::Value* voice = state.channels.find("voice");
                           std::string message =
                               (voice ? voice->as_string() : "m") + std::to_string(count);
                           // Short messages are padded with '.' and longer ones kept whole: with
                           // the default 8 bytes, "m0" becomes "m0......".
                           message.resize(std::max(message.size(), message_bytes), '.');
                           runtime::NodeOutput output =
                               runtime::NodeOutput::from_update({{"messages", std::move(message)}});
                           // goto_nodes is made present and empty first, so even the last run
                           // returns a present, empty list.
                           output.goto_nodes.emplace();
                           // With until 3 the runs see counts 0, 1 and 2, and the third stops,
                           // leaving three messages; until 0 or 1 still gives one message.
                           if (count + 1 < until) output.goto_nodes->push_back(NodeId("say"));
                           return output;
                         }));
  return runtime::GraphRuntime(definition, registry, {}, std::move(store));
}

// The messages of a chat_runtime state, cut back to their "<voice><n>".
inline std::vector<std::string> chat_messages(const GraphState& state) {
  std::vector<std::string> said;
  const json::Value* messages = state.channels.find("messages");
  if (messages == nullptr || !messages->is_array()) return said;
  for (const json::Value& message : messages->as_array()) {
    const std::string& text = message.as_string();
    // find gives npos for a message with no padding, and substr then keeps the whole text.
    said.push_back(text.substr(0, text.find('.')));
  }
  return said;
}

// The statements of the earlier schemas, which kept each checkpoint whole,
// and a chat checkpoint of one message in their layout.
inline const std::vector<std::string> kFirstSchema = {
    "CREATE TABLE quennal_schema (version INTEGER NOT NULL)",
    "CREATE TABLE quennal_checkpoints (thread_id TEXT NOT NULL, position BIGINT NOT NULL,"
    " checkpoint_id TEXT NOT NULL, step BIGINT NOT NULL, status TEXT NOT NULL,"
    " node TEXT NOT NULL, created_at TEXT NOT NULL, checkpoint TEXT NOT NULL,"
    " PRIMARY KEY (thread_id, position))",
    "INSERT INTO quennal_schema (version) VALUES (1)"};
inline const std::vector<std::string> kSecondSchema = {
    "CREATE TABLE quennal_leases (thread_id TEXT PRIMARY KEY, worker TEXT NOT NULL,"
    " holder TEXT NOT NULL, expires_at BIGINT NOT NULL)",
    "UPDATE quennal_schema SET version = 2"};
inline const std::string kOldCheckpoint =
    R"({"id":"t:0","runId":"t","state":{"runId":"t","graphId":"chat","currentNode":"say",)"
    R"("status":"running","channels":{"doc":"d","messages":["m0"]},"step":0,)"
    R"("checkpointId":"t:0","createdAt":"1","updatedAt":"2"},"createdAt":"3"})";
// Values follow the column order of quennal_checkpoints; the checkpoint text holds no single
// quote, so it sits in the SQL literal unescaped.
inline const std::string kInsertOldCheckpoint =
    "INSERT INTO quennal_checkpoints VALUES ('t', 0, 't:0', 0, 'running', 'say', '3', '" +
    kOldCheckpoint + "')";
// The channels of kOldCheckpoint as an object, to compare with what a store reads back.
inline const json::Object kOldChannels{{"doc", "d"}, {"messages", json::Array{"m0"}}};

// A folder removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quennal-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the buffer and creates the folder, which is why the
    // pattern is a writable string.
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
    // ADD_FAILURE does not stop the test, so a URL is still returned for the caller to use.
    return "postgresql://unset@127.0.0.1:1/none";
  }
  return url;
}

// Stops or starts the harness's server ("stop", "start").
inline void postgres_control(const std::string& action) {
  const char* ctl = std::getenv("QUENNAL_TEST_POSTGRES_CTL");
  // A failing ASSERT here returns only from this function; the calling test keeps running unless
  // it checks HasFatalFailure.
  ASSERT_NE(ctl, nullptr) << "QUENNAL_TEST_POSTGRES_CTL is not set";
  ASSERT_EQ(std::system((std::string(ctl) + " " + action).c_str()), 0) << action;
}

// Records a failure and returns null when the store cannot be opened, so callers must check the
// pointer before use.
inline std::shared_ptr<Checkpointer> must_open(const std::string& target,
                                               const StoreOptions& options = {}) {
  auto store = open_store(target, options);
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return nullptr;
  }
  return *store;
}

// Unique per process and call: Postgres cases share one database.
inline std::string fresh_thread(const std::string& name) {
  // The counter is shared by all calls in the process, and the pid separates processes: in process
  // 42, fresh_thread("a") gives "a-42-1", then "a-42-2".
  static int counter = 0;
  return name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace quennal::store::testing
