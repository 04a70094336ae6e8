// The eight-byte scans against a byte-by-byte reading, with the byte sought
// at every offset of a step and near the text's end.
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace quennal::bytes {
namespace {

std::size_t find_slowly(std::string_view text, std::size_t pos, std::string_view wanted) {
  for (; pos < text.size(); ++pos) {
    if (wanted.find(text[pos]) != std::string_view::npos) return pos;
  }
  return text.size();
}

TEST(FindByteTest, FindsTheFirstAtEveryOffset) {
  for (std::size_t size = 0; size < 20; ++size) {
    for (std::size_t at = 0; at <= size; ++at) {
      // Bytes on either side of the ones sought, and multi-byte characters.
      std::string text(size, 'x');
      if (size > 2) text.replace(0, 2, "\xC3\xA9");
      if (at < size) text[at] = at % 2 ? '>' : '<';
      if (at + 1 < size) text[at + 1] = '<';
      for (std::size_t from = 0; from <= size; ++from) {
        ASSERT_EQ((find_byte<'<', '>'>(text, from)), find_slowly(text, from, "<>"))
            << text << " " << from;
        ASSERT_EQ(find_byte<'>'>(text, from), find_slowly(text, from, ">")) << text << " " << from;
      }
    }
  }
}

TEST(FindMarkedTest, ShortStepsSeeTheByteAfterTheirLast) {
  // A space followed by another space marks; a lone space does not.
  auto double_space = [](std::uint64_t word) {
    return equal_bytes(word, ' ') & (equal_bytes(word, ' ') >> 8);
  };
  for (std::size_t at = 0; at < 24; ++at) {
    std::string text = "a b c d e f g h i j k l m n o";
    text.insert(at + 1 < text.size() ? at : text.size() - 1, " ");
    const std::size_t expected = text.find("  ");
    EXPECT_EQ(find_marked<7>(text, 0, double_space),
              expected == std::string::npos ? text.size() : expected)
        << text;
  }
}

TEST(ByteMarksTest, MarkExactlyWhatTheirNamesSay) {
  for (unsigned byte = 0; byte < 0x100; ++byte) {
    const std::uint64_t word = kOnes * byte;
    EXPECT_EQ(zero_bytes(word) != 0, byte == 0) << byte;
    EXPECT_EQ(equal_bytes(word, 'q') != 0, byte == 'q') << byte;
    EXPECT_EQ(bytes_below(word, 0x20) != 0, byte < 0x20) << byte;
    EXPECT_EQ(high_bytes(word) != 0, byte >= 0x80) << byte;
    if (byte < 0x80) {
      EXPECT_EQ(bytes_within(word, 'a', 'z') == kHighs, byte >= 'a' && byte <= 'z') << byte;
    }
  }
  EXPECT_EQ(mark_bits(0x8000000000000080), 0x81u);
}

}  // namespace
}  // namespace quennal::bytes
