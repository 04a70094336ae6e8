// An agent as a node of a graph: it sees every channel, writes its result
// (or the gateway's failure as {"error": text}) into one output channel, and
// may suspend the run until a tool is approved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents-core/react.h"
#include "graph-runtime/interfaces.h"

namespace quennal::agents {

// The reserved channel of approved tool names; only its string elements count.
inline constexpr std::string_view kApprovedToolsChannel = "__approvedTools";
// The interrupt reason of a node that waits for a tool's approval.
inline constexpr std::string_view kApprovalRequiredReason = "agent-approval-required";

// A handler that runs the agent on the run's channels with null as input.
// With suspend_for_approval set, a result that needs review becomes an
// interrupt whose payload holds it; otherwise it is a plain update. The
// handler never reports an error.
// The tools approved in the channels: the string elements of
// "__approvedTools" when it holds an array, else none.
ApprovedTools approved_tools(const json::Object& channels);

runtime::NodeHandler agent_node_handler(std::shared_ptr<const ReActAgent> agent,
                                        std::string output_channel, bool suspend_for_approval);

}  // namespace quennal::agents
