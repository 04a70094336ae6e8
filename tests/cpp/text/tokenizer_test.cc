/*
 * Checks that tokenize and the TokenList scanner agree with tokenize_plainly, a
 * character-by-character restatement of the rule that each maximal alphanumeric run becomes one
 * lowered token. One TokenList is reused across texts: the tests expect each scan to hold exactly
 * that text's tokens. for_each hands out each token with its TermKey, which is_key_of compares
 * with term_key of the token text. With a TermFilter, every token of the filter's terms must still
 * come out in order, and size must still count all tokens.
 */
#include "text/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::text {
namespace {

// The rules read plainly: each maximal run of alphanumeric characters,
// lower-cased whole.
std::vector<std::string> tokenize_plainly(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t token_start = 0;
  bool in_token = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const bool alphanumeric = is_alphanumeric(next_char(text, pos));
    // A token closes at the first non-alphanumeric character. start is that character's first
    // byte, so the substring stops before it: "a,b" yields "a" at the comma.
    if (!alphanumeric && in_token)
      tokens.push_back(to_lower(text.substr(token_start, start - token_start)));
    // Only the first alphanumeric character of a run sets token_start; later ones just keep
    // in_token true.
    if (alphanumeric && !in_token) token_start = start;
    in_token = alphanumeric;
  }
  // A token that runs to the end of the text has no closing character, so it is taken here.
  if (in_token) tokens.push_back(to_lower(text.substr(token_start)));
  return tokens;
}

// Each field of the key is compared with the key term_key builds from the token text alone.
bool is_key_of(const TermKey& key, std::string_view token) {
  const TermKey expected = term_key(token);
  return key.head[0] == expected.head[0] && key.head[1] == expected.head[1] &&
         key.size == expected.size && key.hash == expected.hash;
}

TEST(TokenizeTest, SplitsAtNonAlphanumericsAndLowers) {
  using Tokens = std::vector<std::string>;
  // Digits and letters are both alphanumeric, so "42x" stays one token.
  EXPECT_EQ(tokenize("Hello, World! 42x"), (Tokens{"hello", "world", "42x"}));
  // The dash and the apostrophe split the text, and the capitals lower to é.
  EXPECT_EQ(tokenize("ÉTÉ—l'été"), (Tokens{"été", "l", "été"}));
  // Numerics of every kind count: superscript two (No), Roman numeral (Nl).
  EXPECT_EQ(tokenize("x\u00b2 \u2167!"), (Tokens{"x\u00b2", "\u2177"}));
  // Text with no alphanumeric characters yields no tokens at all.
  EXPECT_EQ(tokenize(" ,.;"), Tokens{});
}

TEST(TokenListTest, HoldsTheTokensOfTokenizeWithTheirKeys) {
  std::vector<std::string> texts = {
      "",
      "  ...  ",
      "Hello, World! 42x",
      "ÉTÉ—l'été",
      "abc",
      "ABC def",
      "café au LAIT",
      "x\xff y\xc3",
      "ΣΑΣ ΣΑΣ.",
      "日本語のテキスト",
      "a_b-c.d",
      "Straße",
      "İstanbul",
      "x²y ½ Ⅻ",
      "end-",
      "a\xe2\x80 b\xe2\x80",
      "ÀÉÎÕÜÀÉÎÕÜÀÉÎÕÜ-abcdefghijklmnopqrstuvwxyz—ß",
  };
  // Tokens of 7 to 17 bytes and runs across the scanner's 8- and 64-byte
  // steps, at every offset, with capitals and non-ASCII letters at the seams.
  const std::vector<std::string> words = {
      "abcdefg", "ABCDEFGH", "abcdefghI", "abcdefghijklmnoP", "abcdefghijklmnopq", "x", "é",
      "aé",      "éa",       "a—b"};
  // Offsets step by 3 up to 69, so word starts fall at varied positions within eight-byte steps
  // and past the first 64 bytes. Gluing each word to 60 Z's makes a token longer than 64 bytes.
  for (std::size_t offset = 0; offset < 70; offset += 3) {
    for (const std::string& word : words) {
      texts.push_back(std::string(offset, ' ') + word + " " + word + "." + std::string(60, 'Z') +
                      word);
    }
  }
  // The list is reused on purpose, so state left over from one scan would show up in the next.
  TokenList tokens;
  for (const std::string& text : texts) {
    tokens.scan(text);
    std::vector<std::string> scanned;
    tokens.for_each([&](const TermKey& key, std::string_view token) {
      scanned.emplace_back(token);
      EXPECT_TRUE(is_key_of(key, token)) << token;
    });
    EXPECT_EQ(scanned, tokenize_plainly(text)) << text;
    EXPECT_EQ(tokenize(text), scanned) << text;
  }
}

// Filtering by terms keeps every token that is one of them, in order, with
// its key, and still counts them all.
TEST(TokenListTest, AFilterKeepsEveryTokenOfItsTerms) {
  using Terms = std::vector<std::string>;
  // "ss" and "straße" are different terms because lowering leaves ß as it is. "i̇stanbul" is the
  // full lowering of İstanbul, i plus a combining dot.
  const std::vector<Terms> filters = {{},
                                      {"x"},
                                      {"abcdefg", "abcdefghijklmnopq"},
                                      {"été", "l", "ß"},
                                      {"ss", "straße", "42x", "ⅻ"},
                                      {"abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyz"},
                                      {"σας", "日本語のテキスト", "i̇stanbul"}};
  const std::vector<std::string> texts = {
      "",
      "Hello, World! 42x x X",
      "ÉTÉ—l'été L",
      "STRASSE Straße ss SS",
      "x²y ½ Ⅻ ⅻ",
      "abcdefg ABCDEFG abcdefgh abcdefghijklmnopq ABCDEFGHIJKLMNOPQ abcdefghijklmnopqr",
      "ΣΑΣ σας 日本語のテキスト İstanbul",
      "ABCDEFGHIJKLMNOP ABCDEFGHIJKLMNOPQRSTUVWXYZ end"};
  TokenList tokens;
  for (const Terms& terms : filters) {
    const TermFilter filter(terms);
    for (const std::string& text : texts) {
      tokens.scan(text, &filter);
      Terms kept;
      tokens.for_each([&](const TermKey& key, std::string_view token) {
        EXPECT_TRUE(is_key_of(key, token)) << token;
        // Only tokens that are among the terms are compared; whether other tokens come out is left
        // open.
        if (std::find(terms.begin(), terms.end(), token) != terms.end()) kept.emplace_back(token);
      });
      Terms expected;
      for (const std::string& token : tokenize(text)) {
        if (std::find(terms.begin(), terms.end(), token) != terms.end()) expected.push_back(token);
      }
      EXPECT_EQ(kept, expected) << text;
      // size counts every token of the text, filtered or not.
      EXPECT_EQ(tokens.size(), tokenize(text).size()) << text;
    }
  }
}

}  // namespace
}  // namespace quennal::text
