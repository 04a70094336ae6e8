/*
 * Turns a TermIndex's postings into one score per document, in document order: Bm25Index folds k1
 * and each document's length norm into k1_norms_ once, so scoring sums only over query-term
 * postings; keyword_scores counts the distinct query terms each document holds.
 */
#include "retrieval/scoring.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "text/tokenizer.h"

namespace quennal::retrieval {

Bm25Index::Bm25Index(std::span<const Document> docs, double k1, double b)
    : Bm25Index(TermIndex(docs), k1, b) {}

Bm25Index::Bm25Index(TermIndex index, double k1, double b) : index_(std::move(index)), k1_(k1) {
  // Floored at 1 so that empty documents, or none at all, never divide by zero.
  const double average = std::max(index_.average_length(), 1.0);
  k1_norms_.reserve(index_.doc_count());
  for (std::size_t doc = 0; doc < index_.doc_count(); ++doc) {
    // With k1 1.2, b 0.75, length 20 and average 10, this is 1.2 × (0.25 + 1.5) = 2.1.
    k1_norms_.push_back(k1 * (1.0 - b + b * (static_cast<double>(index_.length(doc)) / average)));
  }
}

// A document's sum builds up in query-term order.
std::vector<double> Bm25Index::scores(std::string_view query) const {
  const double doc_count = static_cast<double>(std::max<std::size_t>(index_.doc_count(), 1));
  std::vector<double> scores(index_.doc_count(), 0.0);
  for (const std::string& term : text::tokenize(query)) {
    const std::span<const TermIndex::Posting> postings = index_.postings(term);
    const double df = static_cast<double>(postings.size());
    // The +1 keeps idf positive even when every document holds the term: df 3 of 3 gives ln(1.143)
    // ≈ 0.134.
    const double idf = std::log((doc_count - df + 0.5) / (df + 0.5) + 1.0);
    for (const TermIndex::Posting& posting : postings) {
      const double tf = posting.count;
      scores[posting.doc] += ((k1_ + 1.0) * tf) * idf / (k1_norms_[posting.doc] + tf);
    }
  }
  return scores;
}

std::vector<double> keyword_scores(const TermIndex& index, std::string_view query) {
  std::vector<std::string> terms = text::tokenize(query);
  std::sort(terms.begin(), terms.end());
  // Deduplicated so that a repeated query word counts once.
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<std::size_t> hits(index.doc_count(), 0);
  for (const std::string& term : terms) {
    for (const TermIndex::Posting& posting : index.postings(term)) ++hits[posting.doc];
  }
  // An empty query divides by 1, which gives zeros rather than NaN.
  const double distinct = static_cast<double>(std::max<std::size_t>(terms.size(), 1));
  std::vector<double> scores;
  scores.reserve(hits.size());
  for (std::size_t count : hits) scores.push_back(static_cast<double>(count) / distinct);
  return scores;
}

}  // namespace quennal::retrieval
