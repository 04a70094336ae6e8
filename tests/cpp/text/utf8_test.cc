/*
 * Tests UTF-8 validity checks, lossy repair, forward and backward decoding, and character
 * counting. Lossy repair puts one U+FFFD in place of each maximal ill-formed subpart: a truncated
 * but well-begun sequence costs one, while overlong, surrogate and out-of-range sequences cost one
 * per byte. Backward reads step over one byte when the bytes before the end are not a whole
 * character. The last test maps more than 4 GiB of untouched memory to reach offsets past 32-bit
 * range.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>

#include "text/unicode.h"

namespace quennal::text {
namespace {

TEST(Utf8Test, ValidityAndLossyReplacement) {
  // These three bytes are the UTF-8 form of U+FFFD.
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + kFffd + "b"},
      {"\xC0\xAF", false, kFffd + kFffd},  // overlong lead
      {"\xE2\x82"
       "x",
       false, kFffd + "x"},                                        // truncated: one replacement
      {"\xE2\x82", false, kFffd},                                  // truncated at the end
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80", false, kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Test, EncodesWhatDecodes) {
  // Every scalar value must encode, decode forward from offset 0 using all its bytes, and decode
  // backward from the end to the same character.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(c, bytes);
    const Utf8Sequence sequence = decode_utf8(bytes, 0);
    ASSERT_TRUE(sequence.valid) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(sequence.c, c);
    ASSERT_EQ(sequence.length, bytes.size());
    ASSERT_EQ(decode_utf8_before(bytes, bytes.size()).c, c);
  }
}

TEST(Utf8Test, ReadsBackwardsOnlyWholeCharacters) {
  struct Case {
    std::string bytes;
    char32_t c;
    std::size_t length;
  };
  // A stray or cut-short end reads backward as U+FFFD with length 1, so a caller stepping back
  // moves one byte at a time.
  const Case cases[] = {
      {"a\xC3\xA9", U'\u00e9', 2},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xC3\xA9\x80", kReplacementChar, 1},      // a stray trail after a whole character
      {"\x80\x80\x80\x80", kReplacementChar, 1},  // trails only
      {"\xE2\x82", kReplacementChar, 1},          // cut short
  };
  for (const Case& c : cases) {
    const Utf8Sequence sequence = decode_utf8_before(c.bytes, c.bytes.size());
    EXPECT_EQ(sequence.c, c.c) << testing::PrintToString(c.bytes);
    EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(c.bytes);
  }
}

// Offsets past 2 GiB and 4 GiB, in a view over reserved but untouched
// memory: only the pages written near each boundary are ever backed.
TEST(Utf8Test, DecodesPastTheThirtyTwoBitBoundaries) {
  // 4 GiB plus one page. MAP_NORESERVE and untouched anonymous pages mean only the few written
  // pages are backed, and the rest read as zero.
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 4096;
  void* region = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  char* bytes = static_cast<char*>(region);
  const std::string_view text(bytes, kSize);
  // 2^31 and 2^32 are where signed and unsigned 32-bit offsets overflow.
  for (const std::size_t boundary : {std::size_t{1} << 31, std::size_t{1} << 32}) {
    // "é" starting one byte before the boundary, then an invalid lead on it.
    const std::size_t at = boundary - 1;
    bytes[at] = '\xC3';
    bytes[at + 1] = '\xA9';
    bytes[at + 2] = '\xFF';
    std::size_t pos = at;
    EXPECT_EQ(next_char(text, pos), U'\u00e9');
    EXPECT_EQ(pos, at + 2);
    EXPECT_EQ(next_char(text, pos), kReplacementChar);
    EXPECT_EQ(pos, at + 3);
    EXPECT_EQ(decode_utf8_before(text, at + 2).length, 2u);
    // The bytes C3 A9 FF 00 count as three characters: é, U+FFFD for 0xFF, and the zero byte of an
    // untouched page.
    EXPECT_EQ(char_count(text.substr(at, 4)), 3u);
  }
  munmap(region, kSize);
}

}  // namespace
}  // namespace quennal::text
