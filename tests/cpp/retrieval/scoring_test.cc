/*
 * Property-tests a TermIndex restricted to the query's tokens against the full one, over seeded
 * random corpora. The restricted index must report the same document count, average length,
 * document lengths and postings for the query's tokens. It must report nothing for other tokens.
 * Its BM25 and keyword scores must match bit for bit. The generate helper builds each corpus, and
 * the bits helper compares doubles by their representation.
 */
#include "retrieval/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "retrieval/term_index.h"
#include "text/tokenizer.h"

namespace quennal::retrieval {
namespace {

// Words that stress the tokenizer and the term table: case and Unicode
// lower-casing, separators inside non-ASCII runs, terms around 8 and 16
// bytes, long terms sharing their first 16 bytes, digits of other scripts.
const std::vector<std::string> kWords = {"cat",
                                         "Cat",
                                         "CAT",
                                         "dog",
                                         "the",
                                         "a",
                                         "été",
                                         "ÉTÉ—l'été",
                                         "Straße",
                                         "İstanbul",
                                         "ΣΊΣΥΦΟΣ",
                                         "日本語",
                                         "x²",
                                         "٣٤",
                                         "naïve",
                                         "abcdefgh",
                                         "abcdefghi",
                                         "abcdefghijklmnop",
                                         "abcdefghijklmnopq",
                                         "ABCDEFGHIJKLMNOPqrstuvwxyz",
                                         "abcdefghijklmnopqrstuvwxyz",
                                         "e\u0301",
                                         "🙂",
                                         "foo_bar",
                                         "1.5",
                                         "--",
                                         "\u00a0",
                                         "ǅ",
                                         "ﬁ",
                                         "Zürich",
                                         "\u200b"};

// A generated corpus and query: the words drawn from the first `spread` of
// kWords, so that small spreads give many ties.
struct Generated {
  // Ids run "d0", "d1", … in order and stay unique even when content is copied.
  std::vector<Document> docs;
  std::string query;
};

// pick(limit) draws from 0 to limit inclusive, so pick(spread - 1) indexes only the first spread
// words. spread must therefore lie between 1 and kWords.size().
Generated generate(std::uint32_t seed, std::size_t doc_count, std::size_t spread) {
  std::mt19937 random(seed);
  auto pick = [&](std::size_t limit) {
    return std::uniform_int_distribution<std::size_t>(0, limit)(random);
  };
  auto words = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
      text += kWords[pick(spread - 1)] + (pick(4) == 0 ? ", " : " ");
    return text;
  };
  Generated generated;
  for (std::size_t doc = 0; doc < doc_count; ++doc) {
    // Some empty documents, some copies of an earlier one.
    std::string content = pick(9) == 0 ? "" : words(pick(40));
    // pick(doc - 1) ranges over every earlier document, so roughly one in seven repeats an earlier
    // content.
    if (doc > 0 && pick(6) == 0) content = generated.docs[pick(doc - 1)].content;
    generated.docs.push_back({"d" + std::to_string(doc), content});
  }
  generated.query = words(pick(6));
  // A query of zero words stays empty after doubling.
  generated.query += generated.query;  // every query term repeated
  return generated;
}

// The same doubles, bit for bit (NaN included).
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> result;
  // bit_cast tells -0.0 from 0.0 and NaN from NaN, where == on doubles would not.
  for (double value : values) result.push_back(std::bit_cast<std::uint64_t>(value));
  return result;
}

// An index of only the query's terms scores exactly as the full index does.
TEST(QueryTermIndexTest, ScoresAsTheFullIndex) {
  struct Case {
    std::size_t doc_count, spread;
    double k1, b;
  };
  // The cases cover an empty corpus, a single document, heavy ties from spread 2, and extreme k1
  // and b values, from a negative k1 up to 1e308. Both indexes must agree whatever those values
  // produce.
  const std::vector<Case> cases = {
      {0, 5, 1.2, 0.75},
      {1, 3, 1.2, 0.75},
      {12, 2, 1.2, 0.75},
      {40, 8, 2.0, 0.3},
      {300, kWords.size(), 1.2, 0.75},
      {300, kWords.size(), 0.5, 0},
      {60, 6, -1.0, 0},
      {60, 6, 1e308, 1e308},
  };
  // 25 seeds times 8 cases makes 200 corpora.
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    for (const Case& c : cases) {
      const Generated g = generate(seed, c.doc_count, c.spread);
      const std::vector<std::string> terms = text::tokenize(g.query);
      const TermIndex full(g.docs);
      // The term list holds each query token twice, because the query was doubled.
      const TermIndex only(g.docs, terms);
      ASSERT_EQ(only.doc_count(), full.doc_count());
      EXPECT_EQ(bits({only.average_length()}), bits({full.average_length()}));
      for (std::size_t doc = 0; doc < g.docs.size(); ++doc)
        EXPECT_EQ(only.length(doc), full.length(doc));
      for (const std::string& term : terms) {
        const auto expected = full.postings(term);
        const auto found = only.postings(term);
        ASSERT_EQ(found.size(), expected.size()) << term;
        for (std::size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ(found[i].doc, expected[i].doc) << term;
          EXPECT_EQ(found[i].count, expected[i].count) << term;
        }
      }
      // Every corpus token outside the query must have no postings in the restricted index.
      for (const Document& doc : g.docs) {
        for (const std::string& token : text::tokenize(doc.content)) {
          if (std::find(terms.begin(), terms.end(), token) == terms.end()) {
            EXPECT_TRUE(only.postings(token).empty()) << token;
          }
        }
      }
      // One Bm25Index is built over the restricted TermIndex, the other straight from the
      // documents.
      EXPECT_EQ(bits(Bm25Index(TermIndex(g.docs, terms), c.k1, c.b).scores(g.query)),
                bits(Bm25Index(g.docs, c.k1, c.b).scores(g.query)))
          << "seed " << seed << " query " << g.query;
      EXPECT_EQ(bits(keyword_scores(only, g.query)), bits(keyword_scores(full, g.query)))
          << "seed " << seed << " query " << g.query;
    }
  }
}

}  // namespace
}  // namespace quennal::retrieval
