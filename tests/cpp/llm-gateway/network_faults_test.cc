// Both HTTP ports against a loopback server that misbehaves on the wire
// (tests/servers/faulty_server.py): a request ends with a failure text within
// its time-outs, whatever the server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "json/parser.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::llm {
namespace {

using namespace std::chrono_literals;

constexpr HttpTimeouts kShortTimeouts{1s, 1s};

std::string anthropic_attempt(const std::string& base_url) {
  AnthropicCreateParams params;
  params.model = "m";
  params.max_tokens = 5;
  params.messages = {{AnthropicRole::kUser, "hi"}};
  auto raw = HttpAnthropicPort("key", base_url, kShortTimeouts).create(params);
  return raw ? "<success>" : raw.error().message();
}

std::string openai_attempt(const std::string& base_url) {
  auto reply = HttpPort(base_url + "/v1", "key", kShortTimeouts)
                   .send(*json::parse(R"({"messages":[],"model":"m"})"));
  return reply ? "<success>" : reply.error().message();
}

TEST(NetworkFaultsTest, BothPortsFailWithinTheirTimeOuts) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  struct Service {
    std::string name;
    std::function<std::string(const std::string&)> attempt;
  };
  const Service services[] = {{"anthropic", anthropic_attempt},
                              {"openai-compatible", openai_attempt}};
  struct Case {
    std::string mode;
    std::string error;   // after "provider error: {service} "
    std::string detail;  // a part of the client's text that follows
  };
  const Case cases[] = {
      {"silent", "request failed: ", "timed out"},
      {"reset-head", "request failed: ", ""},
      {"reset-body", "response decode failed: ", ""},
  };
  for (const Case& c : cases) {
    test_support::SpawnedServer server("faulty_server.py", {c.mode});
    for (const Service& service : services) {
      std::string error = service.attempt(server.base_url());
      std::string expected = "provider error: " + service.name + " " + c.error;
      EXPECT_TRUE(error.starts_with(expected)) << c.mode << ", " << service.name << ": " << error;
      EXPECT_NE(error.find(c.detail, expected.size()), std::string::npos)
          << c.mode << ", " << service.name << ": " << error;
    }
  }
}

}  // namespace
}  // namespace quennal::llm
