#include "llm-gateway/env.h"

#include <cstdlib>

#include "text/utf8.h"

namespace quennal::llm {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace quennal::llm
