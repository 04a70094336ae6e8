// Streamed replies on the wire, against the scripted server on 127.0.0.1
// (tests/servers/llm_server.py) sending server-sent events group by group:
// the server sends a group only once the client has taken the text before
// it, so a test that ends at all proves the text arrived as it came.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/env.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::llm {
namespace {

using namespace std::chrono_literals;

// The fixture shares one scripted server across the whole suite. It is created once before the
// first test and deleted after the last, so every test must leave the server's script consumed.
class StreamingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxy variables are cleared so a client that honours them goes straight to the local server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    // adapter_from_env is given the variable name STREAM_TEST_KEY in each Endpoint, so it has to
    // be set before any adapter is built.
    setenv("STREAM_TEST_KEY", "sk-stream", 1);
    server_ = new test_support::ScriptedModelServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each call builds a new adapter that speaks the given protocol to the scripted server, under
  // provider kOpenai and model "m".
  static std::unique_ptr<LlmProviderAdapter> adapter(EndpointProtocol protocol) {
    auto made = adapter_from_env({LlmProvider::kOpenai, "m", false},
                                 Endpoint{server_->base_url(), "STREAM_TEST_KEY", protocol});
    return std::move(*made);
  }

  // Builds the script for one streamed reply: its status, stream mode and the groups of raw event
  // text the server sends one at a time.
  static std::string stream_reply(const std::vector<std::string>& groups, long status = 200) {
    json::Array texts;
    for (const std::string& group : groups) texts.emplace_back(group);
    return json::to_string(
        json::Object{{"status", status}, {"mode", "stream"}, {"groups", std::move(texts)}});
  }

  // Builds the script for one unstreamed reply: its status and the body sent whole.
  static std::string whole_reply(const std::string& body, long status = 200) {
    return json::to_string(json::Object{{"status", status}, {"body", body}});
  }

  static test_support::ScriptedModelServer* server_;
};

test_support::ScriptedModelServer* StreamingTest::server_ = nullptr;

// The smallest request the adapters need: a provider, model "m" and one user message "hi".
LlmRequest request() {
  return {.provider = LlmProvider::kOpenai, .model = "m", .messages = {{"user", "hi"}}};
}

// Renders one event in wire form. For example, sse("x", "ping") gives "event: ping\ndata: x\n\n".
// line_end lets a case use CRLF instead.
std::string sse(std::string_view data, std::string_view type = "",
                std::string_view line_end = "\n") {
  std::string event;
  if (!type.empty()) event += "event: " + std::string(type) + std::string(line_end);
  return event + "data: " + std::string(data) + std::string(line_end) + std::string(line_end);
}

// Pairs a streamed reply with its unstreamed equivalent, so the two results can be compared.
struct Protocol {
  EndpointProtocol protocol;
  std::string name;
  std::vector<std::string> groups;  // each but the last ends with one piece of text
  std::string whole;                // the same reply, unstreamed
};

// For each protocol, the first group ends with the text "Hel" and the second with "lo", so the
// callback fires once per group. The last group splits the tool input over two deltas, {"q": and
// 1}, which must join into {"q":1}. In the Anthropic stream, the output count 6 from message_delta
// must replace the 1 from message_start, giving the whole reply's usage of 5 in and 6 out.
std::vector<Protocol> protocols() {
  return {
      {EndpointProtocol::kAnthropicMessages,
       "anthropic",
       {sse(R"({"type":"message_start","message":{"id":"m1","content":[],)"
            R"("usage":{"input_tokens":5,"output_tokens":1}}})",
            "message_start") +
            sse(R"({"type":"content_block_start","index":0,)"
                R"("content_block":{"type":"text","text":""}})",
                "content_block_start") +
            sse(R"({"type":"ping"})", "ping") +
            sse(R"({"type":"content_block_delta","index":0,)"
                R"("delta":{"type":"text_delta","text":"Hel"}})",
                "content_block_delta"),
        sse(R"({"type":"content_block_delta","index":0,)"
            R"("delta":{"type":"text_delta","text":"lo"}})",
            "content_block_delta", "\r\n"),
        sse(R"({"type":"content_block_stop","index":0})", "content_block_stop") +
            sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                R"("id":"t1","name":"search","input":{}}})",
                "content_block_start") +
            sse(R"({"type":"content_block_delta","index":1,)"
                R"("delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})") +
            sse(R"({"type":"content_block_delta","index":1,)"
                R"("delta":{"type":"input_json_delta","partial_json":"1}"}})") +
            sse(R"({"type":"content_block_stop","index":1})") +
            sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                R"("usage":{"output_tokens":6}})") +
            sse(R"({"type":"message_stop"})")},
       R"({"content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1",)"
       R"("name":"search","input":{"q":1}}],"stop_reason":"tool_use",)"
       R"("usage":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":0,)"
       R"("cache_creation_input_tokens":0}})"},
      {EndpointProtocol::kOpenAiCompatible,
       "openai-compatible",
       {sse(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})"),
        sse(R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})", "", "\r\n"),
        sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1",)"
            R"("type":"function","function":{"name":"search","arguments":"{\"q\":"}}]}}]})") +
            sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
                R"("function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})") +
            sse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6}})") +
            sse("[DONE]")},
       R"({"choices":[{"message":{"content":"Hello","tool_calls":[{"id":"c1",)"
       R"("type":"function","function":{"name":"search","arguments":"{\"q\":1}"}}]},)"
       R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":6}})"},
  };
}

// Each protocol is asked twice: first unstreamed, to get the reference result, then streamed.
TEST_F(StreamingTest, AStreamedReplyIsTheUnstreamedOneWithItsTextAsItCame) {
  for (const Protocol& p : protocols()) {
    server_->expect(whole_reply(p.whole));
    LlmResult whole = adapter(p.protocol)->complete(request());
    // recorded is called after each exchange even when its value is unused, so every expect is
    // matched by one recorded before the next.
    server_->recorded();
    ASSERT_TRUE(whole) << p.name << ": " << whole.error().message();

    server_->expect(stream_reply(p.groups));
    std::vector<std::string> pieces;
    LlmResult streamed =
        adapter(p.protocol)->complete_streamed(request(), [&](std::string_view text) {
          pieces.emplace_back(text);
          server_->proceed();
        });
    // The recorded request is an object whose "body" is the raw text sent, so it is parsed again
    // to inspect the stream flag.
    json::Value sent = *json::parse(server_->recorded().as_object().find("body")->as_string());
    const json::Value* stream = sent.as_object().find("stream");
    ASSERT_NE(stream, nullptr) << p.name;
    EXPECT_EQ(*stream, json::Value(true)) << p.name;
    ASSERT_TRUE(streamed) << p.name << ": " << streamed.error().message();
    // The streamed result must equal the unstreamed one field for field, including tool calls and
    // usage.
    EXPECT_EQ(*streamed, *whole) << p.name;
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"})) << p.name;
  }
}

// Tool call deltas at indexes 0, 1, ..., count - 1, each with a name.
std::string numbered_calls(int count) {
  std::string calls;
  for (int i = 0; i < count; ++i) {
    if (!calls.empty()) calls += ',';
    calls += R"({"index":)" + std::to_string(i) + R"(,"function":{"name":"f"}})";
  }
  return calls;
}

// Failures are expected as "provider error: " followed by the service name and the text in seen.
// That prefix is checked and stripped so the table holds only the rest. Successes are compared by
// their content.
TEST_F(StreamingTest, WhatACallerSeesOfStreamsThatGoWrong) {
  const std::string decode = "response decode failed: ";
  struct Case {
    std::string label;
    EndpointProtocol protocol;
    std::string reply;
    std::string seen;  // after "provider error: {service} ", or the answer
  };
  // The cases show several behaviours. A stream cut inside tool input, or mid-event, is an error
  // rather than a partial answer. A non-200 status is reported without the decode prefix. An
  // unstreamed reply to a streamed request is still accepted as the answer.
  const Case cases[] = {
      {"an error event", EndpointProtocol::kAnthropicMessages,
       stream_reply({sse(R"({"type":"error","error":{"type":"overloaded_error",)"
                         R"("message":"Overloaded"}})",
                         "error")}),
       decode + "the reply holds an error instead of an answer: Overloaded"},
      {"no message", EndpointProtocol::kAnthropicMessages,
       stream_reply({sse(R"({"type":"ping"})", "ping")}), decode + "the stream held no message"},
      {"a delta for a block that never started", EndpointProtocol::kAnthropicMessages,
       stream_reply({sse(R"({"type":"content_block_delta","index":3,"delta":{"text":"x"}})")}),
       decode + "an event names a content block that did not start"},
      {"a stream cut inside tool input", EndpointProtocol::kAnthropicMessages,
       stream_reply({sse(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
                     sse(R"({"type":"content_block_start","index":0,)"
                         R"("content_block":{"type":"tool_use","id":"t","name":"f"}})") +
                     sse(R"({"type":"content_block_delta","index":0,)"
                         R"("delta":{"type":"input_json_delta","partial_json":"{\"a\""}})")}),
       decode + "the stream ended before the reply did"},
      {"the text of a block of another type is no part of the answer",
       EndpointProtocol::kAnthropicMessages,
       stream_reply({sse(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
                     sse(R"({"type":"content_block_start","index":0,)"
                         R"("content_block":{"type":"thinking","text":"hmm"}})") +
                     sse(R"({"type":"content_block_start","index":1,)"
                         R"("content_block":{"type":"text","text":"ok"}})") +
                     sse(R"({"type":"message_stop"})")}),
       "ok"},
      {"a stream that breaks off mid-event", EndpointProtocol::kAnthropicMessages,
       stream_reply({sse(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
                     sse(R"({"type":"content_block_start","index":0,)"
                         R"("content_block":{"type":"text","text":"Hel"}})") +
                     "event: content_block_delta\ndata: {\"type\":\"content_blo"}),
       decode + "the stream ended before the reply did"},
      {"a stream that breaks off mid-event", EndpointProtocol::kOpenAiCompatible,
       stream_reply({sse(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
                     "data: {\"choices\":[{\"ind"}),
       decode + "the stream ended before the reply did"},
      {"an error chunk mid-stream", EndpointProtocol::kOpenAiCompatible,
       stream_reply({sse(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
                     sse(R"({"error":{"message":"model overloaded"}})")}),
       decode + "the reply holds an error instead of an answer: model overloaded"},
      {"a chunk that is not JSON", EndpointProtocol::kOpenAiCompatible,
       stream_reply({sse("{oops")}),
       decode + "stream chunk: key must be a string at line 1 column 2"},
      {"no choice", EndpointProtocol::kOpenAiCompatible,
       stream_reply({sse(R"({"choices":[]})") + sse("[DONE]")}),
       decode + "the stream held no choice"},
      {"one tool call past the bound", EndpointProtocol::kOpenAiCompatible,
       stream_reply({sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + numbered_calls(129) +
                         "]}}]}")}),
       decode + "more than 128 tool calls in one reply"},
      {"an error status", EndpointProtocol::kOpenAiCompatible, whole_reply("slow down", 429),
       "returned 429 Too Many Requests: slow down"},
      {"a whole reply to a streamed request", EndpointProtocol::kOpenAiCompatible,
       whole_reply(R"({"choices":[{"message":{"content":"all at once"}}]})"), "all at once"},
  };
  for (const Case& c : cases) {
    server_->expect(c.reply);
    std::string pieces;
    LlmResult result =
        adapter(c.protocol)->complete_streamed(request(), [&](std::string_view text) {
          pieces += text;
        });
    server_->recorded();
    std::string seen = result ? result->content : result.error().message();
    if (!result) {
      const std::string prefix =
          c.protocol == EndpointProtocol::kAnthropicMessages ? "anthropic " : "openai-compatible ";
      EXPECT_TRUE(seen.starts_with("provider error: " + prefix)) << c.label << ": " << seen;
      // Strips the prefix so that seen holds only the text after the service name.
      seen.erase(0, std::min(seen.size(), ("provider error: " + prefix).size()));
    } else {
      // On success, the text handed to the callback must add up to exactly the final content.
      EXPECT_EQ(pieces, result->content) << c.label;
    }
    EXPECT_EQ(seen, c.seen) << c.label;
  }
}

// Each stream is sent as a single group and must yield the same result as its unstreamed twin,
// both in the result and in the text given to the callback.
TEST_F(StreamingTest, StreamsReadAsTheirUnstreamedTwins) {
  // message_start gives 5 input and 1 output tokens, and the closing message_delta raises output
  // to 6, matching the twins.
  const std::string anthropic_start =
      sse(R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1}}})");
  const std::string anthropic_end =
      sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
          R"("usage":{"output_tokens":6}})") +
      sse(R"({"type":"message_stop"})");
  const std::string openai_end =
      sse(R"({"choices":[{"index":0,"finish_reason":"tool_calls"}]})") + sse("[DONE]");
  // Wraps raw tool call deltas in one chunk for choice 0.
  auto openai_calls = [](std::string_view calls) {
    return sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + std::string(calls) + "]}}]}");
  };
  // Wraps a message in an unstreamed reply that finishes with tool_calls.
  auto openai_twin = [](std::string_view message) {
    return R"({"choices":[{"message":)" + std::string(message) +
           R"(,"finish_reason":"tool_calls"}]})";
  };
  struct Case {
    std::string label;
    EndpointProtocol protocol;
    std::string stream;
    std::string twin;  // the same reply, unstreamed
  };
  // The cases fix several rules. Index 127 alone yields one call, not 128. Indexes 3 then 1 come
  // out as b before d. A delta with neither index nor id appends to the previous call, so
  // "{\"x\":" plus "1}" becomes "{\"x\":1}". Arguments given as an object stay an object. Because
  // the pieces must equal the twin's content, the thinking text must not reach the callback
  // either. Input 25 and cache-read 3 are known only from the closing message_delta.
  const Case cases[] = {
      {"a call at a sparse index is one call", EndpointProtocol::kOpenAiCompatible,
       openai_calls(R"({"index":127,"id":"c9","function":{"name":"f","arguments":"{}"}})") +
           openai_end,
       openai_twin(R"({"tool_calls":[{"id":"c9","function":{"name":"f","arguments":"{}"}}]})")},
      {"calls come in index order", EndpointProtocol::kOpenAiCompatible,
       openai_calls(R"({"index":3,"id":"d","function":{"name":"late","arguments":"{}"}},)"
                    R"({"index":1,"id":"b","function":{"name":"early","arguments":"{}"}})") +
           openai_end,
       openai_twin(R"({"tool_calls":[{"id":"b","function":{"name":"early","arguments":"{}"}},)"
                   R"({"id":"d","function":{"name":"late","arguments":"{}"}}]})")},
      {"calls without an index told apart by their ids", EndpointProtocol::kOpenAiCompatible,
       openai_calls(
           R"({"id":"a1","function":{"name":"weather","arguments":"{\"city\":\"Paris\"}"}},)"
           R"({"id":"b2","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}})") +
           openai_end,
       openai_twin(
           R"({"tool_calls":[{"id":"a1","function":{"name":"weather",)"
           R"("arguments":"{\"city\":\"Paris\"}"}},{"id":"b2","function":{"name":"weather",)"
           R"("arguments":"{\"city\":\"Oslo\"}"}}]})")},
      {"a delta with neither index nor id adds to the call before it",
       EndpointProtocol::kOpenAiCompatible,
       openai_calls(R"({"id":"a1","function":{"name":"f","arguments":"{\"x\":"}})") +
           openai_calls(R"({"function":{"arguments":"1}"}})") +
           openai_calls(R"({"id":"b2","function":{"name":"g","arguments":{"y":2}}})") + openai_end,
       openai_twin(R"({"tool_calls":[{"id":"a1","function":{"name":"f","arguments":"{\"x\":1}"}},)"
                   R"({"id":"b2","function":{"name":"g","arguments":{"y":2}}}]})")},
      {"content as a list of chunks, thinking left out", EndpointProtocol::kOpenAiCompatible,
       sse(R"({"choices":[{"index":0,"delta":{"content":[{"type":"thinking",)"
           R"("thinking":[{"type":"text","text":"17 times 23"}]},{"type":"text","text":"The"}]}}]})") +
           sse(R"({"choices":[{"index":0,"delta":{"content":" answer is 391."},)"
               R"("finish_reason":"stop"}]})") +
           sse("[DONE]"),
       R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":[{"type":"text",)"
       R"("text":"17 times 23"}]},{"type":"text","text":"The answer is 391."}]},)"
       R"("finish_reason":"stop"}]})"},
      {"tool input given whole where its block starts", EndpointProtocol::kAnthropicMessages,
       anthropic_start +
           sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
               R"("id":"t1","name":"search","input":{"q":"tides"}}})") +
           sse(R"({"type":"content_block_stop","index":0})") + anthropic_end,
       R"({"content":[{"type":"tool_use","id":"t1","name":"search","input":{"q":"tides"}}],)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":6}})"},
      {"token counts given only at the end", EndpointProtocol::kAnthropicMessages,
       sse(R"({"type":"message_start","message":{"usage":{"output_tokens":1}}})") +
           sse(R"({"type":"content_block_start","index":0,)"
               R"("content_block":{"type":"text","text":"hi"}})") +
           sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
               R"("usage":{"input_tokens":25,"output_tokens":6,"cache_read_input_tokens":3}})") +
           sse(R"({"type":"message_stop"})"),
       R"({"content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":25,"output_tokens":6,"cache_read_input_tokens":3}})"},
  };
  for (const Case& c : cases) {
    server_->expect(whole_reply(c.twin));
    LlmResult twin = adapter(c.protocol)->complete(request());
    server_->recorded();
    ASSERT_TRUE(twin) << c.label << ": " << twin.error().message();

    server_->expect(stream_reply({c.stream}));
    std::string pieces;
    LlmResult streamed =
        adapter(c.protocol)->complete_streamed(request(), [&](std::string_view text) {
          pieces += text;
        });
    server_->recorded();
    ASSERT_TRUE(streamed) << c.label << ": " << streamed.error().message();
    EXPECT_EQ(*streamed, *twin) << c.label;
    EXPECT_EQ(pieces, twin->content) << c.label;
  }
}

TEST_F(StreamingTest, StreamedToolInputThatIsNotJsonIsToldToTheModelOnBothPaths) {
  const std::vector<std::pair<EndpointProtocol, std::string>> streams = {
      {EndpointProtocol::kAnthropicMessages,
       sse(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
           sse(R"({"type":"content_block_start","index":0,)"
               R"("content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})") +
           sse(R"({"type":"content_block_delta","index":0,)"
               R"("delta":{"type":"input_json_delta","partial_json":"{\"a\""}})") +
           sse(R"({"type":"content_block_stop","index":0})") +
           sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
           sse(R"({"type":"message_stop"})")},
      {EndpointProtocol::kOpenAiCompatible,
       sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t",)"
           R"("function":{"name":"f","arguments":"{\"a\""}}]},"finish_reason":"tool_calls"}]})") +
           sse("[DONE]")},
  };
  for (const auto& [protocol, stream] : streams) {
    server_->expect(stream_reply({stream}));
    LlmResult result = adapter(protocol)->complete_streamed(request(), [](std::string_view) {});
    server_->recorded();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->tool_calls);
    EXPECT_EQ(*result->tool_calls,
              (std::vector<LlmToolCall>{{"t", "f", json::Object{},
                                         "arguments are not valid JSON: EOF while parsing an "
                                         "object at line 1 column 4"}}));
  }
}

// With "hold" set, the server keeps the connection open after the last event. The port must end
// the reply on message_stop or [DONE] rather than wait for the connection to close, or it would
// hit the 1 s stall limit.
TEST_F(StreamingTest, AFinishedStreamIsKeptThoughTheServerHoldsTheConnection) {
  const HttpLimits limits{.request = 20s, .stall_time = 1s};
  const std::string anthropic_stream =
      sse(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
      sse(R"({"type":"content_block_start","index":0,)"
          R"("content_block":{"type":"text","text":"done"}})") +
      sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
      sse(R"({"type":"message_stop"})");
  const std::string openai_stream =
      sse(R"({"choices":[{"index":0,"delta":{"content":"done"},"finish_reason":"stop"}]})") +
      sse("[DONE]");
  // The ports are used directly, not through adapters, with tight limits and no key for the
  // OpenAI-compatible one.
  HttpAnthropicPort anthropic("key", server_->base_url(), limits);
  HttpPort openai(server_->base_url(), std::nullopt, limits);
  // Twice through each port: the held connection is not used again.
  for (int round = 0; round < 2; ++round) {
    json::Object held{{"mode", "stream"}, {"hold", true}};
    held.set("groups", json::Array{anthropic_stream});
    server_->expect(json::to_string(held));
    // The text callback ignores its pieces, since only the final message is checked.
    auto message = anthropic.create_streamed({.model = "m"}, [](std::string_view) {});
    server_->recorded();
    server_->proceed();  // lets the server close the connection it held
    ASSERT_TRUE(message) << message.error().message();
    ASSERT_EQ(message->content.size(), 1u);
    EXPECT_EQ(message->content[0].text, "done");

    held.set("groups", json::Array{openai_stream});
    server_->expect(json::to_string(held));
    auto reply = openai.send_streamed(json::Object{}, [](std::string_view) {});
    server_->recorded();
    server_->proceed();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->choice.message.content, "done");
  }
}

// Pauses are given in seconds before each group. The first case shows that waiting for the first
// byte is not counted as a stall. The second shows the stall check is made over the whole
// stall_time span rather than per second.
TEST_F(StreamingTest, AReplyMayBeginLateAndArriveSlowlyWithinItsPace) {
  const std::string event = sse(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})");
  const std::string end =
      sse(R"({"choices":[{"index":0,"finish_reason":"stop"}]})") + sse("[DONE]");
  struct Case {
    std::string label;
    HttpLimits limits;
    std::vector<double> pauses;  // before each group
    std::vector<std::string> groups;
    std::string text;
  };
  const Case cases[] = {
      {"a first byte later than the stall time",
       {.request = 20s, .stall_time = 1s},
       {2.0, 0.0},
       {event, end},
       "a"},
      // Under the floor per second, over the floor per span: 1 event (~60
      // bytes) a second where a span of 3 s asks for 100 bytes.
      {"a slow stream that keeps its pace",
       {.request = 20s, .stall_time = 3s, .stall_bytes = 100},
       {0.0, 1.0, 1.0, 1.0, 1.0, 1.0},
       {event, event, event, event, event, end},
       "aaaaa"},
  };
  for (const Case& c : cases) {
    json::Array pauses;
    for (double pause : c.pauses) pauses.emplace_back(pause);
    json::Array groups;
    for (const std::string& group : c.groups) groups.emplace_back(group);
    server_->expect(json::to_string(json::Object{
        {"mode", "stream"}, {"pauses", std::move(pauses)}, {"groups", std::move(groups)}}));
    HttpPort port(server_->base_url(), std::nullopt, c.limits);
    auto reply = port.send_streamed(json::Object{}, [](std::string_view) {});
    server_->recorded();
    // A reply's content, or its error message if it failed, is compared with the expected text, so
    // a cut-off stream shows its reason in the mismatch.
    EXPECT_EQ(reply ? reply->choice.message.content.value_or("") : reply.error().message(), c.text)
        << c.label;
  }
}

// The callback never calls proceed, so the server sends nothing after the first group. Only
// stall_time is set here, yet the expected error names 100 bytes, the threshold applied when
// stall_bytes is left unset.
TEST_F(StreamingTest, AStreamThatStallsIsCutOff) {
  server_->expect(
      stream_reply({sse(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})"), sse("[DONE]")}));
  HttpPort port(server_->base_url(), std::nullopt, {.stall_time = 1s});
  // The text is taken, but the server is never told to go on.
  auto reply = port.send_streamed(json::Object{}, [](std::string_view) {});
  server_->recorded();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "provider error: openai-compatible response decode failed: transfer stalled: less "
            "than 100 bytes in 1.0 s");
  server_->proceed();  // lets the server end the stream it was holding
}

}  // namespace
}  // namespace quennal::llm
