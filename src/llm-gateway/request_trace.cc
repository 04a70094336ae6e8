/*
 * Builds the log records of one provider request: the constructor decides whether anything will be
 * recorded and notes the start time, and finish writes the outcome measured from it. started_
 * works as the switch between the two: it is set only when the bodies area is on at DEBUG or the
 * llm area at WARNING, so finish returns at once when neither was on at construction. request_body
 * and reply_body turn the request and reply into compact JSON holding messages, system text, tool
 * names, content and tool calls, and nothing else of the request.
 */
#include "llm-gateway/request_trace.h"

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "base/utf8_head.h"
#include "json/value.h"
#include "json/writer.h"

namespace quennal::llm {

namespace {

using log::Area;
using log::Level;

// Error texts may carry a service's reply; records keep their head.
constexpr std::size_t kLoggedErrorBytes = 300;

// Each message lists content before role, and tools appear by name only, without their schemas;
// system and tools are left out when unset rather than written as null.
std::string request_body(const LlmRequest& request) {
  json::Array messages;
  for (const LlmMessage& message : request.messages) {
    messages.push_back(json::Object{{"content", message.content}, {"role", message.role}});
  }
  json::Object body{{"messages", std::move(messages)}};
  if (request.system) body.set("system", *request.system);
  if (request.tools) {
    json::Array tools;
    for (const LlmToolDef& tool : *request.tools) tools.push_back(tool.name);
    body.set("tools", std::move(tools));
  }
  return json::to_string(body);
}

// toolCalls is present only when the response carries tool calls, so a plain text reply logs as an
// object with content alone.
std::string reply_body(const LlmResponse& response) {
  json::Object body{{"content", response.content}};
  if (response.tool_calls) {
    json::Array calls;
    for (const LlmToolCall& call : *response.tool_calls) {
      calls.push_back(json::Object{{"arguments", call.arguments}, {"name", call.name}});
    }
    body.set("toolCalls", std::move(calls));
  }
  return json::to_string(body);
}

}  // namespace

RequestTrace::RequestTrace(const LlmRequest& request) : provider_(request.provider) {
  // Both areas are checked here: if neither would record, started_ stays empty and finish writes
  // nothing, even if logging is turned on before the request ends.
  const bool bodies = log::enabled(Area::kLlmBodies, Level::kDebug);
  if (!bodies && !log::enabled(Area::kLlm, Level::kWarning)) return;
  model_ = request.model;
  started_ = std::chrono::steady_clock::now();
  if (bodies) {
    const std::string body = request_body(request);
    log::write(Area::kLlmBodies, Level::kDebug, "request to " + std::string(name_of(provider_)),
               {{"service", name_of(provider_)}, {"model", model_}, {"body", body}});
  }
}

// Each record checks its own area again, because the constructor only knew that at least one of
// the two was on: failure needs llm at WARNING, success llm at DEBUG, and the reply body bodies at
// DEBUG.
void RequestTrace::finish(const LlmResult& result) const {
  if (!started_) return;
  const double milliseconds = log::milliseconds_since(*started_);
  const std::string service(name_of(provider_));
  if (!result && log::enabled(Area::kLlm, Level::kWarning)) {
    const std::string error = result.error().message();
    // The error message may quote a whole service reply, so utf8_head keeps its head within
    // kLoggedErrorBytes (300); that head is used in both the message text and the error field.
    const std::string_view head = utf8_head(error, kLoggedErrorBytes);
    std::vector<log::Field> fields{{"service", service},
                                   {"model", model_},
                                   {"status", "error"},
                                   {"duration_ms", milliseconds},
                                   {"error", head}};
    // service_label is added only when the error has one, so other failures carry no empty field.
    if (!result.error().service_label().empty()) {
      fields.push_back({"service_label", result.error().service_label()});
    }
    log::write(Area::kLlm, Level::kWarning,
               "request to " + service + " model '" + model_ + "' failed after " +
                   log::duration_text(milliseconds) + ": " + std::string(head),
               fields);
  }
  // The token counts go in as int64 fields and also into the message, e.g. "..., 12 tokens in, 40
  // out".
  if (result && log::enabled(Area::kLlm, Level::kDebug)) {
    log::write(Area::kLlm, Level::kDebug,
               "request to " + service + " model '" + model_ + "' ok in " +
                   log::duration_text(milliseconds) + ", " + std::to_string(result->input_tokens) +
                   " tokens in, " + std::to_string(result->output_tokens) + " out",
               {{"service", service},
                {"model", model_},
                {"status", "ok"},
                {"duration_ms", milliseconds},
                {"input_tokens", std::int64_t{result->input_tokens}},
                {"output_tokens", std::int64_t{result->output_tokens}}});
  }
  // This record names result->model, the model the reply reports, where the other records name the
  // requested model_.
  if (result && log::enabled(Area::kLlmBodies, Level::kDebug)) {
    const std::string body = reply_body(*result);
    log::write(Area::kLlmBodies, Level::kDebug, "reply from " + service,
               {{"service", service}, {"model", result->model}, {"body", body}});
  }
}

}  // namespace quennal::llm
