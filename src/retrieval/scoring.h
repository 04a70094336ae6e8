// Scores of a fixed document list against a query, by its terms.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "retrieval/document.h"
#include "retrieval/term_index.h"

namespace quennal::retrieval {

// Okapi BM25 over a document list indexed once.
class Bm25Index {
 public:
  Bm25Index(std::span<const Document> docs, double k1, double b);
  // Over an index already built, which may hold only the terms of the
  // queries it is to score.
  Bm25Index(TermIndex index, double k1, double b);

  // One score per document, in document order. Each query term, repeats
  // included, adds its weight to every document that holds it.
  std::vector<double> scores(std::string_view query) const;

 private:
  TermIndex index_;
  double k1_;
  std::vector<double> k1_norms_;  // per document, k1 × its length norm
};

// The share of the query's distinct terms that each document holds.
std::vector<double> keyword_scores(const TermIndex& index, std::string_view query);

}  // namespace quennal::retrieval
