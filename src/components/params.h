// Reading a component's parameters. A builder reads every parameter in its
// documented order through one ParamReader, then runs its cross-parameter
// checks, then calls build(). The reader keeps the first problem only: once a
// read has failed, later reads and checks do not look and return a fallback,
// so build() reports exactly that first problem.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/error.h"
#include "graph-runtime/interfaces.h"
#include "json/value.h"
#include "retrieval/document.h"

namespace quennal::components {

using runtime::GraphState;
using runtime::NodeHandler;
using runtime::UpdateMap;

using BuildResult = std::expected<NodeHandler, ComponentError>;

// The run-time work of a component: never fails.
using ComponentFunction = std::function<UpdateMap(const GraphState&)>;

class ParamReader {
 public:
  // params may be any JSON value; a non-object holds no parameters.
  ParamReader(std::string_view kind, const json::Value& params) : kind_(kind), params_(params) {}

  const std::string& kind() const { return kind_; }

  // Scalars. Absent and null count alike: a missing param for require_*,
  // nullopt or the fallback for the others.
  std::string require_string(std::string_view name);
  std::optional<std::string> optional_string(std::string_view name);
  bool optional_bool(std::string_view name, bool fallback);
  std::size_t require_usize(std::string_view name);  // unsigned JSON integers only
  std::optional<std::size_t> optional_usize(std::string_view name);
  std::optional<double> optional_f64(std::string_view name);  // any JSON number

  // Lists, where null is invalid: `docs` as documents of { id, content },
  // `fromChannels` as strings.
  std::vector<retrieval::Document> require_docs();
  std::vector<std::string> require_string_array();

  // The array under name, for lists read element by element; records
  // missing, or invalid(reason) when it is not an array (null included), and
  // gives nullptr then.
  const json::Array* require_array(std::string_view name, std::string_view reason);

  // For parameters read by hand: the value (null included), or nullptr when
  // absent or once a read has failed.
  const json::Value* find(std::string_view name) const;

  // Record a problem, unless an earlier one is recorded.
  void missing(std::string_view name);
  void invalid(std::string_view name, std::string_view reason);
  // invalid(name, reason) unless ok: for checks made after the reads.
  void check(bool ok, std::string_view name, std::string_view reason);

  bool failed() const { return error_.has_value(); }

  // The handler that runs function, or the first problem recorded.
  BuildResult build(ComponentFunction function) const;

 private:
  // The value under name when no problem is recorded yet and the value is
  // present and not null; else nullptr.
  const json::Value* find_scalar(std::string_view name) const;

  std::string kind_;
  const json::Value& params_;
  std::optional<ComponentError> error_;
};

}  // namespace quennal::components
