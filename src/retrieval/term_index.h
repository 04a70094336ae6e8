// The tokens of a fixed document list as an inverted index, built once and
// then only read: for each distinct token, the documents holding it and how
// often.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/document.h"
#include "text/tokenizer.h"

namespace quennal::retrieval {

class TermIndex {
 public:
  struct Posting {
    std::uint32_t doc;    // position in the document list
    std::uint32_t count;  // occurrences of the term in that document, at least 1
  };

  // Tokenises every document's content (text::tokenize's rules).
  explicit TermIndex(std::span<const Document> docs);
  // The same lengths, and the same postings for the given terms (repeats
  // allowed), but no others: every other term has empty postings. One pass
  // that keeps no other term, for scoring one query.
  TermIndex(std::span<const Document> docs, std::span<const std::string> only_terms);

  std::size_t doc_count() const { return lengths_.size(); }
  // The number of tokens of document doc.
  std::uint32_t length(std::size_t doc) const { return lengths_[doc]; }
  // Tokens over all documents divided by their number; 0 without documents.
  double average_length() const { return average_length_; }

  // The documents holding term, in document order: as many as its document
  // frequency. Empty for a term no document holds.
  std::span<const Posting> postings(std::string_view term) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // A place in the open-addressing table of terms: the term's key head and
  // size (capped: longer terms compare their texts), its id, and while the
  // index is built, the last document that held it and the forward entry
  // counting it there. 32 bytes: one line per probe. Probing is linear; the
  // seeded term hash keeps runs short whatever the terms are.
  struct Slot {
    std::uint64_t head[2];
    std::uint32_t size;
    std::uint32_t id = kNone;
    std::uint32_t last_doc = kNone;
    std::uint32_t entry = 0;
  };

  TermIndex();
  // Counts the tokens of docs and fills the postings of the terms in the
  // table: every term, added as met, or with only, only those already there
  // (only lets all of them through).
  void index(std::span<const Document> docs, const text::TermFilter* only);

  std::uint32_t term_count() const { return static_cast<std::uint32_t>(term_starts_.size() - 1); }
  // The position of the slot holding the term, or of the empty slot where it
  // belongs (its id kNone).
  std::size_t slot_of(const text::TermKey& key, std::string_view term) const;
  // The slot of the term with key and text, added when new.
  Slot& intern(const text::TermKey& key, std::string_view text);
  // Asks the processor to fetch the slot where a term with key is looked up first.
  void prefetch(const text::TermKey& key) const {
    __builtin_prefetch(&slots_[key.hash >> slot_shift_]);
  }
  std::string_view term_text(std::uint32_t id) const {
    return std::string_view(term_bytes_)
        .substr(term_starts_[id], term_starts_[id + 1] - term_starts_[id]);
  }
  void grow_slots();

  // Terms: their texts end to end, and the table of their slots.
  std::string term_bytes_;
  std::vector<std::size_t> term_starts_;  // one more than there are terms
  std::vector<Slot> slots_;               // size a power of two, at most 3/4 full
  int slot_shift_;                        // a hash's top bits pick its first slot

  // Postings of term id t: postings_[posting_starts_[t] .. posting_starts_[t + 1]).
  std::vector<std::uint32_t> posting_starts_;
  std::vector<Posting> postings_;
  std::vector<std::uint32_t> lengths_;
  double average_length_ = 0;
};

}  // namespace quennal::retrieval
