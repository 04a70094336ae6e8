// Chat agents on each service's own tool protocol, end to end over HTTP: a
// scripted server on 127.0.0.1 answers in each service's wire format (shapes
// taken from the services' published examples), and every request body the
// agent sends is checked against the rules of that service's API definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "agents-core/chat_agent.h"
#include "agents-core/react.h"
#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/gateway.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::agents {
namespace {

using LoopbackServer = quennal::test_support::ScriptedModelServer;
using testing::RecordingTool;
using testing::tool_definition;

// Null-safe reading of request bodies: a missing or mistyped member reads
// as null, "", an empty object or an empty array, and the checks then fail.
const json::Value& member(const json::Object& object, std::string_view key) {
  // A missing key yields a reference to this shared null, so callers can hold the result like any
  // member.
  static const json::Value kNull;
  const json::Value* value = object.find(key);
  return value != nullptr ? *value : kNull;
}

const json::Object& member_object(const json::Object& object, std::string_view key) {
  static const json::Object kEmpty;
  // A member that is absent or not an object reads as a shared empty object, so nested lookups
  // keep going and the expectations fail instead.
  const json::Object* inner = member(object, key).if_object();
  return inner != nullptr ? *inner : kEmpty;
}

const json::Array& member_array(const json::Object& object, std::string_view key) {
  static const json::Array kEmpty;
  const json::Array* inner = member(object, key).if_array();
  return inner != nullptr ? *inner : kEmpty;
}

std::string text_of(const json::Object& object, std::string_view key) {
  const std::string* text = member(object, key).if_string();
  return text != nullptr ? *text : std::string();
}

// Any non-object value reads as an empty object, which lets array elements of the wrong type fall
// through to failing checks.
const json::Object& as_object(const json::Value& value) {
  static const json::Object kEmpty;
  return value.if_object() != nullptr ? *value.if_object() : kEmpty;
}

bool has_string(const json::Object& object, std::string_view key) {
  return member(object, key).is_string();
}

// The Messages API's request rules: model, max_tokens and messages are
// required; turns alternate user/assistant starting with the user; every
// tool_use of an assistant turn is answered by one tool_result with its id at
// the start of the next user turn, and no tool_result answers anything else;
// tool input schemas are objects; temperature lies in [0, 1]; a tool_choice
// is "auto", "any" or "none", or "tool" naming one of the tools.
void check_anthropic_body(const json::Object& body, const std::string& label) {
  EXPECT_TRUE(has_string(body, "model")) << label;
  // max_tokens must be present as an unsigned integer.
  EXPECT_TRUE(member(body, "max_tokens").as_u64().has_value()) << label;
  if (body.contains("tool_choice")) {
    const json::Object& choice = member_object(body, "tool_choice");
    const std::string type = text_of(choice, "type");
    EXPECT_TRUE(type == "auto" || type == "any" || type == "none" || type == "tool") << label;
    if (type == "tool") {
      EXPECT_TRUE(std::ranges::any_of(member_array(body, "tools"),
                                      [&](const json::Value& tool) {
                                        return text_of(as_object(tool), "name") ==
                                               text_of(choice, "name");
                                      }))
          << label << ": tool_choice names no tool";
    }
  }
  if (body.contains("temperature")) {
    // A missing or non-numeric temperature reads as -1, so the range check fails.
    double t = member(body, "temperature").as_f64().value_or(-1);
    EXPECT_TRUE(t >= 0 && t <= 1) << label;
  }
  for (const json::Value& tool : member_array(body, "tools")) {
    EXPECT_EQ(text_of(member_object(as_object(tool), "input_schema"), "type"), "object") << label;
    EXPECT_TRUE(has_string(as_object(tool), "name")) << label;
  }
  const json::Array& messages = member_array(body, "messages");
  EXPECT_TRUE(body.contains("messages")) << label;
  // open_calls holds the ids of tool_use blocks from the previous assistant turn that this turn
  // must answer.
  std::set<std::string> open_calls;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json::Object& message = as_object(messages[i]);
    const std::string role = text_of(message, "role");
    // Roles alternate by index, even turns user and odd turns assistant, so the first turn must be
    // the user's.
    EXPECT_EQ(role, i % 2 == 0 ? "user" : "assistant") << label << ", turn " << i;
    const json::Value& content = member(message, "content");
    // A plain string turn can carry no tool_result, so any open calls from the previous turn are
    // left unanswered.
    if (content.is_string()) {
      EXPECT_TRUE(open_calls.empty()) << label << ", turn " << i << " leaves calls unanswered";
      continue;
    }
    // results_first turns false at the first text block; any tool_result after that is out of
    // order.
    bool results_first = true;
    std::set<std::string> answered;
    EXPECT_TRUE(content.is_array()) << label << ", turn " << i;
    // Non-array content reads as an empty list, so the failed expectation above is the only report
    // for this turn.
    const json::Array& blocks = content.is_array() ? content.as_array() : json::Array{};
    for (const json::Value& block_value : blocks) {
      const json::Object& block = as_object(block_value);
      const std::string type = text_of(block, "type");
      if (type == "tool_use") {
        EXPECT_EQ(role, "assistant") << label;
        EXPECT_TRUE(has_string(block, "id") && has_string(block, "name")) << label;
        EXPECT_TRUE(member(block, "input").is_object()) << label;
        // This turn's tool_use ids are gathered in answered and become the open calls the next
        // turn has to answer.
        answered.insert(text_of(block, "id"));
      } else if (type == "tool_result") {
        EXPECT_EQ(role, "user") << label;
        EXPECT_TRUE(results_first) << label << ": a tool_result after other content";
        const std::string id = text_of(block, "tool_use_id");
        // erase returns 1 only for an id still open, so a duplicate result or one for an unknown
        // call fails.
        EXPECT_EQ(open_calls.erase(id), 1u) << label << ": result for an unknown call " << id;
      } else {
        EXPECT_EQ(type, "text") << label;
        EXPECT_TRUE(has_string(block, "text")) << label;
        results_first = false;
      }
    }
    // Every call of the previous turn must be answered within this turn; then this turn's calls
    // become the open ones.
    EXPECT_TRUE(open_calls.empty()) << label << ", turn " << i << " leaves calls unanswered";
    open_calls = std::move(answered);
  }
  EXPECT_TRUE(open_calls.empty()) << label << ": the last turn holds unanswered calls";
}

bool mistral_id(const std::string& id) {
  // Exactly nine characters, each a letter or a digit.
  return id.size() == 9 && std::ranges::all_of(id, [](char c) { return std::isalnum(c) != 0; });
}

// The chat-completions request rules: model and messages are required; roles
// are system, user, assistant or tool; an assistant turn's tool calls carry an
// id, type "function", a name and arguments as JSON text, and are followed by
// exactly one tool turn per call, tied by tool_call_id; tool parameters are
// object schemas; a json_schema response_format names its schema (letters,
// digits, "_" and "-") and gives it as an object. Mistral also wants
// nine-letter-or-digit call ids, and no user turn right after tool results.
void check_chat_body(const json::Object& body, bool mistral, const std::string& label) {
  EXPECT_TRUE(has_string(body, "model")) << label;
  if (body.contains("response_format")) {
    const json::Object& format = member_object(body, "response_format");
    EXPECT_EQ(text_of(format, "type"), "json_schema") << label;
    const json::Object& schema = member_object(format, "json_schema");
    const std::string name = text_of(schema, "name");
    // The schema name must be non-empty and hold only letters, digits, '_' and '-'.
    EXPECT_TRUE(!name.empty() && std::ranges::all_of(name, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    })) << label;
    EXPECT_TRUE(member(schema, "schema").is_object()) << label;
    if (schema.contains("strict")) {
      EXPECT_TRUE(member(schema, "strict").is_bool()) << label;
    }
  }
  for (const json::Value& tool : member_array(body, "tools")) {
    EXPECT_EQ(text_of(as_object(tool), "type"), "function") << label;
    const json::Object& function = member_object(as_object(tool), "function");
    EXPECT_TRUE(has_string(function, "name")) << label;
    EXPECT_EQ(text_of(member_object(function, "parameters"), "type"), "object") << label;
  }
  EXPECT_TRUE(body.contains("messages")) << label;
  const std::set<std::string> roles{"system", "user", "assistant", "tool"};
  std::set<std::string> open_calls;
  // The previous turn's role, kept only for Mistral's rule that no user turn may follow tool
  // results.
  std::string previous;
  for (const json::Value& message_value : member_array(body, "messages")) {
    const json::Object& message = as_object(message_value);
    const std::string role = text_of(message, "role");
    EXPECT_TRUE(roles.contains(role)) << label << ": role " << role;
    if (mistral) {
      EXPECT_FALSE(previous == "tool" && role == "user") << label << ": a user turn after tools";
    }
    previous = role;
    // A tool turn must answer a call that is still open, each call once, and must carry string
    // content.
    if (role == "tool") {
      const std::string id = text_of(message, "tool_call_id");
      EXPECT_EQ(open_calls.erase(id), 1u) << label << ": result for an unknown call " << id;
      EXPECT_TRUE(has_string(message, "content")) << label;
      continue;
    }
    // Any non-tool turn closes the previous assistant's calls, so all of them must have their
    // results by then.
    EXPECT_TRUE(open_calls.empty())
        << label << ": a " << role << " turn before every call had its result";
    // Turns without tool calls need string content; an assistant turn with tool calls is not held
    // to that, since its content may be null.
    if (!message.contains("tool_calls")) {
      EXPECT_TRUE(has_string(message, "content")) << label;
      continue;
    }
    EXPECT_EQ(role, "assistant") << label;
    for (const json::Value& call_value : member_array(message, "tool_calls")) {
      const json::Object& call = as_object(call_value);
      const std::string id = text_of(call, "id");
      if (mistral) {
        EXPECT_TRUE(mistral_id(id)) << label << ": id " << id;
      }
      EXPECT_EQ(text_of(call, "type"), "function") << label;
      const json::Object& function = member_object(call, "function");
      EXPECT_TRUE(has_string(function, "name")) << label;
      // The arguments must be JSON text; a missing or non-string value reads as empty text, which
      // fails to parse.
      EXPECT_TRUE(json::parse(text_of(function, "arguments"))) << label;
      open_calls.insert(id);
    }
  }
  EXPECT_TRUE(open_calls.empty()) << label << ": the last turn holds unanswered calls";
}

// Two tools; "lookup" returns an object and "convert" a string.
struct Tools {
  // Each RecordingTool is built with the outcome it returns: lookup returns an object and convert
  // returns a plain string.
  RecordingTool lookup{json::Object{{"found", true}}};
  RecordingTool convert{json::Value("3 km")};
  std::shared_ptr<InMemoryToolRegistry> registry = std::make_shared<InMemoryToolRegistry>();

  Tools() {
    registry->register_tool(tool_definition("lookup"), lookup.handler());
    // A null schema must still go out as an object schema.
    registry->register_tool(tool_definition("convert", false, json::Value(nullptr)),
                            convert.handler());
  }
};

// Wraps a reply body in the line the scripted server replays: status 200 and the body as
// serialized JSON text.
std::string reply_line(const json::Value& body) {
  return json::to_string(json::Object{{"status", 200}, {"body", json::to_string(body)}});
}

// The expected usage is the sum over both replies. For the Messages API, input is 120+30=150,
// output 40+10=50, cache read 0+100=100 and cache creation 100+0=100. The chat replies give prompt
// 120+30=150 and completion 40+10=50 but no cache fields, so those read 0.
struct Provider {
  std::string label;
  llm::LlmProvider provider;
  // Builds the provider's adapter against the loopback server's base URL, once per gateway.
  std::function<std::unique_ptr<llm::LlmProviderAdapter>(const std::string& base_url)> adapter;
  std::vector<std::string> replies;  // bodies, in order
  // Checks one request body against that service's request rules.
  std::function<void(const json::Object& body, const std::string& label)> check;
  std::vector<std::string> stop_reasons;
  // inputTokens, outputTokens, cacheReadInputTokens, cacheCreationInputTokens
  std::array<std::uint64_t, 4> usage;
};

// Builds the three services, each with a two-reply script: the first reply asks for both tools and
// the second gives the final answer.
std::vector<Provider> providers() {
  // From the Messages API examples: text beside tool_use blocks, then a
  // thinking block before the answer.
  const std::string anthropic_first = R"({"id":"msg_01","type":"message","role":"assistant",
    "model":"claude-sonnet-4-6","content":[{"type":"text","text":"I'll check both."},
    {"type":"tool_use","id":"toolu_01A","name":"lookup","input":{"q":"Paris"}},
    {"type":"tool_use","id":"toolu_01B","name":"convert","input":{"miles":2}}],
    "stop_reason":"tool_use","stop_sequence":null,
    "usage":{"input_tokens":120,"output_tokens":40,"cache_creation_input_tokens":100,
    "cache_read_input_tokens":0}})";
  // A thinking block comes before the text block, and the expected answer is taken from the text
  // that follows it.
  const std::string anthropic_second = R"({"id":"msg_02","type":"message","role":"assistant",
    "model":"claude-sonnet-4-6","content":[{"type":"thinking","thinking":"Both known.",
    "signature":"sig"},{"type":"text","text":"FINAL: Paris, 3 km"}],"stop_reason":"end_turn",
    "stop_sequence":null,"usage":{"input_tokens":30,"output_tokens":10,
    "cache_creation_input_tokens":0,"cache_read_input_tokens":100}})";
  // From the chat-completions examples, in Mistral's allowed forms: arguments
  // as an object, a call without an id, null content beside tool calls.
  const std::string chat_first = R"({"id":"cmpl-1","object":"chat.completion","model":"m",
    "choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
    {"id":"D681PevKs","type":"function","function":{"name":"lookup","arguments":{"q":"Paris"}}},
    {"function":{"name":"convert","arguments":"{\"miles\":2}"},"index":1}]},
    "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":120,"completion_tokens":40,
    "total_tokens":160}})";
  const std::string chat_second = R"({"id":"cmpl-2","object":"chat.completion","model":"m",
    "choices":[{"index":0,"message":{"role":"assistant","content":"FINAL: Paris, 3 km",
    "tool_calls":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,
    "completion_tokens":10,"total_tokens":40}})";
  return {
      {"Anthropic",
       llm::LlmProvider::kAnthropic,
       [](const std::string& base_url) {
         // The Messages API adapter sends through an HTTP port aimed at the loopback server.
         return std::make_unique<llm::AnthropicAdapter>(
             "claude-sonnet-4-6", std::make_unique<llm::HttpAnthropicPort>("key", base_url));
       },
       {anthropic_first, anthropic_second},
       check_anthropic_body,
       {"tool_use", "end_turn"},
       {150, 50, 100, 100}},
      {"Mistral",
       llm::LlmProvider::kMistral,
       [](const std::string& base_url) {
         // Mistral and Ollama share the chat-completions adapter, with "/v1" appended to the base
         // URL; Ollama is given no key.
         return std::make_unique<llm::OpenAiCompatibleAdapter>(
             llm::LlmProvider::kMistral, "mistral-small-latest",
             std::make_unique<llm::HttpPort>(base_url + "/v1", "key"));
       },
       {chat_first, chat_second},
       [](const json::Object& body, const std::string& label) {
         check_chat_body(body, true, label);
       },
       {"tool_calls", "stop"},
       {150, 50, 0, 0}},
      {"Ollama",
       llm::LlmProvider::kOllama,
       [](const std::string& base_url) {
         return std::make_unique<llm::OpenAiCompatibleAdapter>(
             llm::LlmProvider::kOllama, "mistral",
             std::make_unique<llm::HttpPort>(base_url + "/v1", std::nullopt));
       },
       {chat_first, chat_second},
       [](const json::Object& body, const std::string& label) {
         check_chat_body(body, false, label);
       },
       {"tool_calls", "stop"},
       {150, 50, 0, 0}},
  };
}

class WireProtocolTest : public ::testing::Test {
 protected:
  // Clears proxy settings once for the suite, so the agent's requests reach the loopback server
  // directly.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }

  // Builds a ChatAgent with temperature 0.2, output channel "out" and an optional output schema.
  // Its gateway factory registers this provider's adapter on a new DefaultLlmGateway. The factory
  // captures provider by reference, so the Provider must outlive the returned agent.
  ChatAgent agent(const Provider& provider, std::shared_ptr<const InMemoryToolRegistry> registry,
                  std::optional<json::Value> output_schema = {}) {
    ChatSettings settings;
    settings.system_prompt = "Use the tools.";
    settings.temperature = 0.2;
    settings.output_channel = "out";
    settings.output_schema = std::move(output_schema);
    return ChatAgent(std::move(settings), std::move(registry), provider.provider, "",
                     provider.label, [&provider, base_url = server_.base_url()](std::uint64_t) {
                       auto gateway = std::make_unique<llm::DefaultLlmGateway>();
                       gateway->register_adapter(provider.adapter(base_url));
                       return gateway;
                     });
  }

  // The bodies of the next count requests the server took.
  std::vector<json::Object> bodies(std::size_t count) {
    // Each recorded() call yields one request the server took, whose "body" text is parsed back
    // into an object.
    std::vector<json::Object> taken;
    for (std::size_t i = 0; i < count; ++i) {
      json::Value recorded = server_.recorded();
      taken.push_back(json::parse(recorded.as_object().find("body")->as_string())->as_object());
    }
    return taken;
  }

  LoopbackServer server_;
};

// Channels holding one user message in the chat's channel form, with "role" and "text" keys.
json::Object asked(std::string question) {
  return json::Object{
      {"messages", json::Array{json::Object{{"role", "user"}, {"text", std::move(question)}}}}};
}

TEST_F(WireProtocolTest, TwoToolConversationWithEachService) {
  for (const Provider& provider : providers()) {
    Tools tools;
    ChatAgent chat = agent(provider, tools.registry);
    // The replies are queued before the turn starts, in the order the agent will ask for them.
    for (const std::string& body : provider.replies) server_.expect(reply_line(*json::parse(body)));
    json::Object channels = asked("How far is Paris?");
    runtime::NodeOutput output = testing::run_turn(chat, channels);
    std::vector<json::Object> sent = bodies(provider.replies.size());
    ASSERT_FALSE(output.error) << provider.label << ": " << *output.error;

    for (std::size_t i = 0; i < sent.size(); ++i) {
      provider.check(sent[i], provider.label + ", request " + std::to_string(i + 1));
      // The configured temperature is sent unchanged on every request.
      EXPECT_EQ(member(sent[i], "temperature"), json::Value(0.2)) << provider.label;
    }
    const std::vector<json::Value> lookup_calls{json::Object{{"q", "Paris"}}};
    const std::vector<json::Value> convert_calls{json::Object{{"miles", 2}}};
    // Each tool ran once with the first reply's arguments. For chat services this covers arguments
    // given as an object, arguments given as JSON text, and a call without an id.
    EXPECT_EQ(*tools.lookup.calls, lookup_calls) << provider.label;
    EXPECT_EQ(*tools.convert.calls, convert_calls) << provider.label;
    const json::Object& out = output.update.find("out")->as_object();
    EXPECT_EQ(member(out, "answer"), json::Value("Paris, 3 km")) << provider.label;
    // One stop reason per reply, in each service's own words.
    json::Array reasons(provider.stop_reasons.begin(), provider.stop_reasons.end());
    EXPECT_EQ(member(out, "stopReasons"), json::Value(reasons)) << provider.label;
    const auto [input, output_tokens, cache_read, cache_creation] = provider.usage;
    EXPECT_EQ(member(out, "usage"),
              json::Value(json::Object{{"cacheCreationInputTokens", cache_creation},
                                       {"cacheReadInputTokens", cache_read},
                                       {"inputTokens", input},
                                       {"outputTokens", output_tokens}}))
        << provider.label;
    // The second request carries both results, the string one as it is.
    std::string second = json::to_string(sent[1]);
    // The string result goes out as its text "3 km", while the object result goes as serialized
    // JSON text, so its quotes appear escaped inside the body.
    EXPECT_NE(second.find(R"("content":"3 km")"), std::string::npos) << provider.label << second;
    EXPECT_NE(second.find(R"(\"found\":true)"), std::string::npos) << provider.label << second;
  }
}

TEST_F(WireProtocolTest, AStructuredAnswerAfterTwoMisfitsWithEachService) {
  // The schema requires an integer "km".
  const json::Value schema =
      *json::parse(R"({"type":"object","required":["km"],"properties":{"km":{"type":"integer"}}})");
  // The Messages API returns the structured answer through a tool_use block named "answer" whose
  // input is the candidate.
  auto anthropic = [](std::string_view input) {
    return R"({"content":[{"type":"tool_use","id":"toolu_9","name":"answer","input":)" +
           std::string(input) +
           R"(}],"stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":5}})";
  };
  // Chat services return the candidate as the message's text content.
  auto chat = [](std::string_view text) {
    return json::to_string(json::Object{
        {"choices",
         json::Array{json::Object{
             {"finish_reason", "stop"},
             {"message", json::Object{{"content", std::string(text)}, {"role", "assistant"}}}}}}});
  };
  for (const Provider& provider : providers()) {
    Tools tools;
    ChatAgent chat_agent = agent(provider, tools.registry, schema);
    const bool is_anthropic = provider.provider == llm::LlmProvider::kAnthropic;
    // The first answer gives "km" the wrong type, the second lacks "km" and the third fits, so the
    // agent sends three requests and asks again after each misfit.
    for (std::string_view answer : {R"({"km":"three"})", "{}", R"({"km":3})"}) {
      server_.expect(reply_line(*json::parse(is_anthropic ? anthropic(answer) : chat(answer))));
    }
    json::Object channels = asked("How far?");
    runtime::NodeOutput output = testing::run_turn(chat_agent, channels);
    std::vector<json::Object> sent = bodies(3);
    ASSERT_FALSE(output.error) << provider.label << ": " << *output.error;
    EXPECT_EQ(member(output.update.find("out")->as_object(), "answer"),
              json::Value(json::Object{{"km", 3}}))
        << provider.label;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      provider.check(sent[i], provider.label + ", request " + std::to_string(i + 1));
    }
    // The last request holds both misfits, each followed by what was wrong.
    const json::Array& messages = member_array(sent[2], "messages");
    ASSERT_GE(messages.size(), 4u) << provider.label;
    // The last message carries the correction for the second misfit, the one that lacks "km".
    std::string correction = json::to_string(messages.back());
    EXPECT_NE(correction.find(R"(lacks required key \"km\")"), std::string::npos)
        << provider.label << correction;
    // Answering in structured form runs none of the registered tools.
    EXPECT_TRUE(tools.lookup.calls->empty() && tools.convert.calls->empty()) << provider.label;
  }
}

TEST_F(WireProtocolTest, RepliesCutShortByTheTokenLimitFailTheNode) {
  const std::string anthropic = R"({"content":[{"type":"text","text":"Once upon"}],
    "stop_reason":"max_tokens","usage":{"input_tokens":5,"output_tokens":16000}})";
  const std::string chat = R"({"choices":[{"message":{"role":"assistant","content":"Once upon"},
    "finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":16000}})";
  for (const Provider& provider : providers()) {
    Tools tools;
    ChatAgent chat_agent = agent(provider, tools.registry);
    bool is_anthropic = provider.provider == llm::LlmProvider::kAnthropic;
    server_.expect(reply_line(*json::parse(is_anthropic ? anthropic : chat)));
    json::Object channels = asked("A story?");
    runtime::NodeOutput output = testing::run_turn(chat_agent, channels);
    // Drains the one recorded request without checking it.
    server_.recorded();
    ASSERT_TRUE(output.error) << provider.label;
    // The error names the stop reason in the service's own words and suggests raising max_tokens.
    EXPECT_EQ(*output.error,
              std::string("provider error: the model's reply was cut short by its token limit "
                          "(stop reason \"") +
                  (is_anthropic ? "max_tokens" : "length") + "\"); raise max_tokens")
        << provider.label;
  }
}

// Arguments a chat service sent that are not JSON: the tool does not run and
// the model is told why, once.
TEST_F(WireProtocolTest, UnreadableArgumentsAreAnsweredWithWhyTheyAreNot) {
  // The arguments text is JSON cut off before its closing brace.
  const std::string bad = R"({"choices":[{"message":{"role":"assistant","content":null,
    "tool_calls":[{"id":"D681PevKs","type":"function","function":{"name":"lookup",
    "arguments":"{\"q\": 1"}}]},"finish_reason":"tool_calls"}]})";
  const std::string done = R"({"choices":[{"message":{"role":"assistant",
    "content":"FINAL: none"},"finish_reason":"stop"}]})";
  for (const Provider& provider : providers()) {
    if (provider.provider == llm::LlmProvider::kAnthropic) continue;  // its input is an object
    Tools tools;
    ChatAgent chat = agent(provider, tools.registry);
    server_.expect(reply_line(*json::parse(bad)));
    server_.expect(reply_line(*json::parse(done)));
    json::Object channels = asked("Look it up.");
    runtime::NodeOutput output = testing::run_turn(chat, channels);
    std::vector<json::Object> sent = bodies(2);
    ASSERT_FALSE(output.error) << provider.label << ": " << *output.error;
    EXPECT_TRUE(tools.lookup.calls->empty()) << provider.label;
    const json::Object& answered = as_object(member_array(sent[1], "messages").back());
    EXPECT_EQ(text_of(answered, "role"), "tool") << provider.label;
    // The parser's error text is sent back as the tool turn's content, and the tool never runs.
    EXPECT_EQ(text_of(answered, "content"),
              "arguments are not valid JSON: EOF while parsing an object at line 1 column 7")
        << provider.label;
  }
}

// An OpenAI refusal under an output schema ends the turn at the reply that
// holds it, naming it, with no request to answer again; streamed, its words
// arrive as tokens like any text.
TEST_F(WireProtocolTest, ARefusalFailsTheTurnAtOnceWithItsWords) {
  // Only the adapter factory is used in this test, so the replies, check, stop reasons and usage
  // are left empty.
  const Provider openai{"OpenAI",
                        llm::LlmProvider::kOpenai,
                        [](const std::string& base_url) {
                          return std::make_unique<llm::OpenAiCompatibleAdapter>(
                              llm::LlmProvider::kOpenai, "gpt",
                              std::make_unique<llm::HttpPort>(base_url + "/v1", "key"));
                        },
                        {},
                        {},
                        {},
                        {}};
  const std::string whole = R"({"choices":[{"message":{"role":"assistant","content":null,
    "refusal":"I can't help with that."},"finish_reason":"stop"}]})";
  const std::string streamed =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null,"
      "\"refusal\":\"I can't \"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"refusal\":\"help with that.\"},"
      "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  const json::Value schema = *json::parse(R"({"type":"object","required":["km"]})");
  for (bool stream : {false, true}) {
    Tools tools;
    ChatAgent chat = agent(openai, tools.registry, schema);
    // In stream mode the server sends the given event-stream text as it is, instead of one JSON
    // body.
    server_.expect(stream ? json::to_string(
                                json::Object{{"mode", "stream"}, {"groups", json::Array{streamed}}})
                          : reply_line(*json::parse(whole)));
    std::vector<std::string> tokens;
    StepContext context;
    if (stream) {
      // Only the streamed case gets a token callback; it collects each piece of text in the order
      // it arrives.
      context.on_token = [&](std::uint64_t, std::string_view text) { tokens.emplace_back(text); };
    }
    // One step: one model call, which must end the turn.
    runtime::NodeOutput output = chat.step(testing::state_at_a(asked("How far?")), context);
    // Drains the one request, confirming that exactly one model call was made before the turn
    // ended.
    bodies(1);
    ASSERT_TRUE(output.error) << stream;
    EXPECT_EQ(*output.error, "the model refused to answer: I can't help with that.") << stream;
    const std::vector<std::string> expected_tokens =
        stream ? std::vector<std::string>{"I can't ", "help with that."}
               : std::vector<std::string>{};
    EXPECT_EQ(tokens, expected_tokens);
  }
}

// A prebuilt agent whose model asks for a tool that does not exist, with
// text beside the call and without: every request ends on the user's turn
// (never an assistant turn the service would take as the start of its own
// answer) and none repeats the one before it.
TEST_F(WireProtocolTest, APrebuiltAgentToldOfAnUnknownToolNeverResendsOrEndsOnItsOwnTurn) {
  const std::string usage = R"("usage":{"input_tokens":1,"output_tokens":1})";
  const std::string tool_use = R"({"type":"tool_use","id":"toolu_1","name":"ghost","input":{}})";
  // Reply one has text beside a call to the unknown tool "ghost", reply two has the call alone,
  // and reply three answers.
  const std::string anthropic[] = {
      R"({"content":[{"type":"text","text":"Let me look."},)" + tool_use +
          R"(],"stop_reason":"tool_use",)" + usage + "}",
      R"({"content":[)" + tool_use + R"(],"stop_reason":"tool_use",)" + usage + "}",
      R"({"content":[{"type":"text","text":"FINAL: none"}],"stop_reason":"end_turn",)" + usage +
          "}"};
  auto chat = [](const std::string& content, bool call) {
    // Empty content is sent as null, the way chat services send it beside tool calls.
    json::Object message{{"content", content.empty() ? json::Value(nullptr) : json::Value(content)},
                         {"role", "assistant"}};
    if (call) {
      message.set("tool_calls", *json::parse(R"([{"id":"a1b2c3d4e","type":"function",
        "function":{"name":"ghost","arguments":"{}"}}])"));
    }
    return json::to_string(
        json::Object{{"choices", json::Array{json::Object{{"message", std::move(message)}}}}});
  };
  const std::string chat_replies[] = {chat("Let me look.", true), chat("", true),
                                      chat("FINAL: none", false)};
  for (const Provider& provider : providers()) {
    const bool is_anthropic = provider.provider == llm::LlmProvider::kAnthropic;
    for (const std::string& body : is_anthropic ? anthropic : chat_replies) {
      server_.expect(reply_line(*json::parse(body)));
    }
    // ReActAgent runs directly over a DefaultLlmGateway that holds this provider's adapter, with
    // no scripted gateway in between.
    auto gateway = std::make_shared<llm::DefaultLlmGateway>();
    gateway->register_adapter(provider.adapter(server_.base_url()));
    Tools tools;
    ReActAgent react = ReActAgent("tester", "", gateway).with_tools(tools.registry);
    react.provider = provider.provider;
    react.model = "";
    auto result = react.run(json::Value("question"), json::Object{}, {});
    std::vector<json::Object> sent = bodies(3);
    ASSERT_TRUE(result) << provider.label << ": " << result.error().message();
    // The reasoning matches what the scripted gateway gives: each unknown tool becomes a
    // tool_not_found observation.
    EXPECT_EQ(result->reasoning,
              "thought:Let me look.\nobservation:tool_not_found:ghost\nthought:\n"
              "observation:tool_not_found:ghost\nthought:FINAL: none\nfinal:none")
        << provider.label;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const json::Array& messages = member_array(sent[i], "messages");
      ASSERT_FALSE(messages.empty()) << provider.label;
      // Observations go to the service as user messages, so every request ends on a user turn.
      EXPECT_EQ(text_of(as_object(messages.back()), "role"), "user")
          << provider.label << ", request " << i + 1;
      if (i > 0) {
        // Each request appends a new observation, so no body equals the one before it.
        EXPECT_NE(json::to_string(sent[i]), json::to_string(sent[i - 1]))
            << provider.label << ", request " << i + 1;
      }
    }
  }
}

// A new turn after one that ended on tool results: Mistral, which refuses a
// user turn right after tool results, gets an assistant turn between them;
// the other services get the conversation as it is.
TEST_F(WireProtocolTest, ANewTurnAfterToolResultsKeepsEachServicesOrderOfRoles) {
  // A conversation in channel form whose last turn is a user message right after a tool result.
  const json::Value conversation = *json::parse(R"([{"role":"user","text":"Look it up."},
    {"role":"assistant","text":"","toolCalls":[{"id":"D681PevKs","name":"lookup",
    "arguments":{"q":"Paris"}}]},{"role":"tool","callId":"D681PevKs","name":"lookup",
    "text":"{\"found\":true}"},{"role":"user","text":"And now?"}])");
  const std::string anthropic_done = R"({"content":[{"type":"text","text":"FINAL: ok"}],
    "stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";
  const std::string chat_done =
      R"({"choices":[{"message":{"role":"assistant","content":"FINAL: ok"},"finish_reason":"stop"}]})";
  for (const Provider& provider : providers()) {
    const bool is_anthropic = provider.provider == llm::LlmProvider::kAnthropic;
    Tools tools;
    ChatAgent chat_agent = agent(provider, tools.registry);
    server_.expect(reply_line(*json::parse(is_anthropic ? anthropic_done : chat_done)));
    json::Object channels{{"messages", conversation}};
    runtime::NodeOutput output = testing::run_turn(chat_agent, channels);
    std::vector<json::Object> sent = bodies(1);
    ASSERT_FALSE(output.error) << provider.label << ": " << *output.error;
    provider.check(sent[0], provider.label);
    std::vector<std::string> roles;
    for (const json::Value& message : member_array(sent[0], "messages")) {
      roles.push_back(text_of(as_object(message), "role"));
    }
    // The Messages API carries no system turn in messages and folds the tool result together with
    // the new question into one user turn, which gives three turns. The chat services put the
    // system turn first. Mistral alone gets an extra assistant turn between the tool result and
    // the user.
    const std::vector<std::string> expected =
        is_anthropic ? std::vector<std::string>{"user", "assistant", "user"}
        : provider.provider == llm::LlmProvider::kMistral
            ? std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "user"}
            : std::vector<std::string>{"system", "user", "assistant", "tool", "user"};
    EXPECT_EQ(roles, expected) << provider.label;
  }
}

}  // namespace
}  // namespace quennal::agents
