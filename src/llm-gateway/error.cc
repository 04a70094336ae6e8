/*
 * Renders an LlmError for people: NoAdapter names the provider's display name, Provider prefixes
 * the adapter's message, and service_label is empty for NoAdapter.
 */
#include "llm-gateway/error.h"

namespace quennal::llm {

std::string LlmError::message() const {
  if (const auto* missing = std::get_if<NoAdapter>(&variant_)) {
    return "no adapter registered for provider '" +
           std::string(display_name_of(missing->provider)) + "'";
  }
  return "provider error: " + std::get<Provider>(variant_).message;
}

std::string_view LlmError::service_label() const {
  const auto* failed = std::get_if<Provider>(&variant_);
  return failed != nullptr ? std::string_view(failed->service_label) : std::string_view();
}

}  // namespace quennal::llm
