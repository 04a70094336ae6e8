#include "llm-gateway/error.h"

namespace quennal::llm {

std::string LlmError::message() const {
  if (const auto* missing = std::get_if<NoAdapter>(&variant_)) {
    return "no adapter registered for provider '" + std::string(display_name_of(missing->provider)) +
           "'";
  }
  return "provider error: " + std::get<Provider>(variant_).message;
}

}  // namespace quennal::llm
