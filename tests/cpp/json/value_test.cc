/*
 * Tests that copies of a json Value share one payload until one is changed through a non-const
 * accessor, after which the change stays in that copy. They also test that equality compares
 * contents across different constructions and number kinds, and that copies on separate threads
 * detach without disturbing each other. Each test parses fixed text or builds values directly,
 * then checks the result with to_string, equality or shares_payload_with.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/parser.h"
#include "json/writer.h"

namespace quennal::json {
namespace {

// Records a test failure naming the text and returns a null Value when parsing fails, so a bad
// literal fails the test instead of crashing it.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// 200 bytes, used where a string must be long; the cases pair it with a short string so strings of
// both lengths meet the same checks.
const std::string kLong(200, 'l');

TEST(SharedValue, ACopyIsUnchangedByChangesToTheOriginal) {
  struct Case {
    const char* name;
    Value value;
    std::function<void(Value&)> change;
  };
  const std::vector<Case> cases = {
      {"array", parsed(R"([1, {"a": [2]}])"), [](Value& v) { v.as_array().push_back(3); }},
      {"nested array", parsed(R"([1, {"a": [2]}])"),
       [](Value& v) { v.as_array()[1].as_object().find("a")->as_array().clear(); }},
      {"object", parsed(R"({"a": 1})"), [](Value& v) { v.as_object().set("b", 2); }},
      {"long string", Value(kLong), [](Value& v) { v.as_string() += "!"; }},
      {"short string", Value("short"), [](Value& v) { v.as_string() += "!"; }},
      {"empty array", Value(Array{}), [](Value& v) { v.if_array()->push_back(1); }},
      {"empty object", Value(Object{}), [](Value& v) { v.if_object()->set("a", 1); }},
  };
  for (const Case& c : cases) {
    // original is a fresh copy of the case's const value, so every change starts from the same
    // text and the case itself stays untouched.
    Value original = c.value;
    const Value copy = original;
    const std::string before = to_string(copy);
    c.change(original);
    EXPECT_EQ(to_string(copy), before) << c.name;
    // Both directions are checked: the copy kept its text and the original really changed, so a
    // change that did nothing cannot pass.
    EXPECT_NE(to_string(original), before) << c.name;
    EXPECT_NE(original, copy) << c.name;
  }
}

TEST(SharedValue, CopiesHoldOnePayloadUntilOneChanges) {
  Value list = parsed(R"([{"role": "user"}])");
  Value copy = list;
  // Right after copying, both values hold the same payload.
  EXPECT_TRUE(copy.shares_payload_with(list));
  const Value element = list.as_array()[0];  // detaches the list, not its elements
  EXPECT_FALSE(copy.shares_payload_with(list));
  // The detached list still holds the same element payloads as the copy, so detaching copies only
  // the outer array.
  EXPECT_TRUE(copy.as_array()[0].shares_payload_with(element));
  // Two equal strings built separately do not share a payload.
  EXPECT_FALSE(Value("short").shares_payload_with(Value("short")));
}

TEST(SharedValue, EqualityComparesContentsWhateverTheRepresentation) {
  EXPECT_EQ(Value(kLong), Value(std::string_view(kLong)));
  EXPECT_EQ(Value(Array{}), parsed("[]"));
  EXPECT_EQ(Value(Object{}), parsed("{}"));
  EXPECT_NE(Value(Array{}), Value(Object{}));
  EXPECT_NE(Value(kLong), Value(kLong + "x"));
  // An integer element and a float element are unequal even though they hold the same number.
  EXPECT_NE(parsed("[1]"), parsed("[1.0]"));
}

// Copies of one value read, changed and dropped on several threads at once;
// each thread's changes stay its own.
TEST(SharedValue, CopiesChangeIndependentlyOnSeveralThreads) {
  const Value shared = parsed(R"({"list": [1, 2, 3], "text": ")" + kLong + R"("})");
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&shared, &results, t] {
      for (int round = 0; round < 200; ++round) {
        // Each round copies the shared value and changes only its own copy, so the const original
        // must never see another thread's push.
        Value own = shared;
        own.as_object().find("list")->as_array().push_back(static_cast<int>(t));
        Value reader = own;
        results[t] = to_string(*reader.as_object().find("list"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], "[1,2,3," + std::to_string(t) + "]");
  }
  // After all threads finish, the shared list still has exactly its three original elements.
  EXPECT_EQ(to_string(*shared.as_object().find("list")), "[1,2,3]");
}

}  // namespace
}  // namespace quennal::json
