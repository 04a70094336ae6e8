// The tokens of a fixed document list as an inverted index, built once and
// then only read: for each distinct token, the documents holding it and how
// often.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rag-pipeline/types.h"

namespace quennal::components {

class TermIndex {
 public:
  struct Posting {
    std::uint32_t doc;    // position in the document list
    std::uint32_t count;  // occurrences of the term in that document, at least 1
  };

  // Tokenises every document's content (components' tokenize rules).
  explicit TermIndex(std::span<const rag::Document> docs);

  std::size_t doc_count() const { return lengths_.size(); }
  // The number of tokens of document doc.
  std::uint32_t length(std::size_t doc) const { return lengths_[doc]; }
  // Tokens over all documents divided by their number; 0 without documents.
  double average_length() const { return average_length_; }

  // The documents holding term, in document order: as many as its document
  // frequency. Empty for a term no document holds.
  std::span<const Posting> postings(std::string_view term) const;

 private:
  static constexpr std::uint32_t kNoTerm = UINT32_MAX;

  struct Slot {
    std::uint32_t id = kNoTerm;
    std::uint32_t hash = 0;  // the term's hash, to skip most text comparisons
  };

  // The id of term, or kNoTerm.
  std::uint32_t find(std::string_view term) const;
  // The id of term, adding it when new.
  std::uint32_t intern(std::string_view term);
  std::string_view term_text(std::uint32_t id) const {
    return std::string_view(term_bytes_).substr(term_starts_[id], term_starts_[id + 1] - term_starts_[id]);
  }
  void grow_slots();

  // Terms: their texts end to end, and an open-addressing table of ids.
  std::string term_bytes_;
  std::vector<std::uint32_t> term_starts_;  // one more than there are terms
  std::vector<Slot> slots_;                 // size a power of two, at most half full

  // Postings of term id t: postings_[posting_starts_[t] .. posting_starts_[t + 1]).
  std::vector<std::uint32_t> posting_starts_;
  std::vector<Posting> postings_;
  std::vector<std::uint32_t> lengths_;
  double average_length_ = 0;
};

}  // namespace quennal::components
