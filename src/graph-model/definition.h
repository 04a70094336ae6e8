// The records of a graph definition, plain data owned by value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph-model/ids.h"
#include "json/value.h"

namespace quennal::graph {

enum class NodeType { kAction, kAgent, kTool, kHumanGate, kSubgraph };
enum class EdgeType { kDefault, kConditional };
enum class ChannelReducer { kReplace, kAppend, kMerge };
enum class GraphStatus { kIdle, kRunning, kSuspended, kCompleted, kFailed };

// The JSON names, in declared order; an enumerator's value indexes its table.
inline constexpr std::string_view kNodeTypeNames[] = {"action", "agent", "tool", "human-gate",
                                                      "subgraph"};
inline constexpr std::string_view kEdgeTypeNames[] = {"default", "conditional"};
inline constexpr std::string_view kChannelReducerNames[] = {"replace", "append", "merge"};
inline constexpr std::string_view kGraphStatusNames[] = {"idle", "running", "suspended",
                                                         "completed", "failed"};

std::string_view name_of(NodeType type);
std::string_view name_of(EdgeType type);
std::string_view name_of(ChannelReducer reducer);
std::string_view name_of(GraphStatus status);

// A map ordered by ascending byte order of its keys.
using StringMap = std::map<std::string, std::string>;

struct FanOut {
  std::vector<NodeId> parallel_to;
  NodeId join_at;

  friend bool operator==(const FanOut&, const FanOut&) = default;
};

struct RetryPolicy {
  std::uint32_t max_attempts = 0;
  std::uint32_t backoff_ms = 0;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct NodeDefinition {
  NodeId id;
  NodeType type = NodeType::kAction;
  std::string label;
  std::optional<GraphId> subgraph_id;
  std::optional<StringMap> input_mapping;
  std::optional<StringMap> output_mapping;
  std::optional<FanOut> fan_out;
  std::optional<RetryPolicy> retry_policy;
  std::optional<json::Value> metadata;

  friend bool operator==(const NodeDefinition&, const NodeDefinition&) = default;
};

struct EdgeDefinition {
  EdgeId id;
  NodeId from;
  NodeId to;
  EdgeType type = EdgeType::kDefault;
  std::optional<std::string> condition;  // the name of a registered edge condition

  friend bool operator==(const EdgeDefinition&, const EdgeDefinition&) = default;
};

struct ChannelDefinition {
  std::string type;  // free-form name of the kind of value held
  ChannelReducer reducer = ChannelReducer::kReplace;
  // The initial value. In memory a present JSON null is possible; read from
  // JSON, null means absent.
  std::optional<json::Value> default_value;

  friend bool operator==(const ChannelDefinition&, const ChannelDefinition&) = default;
};

struct GraphDefinition {
  GraphId id;
  std::string version;
  std::string name;
  std::optional<std::uint32_t> recursion_limit;
  std::map<std::string, ChannelDefinition> channels;
  std::vector<NodeDefinition> nodes;
  std::vector<EdgeDefinition> edges;
  NodeId entry_node_id;
  std::optional<json::Value> metadata;

  friend bool operator==(const GraphDefinition&, const GraphDefinition&) = default;
};

// Which saved value a channel holds, so a store can write only what a step
// changed. Checkpoint numbers are those ending checkpoint ids "<run>:<n>".
struct ChannelVersion {
  // The checkpoint that first held the value; none while an update has
  // changed it since the state was last saved.
  std::optional<std::uint64_t> saved;
  // Set while the value is a list that updates only appended to: the
  // checkpoint whose value it extends.
  std::optional<std::uint64_t> extends;

  friend bool operator==(const ChannelVersion&, const ChannelVersion&) = default;
};

// The state of one run.
struct GraphState {
  RunId run_id;
  GraphId graph_id;
  NodeId current_node;  // runs next; where the run stopped once it has
  GraphStatus status = GraphStatus::kIdle;
  json::Object channels;
  std::uint64_t step = 0;
  std::optional<std::string> checkpoint_id;  // the last checkpoint taken of this state
  std::string created_at;
  std::string updated_at;
  // By channel name; a channel without one counts as changed.
  std::map<std::string, ChannelVersion, std::less<>> channel_versions;

  friend bool operator==(const GraphState&, const GraphState&) = default;
};

}  // namespace quennal::graph
