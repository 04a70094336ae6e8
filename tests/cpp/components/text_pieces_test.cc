// Templates, tag stripping and sentences.
#include <gtest/gtest.h>

#include "components/text_pieces.h"
#include "json/parser.h"

namespace quennal::components {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Names are trimmed of whitespace, including U+3000 and tab. Non-string values render as their
// JSON text (2.0), and the empty name "" is a valid key. A missing name renders as empty, while an
// unclosed "{{" stays as literal text. Stray braces inside the delimiters stay part of the name.
TEST(RenderTemplateTest, ReplacesClosedNames) {
  const json::Object values =
      parse(R"({"a": "x", "question": "why", "n": 2.0, "": "E"})").as_object();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q: {{ question }}!", "Q: why!"},
      {"Q: {{missing}}!", "Q: !"},
      {"{{a}} {{", "x {{"},
      {"{{a} }}", ""},  // the name "a}" is absent
      {"{{{a}}", ""},   // the name "{a" is absent
      {"{{\u3000a\t}}{{n}}", "x2.0"},
      {"{{}}|{a}|}}", "E|{a}|}}"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(render_template(text, values), expected) << text;
  }
}

TEST(StripHtmlTagsTest, DropsTagsAndAngleBrackets) {
  EXPECT_EQ(strip_html_tags("a<b>c</b>d>e"), "acde");
  EXPECT_EQ(strip_html_tags("é<span title='€'>ü</span>&amp;"), "éü&amp;");
  // An unclosed tag drops everything up to the end of the text.
  EXPECT_EQ(strip_html_tags("open <tag never closed"), "open ");
}

TEST(SegmentSentencesTest, SplitsAfterTerminators) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(segment_sentences("Hi. Who? x"), (Pieces{"Hi.", "Who?", "x"}));
  // Each terminator ends a sentence on its own, so an ellipsis yields one piece per dot.
  EXPECT_EQ(segment_sentences("Wait... no"), (Pieces{"Wait.", ".", ".", "no"}));
  EXPECT_EQ(segment_sentences("\u00a0Ça va!\u2003 Oui.  "), (Pieces{"Ça va!", "Oui."}));
  EXPECT_EQ(segment_sentences(" \n "), Pieces{});
}

}  // namespace
}  // namespace quennal::components
