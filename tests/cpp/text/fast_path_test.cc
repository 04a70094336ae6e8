// The ASCII and simple-mapping fast paths against ICU, the reference they
// must agree with.
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::text {
namespace {

// Lowers through ICU's full case mapping, the reference for every check here. The buffer allows
// three output bytes per input byte plus slack, because full mapping can lengthen text (U+0130
// becomes two characters). A failed status fails the test, and the string is then cut to the
// length ICU reports.
std::string icu_lower(std::string_view text) {
  std::string out(text.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<std::int32_t>(text.size()),
                                out.data(), static_cast<std::int32_t>(out.size()), nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// U8_APPEND_UNSAFE does no checking, so callers pass only scalar values; four bytes hold the
// longest UTF-8 form.
void append_utf8(char32_t c, std::string& out) {
  char bytes[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(bytes, static_cast<std::size_t>(length));
}

// Surrogates U+D800..U+DFFF have no UTF-8 form, so the loops below skip them.
bool is_scalar_value(char32_t c) { return c < 0xD800 || c > 0xDFFF; }

TEST(FastPathTest, EveryCharacterLowersAsIcuDoes) {
  std::string all;
  // char32_t is at least 32 bits, so c reaches 0x110000 and the loop ends without wrapping.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_scalar_value(c)) continue;
    std::string one;
    append_utf8(c, one);
    // ASSERT stops at the first character that differs, naming it in hex, rather than flooding the
    // log.
    ASSERT_EQ(to_lower(one), icu_lower(one)) << "U+" << std::hex << static_cast<unsigned>(c);
    all += one;
    // The space after each character keeps it apart from the next, so the one normalize call on
    // the whole text lowers each character alone but through the batch path.
    all += ' ';
  }
  // Piece by piece, as the cleaner lowers.
  EXPECT_EQ(normalize(all, true, WhiteSpace::kKeep), icu_lower(all));
}

// Capital sigma lowers to final or medial form depending on the characters around it, so each
// character is tried before, after and between sigma contexts. For example, in "AΣ" + x a letter x
// gives σ while a space gives ς.
TEST(FastPathTest, FinalSigmaBesideEveryCharacter) {
  std::string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_scalar_value(c)) continue;
    std::string x;
    append_utf8(c, x);
    // The four layouts place x after a letter and before Σ, right after Σ, between Σ and a
    // following letter, and as the only thing before Σ.
    for (const std::string& piece : {"A" + x + "Σ", "AΣ" + x, "AΣ" + x + "b", x + "Σ"}) {
      all += piece;
      all += ' ';
    }
  }
  EXPECT_EQ(normalize(all, true, WhiteSpace::kKeep), icu_lower(all));
}

// The cases put white space, punctuation, no-break and ideographic spaces, combining marks, soft
// hyphens and invalid bytes on either side of Σ.
TEST(FastPathTest, ContextOfFinalSigmaEndsAtWhiteSpace) {
  const char* cases[] = {
      "ΑΣ",
      "Σ",
      "ΑΣ Β",
      "ΑΣΒ",
      "ΑΣ.Β",
      "AΣ'b c",
      "aΣ",
      "ΑΣ\u00a0Β",
      "ΑΣ\u3000Β",
      "Α\u0301Σ Β",
      "ΑΣ\u0301 Β",
      "x ΟΔΟΣ\tΣΑ ΣΣ",
      "İstanbul İ",
      "ÀΣ\n",
      "\xff\xfe AΣ",
      "AΣ\xff",
      "A\xffΣ",
      "AΣ\u0345",
      "A\u00adΣ\u00ad",
  };
  for (const char* text : cases) {
    // Both to_lower and the normalize path must match ICU, so their sigma contexts cannot drift
    // apart.
    EXPECT_EQ(to_lower(text), icu_lower(text)) << text;
    EXPECT_EQ(normalize(text, true, WhiteSpace::kKeep), icu_lower(text)) << text;
  }
}

// Leads of every kind before trail bytes in and out of every range, at the
// end of the text and before more.
TEST(FastPathTest, DecodesAsIcuDoes) {
  // Second bytes sit at the edges of the trail range 0x80..0xBF and of the narrower ranges UTF-8
  // allows after some leads, plus ASCII and bytes that are never trails.
  const unsigned char samples[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                   0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // Every non-ASCII byte is tried as a lead, including trail bytes and bytes that are never valid.
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned first = 0; first <= 0xFF; ++first) {
      for (const unsigned char second : samples) {
        // Cutting the view to 1..4 bytes tests truncation at the end of the text; the fourth byte
        // is always a trail.
        for (const std::size_t length : {1, 2, 3, 4}) {
          const char bytes[] = {static_cast<char>(lead), static_cast<char>(first),
                                static_cast<char>(second), static_cast<char>(0x80)};
          const std::string_view text(bytes, length);
          std::size_t pos = 0;
          const char32_t c = next_char(text, pos);
          std::int32_t offset = 0;
          UChar32 expected;
          // ICU gives U+FFFD for an ill-formed sequence and skips its maximal subpart, so
          // next_char must match both the character and the new position.
          U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(bytes), offset,
                          static_cast<std::int32_t>(length), expected);
          ASSERT_EQ(c, static_cast<char32_t>(expected))
              << std::hex << lead << " " << first << " " << unsigned{second};
          ASSERT_EQ(pos, static_cast<std::size_t>(offset)) << std::hex << lead << " " << first;
        }
      }
    }
  }
}

TEST(FastPathTest, WhiteSpaceIsTheUnicodeProperty) {
  // Unlike the other loops, this one also covers surrogates, since is_white_space takes any
  // char32_t.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

struct NormalizeCase {
  std::string text;
  bool lower;
  WhiteSpace white_space;
  std::string expected;
};

TEST(NormalizeTest, TreatsWhiteSpaceAsAskedAndLowers) {
  // Trim drops white space only at the ends, so the inner tab and no-break space stay. Collapse
  // turns every inner run into one ASCII space, so "  é\n" at the end becomes " é".
  const std::string mixed = " \u3000A\t\u00a0ΟΔΟΣ  é\n";
  const NormalizeCase cases[] = {
      {mixed, false, WhiteSpace::kKeep, mixed},
      {mixed, true, WhiteSpace::kKeep, " \u3000a\t\u00a0οδος  é\n"},
      {mixed, false, WhiteSpace::kTrim, "A\t\u00a0ΟΔΟΣ  é"},
      {mixed, true, WhiteSpace::kTrim, "a\t\u00a0οδος  é"},
      {mixed, false, WhiteSpace::kCollapse, "A ΟΔΟΣ é"},
      {mixed, true, WhiteSpace::kCollapse, "a οδος é"},
      {" \t\u2028 ", true, WhiteSpace::kKeep, " \t\u2028 "},
      {" \t\u2028 ", true, WhiteSpace::kTrim, ""},
      {" \t\u2028 ", false, WhiteSpace::kCollapse, ""},
      {"", true, WhiteSpace::kKeep, ""},
      {"AbC", true, WhiteSpace::kCollapse, "abc"},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(normalize(c.text, c.lower, c.white_space), c.expected)
        << c.text << " lower " << c.lower << " mode " << static_cast<int>(c.white_space);
  }
}

// Collapsing character by character, as the eight-byte scan must agree.
std::string collapse_slowly(std::string_view text) {
  std::string out, piece;
  // A run of non-white characters is added with one space before it unless it is the first. Empty
  // pieces add nothing, so white space at either end leaves no trace.
  auto close_piece = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_char moves pos past the character, so start..pos spans its bytes.
    if (is_white_space(next_char(text, pos))) {
      close_piece();
    } else {
      piece.append(text, start, pos - start);
    }
  }
  close_piece();
  return out;
}

TEST(NormalizeTest, CollapsesRunsAtEveryOffsetOfTheScan) {
  const std::string runs[] = {" ", "  ", " \t", "\t ", "\n", " \u00a0", "\u3000 ", " \u00e9"};
  for (const std::string& run : runs) {
    // Offsets 0..16 move each run across the scan's eight-byte steps. The a's and e's always total
    // 17, so the text length stays the same.
    for (std::size_t offset = 0; offset < 17; ++offset) {
      const std::string text = std::string(offset, 'a') + run + "b" + run + run + "c d" +
                               std::string(17 - offset, 'e') + run;
      EXPECT_EQ(normalize(text, false, WhiteSpace::kCollapse), collapse_slowly(text)) << text;
    }
  }
}

}  // namespace
}  // namespace quennal::text
