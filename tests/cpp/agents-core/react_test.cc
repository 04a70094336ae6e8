/*
 * Tests ReActAgent, a loop that sends the input and state to a gateway and reads each reply as
 * tool requests or a final answer. It runs requested tools from an InMemoryToolRegistry and feeds
 * their results back as observations, until a reply requests nothing or max_iterations requests
 * are spent. Tool requests come from a reply's native tool calls or, when there are none, from an
 * "ACTION: name args" line read by parse_action. Each step is logged in the reasoning string as
 * thought:, observation: and final: lines. A tool that needs approval stops the run with an
 * approval request unless ApprovedTools names it.
 */
#include "agents-core/react.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "json/writer.h"

namespace quennal::agents {
namespace {

using testing::call;
using testing::RecordingTool;
using testing::reply;
using testing::ScriptedGateway;
using testing::tool_definition;

// registry_ persists across run calls within one test, while gateway_ is replaced on each run, so
// requests() shows only the latest run.
class ReActAgentTest : public ::testing::Test {
 protected:
  // Runs an agent over the script with the registry (when any) and returns
  // its outcome; the requests stay in gateway_.
  std::expected<AgentResult, llm::LlmError> run(std::vector<llm::LlmResult> script,
                                                ApprovedTools approved = {},
                                                std::size_t max_iterations = 6) {
    // A new gateway per run keeps the requests from earlier runs out of requests().
    gateway_ = std::make_shared<ScriptedGateway>(std::move(script));
    ReActAgent agent("tester", "Tests the loop.", gateway_);
    // with_tools is applied only once a tool has been added; otherwise the agent runs with no
    // registry at all.
    if (registry_) agent = std::move(agent).with_tools(registry_);
    agent.max_iterations = max_iterations;
    // The input is the string "question" and the state holds a single channel, so the first user
    // message is built from these two values.
    return agent.run(json::Value("question"), json::Object{{"topic", "refunds"}}, approved);
  }

  void add_tool(const std::string& name, const RecordingTool& tool,
                bool requires_approval = false) {
    // The registry is created on the first add_tool, so tests that add no tool run without one.
    if (!registry_) registry_ = std::make_shared<InMemoryToolRegistry>();
    registry_->register_tool(tool_definition(name, requires_approval), tool.handler());
  }

  const std::vector<llm::LlmRequest>& requests() const { return gateway_->requests(); }

  std::shared_ptr<InMemoryToolRegistry> registry_;
  std::shared_ptr<ScriptedGateway> gateway_;
};

TEST_F(ReActAgentTest, RepliesWithoutToolRequestEndTheRun) {
  struct Case {
    std::string content;
    std::string reasoning;
  };
  // Text is trimmed for the thought line. The answer is whatever follows the first "FINAL:", with
  // its leading spaces removed, or the whole trimmed text when there is no marker. A lowercase
  // "action:" is not an action line, and an empty reply yields an empty answer.
  const std::vector<Case> cases = {
      {"FINAL: done", "thought:FINAL: done\nfinal:done"},
      {"  It is sunny.\n", "thought:It is sunny.\nfinal:It is sunny."},
      {"Reasoned a lot.\nFINAL:  42  \nFINAL: 43",
       "thought:Reasoned a lot.\nFINAL:  42  \nFINAL: 43\nfinal:42  \nFINAL: 43"},
      {"action: lookup {}", "thought:action: lookup {}\nfinal:action: lookup {}"},
      {"", "thought:\nfinal:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto result = run({reply(c.content)});
    ASSERT_TRUE(result);
    // The fields are the reasoning, the approval requests and requires_human_review; a plain
    // answer has no requests and needs no review.
    EXPECT_EQ(*result, (AgentResult{c.reasoning, {}, false}));
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(ReActAgentTest, FirstRequestCarriesInputStateAndSettings) {
  gateway_ = std::make_shared<ScriptedGateway>(std::vector<llm::LlmResult>{reply("FINAL: ok")});
  ReActAgent agent("tester", "Tests the loop.", gateway_);
  agent.model = "mistral-small-latest";
  agent.provider = llm::LlmProvider::kMistral;
  agent.system_prompt = "Be brief.";
  // The state's keys arrive as "b" then "a" but are serialized sorted, as the expected message
  // shows.
  ASSERT_TRUE(agent.run(json::Array{1, "two"}, json::Object{{"b", 2}, {"a", json::Object{}}}, {}));

  ASSERT_EQ(requests().size(), 1u);
  const llm::LlmRequest& sent = requests()[0];
  EXPECT_EQ(sent.provider, llm::LlmProvider::kMistral);
  EXPECT_EQ(sent.model, "mistral-small-latest");
  EXPECT_EQ(sent.system, "Be brief.");
  EXPECT_EQ(
      sent.messages,
      (std::vector<llm::LlmMessage>{{"user", "Input: [1,\"two\"]\nState: {\"a\":{},\"b\":2}"}}));
  // Without a registry the tools field is absent, and temperature and max_tokens stay unset unless
  // configured.
  EXPECT_FALSE(sent.tools);
  EXPECT_FALSE(sent.temperature);
  EXPECT_FALSE(sent.max_tokens);
}

TEST_F(ReActAgentTest, DefaultsAfterConstruction) {
  ReActAgent agent("tester", "Tests the loop.",
                   std::make_shared<ScriptedGateway>(std::vector<llm::LlmResult>{reply("")}));
  EXPECT_EQ(agent.model, "claude-opus-4-8");
  EXPECT_EQ(agent.provider, llm::LlmProvider::kAnthropic);
  EXPECT_EQ(agent.max_iterations, 6u);
  EXPECT_FALSE(agent.system_prompt);
  // With no registry there is nothing to advertise, so build_tool_defs yields an empty optional.
  EXPECT_FALSE(agent.build_tool_defs());
}

TEST_F(ReActAgentTest, ActionLineRunsTheToolAndFeedsTheObservationBack) {
  RecordingTool lookup;
  lookup.outcome = json::Object{{"rows", 3}};
  add_tool("lookup", lookup);
  // Leading spaces before ACTION are accepted, and the JSON after the tool name becomes the tool's
  // argument; the result comes back as compact JSON.
  auto result = run({reply("  ACTION: lookup {\"id\": 7}"), reply("FINAL: three rows")});

  ASSERT_TRUE(result);
  EXPECT_EQ(result->reasoning,
            "thought:ACTION: lookup {\"id\": 7}\nobservation:{\"rows\":3}\n"
            "thought:FINAL: three rows\nfinal:three rows");
  EXPECT_EQ(*lookup.calls, (std::vector<json::Value>{json::Object{{"id", 7}}}));
  ASSERT_EQ(requests().size(), 2u);
  // The history is the first user message, the assistant's reply trimmed of its leading spaces,
  // and the observation sent as a user turn.
  const auto& history = requests()[1].messages;
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1], (llm::LlmMessage{"assistant", "ACTION: lookup {\"id\": 7}"}));
  EXPECT_EQ(history[2], (llm::LlmMessage{"user", "observation:{\"rows\":3}"}));
}

TEST(ParseActionTest, ReadsNameAndArguments) {
  struct Case {
    std::string text;
    Action action;
  };
  // The name is the first word after trimming. The rest must parse wholly as one JSON value, which
  // is kept whatever its type; otherwise, with trailing text or no JSON, the arguments fall back
  // to an empty object.
  const std::vector<Case> cases = {
      {"lookup {\"q\": 1}", {"lookup", json::Object{{"q", 1}}}},
      {"lookup", {"lookup", json::Object{}}},
      {"  lookup  \t ", {"lookup", json::Object{}}},
      {"lookup not json", {"lookup", json::Object{}}},
      {"lookup {\"q\": 1} trailing", {"lookup", json::Object{}}},
      {"lookup [1, 2]", {"lookup", json::Array{1, 2}}},
      {"lookup \"text\"", {"lookup", json::Value("text")}},
      {"lookup\n{\"q\":true}\n", {"lookup", json::Object{{"q", true}}}},
      // U+00A0 and U+3000 are white space too.
      {"lookup\u00a0{\"q\":1}", {"lookup", json::Object{{"q", 1}}}},
      {"\u3000lookup", {"lookup", json::Object{}}},
      {"", {"", json::Object{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_action(c.text), c.action);
  }
}

TEST_F(ReActAgentTest, ToolCallsRunInOrderAndAnswerAsObservations) {
  RecordingTool first;
  RecordingTool second;
  second.outcome = json::Value(5);
  add_tool("first", first);
  add_tool("second", second);
  // Reply one carries no text and two calls, reply two carries text and one call, and reply three
  // ends the run.
  auto result = run({reply("", std::vector{call("first", json::Object{{"n", 1}}), call("second")}),
                     reply("I will check.", std::vector{call("second")}), reply("FINAL: ok")});

  ASSERT_TRUE(result);
  // Each call's result becomes an observation in call order, with first's default outcome "done".
  // An empty reply still logs a bare "thought:" line.
  EXPECT_EQ(result->reasoning,
            "thought:\nobservation:\"done\"\nobservation:5\n"
            "thought:I will check.\nobservation:5\nthought:FINAL: ok\nfinal:ok");
  EXPECT_EQ(*first.calls, (std::vector<json::Value>{json::Object{{"n", 1}}}));
  EXPECT_EQ(second.calls->size(), 2u);
  // An empty reply is not added to the history; a non-empty one is.
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[2].messages, (std::vector<llm::LlmMessage>{requests()[0].messages[0],
                                                                  {"user", "observation:\"done\""},
                                                                  {"user", "observation:5"},
                                                                  {"assistant", "I will check."},
                                                                  {"user", "observation:5"}}));
}

TEST_F(ReActAgentTest, RepliesCutShortByTheTokenLimitAreRefused) {
  // Both spellings of truncation, "max_tokens" and "length", make the run fail rather than use the
  // partial text.
  for (std::string reason : {"max_tokens", "length"}) {
    llm::LlmResult cut = reply("Once upon");
    cut->stop_reason = reason;
    auto result = run({cut});
    ASSERT_FALSE(result) << reason;
    EXPECT_NE(result.error().message().find("cut short by its token limit"), std::string::npos);
  }
}

TEST_F(ReActAgentTest, EmptyToolCallListCountsAsNone) {
  add_tool("first", RecordingTool{});
  // An empty tool-call list is treated like none, so the ACTION line in the text is parsed and
  // runs.
  auto result = run({reply("ACTION: first", std::vector<llm::LlmToolCall>{}), reply("FINAL: x")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reasoning,
            "thought:ACTION: first\nobservation:\"done\"\nthought:FINAL: x\nfinal:x");
}

// The model is told, so no request ends on its own turn or repeats the one
// before it.
TEST_F(ReActAgentTest, UnknownToolIsRecordedAndToldToTheModel) {
  // registry_ persists, so the second pass has a registry holding only "known". Both passes must
  // give the same tool_not_found observations.
  for (bool with_registry : {false, true}) {
    SCOPED_TRACE(with_registry);
    if (with_registry) add_tool("known", RecordingTool{});
    auto result = run({reply("ACTION: missing {}"), reply("", std::vector{call("ghost")}),
                       reply("FINAL: gave up")});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reasoning,
              "thought:ACTION: missing {}\nobservation:tool_not_found:missing\nthought:\n"
              "observation:tool_not_found:ghost\nthought:FINAL: gave up\nfinal:gave up");
    ASSERT_EQ(requests().size(), 3u);
    const std::vector<llm::LlmMessage> first = requests()[0].messages;
    std::vector<llm::LlmMessage> second = first;
    second.push_back({"assistant", "ACTION: missing {}"});
    second.push_back({"user", "observation:tool_not_found:missing"});
    EXPECT_EQ(requests()[1].messages, second);
    std::vector<llm::LlmMessage> third = second;
    third.push_back({"user", "observation:tool_not_found:ghost"});
    EXPECT_EQ(requests()[2].messages, third);
  }
}

TEST_F(ReActAgentTest, ToolErrorsBecomeObservations) {
  RecordingTool failing;
  // A tool error is prefixed with "tool_error:" and the whole observation is JSON-encoded as a
  // string, hence the escaped quotes in the expected text.
  failing.outcome = std::unexpected(std::string("disk \"full\""));
  add_tool("save", failing);
  auto result = run({reply("ACTION: save"), reply("FINAL: could not save")});

  ASSERT_TRUE(result);
  const std::string observation = "observation:\"tool_error:disk \\\"full\\\"\"";
  EXPECT_EQ(result->reasoning, "thought:ACTION: save\n" + observation +
                                   "\nthought:FINAL: could not save\nfinal:could not save");
  EXPECT_EQ(requests()[1].messages.back(), (llm::LlmMessage{"user", observation}));
}

TEST_F(ReActAgentTest, ToolNeedingApprovalStopsTheRunUnlessApproved) {
  RecordingTool refund;
  RecordingTool after;
  add_tool("refund", refund, /*requires_approval=*/true);
  add_tool("after", after);
  const std::vector<llm::LlmResult> script = {
      reply("Refunding.", std::vector{call("refund", json::Object{{"amount", 5}}), call("after")}),
      reply("FINAL: refunded")};

  // Without approval the run stops at the gated call: no call in that reply runs, not even
  // "after", and no second request is sent.
  auto stopped = run(script);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(
      *stopped,
      (AgentResult{"thought:Refunding.\nobservation:approval_required:refund",
                   {{"tool:refund", "Tool 'refund' requires human approval before execution."}},
                   true}));
  EXPECT_TRUE(refund.calls->empty());
  EXPECT_TRUE(after.calls->empty());
  EXPECT_EQ(requests().size(), 1u);

  // Approving refund lets both calls of the first reply run in order, and the run reaches its
  // final answer.
  auto approved = run(script, {"refund"});
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->reasoning,
            "thought:Refunding.\nobservation:\"done\"\nobservation:\"done\"\n"
            "thought:FINAL: refunded\nfinal:refunded");
  EXPECT_FALSE(approved->requires_human_review);
  EXPECT_EQ(*refund.calls, (std::vector<json::Value>{json::Object{{"amount", 5}}}));
  EXPECT_EQ(after.calls->size(), 1u);
}

TEST_F(ReActAgentTest, ActionOnToolNeedingApprovalStopsToo) {
  add_tool("refund", RecordingTool{}, /*requires_approval=*/true);
  auto result = run({reply("ACTION: refund {\"amount\": 5}")});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->requires_human_review);
  EXPECT_EQ(result->reasoning,
            "thought:ACTION: refund {\"amount\": 5}\nobservation:approval_required:refund");
}

TEST_F(ReActAgentTest, IterationBoundEndsWithoutFinal) {
  RecordingTool loop;
  add_tool("loop", loop);
  // The single scripted reply is answered for all six requests of the default bound. Each one asks
  // for the tool, so the run ends at the bound with no final line.
  auto result = run({reply("ACTION: loop")});
  ASSERT_TRUE(result);
  EXPECT_EQ(requests().size(), 6u);
  EXPECT_EQ(loop.calls->size(), 6u);
  EXPECT_THAT(result->reasoning, ::testing::Not(::testing::HasSubstr("final:")));

  // With max_iterations 0 no request is sent and the result is a default AgentResult.
  auto none = run({reply("FINAL: never asked")}, {}, /*max_iterations=*/0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(*none, AgentResult{});
}

TEST_F(ReActAgentTest, GatewayErrorEndsTheRun) {
  add_tool("lookup", RecordingTool{});
  const llm::LlmError failure = llm::LlmError::provider("connection refused");
  // The failure on the second request is returned unchanged, after the first reply's tool has
  // already run.
  auto result = run({reply("ACTION: lookup"), std::unexpected(failure)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), failure);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ReActAgentTest, OnlyToolsWithParametersAreAdvertised) {
  RecordingTool hidden;
  registry_ = std::make_shared<InMemoryToolRegistry>();
  // A tool with no parameters schema still runs from an ACTION line but is not advertised, and the
  // tools field is then absent rather than empty.
  registry_->register_tool(tool_definition("hidden", false, std::nullopt), hidden.handler());
  auto result = run({reply("ACTION: hidden"), reply("FINAL: ok")});
  ASSERT_TRUE(result);
  EXPECT_EQ(hidden.calls->size(), 1u);
  EXPECT_FALSE(requests()[0].tools);  // absent, not empty

  // registry_ still holds "hidden", so this run has two tools and advertises only "shown", with
  // the fixture's default description and object schema.
  registry_->register_tool(tool_definition("shown"), RecordingTool{}.handler());
  ASSERT_TRUE(run({reply("FINAL: ok")}));
  ASSERT_TRUE(requests()[0].tools);
  EXPECT_EQ(*requests()[0].tools,
            (std::vector<llm::LlmToolDef>{
                {"shown", "The shown tool.", json::Object{{"type", "object"}}}}));
}

TEST(ToolRegistryTest, ResolveIsExactAndRegisterReplaces) {
  InMemoryToolRegistry registry;
  EXPECT_EQ(registry.resolve("refund"), nullptr);
  // Registering "refund" again replaces the first entry, so the registry ends with one tool that
  // requires approval.
  registry.register_tool(tool_definition("refund"), testing::RecordingTool{}.handler());
  registry.register_tool(tool_definition("refund", /*requires_approval=*/true),
                         testing::RecordingTool{}.handler());
  ASSERT_NE(registry.resolve("refund"), nullptr);
  EXPECT_TRUE(registry.resolve("refund")->definition.requires_approval);
  EXPECT_EQ(registry.resolve("Refund"), nullptr);
  EXPECT_EQ(registry.resolve("refund "), nullptr);
  EXPECT_EQ(registry.tools().size(), 1u);
}

TEST(AgentResultTest, JsonFormHasSortedKeys) {
  // Each approval request serializes as {reason, subject}, and the top-level keys come out sorted.
  const AgentResult result{"thought:x", {{"tool:refund", "why"}}, true};
  EXPECT_EQ(json::to_string(to_json(result)),
            "{\"approvalRequests\":[{\"reason\":\"why\",\"subject\":\"tool:refund\"}],"
            "\"reasoning\":\"thought:x\",\"requiresHumanReview\":true}");
}

}  // namespace
}  // namespace quennal::agents
