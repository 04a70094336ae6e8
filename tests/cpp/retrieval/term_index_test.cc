/*
 * Compares TermIndex postings with per-document counts made by the same tokenizer. The vocabulary
 * is large enough to make the term table grow. Probes that differ from real terms only slightly
 * must find nothing.
 */
#include "retrieval/term_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "text/tokenizer.h"

namespace quennal::retrieval {
namespace {

TEST(TermIndexTest, PostingsMatchCountsOverAGrowingVocabulary) {
  // Thousands of terms make the table grow; long terms share their first 16
  // bytes and differ only further on, and sizes sit around 8 and 16.
  std::vector<Document> docs;
  for (int doc = 0; doc < 60; ++doc) {
    std::string content;
    for (int word = 0; word < 90; ++word) {
      // Spreads stems over 0 to 1499; for example, doc 1 and word 2 give 37 + 22 = 59.
      const int n = (doc * 37 + word * 11) % 1500;
      const std::string stem = std::to_string(n);
      const std::string forms[] = {
          "w" + stem, "Term" + stem + "x", "abcdefghijklmnop" + stem,
          std::string(16 - std::min<std::size_t>(stem.size(), 8), 'q') + stem};
      content += forms[word % 4] + (word % 5 == 0 ? ". " : " ");
    }
    docs.push_back({std::to_string(doc), content});
  }
  std::map<std::string, std::map<std::uint32_t, std::uint32_t>> expected;  // term -> doc -> count
  for (std::uint32_t doc = 0; doc < docs.size(); ++doc) {
    // Counts come from the same tokenizer the index uses, so both sides see the same terms.
    for (const std::string& token : text::tokenize(docs[doc].content)) ++expected[token][doc];
  }
  // Guards that the corpus really yields a vocabulary over 2000 terms.
  ASSERT_GT(expected.size(), 2000u);
  const TermIndex index(docs);
  for (const auto& [term, counts] : expected) {
    std::map<std::uint32_t, std::uint32_t> found;
    for (const TermIndex::Posting& posting : index.postings(term))
      found[posting.doc] = posting.count;
    EXPECT_EQ(found, counts) << term;
  }
  using namespace std::string_view_literals;
  for (std::string_view absent :
       {""sv, "w"sv, "abcdefghijklmnop"sv, "abcdefghijklmnop99999"sv, "term1x\0"sv}) {
    EXPECT_TRUE(index.postings(absent).empty()) << absent;
  }
}

}  // namespace
}  // namespace quennal::retrieval
