// Reading the process environment during the call that needs it.
#pragma once

#include <optional>
#include <string>

namespace quennal::llm {

// The variable's value when it is set and valid UTF-8, else nullopt.
std::optional<std::string> env_text(const char* name);

}  // namespace quennal::llm
