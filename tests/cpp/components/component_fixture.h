// Building a component from JSON texts and running it once, as run_component
// does, for the tests of the kinds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "components/registry.h"
#include "json/parser.h"
#include "json/writer.h"

namespace quennal::components::testing {

inline json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << value.error().message() << " in " << text;
  return value ? *value : json::Value();
}

inline GraphState state_of(std::string_view channels) {
  return GraphState{graph::RunId("run-component"),
                    graph::GraphId("component"),
                    graph::NodeId("component"),
                    graph::GraphStatus::kRunning,
                    parse(channels).as_object(),
                    0,
                    std::nullopt,
                    "0",
                    "0"};
}

// The handler's update as compact JSON text, or "build failed: " and the
// error message.
inline std::string run(std::string_view kind, std::string_view params,
                       std::string_view channels = "{}") {
  auto handler = ComponentRegistry::build_handler(kind, parse(params));
  if (!handler) return "build failed: " + handler.error().message();
  return json::to_string(json::Value((**handler)(state_of(channels)).update));
}

// The build error's message, or "built" when the handler was made.
inline std::string build_error(std::string_view kind, std::string_view params) {
  auto handler = ComponentRegistry::build_handler(kind, parse(params));
  return handler ? "built" : handler.error().message();
}

// One run of a kind: its parameters and input channels, and the expected
// update as compact JSON text.
struct RunCase {
  std::string params, channels, out;
};

inline void expect_runs(std::string_view kind, const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    EXPECT_EQ(run(kind, c.params, c.channels), c.out)
        << kind << " " << c.params << " " << c.channels;
  }
}

}  // namespace quennal::components::testing
