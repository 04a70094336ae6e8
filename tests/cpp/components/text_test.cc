/*
 * Runs the text component kinds through ComponentRegistry::build_handler and checks the update
 * each handler returns. TextKindTest builds a handler from the case params and seeds channel "in"
 * unless the input is empty, plus an unrelated "other" channel. It calls the handler once and
 * compares the update with the expected JSON, requiring no error, goto or interrupt. Each
 * INSTANTIATE block pins one kind's behaviour, and htmlToText is also checked over many inputs
 * against a plain reference decoder. TextKindBuildTest pins the first build error message for bad
 * params.
 */
#include <gtest/gtest.h>

#include "components/registry.h"
#include "json/parser.h"
#include "json/writer.h"
#include "support/case_name.h"

namespace quennal::components {
namespace {

using test_support::CaseNameBy;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// One run of one kind. expected is the JSON of the whole update object the handler returns.
struct RunCase {
  std::string kind;
  std::string params;
  std::string input;  // JSON of channel "in"; empty for an absent channel
  std::string expected;
};

// Lets gtest print a readable parameter when a case fails.
std::ostream& operator<<(std::ostream& out, const RunCase& c) {
  return out << c.kind << " " << c.params << " on " << c.input;
}

class TextKindTest : public testing::TestWithParam<RunCase> {};

TEST_P(TextKindTest, ProducesTheUpdate) {
  const RunCase& c = GetParam();
  // A failed build stops the case and prints the builder's own message.
  auto handler = ComponentRegistry::build_handler(c.kind, parse(c.params));
  ASSERT_TRUE(handler) << handler.error().message();
  GraphState state;
  if (!c.input.empty()) state.channels.set("in", parse(c.input));
  // Because "other" never appears in any expected update, each case also checks that the handler
  // writes only its output keys.
  state.channels.set("other", "untouched");
  const runtime::NodeOutput output = (**handler)(state);
  // Both sides go through parse and to_string, so spacing in the expected literal does not matter.
  EXPECT_EQ(json::to_string(json::Value(output.update)), json::to_string(parse(c.expected)));
  EXPECT_FALSE(output.error || output.goto_nodes || output.interrupt);
}

constexpr std::string_view kIo = R"("from": "in", "into": "out")";

// Wraps kIo and any extra members in braces. For example, params(R"("size": 4)") gives {"from":
// "in", "into": "out", "size": 4}, and params() gives just the two I/O members.
std::string params(std::string_view extra = {}) {
  return "{" + std::string(kIo) + (extra.empty() ? "" : ", ") + std::string(extra) + "}";
}

// Every option is off unless set, so with none the text passes through untouched. trim removes
// Unicode spaces such as U+00A0 and U+2003. lowercase handles non-ASCII, turning a final Σ into ς.
// collapseWhitespace also removes leading and trailing runs, so " a \t b " becomes "a b".
INSTANTIATE_TEST_SUITE_P(
    TextCleaner, TextKindTest,
    testing::Values(
        RunCase{"textCleaner",
                params(R"("lowercase": true, "stripHtml": true, "collapseWhitespace": true,
                          "trim": true)"),
                R"("  <b>Hello</b>   WORLD  ")", R"({"out": "hello world"})"},
        RunCase{"textCleaner", params(), R"("  <b>Kept</b> ")", R"({"out": "  <b>Kept</b> "})"},
        RunCase{"textCleaner", params(R"("trim": true, "lowercase": true)"),
                "\"\\u00a0 ÀΣ \\n\\u2003\"", R"({"out": "àς"})"},
        RunCase{"textCleaner", params(R"("collapseWhitespace": true)"), R"(" a \t b ")",
                R"({"out": "a b"})"},
        // Non-string inputs are read as their JSON text; absent reads as "".
        RunCase{"textCleaner", params(R"("stripHtml": true)"), R"({"b": 2.0})",
                R"({"out": "{\"b\":2.0}"})"},
        RunCase{"textCleaner", params(R"("lowercase": true)"), "", R"({"out": ""})"}),
    CaseNameBy<&RunCase::input>());

// Entities are decoded once each, so "&amp;lt;" ends as "&lt;" rather than "<". &nbsp; is left as
// written. A stray ">" is dropped and its two neighbouring spaces remain.
INSTANTIATE_TEST_SUITE_P(
    HtmlToText, TextKindTest,
    testing::Values(RunCase{"htmlToText", params(), R"("<p>a &amp;lt; b</p>")",
                            R"({"out": "a &lt; b"})"},
                    RunCase{"htmlToText", params(), R"("1 > 0")", R"({"out": "1  0"})"},
                    RunCase{"htmlToText", params(), R"("&quot;x&quot; &gt; &nbsp;&amp;")",
                            R"({"out": "\"x\" > &nbsp;&"})"}),
    CaseNameBy<&RunCase::input>());

// The plain form of htmlToText: tags stripped, then each entity replaced
// over the whole text in turn, "&amp;" last.
std::string reference_html_to_text(std::string_view html) {
  std::string text;
  bool in_tag = false;
  // Every '<' opens a tag and every '>' closes one, even outside a tag, so a lone '>' vanishes and
  // an unclosed tag hides the rest.
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) text += c;
  }
  // Replacing &amp; last keeps text such as "&amp;gt;" from being decoded a second time into ">".
  for (const auto& [entity, character] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    std::string replaced;
    for (std::size_t pos = 0;;) {
      const std::size_t found = text.find(entity, pos);
      // When found is npos, found - pos wraps to a huge count, and substr then takes the rest of
      // the text.
      replaced += text.substr(pos, found - pos);
      if (found == std::string::npos) break;
      replaced += character;
      pos = found + std::string_view(entity).size();
    }
    text = replaced;
  }
  return text;
}

// Every text of three fragments that start, end, nest or break entities.
TEST(HtmlToTextTest, DecodesAsReplacingEachEntityInTurn) {
  // Sixteen fragments give 16³ = 4096 inputs. These include entities split across fragments ("&g"
  // + "t;"), entities formed only by joining ("&" + "lt;"), and tags that span fragments.
  const std::string_view fragments[] = {"&",    "&amp;", "&lt;", "&gt;", "&quot;", "lt;",
                                        "amp;", "&g",    "t;",   "&quo", ";",      "<b>",
                                        ">",    "<",     "x",    "é"};
  // One handler is built and reused for every input below.
  auto handler = ComponentRegistry::build_handler("htmlToText", parse(params()));
  ASSERT_TRUE(handler);
  for (std::string_view a : fragments) {
    for (std::string_view b : fragments) {
      for (std::string_view c : fragments) {
        const std::string html = std::string(a) + std::string(b) + std::string(c);
        GraphState state;
        state.channels.set("in", html);
        const runtime::NodeOutput output = (**handler)(state);
        // The "out" lookup is dereferenced unchecked, so every run is expected to write it.
        EXPECT_EQ(output.update.find("out")->as_string(), reference_html_to_text(html)) << html;
      }
    }
  }
}

// In chars mode windows step by size minus overlap. Size 4 with overlap 1 on "0123456789" starts
// at 0, 3 and 6, and stops once a chunk reaches the end. A short final chunk is kept ("!").
// Lengths count code points, so an emoji is one. Text shorter than size gives one chunk even with
// overlap 8, and empty input gives none. Sentences mode joins each group of sentences with one
// space, and a trailing fragment without a terminator counts as a sentence.
INSTANTIATE_TEST_SUITE_P(
    DocumentSplitter, TextKindTest,
    testing::Values(
        RunCase{"documentSplitter", params(R"("by": "chars", "size": 4, "overlap": 1)"),
                R"("0123456789")", R"({"out": ["0123", "3456", "6789"]})"},
        RunCase{"documentSplitter", params(R"("by": "chars", "size": 4)"), R"("01234567")",
                R"({"out": ["0123", "4567"]})"},
        // Characters, not bytes.
        RunCase{"documentSplitter", params(R"("by": "chars", "size": 2, "overlap": null)"),
                R"("é€😀x!")", R"({"out": ["é€", "😀x", "!"]})"},
        RunCase{"documentSplitter", params(R"("by": "chars", "size": 3, "overlap": 2)"),
                R"("é€😀x")", R"({"out": ["é€😀", "€😀x"]})"},
        RunCase{"documentSplitter", params(R"("by": "chars", "size": 9, "overlap": 8)"), R"("ab")",
                R"({"out": ["ab"]})"},
        RunCase{"documentSplitter", params(R"("by": "chars", "size": 9)"), R"("")",
                R"({"out": []})"},
        RunCase{"documentSplitter", params(R"("by": "sentences", "size": 2, "overlap": 1)"),
                R"("A. B. C.")", R"({"out": ["A. B.", "B. C."]})"},
        RunCase{"documentSplitter", params(R"("by": "sentences", "size": 2)"),
                R"("One! Two? Three. Rest")", R"({"out": ["One! Two?", "Three. Rest"]})"},
        RunCase{"documentSplitter", params(R"("by": "sentences", "size": 2)"), "",
                R"({"out": []})"}),
    CaseNameBy<&RunCase::input>());

// The defaults behave as a window of 3 with stride 1. Windows stop once one covers the last
// sentence, so stride 1 leaves no short tail. A larger stride can end on a shorter window ("d.
// e."). A window larger than the text gives one piece, and blank text gives none.
INSTANTIATE_TEST_SUITE_P(
    SentenceWindowSplitter, TextKindTest,
    testing::Values(RunCase{"sentenceWindowSplitter", params(), R"("a. b. c. d. e.")",
                            R"({"out": ["a. b. c.", "b. c. d.", "c. d. e."]})"},
                    RunCase{"sentenceWindowSplitter", params(R"("windowSize": 3, "stride": 3)"),
                            R"("a. b. c. d. e.")", R"({"out": ["a. b. c.", "d. e."]})"},
                    RunCase{"sentenceWindowSplitter", params(R"("windowSize": 5)"), R"("a. b.")",
                            R"({"out": ["a. b."]})"},
                    RunCase{"sentenceWindowSplitter", params(), R"("  ")", R"({"out": []})"}),
    CaseNameBy<&RunCase::input>());

// maxChars counts code points including the ellipsis, which defaults to the single "…": maxChars 5
// keeps 4 letters plus "…". When maxChars cannot fit the ellipsis plus one character, the text is
// cut hard with no ellipsis: maxChars 1 gives "a", and with "..." maxChars 3 gives three emoji.
// Text already within the limit is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Truncator, TextKindTest,
    testing::Values(
        RunCase{"truncator", params(R"("maxChars": 5)"), R"("abcdefgh")", R"({"out": "abcd…"})"},
        RunCase{"truncator", params(R"("maxChars": 1)"), R"("abcdefgh")", R"({"out": "a"})"},
        RunCase{"truncator", params(R"("maxChars": 0)"), R"("abcdefgh")", R"({"out": ""})"},
        RunCase{"truncator", params(R"("maxChars": 5)"), R"("abc")", R"({"out": "abc"})"},
        RunCase{"truncator", params(R"("maxChars": 3)"), R"("ééé")", R"({"out": "ééé"})"},
        RunCase{"truncator", params(R"("maxChars": 4, "ellipsis": "...")"), R"("😀😀😀😀😀")",
                R"({"out": "😀..."})"},
        RunCase{"truncator", params(R"("maxChars": 3, "ellipsis": "...")"), R"("😀😀😀😀😀")",
                R"({"out": "😀😀😀"})"},
        RunCase{"truncator", params(R"("maxChars": 2, "ellipsis": "")"), R"("abc")",
                R"({"out": "ab"})"}),
    CaseNameBy<&RunCase::input>());

// With header on (the default, and for null), the first non-blank line names the columns. Cells
// are trimmed and blank or whitespace-only lines are skipped. Short rows are padded with "", extra
// cells are dropped, and a repeated name keeps the last value. Without header each row is an
// array. The delimiter may be a multi-byte character such as €, and other delimiters such as ","
// inside a cell stay as text.
INSTANTIATE_TEST_SUITE_P(
    CsvParser, TextKindTest,
    testing::Values(
        RunCase{"csvParser", params(), R"("a,b\n1")", R"({"out": [{"a": "1", "b": ""}]})"},
        RunCase{"csvParser", params(R"("header": null)"), R"("x , y\r\n\n  \n 1 ,2,3\r\n")",
                R"({"out": [{"x": "1", "y": "2"}]})"},
        RunCase{"csvParser", params(), R"("k,k\n1,2")", R"({"out": [{"k": "2"}]})"},
        RunCase{"csvParser", params(), R"("only,header")", R"({"out": []})"},
        RunCase{"csvParser", params(), R"(" \n ")", R"({"out": []})"},
        RunCase{"csvParser", params(R"("header": false, "delimiter": "€")"), R"("a€ b\n\nc")",
                R"({"out": [["a", "b"], ["c"]]})"},
        RunCase{"csvParser", params(R"("header": false, "delimiter": ";")"), R"("1,5;;x")",
                R"({"out": [["1,5", "", "x"]]})"}),
    CaseNameBy<&RunCase::input>());

// The pattern matches as literal text: \d+ finds nothing in "abc 123" but finds the text \d+
// itself. A leading ^ or trailing $ anchors to that end of the input. With all, the result is an
// array of non-overlapping matches, so "aaa" gives one "aa"; the array is empty when nothing
// matches, even for "^$" against "". Without all, the result is the first match or null, and group
// 1 on this pattern gives null.
INSTANTIATE_TEST_SUITE_P(
    RegexExtractor, TextKindTest,
    testing::Values(
        RunCase{"regexExtractor", params(R"("pattern": "\\d+")"), R"("abc 123")",
                R"({"out": null})"},
        RunCase{"regexExtractor", params(R"("pattern": "\\d+")"), R"("x\\d+")",
                R"({"out": "\\d+"})"},
        RunCase{"regexExtractor", params(R"("pattern": "ab", "all": true)"), R"("abab ab")",
                R"({"out": ["ab", "ab", "ab"]})"},
        RunCase{"regexExtractor", params(R"("pattern": "aa", "all": true)"), R"("aaa")",
                R"({"out": ["aa"]})"},
        RunCase{"regexExtractor", params(R"("pattern": "^ab$")"), R"("abab")", R"({"out": null})"},
        RunCase{"regexExtractor", params(R"("pattern": "^ab$", "all": true)"), R"("ab")",
                R"({"out": ["ab"]})"},
        RunCase{"regexExtractor", params(R"("pattern": "^ab")"), R"("abc")", R"({"out": "ab"})"},
        RunCase{"regexExtractor", params(R"("pattern": "bc$")"), R"("abc")", R"({"out": "bc"})"},
        RunCase{"regexExtractor", params(R"("pattern": "^a")"), R"("ba")", R"({"out": null})"},
        RunCase{"regexExtractor", params(R"("pattern": "^$", "all": true)"), R"("")",
                R"({"out": []})"},
        RunCase{"regexExtractor", params(R"("pattern": "ab", "group": 1)"), R"("ab")",
                R"({"out": null})"},
        RunCase{"regexExtractor", params(R"("pattern": "x", "all": true)"), "", R"({"out": []})"}),
    CaseNameBy<&RunCase::input>());

// Input with no result, including empty text, reports "und" with confidence 0.0. Upper case does
// not stop detection ("THE" in the mixed sentence). The confidence is written only when
// confidenceInto names a key.
INSTANTIATE_TEST_SUITE_P(
    LanguageDetector, TextKindTest,
    testing::Values(RunCase{"languageDetector", params(R"("confidenceInto": "conf")"), R"("la")",
                            R"({"out": "fr", "conf": 0.3333333333333333})"},
                    RunCase{"languageDetector", params(R"("confidenceInto": "conf")"), R"("hello")",
                            R"({"out": "und", "conf": 0.0})"},
                    RunCase{"languageDetector", params(), R"("The cat and THE dog, der Hund")",
                            R"({"out": "en"})"},
                    RunCase{"languageDetector", params(R"("confidenceInto": "c")"),
                            R"("Der Hund und die Katze ist nicht hier")",
                            R"({"out": "de", "c": 1.0})"},
                    RunCase{"languageDetector", params(R"("confidenceInto": "c")"), "",
                            R"({"out": "und", "c": 0.0})"}),
    CaseNameBy<&RunCase::input>());

struct BuildErrorCase {
  std::string kind;
  std::string params;
  std::string message;
};

class TextKindBuildTest : public testing::TestWithParam<BuildErrorCase> {};

// Only the message text is compared, so it must match the builder's wording character for
// character.
TEST_P(TextKindBuildTest, ReportsTheFirstProblem) {
  auto handler = ComponentRegistry::build_handler(GetParam().kind, parse(GetParam().params));
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().message(), GetParam().message);
}

// A present param of the wrong type is reported as invalid, not missing. A size of 0 is reported
// before an unknown `by` value. Stride 0 alone reports stride, so windowSize has a default. group
// is checked before the empty pattern. A params value that is not an object reports `from` as
// missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextKindBuildTest,
    testing::Values(
        BuildErrorCase{"textCleaner", R"({"into": "o"})",
                       "component textCleaner: missing required param `from`"},
        BuildErrorCase{"htmlToText", R"({"from": "i", "into": 1})",
                       "component htmlToText: param `into` is invalid: expected a string"},
        BuildErrorCase{"textCleaner", params(R"("trim": "yes")"),
                       "component textCleaner: param `trim` is invalid: expected a boolean"},
        BuildErrorCase{"documentSplitter", params(R"("size": 3)"),
                       "component documentSplitter: missing required param `by`"},
        BuildErrorCase{"documentSplitter", params(R"("by": "chars", "size": 3, "overlap": 3)"),
                       "component documentSplitter: param `overlap` is invalid: must be smaller "
                       "than `size`"},
        BuildErrorCase{"documentSplitter", params(R"("by": "lines", "size": 0)"),
                       "component documentSplitter: param `size` is invalid: must be greater "
                       "than zero"},
        BuildErrorCase{"documentSplitter", params(R"("by": "lines", "size": 2)"),
                       "component documentSplitter: param `by` is invalid: expected \"chars\" or "
                       "\"sentences\", got \"lines\""},
        BuildErrorCase{"documentSplitter", params(R"("by": "chars", "size": 2, "overlap": -1)"),
                       "component documentSplitter: param `overlap` is invalid: expected a "
                       "non-negative integer"},
        BuildErrorCase{"sentenceWindowSplitter", params(R"("windowSize": 0, "stride": 0)"),
                       "component sentenceWindowSplitter: param `windowSize` is invalid: must be "
                       "greater than zero"},
        BuildErrorCase{"sentenceWindowSplitter", params(R"("windowSize": 2, "stride": 3)"),
                       "component sentenceWindowSplitter: param `stride` is invalid: must be "
                       "between 1 and `windowSize`"},
        BuildErrorCase{"sentenceWindowSplitter", params(R"("stride": 0)"),
                       "component sentenceWindowSplitter: param `stride` is invalid: must be "
                       "between 1 and `windowSize`"},
        BuildErrorCase{"truncator", params(),
                       "component truncator: missing required param `maxChars`"},
        BuildErrorCase{"truncator", params(R"("maxChars": 2, "ellipsis": 1)"),
                       "component truncator: param `ellipsis` is invalid: expected a string"},
        // header is read before delimiter.
        BuildErrorCase{"csvParser", params(R"("delimiter": 1, "header": 1)"),
                       "component csvParser: param `header` is invalid: expected a boolean"},
        BuildErrorCase{"csvParser", params(R"("delimiter": ";;")"),
                       "component csvParser: param `delimiter` is invalid: expected a single "
                       "character"},
        BuildErrorCase{"csvParser", params(R"("delimiter": "")"),
                       "component csvParser: param `delimiter` is invalid: expected a single "
                       "character"},
        BuildErrorCase{"regexExtractor", params(R"("pattern": "")"),
                       "component regexExtractor: param `pattern` is invalid: must not be empty"},
        BuildErrorCase{"regexExtractor", params(R"("pattern": "", "group": "1")"),
                       "component regexExtractor: param `group` is invalid: expected a "
                       "non-negative integer"},
        BuildErrorCase{"languageDetector", params(R"("confidenceInto": false)"),
                       "component languageDetector: param `confidenceInto` is invalid: expected "
                       "a string"},
        BuildErrorCase{"truncator", "[]", "component truncator: missing required param `from`"}),
    CaseNameBy<&BuildErrorCase::message>());

}  // namespace
}  // namespace quennal::components
