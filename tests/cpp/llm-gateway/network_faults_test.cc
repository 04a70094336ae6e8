// Both HTTP ports against a loopback server that misbehaves on the wire
// (tests/servers/faulty_server.py): a request ends with a failure text within
// its time-outs, whatever the server does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_token.h"
#include "base/interrupt.h"
#include "json/parser.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"
#include "support/spawned_server.h"

namespace quennal::llm {
namespace {

using namespace std::chrono_literals;

// Both limits are one second, so every fault case that does not set its own limits ends in about a
// second instead of hanging the test.
constexpr HttpLimits kShortTimeouts{.connect = 1s, .request = 1s};

// faulty_server.py in one mode.
class FaultyServer : public test_support::SpawnedServer {
 public:
  // The mode string is the script's only argument; base_url() gives the address each attempt
  // connects to.
  explicit FaultyServer(std::string mode) : SpawnedServer("faulty_server.py", {std::move(mode)}) {}
};

// One request through a port of each service; gives the failure text.
using Attempt = std::function<std::string(const std::string& base_url, const HttpLimits&)>;

// Builds the smallest create request, one user message capped at five tokens. A success is
// returned as the marker "<success>", which matches no expected prefix, so an unexpected success
// fails the checks and its text is printed.
std::string anthropic_attempt(const std::string& base_url, const HttpLimits& limits) {
  AnthropicCreateParams params;
  params.model = "m";
  params.max_tokens = 5;
  params.messages = {{AnthropicRole::kUser, "hi"}};
  auto raw = HttpAnthropicPort("key", base_url, limits).create(params);
  return raw ? "<success>" : raw.error().message();
}

// This port is given base_url plus "/v1", while the Anthropic port gets the bare URL. The body
// comes from a fixed literal, and its parse result is dereferenced without a check.
std::string openai_attempt(const std::string& base_url, const HttpLimits& limits) {
  auto reply = HttpPort(base_url + "/v1", "key", limits)
                   .send(*json::parse(R"({"messages":[],"model":"m"})"));
  return reply ? "<success>" : reply.error().message();
}

struct Service {
  std::string name;
  Attempt attempt;
};
// Every test loops over both entries, and each name is the word that follows "provider error: " in
// that service's messages.
const Service kServices[] = {{"anthropic", anthropic_attempt},
                             {"openai-compatible", openai_attempt}};

class NetworkFaultsTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared once for the suite so that a proxy set in the environment cannot
  // sit between the client and the loopback server.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  }
};

TEST_F(NetworkFaultsTest, BothPortsFailWithinTheirTimeOuts) {
  struct Case {
    std::string mode;
    std::string error;   // after "provider error: {service} "
    std::string detail;  // a part of the client's text that follows
  };
  // The detail is searched for only after the expected prefix. An empty detail is found at that
  // offset whenever the prefix check passed, so the two reset modes check the prefix alone.
  const Case cases[] = {
      {"silent", "request failed: ", "timed out"},
      {"reset-head", "request failed: ", ""},
      {"reset-body", "response decode failed: ", ""},
  };
  for (const Case& c : cases) {
    // A fresh server is started for each mode, and both services are tried against it before it
    // goes out of scope.
    FaultyServer server(c.mode);
    for (const Service& service : kServices) {
      std::string error = service.attempt(server.base_url(), kShortTimeouts);
      std::string expected = "provider error: " + service.name + " " + c.error;
      EXPECT_TRUE(error.starts_with(expected)) << c.mode << ", " << service.name << ": " << error;
      EXPECT_NE(error.find(c.detail, expected.size()), std::string::npos)
          << c.mode << ", " << service.name << ": " << error;
    }
  }
}

TEST_F(NetworkFaultsTest, RepliesThatStallOrNeverEndAreCutOff) {
  struct Case {
    std::string mode;
    HttpLimits limits;
    std::string error;  // after "provider error: {service} "
  };
  // Each case gives a 30 s request limit so that only the limit under test can end the reply. drip
  // is cut off when fewer than 100 bytes arrive within 1 s, and endless once the reply passes 1 <<
  // 20 = 1048576 bytes, the number spelled out in the expected text.
  const Case cases[] = {
      {"drip",
       {.request = 30s, .stall_time = 1s, .stall_bytes = 100},
       "response decode failed: transfer stalled: less than 100 bytes in 1.0 s"},
      {"endless",
       {.request = 30s, .max_reply_bytes = 1 << 20},
       "response decode failed: response too large: more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    FaultyServer server(c.mode);
    for (const Service& service : kServices) {
      std::string error = service.attempt(server.base_url(), c.limits);
      EXPECT_TRUE(error.starts_with("provider error: " + service.name + " " + c.error))
          << c.mode << ", " << service.name << ": " << error;
    }
  }
}

TEST_F(NetworkFaultsTest, OneClientsWaitsShareOneBudget) {
  FaultyServer server("silent");
  HttpPort port(server.base_url(), std::nullopt, {.connect = 1s, .request = 1s, .total = 1500ms});
  // Each timed-out request spends about its own limit of the budget (a last
  // sliver may remain for one more), so the budget is gone after a few.
  const std::string used_up = "request failed: the waiting time of 1.5 s for replies is used up";
  // The loop stops at the first used-up message or after five attempts. The checks then require
  // two to four attempts, with every attempt before the last ending as an ordinary request
  // failure.
  std::vector<std::string> errors;
  while (errors.size() < 5) {
    auto reply = port.send(json::Object{});
    errors.push_back(reply ? "<success>" : reply.error().message());
    if (errors.back().find(used_up) != std::string::npos) break;
  }
  ASSERT_GE(errors.size(), 2u);
  ASSERT_LE(errors.size(), 4u) << testing::PrintToString(errors);
  EXPECT_NE(errors.back().find(used_up), std::string::npos) << errors.back();
  for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
    EXPECT_NE(errors[i].find("request failed: "), std::string::npos) << errors[i];
  }
}

// Raised by another thread while a request waits.
std::atomic<bool> g_cancel{false};

TEST_F(NetworkFaultsTest, TheCancellationHookEndsAWait) {
  FaultyServer server("silent");
  // The hook reads a global flag that the thread raises after 300 ms. The flag is never lowered
  // during the loop, so the second service's attempt starts with the flag already raised.
  set_interrupt_poll([] { return g_cancel.load(); });
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    g_cancel = true;
  });
  for (const Service& service : kServices) {
    std::string error = service.attempt(server.base_url(), {.request = 30s});
    EXPECT_TRUE(
        error.starts_with("provider error: " + service.name + " request failed: interrupted"))
        << service.name << ": " << error;
  }
  canceller.join();
  // The hook and flag are reset so that later tests do not start with an interrupt pending.
  set_interrupt_poll(nullptr);
  g_cancel = false;
}

TEST_F(NetworkFaultsTest, CancellingTheThreadsTokenEndsAWaitAtOnce) {
  FaultyServer server("silent");
  for (const Service& service : kServices) {
    CancelToken token;
    // A new token and scope for each service keep the first service's cancellation from reaching
    // the second attempt.
    const CancelScope scope(&token);
    std::thread canceller([&token] {
      std::this_thread::sleep_for(200ms);
      token.cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    std::string error = service.attempt(server.base_url(), {.request = 30s});
    // The elapsed time is measured around the attempt alone, so the thread's 200 ms sleep plus the
    // time to notice the cancel must stay well under the 10 s bound.
    const auto waited = std::chrono::steady_clock::now() - began;
    canceller.join();
    const std::string expected = "provider error: " + service.name + " request failed: cancelled";
    EXPECT_TRUE(error.starts_with(expected)) << service.name << ": " << error;
    EXPECT_LT(waited, 10s) << service.name;  // not the request's 30 s
  }
}

}  // namespace
}  // namespace quennal::llm
