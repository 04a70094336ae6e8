/*
 * Reads and writes the JSON message list that a conversation channel holds. read_conversation
 * walks the array and hands each element to read_message, which hands each tool call to read_call;
 * it stops at the first bad element with an error naming its index. user_message,
 * assistant_message and tool_message build the same shapes back, leaving out optional keys that
 * have nothing to say. unanswered_calls works on the parsed messages and pairs the last assistant
 * message's calls with the tool messages after it by call id.
 */
#include "agents-core/conversation.h"

#include <algorithm>
#include <set>

namespace quennal::agents {

namespace {

using Problem = std::unexpected<std::string>;

std::expected<llm::LlmMessage, std::string> read_message(const json::Value& item);
std::expected<llm::LlmToolCall, std::string> read_call(const json::Value& item);
const std::string* text_member(const json::Object& object, std::string_view key);

}  // namespace

std::expected<std::vector<llm::LlmMessage>, std::string> read_conversation(
    const json::Value* channel) {
  std::vector<llm::LlmMessage> messages;
  // A null pointer and a JSON null both give an empty conversation, so a channel that was never
  // written reads as no messages rather than as an error.
  if (channel == nullptr || channel->is_null()) return messages;
  const json::Array* items = channel->if_array();
  if (items == nullptr) return Problem(std::string("is not a list of messages"));
  messages.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto message = read_message((*items)[i]);
    // The index counts from 0: a third element without a string "text" fails as "message 2 is not
    // {...}".
    if (!message) return Problem("message " + std::to_string(i) + " " + message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

json::Value user_message(std::string text) {
  return json::Object{{"role", "user"}, {"text", std::move(text)}};
}

json::Value assistant_message(json::Value text, const std::vector<llm::LlmToolCall>& calls) {
  json::Object message{{"role", "assistant"}, {"text", std::move(text)}};
  // With no calls the "toolCalls" key is left out entirely, and read_message reads such a message
  // back with no tool calls.
  if (calls.empty()) return message;
  json::Array written;
  for (const llm::LlmToolCall& call : calls) {
    written.push_back(
        json::Object{{"arguments", call.arguments}, {"id", call.id}, {"name", call.name}});
  }
  message.set("toolCalls", std::move(written));
  return message;
}

json::Value tool_message(const llm::LlmToolCall& call, std::string text, json::Value decision,
                         bool repeated) {
  json::Object message{
      {"callId", call.id}, {"name", call.name}, {"role", "tool"}, {"text", std::move(text)}};
  // A null decision and a false repeated add no key, so a plain result has only callId, name, role
  // and text.
  if (!decision.is_null()) message.set("decision", std::move(decision));
  if (repeated) message.set("repeated", true);
  return message;
}

std::vector<llm::LlmToolCall> unanswered_calls(const std::vector<llm::LlmMessage>& conversation) {
  auto last = std::find_if(conversation.rbegin(), conversation.rend(),
                           [](const llm::LlmMessage& m) { return m.role == "assistant"; });
  if (last == conversation.rend()) return {};
  std::set<std::string_view> answered;
  // Only tool messages after the last assistant message count, so an older answer that carries the
  // same id does not close a new call. For example, with [assistant calling a and b, tool a], open
  // is [b].
  for (auto later = conversation.rbegin(); later != last; ++later) {
    if (later->role == "tool") answered.insert(later->tool_call_id);
  }
  std::vector<llm::LlmToolCall> open;
  for (const llm::LlmToolCall& call : last->tool_calls) {
    if (!answered.contains(call.id)) open.push_back(call);
  }
  return open;
}

namespace {

constexpr std::string_view kForms =
    "is not {\"role\": \"user\" or \"assistant\", \"text\": ...} or {\"role\": \"tool\", "
    "\"callId\": ..., \"text\": ...}";

std::expected<llm::LlmMessage, std::string> read_message(const json::Value& item) {
  const json::Object* object = item.if_object();
  const std::string* role = object ? text_member(*object, "role") : nullptr;
  const std::string* text = object ? text_member(*object, "text") : nullptr;
  // role and text must both be strings: a non-object item, or one whose text is a number, fails
  // with the generic forms message.
  if (role == nullptr || text == nullptr) return Problem(std::string(kForms));
  llm::LlmMessage message{*role, *text};
  // A user message keeps only role and text, and any other keys it carries are ignored.
  if (*role == "user") return message;
  if (*role == "tool") {
    const std::string* call_id = text_member(*object, "callId");
    if (call_id == nullptr) return Problem(std::string(kForms));
    message.tool_call_id = *call_id;
    return message;
  }
  // Any other role, such as "system", is refused.
  if (*role != "assistant") return Problem(std::string(kForms));
  const json::Value* calls = object->find("toolCalls");
  if (calls == nullptr) return message;
  if (!calls->is_array()) return Problem(std::string("has \"toolCalls\" that is not a list"));
  for (const json::Value& call : calls->as_array()) {
    auto read = read_call(call);
    // One malformed call fails the whole message, and the error does not say which call it was.
    if (!read) return Problem(read.error());
    message.tool_calls.push_back(std::move(*read));
  }
  return message;
}

std::expected<llm::LlmToolCall, std::string> read_call(const json::Value& item) {
  const json::Object* object = item.if_object();
  const std::string* id = object ? text_member(*object, "id") : nullptr;
  const std::string* name = object ? text_member(*object, "name") : nullptr;
  // An empty id is refused, so each call read has an id that a tool message's "callId" can name.
  if (id == nullptr || name == nullptr || id->empty()) {
    return Problem(std::string("has a tool call that is not {\"id\", \"name\", \"arguments\"}"));
  }
  const json::Value* arguments = object->find("arguments");
  // Missing arguments become an empty object, and arguments of any other JSON type are kept as
  // they are.
  return llm::LlmToolCall{*id, *name, arguments ? *arguments : json::Value(json::Object{})};
}

const std::string* text_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  // Gives null both for an absent key and for a value that is not a string, so callers treat the
  // two the same.
  return value ? value->if_string() : nullptr;
}

}  // namespace

}  // namespace quennal::agents
