// The conversation agent of user graphs, one step at a time: what each
// request carries, and a whole turn with a tool in each service's wire
// format against a scripted server on 127.0.0.1.
#include "agents-core/chat_agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "graph-runtime/channels.h"
#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::agents {
namespace {

using testing::RecordingTool;
using testing::reply;
using testing::run_turn;
using testing::ScriptedGateway;
using testing::tool_definition;

// Builds the channels for one user question plus an "orders" channel holding [42], which no
// setting of the agent refers to unless a test names it as a context channel.
json::Object asked(std::string question) {
  return json::Object{
      {"messages", json::Array{json::Object{{"role", "user"}, {"text", std::move(question)}}}},
      {"orders", json::Array{42}}};
}

// The factory hands out a SharedGateway over one ScriptedGateway, so every request the agent
// makes, through whichever gateway it asks for, lands in the same recorded list.
TEST(ChatAgentTest, EachRequestCarriesTheSettingsAndOnlyTheNamedChannels) {
  // The one reply is JSON text; because an output schema is set, the test expects the answer
  // stored as the parsed object {"n":1}, not as the string.
  auto gateway = std::make_shared<ScriptedGateway>(std::vector<llm::LlmResult>{reply("{\"n\":1}")});
  ChatSettings settings;
  settings.system_prompt = "Be brief.";
  settings.context_channels = {"orders"};
  settings.output_channel = "out";
  settings.output_schema = json::Object{{"type", "object"}};
  settings.temperature = 0.2;
  settings.max_tokens = 300;
  settings.stop_sequences = std::vector<std::string>{"END"};
  ChatAgent agent(settings, std::make_shared<InMemoryToolRegistry>(), llm::LlmProvider::kMistral,
                  "m", "mistral", [gateway](std::uint64_t) {
                    return std::make_unique<testing::SharedGateway>(gateway);
                  });
  json::Object channels = asked("How many?");
  runtime::NodeOutput output = run_turn(agent, channels);
  ASSERT_FALSE(output.error) << *output.error;
  ASSERT_EQ(gateway->requests().size(), 1u);
  const llm::LlmRequest& sent = gateway->requests()[0];
  // The prompt is the settings' prompt, a blank line, then each named context channel as "name:
  // value" in compact JSON; "messages" is left out because only "orders" is named.
  EXPECT_EQ(sent.system, "Be brief.\n\norders: [42]");
  EXPECT_EQ(sent.messages, (std::vector<llm::LlmMessage>{{"user", "How many?"}}));
  EXPECT_EQ(sent.temperature, 0.2);
  EXPECT_EQ(sent.max_tokens, 300u);
  EXPECT_EQ(sent.stop_sequences, settings.stop_sequences);
  EXPECT_EQ(sent.response_schema, settings.output_schema);
  // Nothing is registered in the tool registry, so the request carries no tool list at all.
  EXPECT_FALSE(sent.tools);
  EXPECT_EQ(*output.update.find("out")->as_object().find("answer"),
            json::Value(json::Object{{"n", 1}}));
}

// Three calls in one reply: one to a registered tool, one to a name nobody registered, one whose
// handler returns an error; each must still be answered, in call order, by a "tool" message tied
// to its call id.
TEST(ChatAgentTest, EachCallIsAnsweredTiedToItsIdWhateverBecameOfIt) {
  RecordingTool first;
  RecordingTool failing;
  failing.outcome = std::unexpected(std::string("disk full"));
  auto tools = std::make_shared<InMemoryToolRegistry>();
  tools->register_tool(tool_definition("first"), first.handler());
  tools->register_tool(tool_definition("save"), failing.handler());
  // testing::call gives each call the id "call-" plus its name, so "ghost" becomes "call-ghost".
  llm::LlmResult calling = reply("", std::vector{testing::call("first", json::Object{{"n", 1}}),
                                                 testing::call("ghost"), testing::call("save")});
  // The first request gets the tool calls and the second the final text; any further request would
  // get "FINAL: ok" again.
  auto gateway =
      std::make_shared<ScriptedGateway>(std::vector<llm::LlmResult>{calling, reply("FINAL: ok")});
  ChatSettings settings;
  settings.output_channel = "out";
  ChatAgent agent(
      settings, tools, llm::LlmProvider::kAnthropic, "m", "anthropic",
      [gateway](std::uint64_t) { return std::make_unique<testing::SharedGateway>(gateway); });
  json::Object channels = asked("Go");
  runtime::NodeOutput output = run_turn(agent, channels);
  ASSERT_FALSE(output.error) << *output.error;
  ASSERT_EQ(gateway->requests().size(), 2u);
  // An unknown tool answers "tool_not_found:" plus its name, and a failing one "tool_error:" plus
  // its error text, instead of ending the turn.
  EXPECT_EQ(gateway->requests()[1].messages,
            (std::vector<llm::LlmMessage>{{"user", "Go"},
                                          {"assistant", "", *calling->tool_calls},
                                          {"tool", "done", {}, "call-first"},
                                          {"tool", "tool_not_found:ghost", {}, "call-ghost"},
                                          {"tool", "tool_error:disk full", {}, "call-save"}}));
  // Only "first" recorded a call; "ghost" never reached a handler.
  EXPECT_EQ(*first.calls, (std::vector<json::Value>{json::Object{{"n", 1}}}));
}

// One service's wire format: how to build its adapter against a base URL, two canned HTTP bodies,
// and where its second request keeps the tool result.
struct Service {
  std::string label;
  llm::LlmProvider provider;
  std::function<std::unique_ptr<llm::LlmProviderAdapter>(const std::string&)> adapter;
  std::string tool_turn;  // a reply asking for lookup {"order": 42}, id "c1"
  std::string answer;     // a reply with the text "Shipped."
  // The tool result of the second request: its call id and its text.
  std::function<std::pair<std::string, std::string>(const json::Object& body)> result_of;
};

// Assumes the body has a non-empty "messages" array whose last entry is an object.
const json::Object& last_message(const json::Object& body) {
  return body.find("messages")->as_array().back().as_object();
}

std::vector<Service> services() {
  return {
      {"Anthropic", llm::LlmProvider::kAnthropic,
       [](const std::string& base_url) {
         return std::make_unique<llm::AnthropicAdapter>(
             "claude-sonnet-4-6", std::make_unique<llm::HttpAnthropicPort>("key", base_url));
       },
       R"({"content":[{"type":"tool_use","id":"c1","name":"lookup","input":{"order":42}}],
           "stop_reason":"tool_use","usage":{"input_tokens":9,"output_tokens":4}})",
       R"({"content":[{"type":"text","text":"Shipped."}],"stop_reason":"end_turn",
           "usage":{"input_tokens":12,"output_tokens":2}})",
       [](const json::Object& body) {
         // Anthropic carries the result as the first content block of the last message, with its
         // id under "tool_use_id".
         const json::Object& block =
             last_message(body).find("content")->as_array().front().as_object();
         return std::pair(block.find("tool_use_id")->as_string(),
                          block.find("content")->as_string());
       }},
      {"OpenAI-compatible", llm::LlmProvider::kOpenai,
       [](const std::string& base_url) {
         return std::make_unique<llm::OpenAiCompatibleAdapter>(
             llm::LlmProvider::kOpenai, "m",
             std::make_unique<llm::HttpPort>(base_url + "/v1", std::nullopt));
       },
       R"({"choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",
           "content":null,"tool_calls":[{"id":"c1","type":"function","function":{
           "name":"lookup","arguments":"{\"order\":42}"}}]}}]})",
       R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",
           "content":"Shipped."}}]})",
       [](const json::Object& body) {
         // The OpenAI-compatible format carries the result as the last message itself, with its id
         // under "tool_call_id".
         const json::Object& message = last_message(body);
         return std::pair(message.find("tool_call_id")->as_string(),
                          message.find("content")->as_string());
       }},
  };
}

TEST(ChatAgentTest, AWholeTurnWithAToolInEachWireFormat) {
  // Clears the proxy variables so the HTTP ports connect to the local server directly.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  for (const Service& service : services()) {
    SCOPED_TRACE(service.label);
    test_support::ScriptedModelServer server;
    RecordingTool lookup{json::Object{{"status", "shipped"}}};
    auto tools = std::make_shared<InMemoryToolRegistry>();
    tools->register_tool(tool_definition("lookup"), lookup.handler());
    ChatSettings settings;
    settings.output_channel = "out";
    // The factory captures the service and server by reference and builds a fresh
    // DefaultLlmGateway with the service's adapter on every call.
    ChatAgent agent(settings, tools, service.provider, "", service.label, [&](std::uint64_t) {
      auto gateway = std::make_unique<llm::DefaultLlmGateway>();
      gateway->register_adapter(service.adapter(server.base_url()));
      return gateway;
    });
    // Queues the tool-call reply, then the answer, each as {"status":200,"body":...}; parsing and
    // writing again turns the multi-line raw string into compact JSON.
    for (const std::string& body : {service.tool_turn, service.answer}) {
      server.expect(json::to_string(
          json::Object{{"status", 200}, {"body", json::to_string(*json::parse(body))}}));
    }
    json::Object channels = asked("Where is 42?");
    runtime::NodeOutput output = run_turn(agent, channels);
    ASSERT_FALSE(output.error) << *output.error;
    // The first recorded() call consumes the first request, so the next one returns the second
    // request, the one that carries the tool result.
    server.recorded();
    json::Value second = *json::parse(server.recorded().as_object().find("body")->as_string());
    EXPECT_EQ(service.result_of(second.as_object()),
              std::pair(std::string("c1"), std::string(R"({"status":"shipped"})")));
    const std::vector<json::Value> looked_up{json::Object{{"order", 42}}};
    EXPECT_EQ(*lookup.calls, looked_up);
    // The final text reaches the output channel as a plain string, since no output schema is set.
    EXPECT_EQ(*output.update.find("out")->as_object().find("answer"), json::Value("Shipped."));
    EXPECT_EQ(channels.find("messages")->as_array().size(), 3u);  // user, assistant, tool
  }
}

}  // namespace
}  // namespace quennal::agents
