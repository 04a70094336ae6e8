// What callers read of a run: each event kind, the outcome and a history
// line, with the key names and order they are shown under.
#include "engine/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quennal::engine {
namespace {

using graph::NodeId;
using graph::RunId;

// Keeps the record's iteration order and any repeated keys, so order checks see exactly what a
// reader walking the record sees.
std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  return keys;
}

// The value a caller sees under key: the record's last field of that name.
const json::Value& field(const Record& record, std::string_view key) {
  // Searches from the end, so the last field with a given name wins when a name repeats.
  for (auto place = record.rbegin(); place != record.rend(); ++place) {
    if (place->first == key) return place->second;
  }
  // Returned so the caller still gets a reference. ADD_FAILURE marks the test as failed without
  // stopping it.
  static const json::Value missing;
  ADD_FAILURE() << "no field " << key;
  return missing;
}

struct EventCase {
  const char* name;
  runtime::RunEvent event;
  std::vector<std::string> keys;
};

TEST(EventRecord, NamesEveryFieldOfEachKindInItsOrder) {
  const RunId run("t");
  const NodeId node("n");
  const runtime::TaskPlace place{.step = 3, .branch = 1};
  const runtime::ErrorTrace trace{.traceback = "Traceback ...", .file = "f.py", .line = 2};
  // Every kind ends with "timestamp". "failed" adds "attempt", and "run failed" has "traceback"
  // only when a trace is given. For "activity", the event's own payload keys come first and the
  // fixed keys follow them.
  const std::vector<EventCase> cases = {
      {"started",
       runtime::NodeStarted{run, node, "1", place},
       {"type", "threadId", "node", "step", "branch", "timestamp"}},
      {"completed",
       runtime::NodeCompleted{run, node, {{"x", 1}}, "1", place},
       {"type", "threadId", "node", "update", "step", "branch", "timestamp"}},
      {"failed",
       runtime::NodeFailed{run, node, "boom", "1", 2, place},
       {"type", "threadId", "node", "error", "attempt", "step", "branch", "timestamp"}},
      {"suspended",
       runtime::RunSuspended{run, node, "why", "1", {{"q", 1}}},
       {"type", "threadId", "node", "reason", "waitingFor", "timestamp"}},
      {"run completed", runtime::RunCompleted{run, "1"}, {"type", "threadId", "timestamp"}},
      {"run failed",
       runtime::RunFailed{run, "boom", "1", trace},
       {"type", "threadId", "error", "traceback", "timestamp"}},
      {"run failed without a trace",
       runtime::RunFailed{run, "boom", "1", std::nullopt},
       {"type", "threadId", "error", "timestamp"}},
      {"activity",
       runtime::NodeActivity{run, node, "token", {{"modelCall", 1}, {"text", "hi"}}, "1", place},
       {"modelCall", "text", "type", "threadId", "node", "step", "branch", "timestamp"}},
  };
  for (const EventCase& c : cases) {
    // Names the case in any failure message, since the loop shares one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(event_record(c.event)), c.keys);
  }
}

TEST(EventRecord, CarriesWhatTheEventSays) {
  const Record suspended =
      event_record(runtime::RunSuspended{RunId("t"), NodeId("n"), "approval", "7", {{"calls", 2}}});
  EXPECT_EQ(field(suspended, "type"), json::Value("run-suspended"));
  EXPECT_EQ(field(suspended, "waitingFor"), json::Value(json::Object{{"calls", 2}}));
  EXPECT_EQ(field(suspended, "timestamp"), json::Value("7"));

  // The payload carries its own "type" of "forged". The record's last "type" must still be the
  // activity name, so the fixed fields have to come after the payload.
  const Record activity = event_record(runtime::NodeActivity{
      RunId("t"), NodeId("n"), "model-call-started", {{"type", "forged"}}, "1", {}});
  EXPECT_EQ(field(activity, "type"), json::Value("model-call-started"));
  EXPECT_EQ(keys_of(activity).back(), "timestamp");
}

TEST(OutcomeRecord, HasEveryKeyWithNullsForWhatDidNotHappen) {
  // A RunEnd with neither a suspension nor a failure set.
  runtime::RunEnd end;
  end.state.run_id = RunId("t");
  end.state.current_node = NodeId("n");
  end.state.status = graph::GraphStatus::kCompleted;
  end.state.step = 4;
  end.state.checkpoint_id = "t:4";
  const Record record = outcome_record(end);
  // All ten keys are present even when nothing happened.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"status", "channels", "currentNode", "step", "checkpointId",
                                      "threadId", "reason", "waitingFor", "error", "traceback"}));
  EXPECT_EQ(field(record, "status"), json::Value("completed"));
  EXPECT_EQ(field(record, "step"), json::Value(4));
  for (const char* absent : {"reason", "waitingFor", "error", "traceback"}) {
    // The four keys for things that did not happen are null rather than missing.
    EXPECT_TRUE(field(record, absent).is_null()) << absent;
  }
}

TEST(HistoryLine, NamesItsFieldsAndParent) {
  runtime::CheckpointSummary line{.id = "t:1",
                                  .step = 1,
                                  .status = graph::GraphStatus::kRunning,
                                  .node = NodeId("b"),
                                  .created_at = "9",
                                  .parent = "t:0",
                                  .writers = {NodeId("a")}};
  const Record record = history_line(line);
  // created_at is shown under "time". writers becomes an array of node name strings.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "step", "status", "node", "time",
                                                       "parent", "writers"}));
  EXPECT_EQ(field(record, "parent"), json::Value("t:0"));
  EXPECT_EQ(field(record, "writers"), json::Value(json::Array{json::Value("a")}));
  line.parent.reset();
  // Once parent is reset, the key stays in the line with a null value.
  EXPECT_TRUE(field(history_line(line), "parent").is_null());
}

TEST(Records, ShowTheEnginesBookkeepingChannelsOnlyInWhatARunWaitsFor) {
  // "__agent:a" is dropped wherever channels or an update are shown, yet it is kept whole in every
  // waitingFor.
  const json::Object channels{{"__agent:a", json::Object{{"turn", 1}}}, {"messages", 2}};
  const json::Object shown{{"messages", 2}};
  runtime::RunEnd end;
  end.state.channels = channels;
  end.suspension = runtime::Suspension{"agent-approval-required", channels};
  const Record outcome = outcome_record(end);
  EXPECT_EQ(field(outcome, "channels"), json::Value(shown));
  EXPECT_EQ(field(outcome, "waitingFor"), json::Value(channels));

  const Record completed =
      event_record(runtime::NodeCompleted{RunId("t"), NodeId("a"), channels, "1", {}});
  EXPECT_EQ(field(completed, "update"), json::Value(shown));
  const Record suspended =
      event_record(runtime::RunSuspended{RunId("t"), NodeId("a"), "why", "1", channels});
  EXPECT_EQ(field(suspended, "waitingFor"), json::Value(channels));
}

}  // namespace
}  // namespace quennal::engine
