// The tokens of a fixed document list as an inverted index, built once and
// then only read: for each distinct token, the documents holding it and how
// often.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> term_ids_;
  std::vector<std::vector<Posting>> postings_;  // by term id
  std::vector<std::uint32_t> lengths_;
  double average_length_ = 0;
};

}  // namespace quennal::components
