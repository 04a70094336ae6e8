/*
 * Checks that hash_text agrees with its short form and tells apart texts differing by one byte or
 * by size, that a TextMap spreads many keys of one shape over its buckets, and that excerpt and
 * escaped_excerpt cut long values with a size mark.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/excerpt.h"

namespace quennal {
namespace {

TEST(HashTextTest, ShortFormAgreesAndEveryByteAndTheSizeCount) {
  std::set<std::uint64_t> seen;
  std::size_t texts = 0;
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string base(size, 'a');
    const std::uint64_t hash = hash_text(base);
    // Texts of up to 16 bytes fit the short form's two eight-byte words, given with the size.
    if (size <= 16) {
      EXPECT_EQ(hash, hash_short_text(bytes::load_word(base, 0), bytes::load_word(base, 8), size));
    }
    seen.insert(hash);
    ++texts;
    for (std::size_t at = 0; at < size; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      seen.insert(hash_text(changed));
      ++texts;
    }
  }
  // Zero bytes on the end still change the size.
  seen.insert(hash_text(std::string_view("a\0", 2)));
  // Sizes 0 to 40 give 41 base texts plus 820 one-byte changes, and this adds one more: 862 texts
  // in all.
  ++texts;
  // Every text must hash differently, so one collision shrinks the set.
  EXPECT_EQ(seen.size(), texts);
}

// Texts that collide under an unseeded hash still spread over the buckets.
TEST(TextMapTest, HoldsManyKeysOfOneShape) {
  TextMap<int> map;
  for (int i = 0; i < 20000; ++i) map.emplace("node-" + std::to_string(i), i);
  EXPECT_EQ(map.at("node-12345"), 12345);
  EXPECT_TRUE(map.contains(std::string_view("node-7")));
  std::size_t longest = 0;
  for (std::size_t bucket = 0; bucket < map.bucket_count(); ++bucket) {
    longest = std::max(longest, map.bucket_size(bucket));
  }
  // With 20000 keys, no bucket may hold 16 or more.
  EXPECT_LT(longest, 16u);
}

TEST(ExcerptTest, CutsLongValuesAtACharacterWithAMark) {
  EXPECT_EQ(excerpt(""), "");
  const std::string limit(kExcerptBytes, 'x');
  EXPECT_EQ(excerpt(limit), limit);
  // The mark gives the whole value's size: 256 bytes plus one.
  EXPECT_EQ(excerpt(limit + "y"), limit + "\u2026 (257 bytes)");
  // A two-byte character across the cut is left out whole.
  const std::string across = std::string(kExcerptBytes - 1, 'x') + "\u00e9" + std::string(100, 'z');
  // The cut at 256 bytes falls inside the two-byte character, so only 255 bytes are kept; the size
  // is 255 + 2 + 100 = 357.
  EXPECT_EQ(excerpt(across), std::string(kExcerptBytes - 1, 'x') + "\u2026 (357 bytes)");
}

TEST(ExcerptTest, EscapedExcerptsShowControlCharactersAsHex) {
  EXPECT_EQ(escaped_excerpt(std::string("a\0b\n\x7f\u00e9", 7)), "a\\x00b\\x0a\\x7f\u00e9");
  const std::string limit(kExcerptBytes, '\t');
  // Each tab becomes four bytes when escaped, so the escaped excerpt is four times the limit plus
  // the mark.
  EXPECT_EQ(escaped_excerpt(limit + "y").size(),
            kExcerptBytes * 4 + std::string("\u2026 (257 bytes)").size());
}

}  // namespace
}  // namespace quennal
