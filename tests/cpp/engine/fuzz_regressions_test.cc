// Inputs the fuzz targets (fuzz/) found faults with, through the entry
// operations they were found on: each now ends with its error text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/core.h"

namespace quennal::engine::core {
namespace {

TEST(FuzzRegressionsTest, FoundInputsEndWithAnError) {
  using namespace std::string_literals;
  struct Case {
    std::string label;
    std::function<Outcome()> call;
    std::string error;
  };
  const Case cases[] = {
      {"a YAML directive holding invalid UTF-8 made the YAML reader loop forever",
       [] { return compile_graph_yaml("%ode: \xff"s); },
       "failed to parse graph YAML: invalid UTF-8 at line 1 column 7"},
      {"invalid UTF-8 on a later line",
       [] { return compile_graph_yaml("id: g\n%\x96ode': \xff\x89\x92\xb0["s); },
       "failed to parse graph YAML: invalid UTF-8 at line 2 column 2"},
  };
  for (const Case& c : cases) {
    Outcome outcome = c.call();
    ASSERT_FALSE(outcome.has_value()) << c.label;
    EXPECT_EQ(outcome.error(), (Error{ErrorKind::kInvalidGraph, c.error})) << c.label;
  }
}

}  // namespace
}  // namespace quennal::engine::core
