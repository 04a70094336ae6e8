// The catalogue of prebuilt micro-agents: sixteen fixed agent definitions,
// built afresh in the same order every time they are asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm-gateway/model_policy.h"

namespace quennal::agents {

struct PrebuiltAgent {
  std::string name;  // unique, case-sensitive key of the catalogue
  std::string description;
  llm::ModelTier tier;  // resolved to a model at run time
  std::string system_prompt;
  std::vector<std::string> tool_names;
  // The agent's tools need approval, and its node suspends the run for it.
  bool suspend_for_approval = false;
  std::string output_channel;  // receives the agent's result

  friend bool operator==(const PrebuiltAgent&, const PrebuiltAgent&) = default;
};

// The sixteen agents, in catalogue order.
std::vector<PrebuiltAgent> all_prebuilt();

// The agent whose name equals name byte for byte.
std::optional<PrebuiltAgent> prebuilt(std::string_view name);

}  // namespace quennal::agents
