// What each service's API reference says a request's settings may be: the
// range of its temperature, how many stop sequences it takes and the field
// that carries the token limit. Bindings check settings against these rules
// before any request is sent; adapters write the field named here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "llm-gateway/messages.h"

namespace quennal::llm {

struct ServiceRules {
  std::string_view service;  // as errors name it: "Anthropic", "OpenAI", "Mistral", "Ollama"
  double max_temperature;    // temperatures run from 0 to this
  std::optional<std::size_t> max_stop_sequences;  // none where no bound is published
  std::string_view token_limit_field;             // in the request body
};

// The rules of the service a request for provider reaches. messages_api is
// for a caller-named endpoint (provider openai) that speaks Anthropic's
// Messages API, and so keeps Anthropic's rules. The mock takes what the most
// lenient service takes.
//   Anthropic: temperature 0 to 1, max_tokens.
//   OpenAI:    temperature 0 to 2, at most 4 stop sequences,
//              max_completion_tokens (max_tokens is deprecated there and
//              refused by its reasoning models).
//   Mistral:   temperature 0 to 1.5, max_tokens.
//   Ollama:    OpenAI's temperature range, max_tokens.
ServiceRules rules_of(LlmProvider provider, bool messages_api = false);

}  // namespace quennal::llm
