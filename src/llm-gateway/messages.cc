/*
 * Converts providers to and from their JSON and display names, and holds helpers the adapters
 * share: parsing a tool call's argument text, spotting a token-limit stop, wrapping tool
 * parameters in an object schema and minting tool-call ids. Conversions go through table
 * positions, so both name tables must follow LlmProvider's enumerator order.
 */
#include "llm-gateway/messages.h"

#include <atomic>
#include <random>

#include "json/parser.h"
#include "json/record.h"

namespace quennal::llm {

namespace {

// Indexed by the enumerator value, in the same way as kProviderNames.
constexpr std::string_view kProviderDisplayNames[] = {"Openai", "Anthropic", "Mistral", "Ollama",
                                                      "Mock"};

}  // namespace

std::string_view name_of(LlmProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)];
}

std::string_view display_name_of(LlmProvider provider) {
  return kProviderDisplayNames[static_cast<std::size_t>(provider)];
}

std::expected<LlmProvider, json::Error> read_provider(json::Parser& parser) {
  auto index = json::read_variant(parser, kProviderNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<LlmProvider>(*index);
}

std::optional<LlmProvider> provider_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kProviderNames); ++i) {
    if (kProviderNames[i] == name) return static_cast<LlmProvider>(i);
  }
  return std::nullopt;
}

json::Error too_many_tool_calls(const json::Parser& parser) {
  return parser.error("more than " + std::to_string(kMaxToolCallsPerReply) +
                      " tool calls in one reply");
}

void read_arguments_text(LlmToolCall& call, std::string_view text) {
  // Reset first, so that empty text and invalid text both leave an empty object.
  call.arguments = json::Object{};
  if (text.empty()) return;
  auto value = json::parse(text);
  if (value) {
    call.arguments = std::move(*value);
  } else {
    call.arguments_error = value.error().message();
  }
}

bool stopped_at_token_limit(const LlmResponse& response) {
  return response.stop_reason == "max_tokens" || response.stop_reason == "length";
}

json::Value object_schema(json::Value parameters) {
  json::Object schema{{"type", "object"}};
  if (json::Object* entries = parameters.if_object()) {
    for (auto& [key, value] : *entries) schema.set(key, std::move(value));
  }
  return schema;
}

std::string make_tool_call_id() {
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Drawn once per process; the atomic counter gives concurrent callers distinct steps away from
  // it.
  static const std::uint64_t base = std::random_device{}();
  static std::atomic<std::uint64_t> counter{0};
  // An odd multiplier keeps successive ids apart across the whole range.
  std::uint64_t number = base + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  std::string id(9, '0');
  // Writes base-62 digits, least significant first, so only number modulo 62^9 shows: a number of
  // 63 gives "110000000".
  for (char& digit : id) {
    digit = kDigits[number % kDigits.size()];
    number /= kDigits.size();
  }
  return id;
}

}  // namespace quennal::llm
