// Tools an agent may call, and the registry it finds them in.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quennal::agents {

struct ToolDefinition {
  std::string name;  // unique within a registry
  std::string description;
  // The JSON Schema of the arguments. A tool without one is never advertised
  // to the model, though it can still be called by name.
  std::optional<json::Value> parameters;
  bool requires_approval = false;
};

// A tool's outcome: its JSON result, or an error text.
using ToolResult = std::expected<json::Value, std::string>;

// A tool's work: called with the arguments on the calling thread. Shared
// between threads.
using ToolHandler = std::shared_ptr<const std::function<ToolResult(json::Value)>>;

// Wraps a synchronous function of the arguments into a handler.
ToolHandler sync_tool(std::function<ToolResult(json::Value)> function);

struct RegisteredTool {
  ToolDefinition definition;
  ToolHandler handler;
};

// Tools by exact, case-sensitive name; filled before it is shared, then
// only read.
class InMemoryToolRegistry {
 public:
  // Stores the pair under the definition's name, replacing any earlier one.
  void register_tool(ToolDefinition definition, ToolHandler handler);
  // The tool stored under name; null when there is none.
  const RegisteredTool* resolve(std::string_view name) const;
  // Every tool, in ascending byte order of the names.
  const std::map<std::string, RegisteredTool, std::less<>>& tools() const { return tools_; }

 private:
  std::map<std::string, RegisteredTool, std::less<>> tools_;
};

}  // namespace quennal::agents
