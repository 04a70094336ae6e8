/*
 * Wraps plain functions as shared handlers and keeps registered tools in a map ordered by name.
 */
#include "agents-core/tools.h"

namespace quennal::agents {

ToolHandler sync_tool(std::function<ToolResult(json::Value)> function) {
  return std::make_shared<const std::function<ToolResult(json::Value)>>(std::move(function));
}

void InMemoryToolRegistry::register_tool(ToolDefinition definition, ToolHandler handler) {
  // The key is copied first because definition is moved into the stored value within the same
  // call.
  std::string name = definition.name;
  tools_.insert_or_assign(std::move(name),
                          RegisteredTool{std::move(definition), std::move(handler)});
}

const RegisteredTool* InMemoryToolRegistry::resolve(std::string_view name) const {
  auto found = tools_.find(name);
  return found == tools_.end() ? nullptr : &found->second;
}

}  // namespace quennal::agents
