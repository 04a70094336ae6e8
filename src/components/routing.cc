// The routing and evaluation kinds: route names chosen by text rules or by
// predicates on the channels, and answers scored against expected ones.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/excerpt.h"
#include "base/search.h"
#include "components/field_predicate.h"
#include "components/kinds.h"
#include "components/values.h"
#include "retrieval/ranking.h"
#include "text/tokenizer.h"
#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::components {

namespace {

// A rule names a route and up to two text tests. When both `equals` and `contains` are set, both
// must hold (see rule_matches). A rule with neither test never matches, so the router falls past
// it.
struct RouterRule {
  std::string route;
  std::optional<std::string> equals;
  std::optional<std::string> contains;
};

// One `{ when, route }` branch, parsed ahead of time so that evaluating it needs no string
// splitting. `value` holds the predicate's expected value, or an empty json::Value when `when` has
// no `value` member.
struct Branch {
  std::string route;
  std::string channel;              // the field's first segment
  std::optional<std::string> path;  // the rest of the field, when it has a '.'
  FieldOp op;
  json::Value value;
};

// kTokenF1 scores token multisets, kOverlap scores token sets with the Jaccard index, and kExact
// gives 1 or 0 after trimming white space from both sides.
enum class Metric { kTokenF1, kOverlap, kExact };

std::vector<RouterRule> read_rules(ParamReader& params);
std::vector<Branch> read_branches(ParamReader& params);
std::optional<Metric> check_metric(ParamReader& params, const std::string& metric);
bool rule_matches(const RouterRule& rule, std::string_view text);
bool branch_holds(const Branch& branch, const json::Object& channels);
double score(Metric metric, std::string_view expected, std::string_view actual);

}  // namespace

// Rules are tried in their listed order and the first match wins. For example, with rules [{route
// "a", contains "x"}, {route "b", equals "x"}] the text "x" routes to "a". Text that no rule
// matches goes to `defaultRoute`.
BuildResult build_router(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::string default_route = params.require_string("defaultRoute");
  // The rules are held by a shared pointer to a const vector and captured by value, so every copy
  // of the step reads one immutable list.
  auto rules = std::make_shared<const std::vector<RouterRule>>(read_rules(params));
  return params.build([from, into, default_route, rules](const GraphState& state) {
    const std::string text = channel_text(state, from);
    for (const RouterRule& rule : *rules) {
      if (rule_matches(rule, text)) return single(into, rule.route);
    }
    return single(into, default_route);
  });
}

// Branches are tested in order against the channels of the state, and the first branch whose
// predicate holds chooses the route. Otherwise `defaultRoute` is written into `into`.
BuildResult build_conditional_router(ParamReader& params) {
  std::string into = params.require_string("into");
  std::string default_route = params.require_string("defaultRoute");
  auto branches = std::make_shared<const std::vector<Branch>>(read_branches(params));
  return params.build([into, default_route, branches](const GraphState& state) {
    for (const Branch& branch : *branches) {
      if (branch_holds(branch, state.channels)) return single(into, branch.route);
    }
    return single(into, default_route);
  });
}

BuildResult build_evaluator(ParamReader& params) {
  std::string expected_from = params.require_string("expectedFrom");
  std::string actual_from = params.require_string("actualFrom");
  std::string into = params.require_string("into");
  // The metric defaults to "tokenF1" and the threshold to 0.5.
  const std::string metric_name = params.optional_string("metric").value_or("tokenF1");
  std::optional<std::string> pass_into = params.optional_string("passInto");
  const double threshold = params.optional_f64("threshold").value_or(0.5);
  // This runs after every other parameter has been read, because check_metric returns nothing once
  // params has already failed.
  const std::optional<Metric> metric = check_metric(params, metric_name);
  return params.build(
      [expected_from, actual_from, into, metric, pass_into, threshold](const GraphState& state) {
        const double value =
            score(*metric, channel_text(state, expected_from), channel_text(state, actual_from));
        // The score goes into `into` through retrieval::score_value. The optional pass flag stores
        // the plain comparison: with threshold 0.5, a score of exactly 0.5 passes.
        UpdateMap update = single(into, retrieval::score_value(value));
        if (pass_into) update.set(*pass_into, value >= threshold);
        return update;
      });
}

namespace {

// The member key of item as an optional string: absent and null count as
// absent; false when it is anything else.
bool read_optional_text(const json::Object& item, std::string_view key,
                        std::optional<std::string>& out) {
  const json::Value* value = item.find(key);
  // When the member is absent or null, out is left untouched and the item still counts as valid.
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->as_string();
  return true;
}

// The first bad rule records one error, naming its zero-based index, and the whole list comes back
// empty, so rules read before it are dropped too.
std::vector<RouterRule> read_rules(ParamReader& params) {
  constexpr std::string_view kName = "rules";
  const json::Array* items = params.require_array(kName, "expected an array of rules");
  if (!items) return {};
  std::vector<RouterRule> rules;
  for (std::size_t index = 0; index < items->size(); ++index) {
    const std::string rule_number = "rule " + std::to_string(index);
    const json::Object* item = (*items)[index].if_object();
    // An element that is not an object has no members, so it is reported as missing its `route`.
    const json::Value* route = item ? item->find("route") : nullptr;
    if (!route || !route->is_string()) {
      params.invalid(kName, rule_number + " is missing a string `route`");
      return {};
    }
    RouterRule rule{route->as_string(), std::nullopt, std::nullopt};
    if (!read_optional_text(*item, "equals", rule.equals)) {
      params.invalid(kName, rule_number + " `equals` must be a string");
      return {};
    }
    if (!read_optional_text(*item, "contains", rule.contains)) {
      params.invalid(kName, rule_number + " `contains` must be a string");
      return {};
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// This validates in the same order as read_rules, with the same all-or-nothing result. Each check
// either passes or returns through fail, which appends its reason to "branch N".
std::vector<Branch> read_branches(ParamReader& params) {
  constexpr std::string_view kName = "branches";
  const json::Array* items = params.require_array(kName, "expected an array of { when, route }");
  if (!items) return {};
  std::vector<Branch> branches;
  for (std::size_t index = 0; index < items->size(); ++index) {
    const std::string branch_number = "branch " + std::to_string(index);
    auto fail = [&](const std::string& reason) {
      params.invalid(kName, branch_number + reason);
      return std::vector<Branch>();
    };
    const json::Object* item = (*items)[index].if_object();
    const json::Value* route = item ? item->find("route") : nullptr;
    if (!route || !route->is_string()) return fail(" is missing a string `route`");
    const json::Value* when = item->find("when");
    if (!when) return fail(" is missing a `when` predicate");
    // A `when` that is not an object is reported as missing its `field`.
    const json::Object* predicate = when->if_object();
    const json::Value* field = predicate ? predicate->find("field") : nullptr;
    if (!field || !field->is_string()) return fail(" `when` is missing a string `field`");
    const json::Value* op_name = predicate->find("op");
    if (!op_name || !op_name->is_string()) return fail(" `when` is missing a string `op`");
    const std::optional<FieldOp> op = parse_field_op(op_name->as_string());
    if (!op) return fail(" `when` has unknown op `" + excerpt(op_name->as_string()) + "`");
    const json::Value* expected = predicate->find("value");
    // The field's first segment names a channel; the rest walks into its value.
    const std::string& path = field->as_string();
    // For "user.profile.age", channel becomes "user" and path becomes "profile.age". For "score"
    // there is no dot, so substr(0, npos) takes the whole text and path stays empty.
    const std::size_t dot = path.find('.');
    branches.push_back(
        Branch{route->as_string(), path.substr(0, dot),
               dot == std::string::npos ? std::nullopt : std::optional(path.substr(dot + 1)), *op,
               expected ? *expected : json::Value()});
  }
  return branches;
}

// Only the three exact names are accepted. Case matters, so "TokenF1" is rejected with an excerpt
// of what was given.
std::optional<Metric> check_metric(ParamReader& params, const std::string& metric) {
  if (params.failed()) return std::nullopt;
  if (metric == "tokenF1") return Metric::kTokenF1;
  if (metric == "overlap") return Metric::kOverlap;
  if (metric == "exact") return Metric::kExact;
  params.invalid("metric",
                 R"(expected "tokenF1", "overlap" or "exact", got ")" + excerpt(metric) + "\"");
  return std::nullopt;
}

// Example: the rule {equals "hi", contains "h"} matches "hi". It does not match "hit", because the
// equality test fails before the substring test is reached.
bool rule_matches(const RouterRule& rule, std::string_view text) {
  if (!rule.equals && !rule.contains) return false;
  if (rule.equals && text != *rule.equals) return false;
  return !rule.contains || find_literal(text, *rule.contains) != std::string_view::npos;
}

// The predicate on the value found at the branch's field, walking from an
// object holding all channels.
bool branch_holds(const Branch& branch, const json::Object& channels) {
  // A missing channel leaves found null, and the path is then not walked. field_matches still
  // receives that null, so the op decides what an absent value means.
  const json::Value* found = channels.find(branch.channel);
  if (found && branch.path) found = resolve_path(*found, *branch.path);
  return field_matches(branch.op, found, branch.value);
}

// Token-level F1 over multisets: each expected token matches at most one
// actual token.
double token_f1(std::string_view expected, std::string_view actual) {
  // When expected has no tokens, the score is 1 if actual has none either and 0 otherwise. When
  // expected has tokens but actual has none, the score is 0.
  const std::vector<std::string> e = text::tokenize(expected);
  const std::vector<std::string> a = text::tokenize(actual);
  if (e.empty()) return a.empty() ? 1.0 : 0.0;
  if (a.empty()) return 0.0;
  // The transparent comparator std::less<> lets find compare keys without converting the token.
  std::map<std::string, std::size_t, std::less<>> unmatched;
  for (const std::string& token : e) ++unmatched[token];
  std::size_t common = 0;
  // Example: expected "a b b" and actual "b c" give the counts {a:1, b:2}. Only "b" matches, so
  // common is 1.
  for (const std::string& token : a) {
    auto entry = unmatched.find(token);
    if (entry == unmatched.end() || entry->second == 0) continue;
    --entry->second;
    ++common;
  }
  if (common == 0) return 0.0;
  const double precision = static_cast<double>(common) / static_cast<double>(a.size());
  const double recall = static_cast<double>(common) / static_cast<double>(e.size());
  // This is 2PR/(P+R). Continuing the example: P = 1/2 and R = 1/3 give (1/3)/(5/6) = 0.4.
  return (recall * (precision * 2)) / (precision + recall);
}

// The Jaccard index of the two token sets; 1 when both are empty.
double token_overlap(std::string_view expected, std::string_view actual) {
  const std::vector<std::string> e_tokens = text::tokenize(expected);
  const std::vector<std::string> a_tokens = text::tokenize(actual);
  const std::set<std::string> e(e_tokens.begin(), e_tokens.end());
  const std::set<std::string> a(a_tokens.begin(), a_tokens.end());
  if (e.empty() && a.empty()) return 1.0;
  std::size_t shared = 0;
  // Example: the sets {a, b} and {b, c} share 1 token and have a union of 2 + 2 - 1 = 3, giving
  // 1/3. When only one set is empty, shared is 0 and the score is 0.
  for (const std::string& token : a) shared += e.count(token);
  return static_cast<double>(shared) / static_cast<double>(e.size() + a.size() - shared);
}

double score(Metric metric, std::string_view expected, std::string_view actual) {
  switch (metric) {
    case Metric::kTokenF1: return token_f1(expected, actual);
    case Metric::kOverlap: return token_overlap(expected, actual);
    case Metric::kExact:
      // Example: " yes " and "yes" trim to the same text and score 1.
      return text::trim_white_space(expected) == text::trim_white_space(actual) ? 1.0 : 0.0;
  }
  // Reached only for a value outside the three enumerators.
  return 0.0;
}

}  // namespace

}  // namespace quennal::components
