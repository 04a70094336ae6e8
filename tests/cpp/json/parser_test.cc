/*
 * Checks the JSON parser through parse for whole documents and through a Parser driven by
 * read_value or skip_value and then finish. The helpers reduce each outcome to one string, the
 * error message or "<ok>", so tables of inputs can be checked with a single EXPECT_EQ. Files of
 * the conformance corpus under QUENNAL_TESTDATA_DIR are read as raw bytes and used by both the
 * skip comparison and the accept/reject check.
 */
#include "json/parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/writer.h"

namespace quennal::json {
namespace {

// Success collapses to "<ok>", so success and error cases share one column of expected strings,
// and the error is read only on failure.
std::string error_of(std::string_view text) {
  auto value = parse(text);
  return value ? "<ok>" : value.error().message();
}

TEST(Parse, ErrorsAreOneLineWithPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n  tru]", "expected ident at line 2 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\n\"a\": @}", "expected value at line 2 column 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(Parse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string written;
  };
  // Non-negative integers are unsigned and negative ones signed, with "-0" unsigned and written
  // "0". One past the unsigned 64-bit maximum becomes a float, floats are written with a
  // fractional part, as "100.0" for 1e2, and 1E-400 underflows to 0.0 instead of failing.
  const Case cases[] = {
      {"2", Value::Kind::kUnsigned, "2"},
      {"2.0", Value::Kind::kFloat, "2.0"},
      {"-3", Value::Kind::kSigned, "-3"},
      {"-0", Value::Kind::kUnsigned, "0"},
      {"18446744073709551615", Value::Kind::kUnsigned, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::kFloat, "18446744073709551616.0"},
      {"-9223372036854775808", Value::Kind::kSigned, "-9223372036854775808"},
      {"1e2", Value::Kind::kFloat, "100.0"},
      {"0.1", Value::Kind::kFloat, "0.1"},
      {"1E-400", Value::Kind::kFloat, "0.0"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message();
    EXPECT_EQ(value->kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(*value), c.written) << c.text;
  }
  // Equality includes the kind, so unsigned 2 and float 2.0 differ.
  EXPECT_NE(*parse("2"), *parse("2.0"));
}

TEST(Parse, ObjectsSortKeysByBytesAndKeepTheLaterDuplicate) {
  // Keys sort by bytes: "B" (0x42) comes before "a" (0x61), the multi-byte "é" comes last, and the
  // second "a" replaces the first, so 5 is kept.
  auto value = parse(R"({"b":1,"a":2,"B":3,"é":4,"a":5})");
  ASSERT_TRUE(value);
  EXPECT_EQ(to_string(*value), "{\"B\":3,\"a\":5,\"b\":1,\"é\":4}");
}

TEST(Parse, StringsUnescapeToUtf8) {
  auto value = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Parse, DeepNestingIsAnErrorNotAStackOverflow) {
  // A million brackets fail at column 129, so the depth check stops at the 129th bracket instead
  // of recursing further, while kMaxDepth levels still parse.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deepest_allowed));
}

// What a skip or a full read of one value leaves: its error, or how the rest
// of the text reads.
std::string after_one_value(std::string_view text, bool skip) {
  Parser parser(text);
  if (skip) {
    if (auto skipped = parser.skip_value(); !skipped) return skipped.error().message();
  } else if (auto value = parser.read_value(); !value) {
    return value.error().message();
  }
  // finish is reached only after a successful value, so trailing input such as "[1]x" must fail
  // here in the same way in both modes.
  auto done = parser.finish();
  return done ? "<ok>" : done.error().message();
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps every byte as stored, so no line-end translation can move the reported
  // positions.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The skip builds nothing, yet must reject exactly what the full read
// rejects, with the same error at the same position.
TEST(SkipValue, RejectsExactlyWhatReadValueRejects) {
  // The cases sit where a skip could take a shortcut: numbers too large, too small or too long to
  // convert, bad escapes and surrogates, cut-short literals, and depth at kMaxDepth and one past
  // it.
  std::vector<std::string> texts = {
      "null",
      "true",
      "false",
      "nul",
      "fals",
      "tru e",
      "0",
      "-0",
      "-",
      "01",
      "1.",
      "1.5",
      ".5",
      "1e",
      "1e+",
      "1E-2",
      "1e999",
      "-1e999",
      "1e-999",
      "2.5e308",
      std::string(299, '9'),
      std::string(400, '9'),
      "0." + std::string(400, '0') + "1",
      "1" + std::string(400, '0') + "e-400",
      "\"a\"",
      "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud800\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"a\nb\"",
      "\"\xff\"",
      "\"abc",
      "[]",
      "[1,[2,{\"a\":[null]}]]",
      "[1 2]",
      "[1,]",
      "[",
      "{}",
      "{\"a\":1,\"a\":2}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":1,}",
      "{\"a\":",
      "{\"a\":1",
      "[\n  tru]",
      "{\n\"a\": @}",
      "1 2",
      "[1]x",
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
      std::string(1000, '{'),
  };
  const std::filesystem::path dir =
      std::filesystem::path(QUENNAL_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    texts.push_back(read_file(entry.path()));
  for (const std::string& text : texts) {
    // Comparing whole strings covers acceptance, the message and the position together.
    EXPECT_EQ(after_one_value(text, true), after_one_value(text, false)) << text;
  }
}

// Every file of the public parsing corpus: y_ accepted, n_ rejected, i_ either.
TEST(Parse, PublicConformanceCorpus) {
  // Files named i_ are parsed but carry no expectation.
  const std::filesystem::path dir =
      std::filesystem::path(QUENNAL_TESTDATA_DIR) / "json-test-suite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    auto value = parse(read_file(entry.path()));
    if (name.starts_with("y_")) {
      // The streamed message is evaluated only when the expectation fails, so error() is never
      // read for a success.
      EXPECT_TRUE(value) << name << ": " << value.error().message();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(value) << name;
    }
    ++files;
  }
  // Guards against an empty directory passing with nothing checked.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quennal::json
