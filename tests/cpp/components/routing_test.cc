/*
 * Checks the router, conditionalRouter and evaluator component kinds through the fixture helpers:
 * build_error gives the message a params text produces at build time, and a case expecting "built"
 * is one that builds without error. run builds a kind from params, runs it on a JSON object of
 * channels and returns the written update as JSON text. The build cases pin the exact first
 * message, so the order in which each builder validates its params is part of what is tested. The
 * run cases pin the route string written under "r", and the evaluate helper parses the evaluator's
 * update back to read its score and pass flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "component_fixture.h"

namespace quennal::components {
namespace {

using testing::build_error;
using testing::parse;
using testing::run;

// Each case pins the message for the first problem in one params text. A params value that is not
// an object reports `from` as missing. A `rules: null` is a type error rather than a missing
// param. Rule and branch indexes count from 0, so `rule 1` is the second entry.
TEST(RoutingBuildTest, FirstProblemInReadingOrder) {
  // Shared prefixes carry every required param except the list under test, and each case closes
  // the object with its own last member.
  const std::string router = R"({"from": "t", "into": "r", "defaultRoute": "d", )";
  const std::string conditional = R"({"into": "r", "defaultRoute": "d", )";
  const std::string evaluator = R"({"expectedFrom": "e", "actualFrom": "a", "into": "s", )";
  struct BuildCase {
    std::string kind, params, message;
  };
  // The `gt` case with the string value "x" still builds. Only the op name is rejected at build
  // time (`like`), not the type of `value`.
  const std::vector<BuildCase> cases = {
      {"router", R"("not an object")", "component router: missing required param `from`"},
      {"router", R"({"from": "t", "into": "r", "rules": []})",
       "component router: missing required param `defaultRoute`"},
      {"router", router + "\"x\": 1}", "component router: missing required param `rules`"},
      {"router", router + R"("rules": null})",
       "component router: param `rules` is invalid: expected an array of rules"},
      {"router", router + R"("rules": [{"route": "a"}, {"equals": "x"}]})",
       "component router: param `rules` is invalid: rule 1 is missing a string `route`"},
      {"router", router + R"("rules": [{"route": "a", "equals": 1, "contains": 2}]})",
       "component router: param `rules` is invalid: rule 0 `equals` must be a string"},
      {"router", router + R"("rules": [{"route": "a", "equals": null, "contains": ["x"]}]})",
       "component router: param `rules` is invalid: rule 0 `contains` must be a string"},
      {"conditionalRouter", conditional + R"("branches": {}})",
       "component conditionalRouter: param `branches` is invalid: expected an array of { when, "
       "route }"},
      {"conditionalRouter", conditional + R"("branches": [7]})",
       "component conditionalRouter: param `branches` is invalid: branch 0 is missing a string "
       "`route`"},
      {"conditionalRouter", conditional + R"("branches": [{"route": "a"}]})",
       "component conditionalRouter: param `branches` is invalid: branch 0 is missing a `when` "
       "predicate"},
      {"conditionalRouter", conditional + R"("branches": [{"route": "a", "when": "x"}]})",
       "component conditionalRouter: param `branches` is invalid: branch 0 `when` is missing a "
       "string `field`"},
      {"conditionalRouter",
       conditional + R"("branches": [{"route": "a", "when": {"field": "f"}}]})",
       "component conditionalRouter: param `branches` is invalid: branch 0 `when` is missing a "
       "string `op`"},
      {"conditionalRouter",
       conditional + R"("branches": [{"route": "a", "when": {"field": "f", "op": "exists"}},
                                      {"route": "b", "when": {"field": "f", "op": "like"}}]})",
       "component conditionalRouter: param `branches` is invalid: branch 1 `when` has unknown op "
       "`like`"},
      {"conditionalRouter",
       conditional +
           R"("branches": [{"route": "a", "when": {"field": "f", "op": "gt", "value": "x"}}]})",
       "built"},
      {"evaluator", evaluator + R"("metric": "f1"})",
       R"(component evaluator: param `metric` is invalid: expected "tokenF1", "overlap" or "exact", got "f1")"},
      // The metric is checked only after threshold is read.
      {"evaluator", evaluator + R"("metric": "f1", "threshold": "high"})",
       "component evaluator: param `threshold` is invalid: expected a number"},
      {"evaluator", evaluator + R"("passInto": 3})",
       "component evaluator: param `passInto` is invalid: expected a string"},
  };
  // The params text is streamed on failure so the failing case can be identified, since many cases
  // share a kind.
  for (const BuildCase& c : cases) EXPECT_EQ(build_error(c.kind, c.params), c.message) << c.params;
}

// Rules are tried in order and the first whose given conditions all hold wins, so "hello refund"
// goes to a before b. A rule with both equals and contains needs both: "abcd" contains b but is
// not "abc", so it falls through to "empty". The number 42 matches equals "42", so non-string
// channel values are compared through their text. The rule "x" with no conditions never matches:
// "abc" skips it to reach "both".
TEST(RouterTest, FirstMatchingRuleElseDefault) {
  const std::string params = R"({"from": "t", "into": "r", "defaultRoute": "none", "rules": [
      {"route": "a", "contains": "refund"}, {"route": "b", "equals": "hello"}, {"route": "x"},
      {"route": "both", "equals": "abc", "contains": "b"}, {"route": "n", "equals": "42"},
      {"route": "empty", "contains": ""}]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t": "I want a refund"})", "a"},
      {R"({"t": "hello"})", "b"},
      {R"({"t": "hello refund"})", "a"},
      {R"({"t": "abc"})", "both"},
      {R"({"t": 42})", "n"},
      {R"({"t": "abcd"})", "empty"},
  };
  for (const auto& [channels, route] : cases) {
    EXPECT_EQ(run("router", params, channels), R"({"r":")" + route + "\"}") << channels;
  }
  // With only a condition-less rule, even an empty text falls through to defaultRoute.
  EXPECT_EQ(run("router",
                R"({"from": "t", "into": "r", "defaultRoute": "none", "rules": [{"route": "x"}]})",
                R"({"t": ""})"),
            R"({"r":"none"})");
}

// A dotted field such as "scores.rank" reads key rank inside channel scores. gte and gt hold only
// for a numeric rank: the string "5" fails both gte 3 and gt "1", and because missingChannel is
// present it ends at "none". equals accepts the string "true" against the value true. Rank 1 fails
// gte 3 and gt "1" and has no flag, so only the absent check on the missing channel matches.
TEST(ConditionalRouterTest, PredicatesOverTheChannels) {
  const std::string params = R"({"into": "r", "defaultRoute": "none", "branches": [
      {"route": "high", "when": {"field": "scores.rank", "op": "gte", "value": 3}},
      {"route": "flagged", "when": {"field": "flag", "op": "equals", "value": true}},
      {"route": "odd", "when": {"field": "scores.rank", "op": "gt", "value": "1"}},
      {"route": "gone", "when": {"field": "missingChannel", "op": "absent"}}]})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"scores": {"rank": 5}, "missingChannel": 1})", "high"},
      {R"({"scores": {"rank": "5"}, "missingChannel": 1})", "none"},
      {R"({"scores": {"rank": 2}, "flag": true, "missingChannel": 1})", "flagged"},
      {R"({"flag": "true", "missingChannel": null})", "flagged"},
      {R"({"scores": {"rank": 1}})", "gone"},
  };
  for (const auto& [channels, route] : cases) {
    EXPECT_EQ(run("conditionalRouter", params, channels), R"({"r":")" + route + "\"}") << channels;
  }
  // A field without a dot is a whole channel; an empty one is the channel named "".
  EXPECT_EQ(run("conditionalRouter", R"({"into": "r", "defaultRoute": "d", "branches": [
      {"route": "e", "when": {"field": "", "op": "contains", "value": "x"}}]})",
                R"({"": "xyz"})"),
            R"({"r":"e"})");
}

// The evaluator's score under "s" and its pass flag under "ok".
std::pair<double, bool> evaluate(std::string metric, std::string expected, std::string actual,
                                 std::string threshold = "null") {
  // Builds the evaluator with passInto "ok" and feeds expected and actual as channels e and a.
  // threshold is spliced raw into the params text, so the default "null" passes JSON null, and
  // callers pass numbers as their text.
  const json::Value update =
      parse(run("evaluator",
                R"({"expectedFrom": "e", "actualFrom": "a", "into": "s", "passInto": "ok",
                                          "metric": ")" +
                    metric + R"(", "threshold": )" + threshold + "}",
                json::to_string(json::Object{{"e", expected}, {"a", actual}})));
  // Both lookups are dereferenced without checks, so every call expects the evaluator to write
  // both "s" and "ok".
  return {*update.as_object().find("s")->as_f64(), update.as_object().find("ok")->as_bool()};
}

// tokenF1 on "the cat sat" against "the cat" has precision 1 and recall 2/3, so F1 = 2·(2/3)/(5/3)
// = 0.8. Tokens pair as a multiset: "a a a" against "a" pairs one a, giving precision 1 and recall
// 1/3. Two empty texts score 1, and one empty side scores 0. Case and punctuation are dropped, so
// "The Cat!" matches "cat, the", while "..." yields no tokens.
TEST(EvaluatorTest, MetricsAgainstIndependentValues) {
  struct Case {
    std::string metric, expected, actual;
    double score;
  };
  // F1 from precision p and recall r.
  auto f1 = [](double p, double r) { return 2 * p * r / (p + r); };
  // The overlap values fit distinct-word intersection over union. "a b b" against "b c" gives sets
  // {a,b} and {b,c}, with 1 shared out of 3, so the score is 1/3. exact trims whitespace,
  // including a no-break space and a newline, but stays case-sensitive.
  const std::vector<Case> cases = {
      {"tokenF1", "the cat sat", "the cat", 0.8},
      {"tokenF1", "the the cat", "the cat cat",
       f1(2.0 / 3, 2.0 / 3)},  // one "the" and one "cat" pair up
      {"tokenF1", "a a a", "a", f1(1, 1.0 / 3)},
      {"tokenF1", "", "", 1.0},
      {"tokenF1", "", "x", 0.0},
      {"tokenF1", "x", "...", 0.0},
      {"tokenF1", "x", "y", 0.0},
      {"tokenF1", "The Cat!", "cat, the", 1.0},
      {"overlap", "a b b", "b c", 1.0 / 3},
      {"overlap", "", " ", 1.0},
      {"overlap", "x y", "", 0.0},
      {"overlap", "A b", "b a", 1.0},
      {"exact", " Yes ", "Yes", 1.0},
      {"exact", "yes", "Yes", 0.0},
      {"exact", "\u00a0x\n", "x", 1.0},
  };
  // A tolerance of 1e-15 allows only rounding differences from these hand-worked ratios.
  for (const Case& c : cases) {
    EXPECT_NEAR(evaluate(c.metric, c.expected, c.actual).first, c.score, 1e-15)
        << c.metric << " [" << c.expected << "] [" << c.actual << "]";
  }
}

// Overlap of "a b" against "a c d" is 1 shared out of 4 words, which is 0.25. It passes a
// threshold of 0.25, so the comparison is inclusive. A null threshold falls back to 0.5, so the
// same score fails, while F1 of 0.5 passes.
TEST(EvaluatorTest, PassFlagAndAbsentChannels) {
  EXPECT_EQ(evaluate("overlap", "a b", "a c d", "0.25"), std::make_pair(0.25, true));
  EXPECT_EQ(evaluate("overlap", "a b", "a c d"), std::make_pair(0.25, false));
  EXPECT_EQ(evaluate("tokenF1", "a b", "a c"), std::make_pair(0.5, true));  // default threshold 0.5
  // With no channels passed to run and no passInto, every metric scores 1.0, and the update holds
  // only "s".
  for (std::string metric : {"tokenF1", "overlap", "exact"}) {
    EXPECT_EQ(
        run("evaluator", R"({"expectedFrom": "e", "actualFrom": "a", "into": "s", "metric": ")" +
                             metric + "\"}"),
        R"({"s":1.0})")
        << metric;
  }
}

}  // namespace
}  // namespace quennal::components
