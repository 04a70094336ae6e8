// The HTTP ports on the wire, against a one-request server on 127.0.0.1 run
// as a separate process (tests/servers/llm_server.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/env.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::llm {
namespace {

using LoopbackServer = quennal::test_support::ScriptedModelServer;

// The cases check that this key never appears in any error text.
constexpr std::string_view kKey = "sk-secret-key-123";

// A loopback port nobody listens on.
std::string refusing_base_url() {
  // Binding to port zero lets the system pick a free loopback port; reading it back and then
  // closing the socket leaves a port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Looks up a header in the server's recording of the request and gives <absent> when it was not
// sent; the tests pass names in lower case.
std::string header(const json::Value& recorded, std::string_view name) {
  const json::Value* value = recorded.as_object().find("headers")->as_object().find(name);
  return value ? value->as_string() : "<absent>";
}

std::string field(const json::Value& recorded, std::string_view name) {
  return recorded.as_object().find(name)->as_string();
}

class HttpPortsTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared so requests go straight to the loopback server; one server serves
  // the whole suite, and each test scripts its replies through it.
  static void SetUpTestSuite() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    server_ = new LoopbackServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static LoopbackServer* server_;
};

LoopbackServer* HttpPortsTest::server_ = nullptr;

AnthropicCreateParams sample_params() {
  AnthropicCreateParams params;
  params.model = "claude-haiku-4-5";
  params.max_tokens = 50;
  params.messages = {{AnthropicRole::kUser, "héllo"}};
  params.system = std::vector<SystemBlock>{{"be brief", true}};
  return params;
}

// A fixed body holding a non-ASCII character, so the test also sees that character arrive byte for
// byte.
json::Value sample_body() {
  return *json::parse(R"({"messages":[{"content":"héllo","role":"user"}],"model":"m"})");
}

TEST_F(HttpPortsTest, AnthropicPostsTheBodyWithItsHeaders) {
  // Each test calls expect with the reply to give before sending, then recorded afterwards, which
  // returns the request as JSON with method, path, headers and body.
  server_->expect(R"({"status":200,"body":"{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],)"
                  R"(\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}"})");
  HttpAnthropicPort port(std::string(kKey), server_->base_url());
  auto raw = port.create(sample_params());
  json::Value request = server_->recorded();

  EXPECT_EQ(field(request, "method"), "POST");
  EXPECT_EQ(field(request, "path"), "/v1/messages");
  // The Anthropic port sends the key in x-api-key and sends no authorization header.
  EXPECT_EQ(header(request, "x-api-key"), kKey);
  EXPECT_EQ(header(request, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(request, "content-type"), "application/json");
  EXPECT_EQ(header(request, "authorization"), "<absent>");
  EXPECT_EQ(header(request, "user-agent"), user_agent());
  // The body on the wire is byte for byte what write_create_body produces for the same parameters.
  EXPECT_EQ(field(request, "body"), write_create_body(sample_params()));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->content.at(0).text, "hi");
  EXPECT_EQ(raw->usage.output_tokens, 4u);
}

TEST_F(HttpPortsTest, OpenAiCompatiblePostsTheBodyWithItsHeaders) {
  struct Case {
    std::string path_suffix;  // appended to the server's base URL
    std::optional<std::string> key;
    std::string authorization;
  };
  // Trailing slashes on the base URL collapse before chat/completions is appended, and an absent
  // or empty key sends no authorization header.
  const Case cases[] = {{"/v1", std::string(kKey), "Bearer " + std::string(kKey)},
                        {"/v1//", std::nullopt, "<absent>"},
                        {"/v1/", std::string(""), "<absent>"}};
  for (const Case& c : cases) {
    server_->expect(R"({"status":200,"body":"{\"choices\":[{\"message\":{}}]}"})");
    HttpPort port(server_->base_url() + c.path_suffix, c.key);
    auto reply = port.send(sample_body());
    json::Value request = server_->recorded();

    EXPECT_EQ(field(request, "method"), "POST");
    EXPECT_EQ(field(request, "path"), "/v1/chat/completions") << c.path_suffix;
    EXPECT_EQ(header(request, "authorization"), c.authorization) << c.path_suffix;
    EXPECT_EQ(header(request, "content-type"), "application/json");
    EXPECT_EQ(header(request, "user-agent"), user_agent());
    EXPECT_EQ(field(request, "body"), json::to_string(sample_body()));
    ASSERT_TRUE(reply) << reply.error().message();
    // A message with no content field decodes to no content rather than to an empty string.
    EXPECT_EQ(reply->choice.message.content, std::nullopt);
  }
}

// Sends one request through a port of the named service to base_url and
// gives the failure.
using Attempt = std::function<LlmError(const std::string& base_url)>;

// An attempt returns an LlmError even on success, so success is this sentinel, whose text then
// fails the expected-message checks.
const LlmError kSuccess = LlmError::provider("<success>");

LlmError anthropic_attempt(const std::string& base_url) {
  auto raw = HttpAnthropicPort(std::string(kKey), base_url).create(sample_params());
  return raw ? kSuccess : raw.error();
}

LlmError openai_attempt(const std::string& base_url) {
  auto reply = HttpPort(base_url, std::string(kKey)).send(sample_body());
  return reply ? kSuccess : reply.error();
}

TEST_F(HttpPortsTest, FailuresOfBothPorts) {
  struct Service {
    std::string name;
    Attempt attempt;
  };
  const Service services[] = {{"anthropic", anthropic_attempt},
                              {"openai-compatible", openai_attempt}};
  struct Case {
    std::string label;
    std::optional<std::string> reply;  // none: nobody listens
    std::string error;                 // after "provider error: {service} "
    bool exact;                        // else a prefix followed by the client's text
  };
  // Exact cases compare the whole message; the others end in the HTTP client's own text, so only
  // the prefix and that something follows are checked. An error body cut short leaves nothing
  // after the colon of the status.
  const Case cases[] = {
      {"status with its body", R"({"status":401,"body":"{\"error\":\"bad key\"}"})",
       R"(returned 401 Unauthorized: {"error":"bad key"})", true},
      {"too many requests", R"({"status":429,"body":"slow down"})",
       "returned 429 Too Many Requests: slow down", true},
      {"error status whose body is cut short", R"({"status":500,"body":"par","mode":"cut"})",
       "returned 500 Internal Server Error: ", true},
      {"2xx body that is not JSON", R"({"status":200,"body":"<html>"})",
       "response decode failed: ", false},
      {"2xx body cut short", R"({"status":200,"body":"{\"cho","mode":"cut"})",
       "response decode failed: ", false},
      {"connection closed without a reply", R"({"mode":"close"})", "request failed: ", false},
      {"connection refused", std::nullopt, "request failed: ", false},
  };
  for (const Service& service : services) {
    for (const Case& c : cases) {
      std::string label = service.name + ": " + c.label;
      // Cases without a reply go to a refusing port and never reach the server, so expect and
      // recorded are used only when there is a reply.
      const std::string base_url = c.reply ? server_->base_url() : refusing_base_url();
      if (c.reply) server_->expect(*c.reply);
      LlmError failure = service.attempt(base_url);
      // The recording is taken even though it is unused, pairing each expect with one recorded
      // call before the next case.
      if (c.reply) server_->recorded();
      const std::string error = failure.message();
      // The service label of every failure is the base URL the port was given.
      EXPECT_EQ(failure.service_label(), base_url) << label;
      std::string expected = "provider error: " + service.name + " " + c.error;
      if (c.exact) {
        EXPECT_EQ(error, expected) << label;
      } else {
        EXPECT_TRUE(error.starts_with(expected)) << label << ": " << error;
        EXPECT_GT(error.size(), expected.size()) << label;
      }
      // Whatever the failure, the key sent in the headers never shows in the message.
      EXPECT_EQ(error.find(kKey), std::string::npos) << label;
    }
  }
}

// Error bodies in the shapes the services document: the text keeps the body,
// cut past kMaxErrorBodyBytes; an error object on a 2xx reply is a decode
// failure that gives its message.
TEST_F(HttpPortsTest, ErrorBodiesInEachServicesShape) {
  const std::string long_message(3000, 'm');
  // Builds a scripted reply from the status and the body written as JSON text.
  auto reply = [](long status, const json::Value& body) {
    return json::to_string(json::Object{{"status", status}, {"body", json::to_string(body)}});
  };
  // Expected text for a long body: its first kMaxErrorBodyBytes bytes, an ellipsis, and how many
  // bytes were left out.
  auto cut = [](const json::Value& body) {
    const std::string text = json::to_string(body);
    return text.substr(0, kMaxErrorBodyBytes) + "… [" +
           std::to_string(text.size() - kMaxErrorBodyBytes) + " more bytes]";
  };
  json::Value anthropic_overloaded = *json::parse(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  json::Value anthropic_long = json::Object{
      {"type", "error"},
      {"error", json::Object{{"type", "invalid_request_error"}, {"message", long_message}}}};
  json::Value openai_long = json::Object{{"error", json::Object{{"message", long_message},
                                                                {"type", "invalid_request_error"},
                                                                {"param", nullptr},
                                                                {"code", nullptr}}}};
  json::Value mistral_flat = *json::parse(
      R"({"object":"error","message":"Invalid model: x","type":"invalid_model","param":null,"code":"1500"})");
  json::Value quota = *json::parse(R"({"error":{"message":"quota","type":"insufficient_quota"}})");
  // The html body is sent as is, not as JSON text: 5000 bytes, so the expected text keeps
  // kMaxErrorBodyBytes of them and reports 2952 more, which holds only while the limit is 2048.
  const std::string html(5000, '<');
  const std::string reported =
      "response decode failed: the reply holds an error instead of an "
      "answer: ";
  struct Case {
    std::string label;
    bool anthropic;
    std::string reply;
    std::string error;  // after "provider error: {service} "
  };
  // Status 529 has no standard reason phrase, so only the number is shown; an error object on a
  // 200 reply is read as a failed decode that quotes its message.
  const Case cases[] = {
      {"Anthropic, short", true, reply(529, anthropic_overloaded),
       "returned 529: " + json::to_string(anthropic_overloaded)},
      {"Anthropic, long", true, reply(400, anthropic_long),
       "returned 400 Bad Request: " + cut(anthropic_long)},
      {"Anthropic, error object on 200", true, reply(200, anthropic_overloaded),
       reported + "Overloaded"},
      {"OpenAI shape, long", false, reply(400, openai_long),
       "returned 400 Bad Request: " + cut(openai_long)},
      {"Mistral's flat shape", false, reply(422, mistral_flat),
       "returned 422 Unprocessable Entity: " + json::to_string(mistral_flat)},
      {"error object on 200", false, reply(200, quota), reported + "quota"},
      {"a long body of no known shape", false,
       json::to_string(json::Object{{"status", 502}, {"body", html}}),
       "returned 502 Bad Gateway: " + std::string(kMaxErrorBodyBytes, '<') + "… [2952 more bytes]"},
  };
  for (const Case& c : cases) {
    server_->expect(c.reply);
    LlmError error =
        c.anthropic ? anthropic_attempt(server_->base_url()) : openai_attempt(server_->base_url());
    server_->recorded();
    std::string expected =
        "provider error: " + std::string(c.anthropic ? "anthropic " : "openai-compatible ") +
        c.error;
    EXPECT_EQ(error.message(), expected) << c.label;
  }
}

// An adapter for a named endpoint of each protocol on the scripted server,
// its key in WIRE_TEST_KEY.
std::unique_ptr<LlmProviderAdapter> endpoint_adapter(const std::string& base_url,
                                                     EndpointProtocol protocol) {
  // adapter_from_env reads the key from the variable the Endpoint names, so the variable is set
  // before each build.
  setenv("WIRE_TEST_KEY", std::string(kKey).c_str(), 1);
  // The adapter reports kOpenai whatever the protocol, as the endpoint test checks.
  auto adapter = adapter_from_env({LlmProvider::kOpenai, "wire-model", false},
                                  Endpoint{base_url, "WIRE_TEST_KEY", protocol});
  EXPECT_TRUE(adapter) << adapter.error();
  return std::move(*adapter);
}

const EndpointProtocol kProtocols[] = {EndpointProtocol::kOpenAiCompatible,
                                       EndpointProtocol::kAnthropicMessages};

std::string protocol_name(EndpointProtocol protocol) {
  return protocol == EndpointProtocol::kAnthropicMessages ? "anthropic" : "openai-compatible";
}

LlmRequest wire_request() {
  // The model asked for differs from the endpoint's wire-model, so the body shows which one is
  // sent.
  return {.provider = LlmProvider::kOpenai, .model = "asked-model", .messages = {{"user", "hi"}}};
}

TEST_F(HttpPortsTest, EndpointsSpeakTheirProtocolWithTheKeyInItsHeader) {
  struct Case {
    EndpointProtocol protocol;
    std::string reply;
    std::string path;
    std::string key_header;
    std::string key_value;
  };
  // The Anthropic protocol appends v1/messages after the base URL's own /v1, giving
  // /v1/v1/messages, while the OpenAI-compatible one appends only chat/completions.
  const Case cases[] = {
      {EndpointProtocol::kOpenAiCompatible,
       R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}]})",
       "/v1/chat/completions", "authorization", "Bearer " + std::string(kKey)},
      {EndpointProtocol::kAnthropicMessages,
       R"({"content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":1,"output_tokens":2}})",
       "/v1/v1/messages", "x-api-key", std::string(kKey)},
  };
  for (const Case& c : cases) {
    const std::string name = protocol_name(c.protocol);
    server_->expect(json::to_string(json::Object{{"status", 200}, {"body", c.reply}}));
    auto adapter = endpoint_adapter(server_->base_url() + "/v1/", c.protocol);
    EXPECT_EQ(adapter->provider(), LlmProvider::kOpenai) << name;
    LlmResult result = adapter->complete(wire_request());
    json::Value request = server_->recorded();
    EXPECT_EQ(field(request, "path"), c.path) << name;
    EXPECT_EQ(header(request, c.key_header), c.key_value) << name;
    EXPECT_EQ(header(request, "user-agent"), user_agent()) << name;
    json::Value body = *json::parse(field(request, "body"));
    // The request's own model is sent, not the endpoint's wire-model.
    EXPECT_EQ(body.as_object().find("model")->as_string(), "asked-model") << name;
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(result->content, "hello") << name;
    EXPECT_EQ(result->provider, LlmProvider::kOpenai) << name;
  }
}

// temperature, max_tokens and stop sequences each in the service's own field.
TEST_F(HttpPortsTest, RequestSettingsReachTheWire) {
  struct Case {
    EndpointProtocol protocol;
    std::string reply;
    std::string settings;  // the body's setting fields, as JSON
  };
  // The OpenAI-compatible body names the stop sequences stop and the Anthropic body names them
  // stop_sequences; the other settings keep the same names.
  const Case cases[] = {
      {EndpointProtocol::kOpenAiCompatible, R"({"choices":[{"message":{"content":"x"}}]})",
       R"({"max_tokens":64,"stop":["END","STOP"],"temperature":0.25})"},
      {EndpointProtocol::kAnthropicMessages,
       R"({"content":[],"usage":{"input_tokens":1,"output_tokens":2}})",
       R"({"max_tokens":64,"stop_sequences":["END","STOP"],"temperature":0.25})"},
  };
  for (const Case& c : cases) {
    server_->expect(json::to_string(json::Object{{"status", 200}, {"body", c.reply}}));
    LlmRequest request = wire_request();
    request.temperature = 0.25;
    request.max_tokens = 64;
    request.stop_sequences = std::vector<std::string>{"END", "STOP"};
    LlmResult result =
        endpoint_adapter(server_->base_url(), c.protocol)->complete(std::move(request));
    json::Value body = *json::parse(field(server_->recorded(), "body"));
    json::Object settings;
    // Only the setting fields present in the body are copied; Object keeps its keys sorted, so the
    // written text is stable for comparison.
    for (std::string_view name : {"max_tokens", "stop", "stop_sequences", "temperature"}) {
      const json::Value* value = body.as_object().find(name);
      if (value != nullptr) settings.set(std::string(name), *value);
    }
    EXPECT_EQ(json::to_string(settings), c.settings) << protocol_name(c.protocol);
    EXPECT_TRUE(result) << result.error().message();
  }
}

// What a caller of each adapter sees of replies of every shape.
TEST_F(HttpPortsTest, ReplyShapesOfEachService) {
  // A body with count items in a list, as the server's pieces.
  auto listing = [](const std::string& head, const std::string& item, std::size_t count,
                    const std::string& tail) {
    // With count 128 this gives the head and first item once, then 127 items each led by a comma,
    // then the tail once.
    return json::Array{json::Array{head + item, 1}, json::Array{"," + item, count - 1},
                       json::Array{tail, 1}};
  };
  const std::string openai_call = R"({"id":"c","function":{"name":"f","arguments":"{}"}})";
  const std::string anthropic_call = R"({"type":"tool_use","id":"c","name":"f","input":{}})";
  const std::string anthropic_usage = R"("usage":{"input_tokens":1,"output_tokens":2})";
  const std::string decode = "response decode failed: ";
  struct Case {
    std::string label;
    EndpointProtocol protocol;
    json::Value body;  // a text, or the server's pieces
    std::string seen;  // the answer, or the error after "provider error: {service} "
  };
  // Missing-field and empty-list errors point at the object's closing brace: {"choices":[]} is 14
  // characters and its error is at column 14, and a null choices counts as missing. For too many
  // tool calls, the error column of a few thousand shows that reading stops soon after the 128th
  // call, long before the end of a body of several million bytes.
  const Case cases[] = {
      {"no choices", EndpointProtocol::kOpenAiCompatible, R"({"id":"x","usage":{}})",
       decode + "missing field `choices` at line 1 column 21"},
      {"empty choices", EndpointProtocol::kOpenAiCompatible, R"({"choices":[]})",
       decode + "`choices` is empty at line 1 column 14"},
      {"null choices", EndpointProtocol::kOpenAiCompatible, R"({"choices":null})",
       decode + "missing field `choices` at line 1 column 16"},
      {"an Anthropic reply sent to an OpenAI-compatible URL", EndpointProtocol::kOpenAiCompatible,
       R"({"content":[{"type":"text","text":"hi"}],)" + anthropic_usage + "}",
       decode + "missing field `choices` at line 1 column 86"},
      {"an error envelope on 200", EndpointProtocol::kOpenAiCompatible,
       R"({"error":{"message":"upstream down"}})",
       decode + "the reply holds an error instead of an answer: upstream down"},
      {"arguments that are not JSON", EndpointProtocol::kOpenAiCompatible,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f",)"
       R"("arguments":"{\"order\": 42"}}]}}]})",
       "call f: {} (EOF while parsing an object at line 1 column 12)"},
      {"as many tool calls as allowed", EndpointProtocol::kOpenAiCompatible,
       listing(R"({"choices":[{"message":{"tool_calls":[)", openai_call, 128, "]}}]}"),
       "128 calls"},
      {"too many tool calls", EndpointProtocol::kOpenAiCompatible,
       listing(R"({"choices":[{"message":{"tool_calls":[)", openai_call, 100'000, "]}}]}"),
       decode + "more than 128 tool calls in one reply at line 1 column 6694"},
      {"no content", EndpointProtocol::kAnthropicMessages, "{" + anthropic_usage + "}",
       decode + "missing field `content` at line 1 column 46"},
      {"an OpenAI reply sent to a Messages URL", EndpointProtocol::kAnthropicMessages,
       R"({"choices":[{"message":{"content":"hi"}}]})",
       decode + "missing field `content` at line 1 column 42"},
      {"an error envelope on 200 (Messages)", EndpointProtocol::kAnthropicMessages,
       R"({"type":"error","error":{"type":"api_error","message":"upstream down"}})",
       decode + "the reply holds an error instead of an answer: upstream down"},
      {"as many tool_use blocks as allowed", EndpointProtocol::kAnthropicMessages,
       listing(R"({"content":[)", anthropic_call, 128, "]," + anthropic_usage + "}"), "128 calls"},
      {"too many tool_use blocks", EndpointProtocol::kAnthropicMessages,
       listing(R"({"content":[)", anthropic_call, 100'000, "]," + anthropic_usage + "}"),
       decode + "more than 128 tool calls in one reply at line 1 column 6590"},
  };
  for (const Case& c : cases) {
    server_->expect(json::to_string(
        json::Object{{"status", 200}, {c.body.is_string() ? "body" : "pieces", c.body}}));
    LlmResult result = endpoint_adapter(server_->base_url(), c.protocol)->complete(wire_request());
    server_->recorded();
    std::string seen;
    // seen reduces each result to one comparable string: the error without its service prefix, the
    // text of a reply without calls, a count for several calls, or one call's name, arguments and
    // argument error.
    if (!result) {
      seen = result.error().message();
      const std::string prefix = "provider error: " + protocol_name(c.protocol) + " ";
      EXPECT_TRUE(seen.starts_with(prefix)) << c.label << ": " << seen;
      seen.erase(0, prefix.size());
    } else if (!result->tool_calls) {
      seen = result->content;
    } else if (result->tool_calls->size() > 1) {
      seen = std::to_string(result->tool_calls->size()) + " calls";
    } else {
      const LlmToolCall& call = result->tool_calls->front();
      // When the arguments fail to parse, the call still exists, with an empty object and the
      // parser's message; column 12 there is the end of the 12-character argument text.
      seen = "call " + call.name + ": " + json::to_string(call.arguments) + " (" +
             call.arguments_error.value_or("") + ")";
    }
    EXPECT_EQ(seen, c.seen) << c.label;
  }
}

// A server that echoes what it was sent: neither the key nor the secrets of
// the base URL reach the error text, whatever the reply's shape.
TEST_F(HttpPortsTest, NoErrorTextShowsASecretTheRequestSent) {
  const std::string password = "pa55-w0rd";
  const std::string query_key = "q-key-789";
  // The text the server echoes back holds the key, the URL password and the query key.
  const std::string echo = std::string(kKey) + " alice:" + password + " api_key=" + query_key;
  // The base URL carries user info and a query key, and the checks below require both to be kept
  // out of the error text and the service label.
  const std::string base_url = "http://alice:" + password +
                               "@127.0.0.1:" + server_->base_url().substr(17) +
                               "/v1?api_key=" + query_key;
  // Three replies: an error status quoting the echo, an error object on 200 with the echo as its
  // message, and a body whose choices and content are strings, which fails to decode.
  const std::string replies[] = {
      json::to_string(json::Object{{"status", 401}, {"body", "you sent " + echo}}),
      json::to_string(json::Object{
          {"status", 200},
          {"body", json::to_string(json::Object{{"error", json::Object{{"message", echo}}}})}}),
      json::to_string(json::Object{
          {"status", 200},
          {"body", json::to_string(json::Object{{"choices", echo}, {"content", echo}})}}),
  };
  for (EndpointProtocol protocol : kProtocols) {
    for (const std::string& reply : replies) {
      server_->expect(reply);
      LlmResult result = endpoint_adapter(base_url, protocol)->complete(wire_request());
      json::Value request = server_->recorded();
      // The query key really reaches the server in the path, so its absence from the error comes
      // from redaction and not from it never being sent.
      EXPECT_NE(field(request, "path").find(query_key), std::string::npos);
      ASSERT_FALSE(result) << reply;
      const std::string error = result.error().message();
      for (const std::string& secret : {std::string(kKey), password, query_key}) {
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
      }
      // Secrets are replaced by [redacted] rather than the surrounding text being dropped.
      EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
      // The label drops the user info and the query, keeping the rest of the URL up to its path.
      EXPECT_EQ(result.error().service_label(), server_->base_url() + "/v1");
    }
  }
}

}  // namespace
}  // namespace quennal::llm
