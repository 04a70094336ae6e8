// A conversation as a graph channel keeps it: a list of plain JSON messages.
//   {"role": "user", "text": ...}
//   {"role": "assistant", "text": ..., "toolCalls": [{"id", "name", "arguments"}]}
//   {"role": "tool", "callId": ..., "name": tool, "text": result as the model
//    reads it, "decision": what a person decided, "repeated": true when the
//    tool ran again after a process stopped in the middle of it}
// "toolCalls", "decision" and "repeated" appear only when there is something
// to say.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "llm-gateway/messages.h"

namespace quennal::agents {

// The messages of the channel's value (null reads as none) as the model
// reads them; fails naming the first message that is not of the forms above.
std::expected<std::vector<llm::LlmMessage>, std::string> read_conversation(
    const json::Value* channel);

json::Value user_message(std::string text);
// text is a string value, which the message shares rather than copies.
json::Value assistant_message(json::Value text, const std::vector<llm::LlmToolCall>& calls);
// A tool result; decision (null for none) is recorded beside it.
json::Value tool_message(const llm::LlmToolCall& call, std::string text, json::Value decision,
                         bool repeated);

// The tool calls of the conversation's last assistant message that no tool
// message answers yet, in call order.
std::vector<llm::LlmToolCall> unanswered_calls(const std::vector<llm::LlmMessage>& conversation);

}  // namespace quennal::agents
