/*
 * Tests ParamReader, which reads typed parameters for a named component out of a JSON value, and
 * the message formats of ComponentError. A reader keeps only the first problem it meets. build
 * then either wraps a function into a handler or returns that problem. Most tests therefore run
 * some reads, call build with a trivial function and compare the error text. Parameterized cases
 * cover the non-negative integer reader, and a table covers each reader's message. Separate tests
 * check returned values, list order, first-problem-only reporting and that a built handler runs
 * its function.
 */
#include "components/params.h"

#include <gtest/gtest.h>

#include "json/parser.h"
#include "support/case_name.h"

namespace quennal::components {
namespace {

// Unwraps the parse result with value(), so every JSON text handed to the tests here must be
// valid.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The message of the first problem after running read on params, or "" when none.
template <typename Read>
std::string first_problem(std::string_view params_json, Read read) {
  const json::Value params = parse(params_json);
  // The component name "k" is the prefix each expected message carries, as in "component k: ...".
  ParamReader reader("k", params);
  read(reader);
  // build is used only for its success or error. The function that returns an empty UpdateMap is
  // never called here.
  auto built = reader.build([](const GraphState&) { return UpdateMap{}; });
  // An empty string stands for a successful build, which is how success cases in the tables are
  // written.
  return built ? "" : built.error().message();
}

struct ScalarCase {
  std::string params;
  std::string expected_problem;
};

class RequireUsizeTest : public testing::TestWithParam<ScalarCase> {};

// Only the message matters: the value require_usize returns is discarded, and each case's params
// is the whole JSON text given to the reader.
TEST_P(RequireUsizeTest, AcceptsOnlyUnsignedIntegers) {
  EXPECT_EQ(first_problem(GetParam().params, [](ParamReader& r) { r.require_usize("n"); }),
            GetParam().expected_problem);
}

// A number written with a fraction or exponent is rejected even when its value is whole, as with
// 3.0 and 1e2. A string "3" is rejected too. null is reported as missing, not invalid. Each case
// is named by its params text through CaseNameBy.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequireUsizeTest,
    testing::Values(
        ScalarCase{R"({"n": 3})", ""}, ScalarCase{R"({"n": 0})", ""},
        ScalarCase{R"({"n": 3.0})",
                   "component k: param `n` is invalid: expected a non-negative integer"},
        ScalarCase{R"({"n": -1})",
                   "component k: param `n` is invalid: expected a non-negative integer"},
        ScalarCase{R"({"n": 1e2})",
                   "component k: param `n` is invalid: expected a non-negative integer"},
        ScalarCase{R"({"n": "3"})",
                   "component k: param `n` is invalid: expected a non-negative integer"},
        ScalarCase{R"({"n": null})", "component k: missing required param `n`"},
        ScalarCase{R"({})", "component k: missing required param `n`"},
        // A value that is not an object holds no parameters.
        ScalarCase{R"("n")", "component k: missing required param `n`"}),
    test_support::CaseNameBy<&ScalarCase::params>());

// Optional readers give std::nullopt, or the fallback passed in, for both a null and an absent
// key. optional_f64 accepts the integer 2 as 2.0. None of these reads marks the reader failed.
TEST(ParamReaderTest, ScalarReadersReturnValuesAndFallbacks) {
  const json::Value params =
      parse(R"({"s": "x", "b": true, "u": 7, "f": 2, "g": -1.5, "nil": null})");
  ParamReader reader("k", params);
  EXPECT_EQ(reader.require_string("s"), "x");
  EXPECT_EQ(reader.optional_string("nil"), std::nullopt);
  EXPECT_EQ(reader.optional_bool("b", false), true);
  EXPECT_EQ(reader.optional_bool("nil", true), true);
  EXPECT_EQ(reader.optional_usize("u"), 7u);
  EXPECT_EQ(reader.optional_usize("absent"), std::nullopt);
  EXPECT_EQ(reader.optional_f64("f"), 2.0);
  EXPECT_EQ(reader.optional_f64("g"), -1.5);
  EXPECT_FALSE(reader.failed());
}

// Each case runs one reader on a fresh ParamReader through first_problem, so messages never mix.
// The docs and string-array checks name the first bad entry by its 0-based index.
TEST(ParamReaderTest, ReportsEachReadersMessage) {
  struct Case {
    std::string params;
    std::function<void(ParamReader&)> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"s": 1})", [](ParamReader& r) { r.require_string("s"); },
       "component k: param `s` is invalid: expected a string"},
      {R"({"s": []})", [](ParamReader& r) { r.optional_string("s"); },
       "component k: param `s` is invalid: expected a string"},
      {R"({"b": "true"})", [](ParamReader& r) { r.optional_bool("b", false); },
       "component k: param `b` is invalid: expected a boolean"},
      {R"({"f": "1"})", [](ParamReader& r) { r.optional_f64("f"); },
       "component k: param `f` is invalid: expected a number"},
      {R"({})", [](ParamReader& r) { r.require_docs(); },
       "component k: missing required param `docs`"},
      {R"({"docs": null})", [](ParamReader& r) { r.require_docs(); },
       "component k: param `docs` is invalid: expected an array of { id, content }"},
      {R"({"docs": [{"id": "a", "content": "x"}, {"id": 7, "content": "y"}]})",
       [](ParamReader& r) { r.require_docs(); },
       "component k: param `docs` is invalid: doc 1 is missing a string `id`"},
      // The id is checked before the content.
      {R"({"docs": [5]})", [](ParamReader& r) { r.require_docs(); },
       "component k: param `docs` is invalid: doc 0 is missing a string `id`"},
      {R"({"docs": [{"id": "a"}]})", [](ParamReader& r) { r.require_docs(); },
       "component k: param `docs` is invalid: doc 0 is missing a string `content`"},
      {R"({})", [](ParamReader& r) { r.require_string_array(); },
       "component k: missing required param `fromChannels`"},
      {R"({"fromChannels": null})", [](ParamReader& r) { r.require_string_array(); },
       "component k: param `fromChannels` is invalid: expected an array of strings"},
      {R"({"fromChannels": ["a", 1]})", [](ParamReader& r) { r.require_string_array(); },
       "component k: param `fromChannels` is invalid: entry 1 is not a string"},
  };
  // Streaming the params text into the expectation identifies the failing case, since all cases
  // share one test.
  for (const Case& c : cases) {
    EXPECT_EQ(first_problem(c.params, c.read), c.expected) << c.params;
  }
}

// Extra keys in a doc such as "extra" are ignored, and an empty content is accepted. Both lists
// come back in input order from the fixed keys docs and fromChannels.
TEST(ParamReaderTest, ListsReadInOrder) {
  const json::Value params = parse(
      R"({"docs": [{"id": "a", "content": "x", "extra": 1}, {"id": "b", "content": ""}],
          "fromChannels": ["q", "r"]})");
  ParamReader reader("k", params);
  EXPECT_EQ(reader.require_docs(), (std::vector<retrieval::Document>{{"a", "x"}, {"b", ""}}));
  EXPECT_EQ(reader.require_string_array(), (std::vector<std::string>{"q", "r"}));
}

TEST(ParamReaderTest, KeepsTheFirstProblemOnly) {
  // A later bad parameter and a failed check do not replace the first problem.
  EXPECT_EQ(first_problem(R"({"a": 1, "b": 2})",
                          [](ParamReader& r) {
                            r.require_string("a");
                            r.require_string("b");
                            r.check(false, "c", "never shown");
                          }),
            "component k: param `a` is invalid: expected a string");
  // A passing check records nothing. missing("c") after the failing check is dropped, so the
  // reported message is the one formed from the failing check's key and text.
  EXPECT_EQ(first_problem(R"({"a": "x"})",
                          [](ParamReader& r) {
                            r.require_string("a");
                            r.check(true, "a", "fine");
                            r.check(false, "b", "must be odd");
                            r.missing("c");
                          }),
            "component k: param `b` is invalid: must be odd");
}

// The function receives the state the handler is called with. One channel set gives a size of 1,
// returned under "seen".
TEST(ParamReaderTest, BuiltHandlerRunsTheFunction) {
  const json::Value params = parse("{}");
  ParamReader reader("k", params);
  auto handler = reader.build([](const GraphState& state) {
    return UpdateMap{{"seen", json::Value(state.channels.size())}};
  });
  ASSERT_TRUE(handler);
  GraphState state;
  state.channels.set("a", 1);
  // The result of build holds a handler that is dereferenced once more to call it. The call wraps
  // the function's map in a NodeOutput whose error is unset.
  const runtime::NodeOutput output = (**handler)(state);
  EXPECT_EQ(output.update, (UpdateMap{{"seen", 1u}}));
  EXPECT_FALSE(output.error);
}

// The three factories produce the fixed message shapes that each ParamReader message above
// follows.
TEST(ComponentErrorTest, Messages) {
  EXPECT_EQ(ComponentError::unknown_kind("Router").message(), "unknown component kind: Router");
  EXPECT_EQ(ComponentError::missing_param("truncator", "maxChars").message(),
            "component truncator: missing required param `maxChars`");
  EXPECT_EQ(ComponentError::invalid_param("csvParser", "delimiter", "expected a single character")
                .message(),
            "component csvParser: param `delimiter` is invalid: expected a single character");
}

}  // namespace
}  // namespace quennal::components
