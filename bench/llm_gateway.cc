// The gateway's own cost per model call: request mapping, body writing,
// reply reading and mapping for both HTTP adapters, through ports that stop
// short of the network. Each figure "vs_json" is the adapter's time over the
// time of the bare JSON work on the same texts (writing the request body
// from a ready value and parsing the reply), measured in the same loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/parser.h"
#include "json/writer.h"
#include "llm-gateway/anthropic.h"
#include "llm-gateway/openai_compatible.h"

namespace {

using namespace quennal;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 40;
constexpr int kTools = 8;

llm::LlmRequest sample_request(llm::LlmProvider provider) {
  llm::LlmRequest request;
  request.provider = provider;
  request.model = "claude-sonnet-4-6";
  request.system = std::string(2000, 's');
  for (int i = 0; i < kMessages; ++i) {
    request.messages.push_back({i % 2 ? "assistant" : "user", std::string(600, 'a' + i % 26)});
  }
  auto& tools = request.tools.emplace();
  for (int i = 0; i < kTools; ++i) {
    tools.push_back({"tool" + std::to_string(i), "does thing " + std::to_string(i),
                     *json::parse(R"({"type":"object","properties":{"q":{"type":"string"},)"
                                  R"("n":{"type":"integer"}},"required":["q"]})")});
  }
  return request;
}

const std::string kAnthropicReply =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":")" +
    std::string(3000, 'r') +
    R"("},{"type":"tool_use","id":"tu_1","name":"tool1","input":{"q":"x","n":3}}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":9000,"output_tokens":700,)"
    R"("cache_read_input_tokens":8000}})";

const std::string kOpenAiReply =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":")" +
    std::string(3000, 'r') +
    R"(","tool_calls":[{"id":"c1","type":"function","function":{"name":"tool1",)"
    R"("arguments":"{\"q\":\"x\",\"n\":3}"}}]},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":9000,"completion_tokens":700}})";

// Write the body and read the reply as the HTTP ports do; the last body
// written is kept for the reference.
class OfflineAnthropicPort final : public llm::AnthropicPort {
 public:
  explicit OfflineAnthropicPort(std::string& last_body) : last_body_(last_body) {}
  std::expected<llm::AnthropicRawResponse, llm::LlmError> create(
      llm::AnthropicCreateParams params) const override {
    last_body_ = llm::write_create_body(params);
    return *llm::read_raw_response(kAnthropicReply);
  }

 private:
  std::string& last_body_;
};

class OfflineOpenAiPort final : public llm::OpenAiCompatiblePort {
 public:
  explicit OfflineOpenAiPort(std::string& last_body) : last_body_(last_body) {}
  std::expected<llm::OpenAiChatResponse, llm::LlmError> send(json::Value body) const override {
    last_body_ = json::to_string(body);
    return *llm::read_chat_response(kOpenAiReply);
  }

 private:
  std::string& last_body_;
};

// The bare JSON work on texts of the same size: write a ready body, parse the reply.
double reference_seconds(const json::Value& body, const std::string& reply) {
  auto start = Clock::now();
  benchmark::DoNotOptimize(json::to_string(body));
  benchmark::DoNotOptimize(json::parse(reply));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Adapter>
void run_against_reference(benchmark::State& state, const Adapter& adapter,
                           llm::LlmProvider provider, const std::string& reply,
                           const std::string& last_body) {
  const llm::LlmRequest request = sample_request(provider);
  benchmark::DoNotOptimize(adapter.complete(request));
  const json::Value body = *json::parse(last_body);
  double adapter_seconds = 0, json_seconds = 0;
  for (auto _ : state) {
    json_seconds += reference_seconds(body, reply);
    auto start = Clock::now();
    benchmark::DoNotOptimize(adapter.complete(request));
    adapter_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["vs_json"] = adapter_seconds / json_seconds;
}

void BM_AnthropicComplete(benchmark::State& state) {
  std::string last_body;
  llm::AnthropicAdapter adapter("claude-opus-4-8",
                                std::make_unique<OfflineAnthropicPort>(last_body));
  run_against_reference(state, adapter, llm::LlmProvider::kAnthropic, kAnthropicReply, last_body);
}

void BM_OpenAiCompatibleComplete(benchmark::State& state) {
  std::string last_body;
  llm::OpenAiCompatibleAdapter adapter(llm::LlmProvider::kMistral, "mistral-small-latest",
                                       std::make_unique<OfflineOpenAiPort>(last_body));
  run_against_reference(state, adapter, llm::LlmProvider::kMistral, kOpenAiReply, last_body);
}

// A streamed reply of `calls` tool calls, each in 8 argument pieces, named
// by index or (as services without an index do) by an id on every piece.
std::string streamed_tool_calls(int calls, bool by_id) {
  std::string stream;
  for (int call = 0; call < calls; ++call) {
    const std::string id = "call" + std::to_string(call);
    for (int piece = 0; piece < 8; ++piece) {
      std::string delta =
          by_id ? R"({"id":")" + id + R"(")" : R"({"index":)" + std::to_string(call);
      if (piece == 0) delta += R"(,"function":{"name":"tool1","arguments":"{\"q\":\""}})";
      else if (piece < 7) delta += R"(,"function":{"arguments":"xxxxxxxx"}})";
      else delta += R"(,"function":{"arguments":"\"}"}})";
      stream += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[)" + delta + "]}}]}\n\n";
    }
  }
  return stream + R"(data: {"choices":[{"index":0,"finish_reason":"tool_calls"}]})" +
         "\n\ndata: [DONE]\n\n";
}

// Reading a streamed reply against parsing each of its chunks as bare JSON:
// a ratio that stays flat from 8 to 128 calls shows that a piece finds its
// call in time that does not grow with the calls before it.
void BM_StreamedToolCalls(benchmark::State& state) {
  const std::string stream =
      streamed_tool_calls(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; (at = stream.find("data: ", at)) != std::string::npos; at += 6) {
    chunks.push_back(std::string_view(stream).substr(at + 6, stream.find('\n', at) - at - 6));
  }
  const llm::TextDeltas on_text = [](std::string_view) {};
  const llm::Service service{"openai-compatible", "", {}};
  double reader_seconds = 0, json_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::string_view chunk : chunks) benchmark::DoNotOptimize(json::parse(chunk));
    json_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    llm::ChatStreamReader reader(on_text);
    reader.feed(stream);
    auto reply = std::move(reader).finish(service);
    if (!reply || reply->choice.message.tool_calls->size() != std::size_t(state.range(0))) {
      state.SkipWithError("the stream was not read");
    }
    benchmark::DoNotOptimize(reply);
    reader_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["vs_json"] = reader_seconds / json_seconds;
}

BENCHMARK(BM_AnthropicComplete)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAiCompatibleComplete)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamedToolCalls)
    ->ArgNames({"calls", "by_id"})
    ->Args({8, 0})
    ->Args({128, 0})
    ->Args({8, 1})
    ->Args({128, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
