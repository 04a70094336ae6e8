// The HTTP ports on the wire, against a one-request server on 127.0.0.1 run
// as a separate process (tests/servers/llm_server.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::llm {
namespace {

using LoopbackServer = quennal::test_support::ScriptedModelServer;

constexpr std::string_view kKey = "sk-secret-key-123";

// A loopback port nobody listens on.
std::string refusing_base_url() {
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

std::string header(const json::Value& recorded, std::string_view name) {
  const json::Value* value = recorded.as_object().find("headers")->as_object().find(name);
  return value ? value->as_string() : "<absent>";
}

std::string field(const json::Value& recorded, std::string_view name) {
  return recorded.as_object().find(name)->as_string();
}

class HttpPortsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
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

json::Value sample_body() {
  return *json::parse(R"({"messages":[{"content":"héllo","role":"user"}],"model":"m"})");
}

TEST_F(HttpPortsTest, AnthropicPostsTheBodyWithItsHeaders) {
  server_->expect(
      R"({"status":200,"body":"{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],)"
      R"(\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}"})");
  HttpAnthropicPort port(std::string(kKey), server_->base_url());
  auto raw = port.create(sample_params());
  json::Value request = server_->recorded();

  EXPECT_EQ(field(request, "method"), "POST");
  EXPECT_EQ(field(request, "path"), "/v1/messages");
  EXPECT_EQ(header(request, "x-api-key"), kKey);
  EXPECT_EQ(header(request, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(request, "content-type"), "application/json");
  EXPECT_EQ(header(request, "authorization"), "<absent>");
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
  const Case cases[] = {{"/v1", std::string(kKey), "Bearer " + std::string(kKey)},
                        {"/v1//", std::nullopt, "<absent>"},
                        {"/v1/", std::string(""), "<absent>"}};
  for (const Case& c : cases) {
    server_->expect(R"({"status":200,"body":"{\"choices\":[]}"})");
    HttpPort port(server_->base_url() + c.path_suffix, c.key);
    auto reply = port.send(sample_body());
    json::Value request = server_->recorded();

    EXPECT_EQ(field(request, "method"), "POST");
    EXPECT_EQ(field(request, "path"), "/v1/chat/completions") << c.path_suffix;
    EXPECT_EQ(header(request, "authorization"), c.authorization) << c.path_suffix;
    EXPECT_EQ(header(request, "content-type"), "application/json");
    EXPECT_EQ(field(request, "body"), json::to_string(sample_body()));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->choices.empty());
  }
}

// Sends one request through a port of the named service to base_url and
// gives the failure text.
using Attempt = std::function<std::string(const std::string& base_url)>;

std::string anthropic_attempt(const std::string& base_url) {
  auto raw = HttpAnthropicPort(std::string(kKey), base_url).create(sample_params());
  return raw ? "<success>" : raw.error().message();
}

std::string openai_attempt(const std::string& base_url) {
  auto reply = HttpPort(base_url, std::string(kKey)).send(sample_body());
  return reply ? "<success>" : reply.error().message();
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
      std::string error;
      if (c.reply) {
        server_->expect(*c.reply);
        error = service.attempt(server_->base_url());
        server_->recorded();
      } else {
        error = service.attempt(refusing_base_url());
      }
      std::string expected = "provider error: " + service.name + " " + c.error;
      if (c.exact) {
        // The OpenAI-compatible port names its endpoint after the message.
        if (service.name == "openai-compatible") expected += " (" + server_->base_url() + ")";
        EXPECT_EQ(error, expected) << label;
      } else {
        EXPECT_TRUE(error.starts_with(expected)) << label << ": " << error;
        EXPECT_GT(error.size(), expected.size()) << label;
      }
      EXPECT_EQ(error.find(kKey), std::string::npos) << label;
    }
  }
}

// Error bodies in the shapes the services document: the text keeps a short
// body whole, and of a long one the service's own message, cut.
TEST_F(HttpPortsTest, ErrorBodiesInEachServicesShape) {
  const std::string long_message(3000, 'm');
  const std::string cut_message = std::string(kMaxErrorBodyBytes, 'm') + "… [952 more bytes]";
  auto reply = [](long status, const json::Value& body) {
    return json::to_string(json::Object{{"status", status}, {"body", json::to_string(body)}});
  };
  json::Value anthropic_overloaded = *json::parse(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  json::Value anthropic_long = json::Object{
      {"type", "error"},
      {"error", json::Object{{"type", "invalid_request_error"}, {"message", long_message}}}};
  json::Value openai_long = json::Object{
      {"error", json::Object{{"message", long_message}, {"type", "invalid_request_error"},
                             {"param", nullptr}, {"code", nullptr}}}};
  json::Value mistral_flat = *json::parse(
      R"({"object":"error","message":"Invalid model: x","type":"invalid_model","param":null,"code":"1500"})");
  json::Value quota = *json::parse(R"({"error":{"message":"quota","type":"insufficient_quota"}})");
  const std::string html(5000, '<');
  struct Case {
    std::string label;
    bool anthropic;
    std::string reply;
    std::string error;  // after "provider error: {service} "
  };
  const Case cases[] = {
      {"Anthropic, short", true, reply(529, anthropic_overloaded),
       "returned 529: " + json::to_string(anthropic_overloaded)},
      {"Anthropic, long", true, reply(400, anthropic_long), "returned 400 Bad Request: " + cut_message},
      {"Anthropic, error object on 200", true, reply(200, anthropic_overloaded),
       "returned an error: Overloaded"},
      {"OpenAI shape, long", false, reply(400, openai_long),
       "returned 400 Bad Request: " + cut_message},
      {"Mistral's flat shape", false, reply(422, mistral_flat),
       "returned 422 Unprocessable Entity: " + json::to_string(mistral_flat)},
      {"error object on 200", false, reply(200, quota), "returned an error: quota"},
      {"a long body of no known shape", false,
       json::to_string(json::Object{{"status", 502}, {"body", html}}),
       "returned 502 Bad Gateway: " + std::string(kMaxErrorBodyBytes, '<') + "… [2952 more bytes]"},
  };
  for (const Case& c : cases) {
    server_->expect(c.reply);
    std::string error = c.anthropic ? anthropic_attempt(server_->base_url())
                                    : openai_attempt(server_->base_url());
    server_->recorded();
    std::string expected = "provider error: " +
                           std::string(c.anthropic ? "anthropic " : "openai-compatible ") + c.error;
    if (!c.anthropic) expected += " (" + server_->base_url() + ")";
    EXPECT_EQ(error, expected) << c.label;
  }
}

}  // namespace
}  // namespace quennal::llm
