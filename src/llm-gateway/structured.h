// Structured answers on the wire: which JSON Schemas a service's strict mode
// takes, and the answer tool through which a service without an answer
// format of its own is made to answer with one JSON value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "llm-gateway/messages.h"

namespace quennal::llm {

// The name a structured answer goes by on the wire.
inline constexpr std::string_view kAnswerName = "answer";

// Whether schema keeps to the subset a strict structured-output mode accepts:
// an object at the root; every object closed ("additionalProperties": false)
// with each of its properties required; only the keywords that mode reads;
// objects nested at most 10 deep. A schema outside it is sent without strict.
bool fits_strict_mode(const json::Value& schema);

// The tool a model is made to call to give its answer: its input is the
// answer, or holds it under "value" when the schema is not an object's
// (tool inputs are objects).
class AnswerTool {
 public:
  // Named "answer", or "answer_2", "answer_3"... when one of tools has the name.
  AnswerTool(const json::Value& schema, const std::optional<std::vector<LlmToolDef>>& tools);

  const std::string& name() const { return name_; }
  std::string_view description() const;
  json::Value input_schema() const;
  // The answer an input of the tool gives, as JSON text.
  std::string answer_text(const json::Value& input) const;

 private:
  std::string name_;
  json::Value schema_;
  bool wrapped_;
};

}  // namespace quennal::llm
