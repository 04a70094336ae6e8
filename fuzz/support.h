// What every fuzz target shares: cutting an input into argument texts and
// checking what an entry operation gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core.h"
#include "llm-gateway/gateway.h"
#include "llm-gateway/openai_compatible.h"

namespace quennal::fuzz {

// The input cut at its first count - 1 NUL bytes into count texts; the last
// keeps the rest, and fields past the end of the input are empty.
std::vector<std::string_view> split_fields(const std::uint8_t* data, std::size_t size,
                                           std::size_t count);

// An empty field stands for an absent optional argument.
std::optional<std::string_view> optional_field(std::string_view field);

// Aborts when an outcome breaks what callers rely on: a result that is not
// JSON, or, for arguments that were all valid UTF-8 (as Python's always
// are), a result or error text that is not valid UTF-8.
void check_outcome(const engine::Outcome& outcome, const std::vector<std::string_view>& fields);
// The same for an error text alone.
void check_error(std::string_view error, const std::vector<std::string_view>& fields);

// Aborts when what an adapter made of a reply body breaks what callers rely
// on: more tool calls than kMaxToolCallsPerReply, unreadable arguments that
// are not left empty, or, for a body of valid UTF-8, a text that is not.
void check_reply(const llm::LlmResult& result, std::string_view body);

// Aborts when the pieces a streamed chat reply handed out as tokens are not
// its text's and its refusal's bytes (each arrives as tokens, in the order
// the stream gave them).
void check_streamed_text(std::string_view pieces, const llm::OpenAiMessage& message,
                         std::string_view input);

// Aborts, naming what broke, when ok is false.
void check(bool ok, std::string_view what, std::string_view input);

// Removes the provider variables so that runs stay on the built-in mock.
void use_mock_providers_only();

}  // namespace quennal::fuzz
