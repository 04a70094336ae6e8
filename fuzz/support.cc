/*
 * Implements the helpers every fuzz target shares: cutting raw fuzzer bytes into NUL-separated
 * argument texts, and checks that abort the run through fail when an entry operation's result
 * breaks what callers rely on. check_outcome first reads a successful result as JSON, then hands a
 * failed one to check_error. Either way, output must be valid UTF-8 whenever every argument was.
 * check_reply and check_streamed_text apply the same idea to LLM adapter replies, bounding tool
 * calls, unreadable arguments and streamed pieces. fail is declared at the top and defined at the
 * end, so every check above it can call it.
 */
#include "fuzz/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/parser.h"
#include "llm-gateway/env.h"
#include "text/utf8.h"

namespace quennal::fuzz {

namespace {

// Reports a broken check with the text at fault and aborts, which libFuzzer
// records as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view text);

// Whether every argument is valid UTF-8, as Python's always are.
bool all_utf8(const std::vector<std::string_view>& fields) {
  return std::ranges::all_of(fields, [](std::string_view f) { return text::is_valid_utf8(f); });
}

}  // namespace

std::vector<std::string_view> split_fields(const std::uint8_t* data, std::size_t size,
                                           std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  // Each turn takes the text up to the next NUL, so the loop leaves count - 1 fields and the rest
  // becomes the last. With count 3 on "a", the fields are "a", "", "". A count of 0 or 1 skips the
  // loop and yields the whole input as one field.
  while (fields.size() + 1 < count) {
    std::size_t nul = std::min(rest.find('\0'), rest.size());
    fields.push_back(rest.substr(0, nul));
    // When no NUL is left, nul equals the size, and the min keeps remove_prefix within the view.
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  fields.push_back(rest);
  return fields;
}

std::optional<std::string_view> optional_field(std::string_view field) {
  if (field.empty()) return std::nullopt;
  return field;
}

void check_outcome(const engine::Outcome& outcome, const std::vector<std::string_view>& fields) {
  if (outcome) {
    // A run wraps its input in two objects, so a result may nest past the
    // reader's limit; any other reading failure is a fault.
    auto read = json::parse(*outcome);
    if (!read && !read.error().message().starts_with("recursion limit exceeded")) {
      fail("result is not JSON", *outcome);
    }
  }
  // A failed outcome has no result text, so only its error message is checked.
  if (!outcome) return check_error(outcome.error().message, fields);
  // Non-UTF-8 arguments exempt the result; only arguments that are all valid UTF-8 bind it to
  // UTF-8.
  if (all_utf8(fields) && !text::is_valid_utf8(*outcome)) fail("result is not UTF-8", *outcome);
}

void check_error(std::string_view error, const std::vector<std::string_view>& fields) {
  if (all_utf8(fields) && !text::is_valid_utf8(error)) fail("error is not UTF-8", error);
}

void check_reply(const llm::LlmResult& result, std::string_view body) {
  const bool utf8_in = text::is_valid_utf8(body);
  if (!result) {
    if (utf8_in && !text::is_valid_utf8(result.error().message())) {
      fail("error is not UTF-8", result.error().message());
    }
    return;
  }
  if (utf8_in && !text::is_valid_utf8(result->content)) fail("content is not UTF-8", body);
  if (!result->tool_calls) return;
  if (result->tool_calls->size() > llm::kMaxToolCallsPerReply) fail("too many tool calls", body);
  for (const llm::LlmToolCall& call : *result->tool_calls) {
    // Arguments that could not be read must be exactly an empty object, never a partial value.
    if (call.arguments_error && call.arguments != json::Value(json::Object{})) {
      fail("unreadable arguments are not left empty", body);
    }
  }
}

void check_streamed_text(std::string_view pieces, const llm::OpenAiMessage& message,
                         std::string_view input) {
  const std::string text = message.content.value_or("");
  // Example: content "hi" with refusal "no" needs four bytes of pieces; only the length is
  // compared then. Without a refusal, pieces must equal the content byte for byte.
  const std::size_t refused = message.refusal ? message.refusal->size() : 0;
  check(refused > 0 ? pieces.size() == text.size() + refused : pieces == text,
        "pieces are not the text", input);
}

void check(bool ok, std::string_view what, std::string_view input) {
  if (!ok) fail(what, input);
}

void use_mock_providers_only() {
  // Clears each provider variable from this process's environment, so later lookups find none set.
  for (const char* name : llm::kProviderVariables) unsetenv(name);
}

namespace {

void fail(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "fuzz check failed: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

}  // namespace quennal::fuzz
