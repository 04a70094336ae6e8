/*
 * Builds, in a single constructor pass, an inverted index from each distinct token to the
 * documents that hold it. Each token is interned into a dense id through an open-addressing table,
 * and the text of every term is kept end to end in term_bytes_. While documents are scanned, their
 * per-document counts go into a temporary forward index. A counting sort by term id then groups
 * those counts into postings_, with posting_starts_ marking where each term's group begins. After
 * construction only find and postings are used, and both only read.
 */
#include "components/term_index.h"

#include <cstring>
#include <utility>
#include <optional>

#include "components/tokens.h"

namespace quennal::components {

namespace {

// A fast hash of short texts: eight bytes at a time, multiplied and folded.
std::uint32_t hash_of(std::string_view term) {
  // Seeding with the length separates texts that differ only in trailing zero bytes, which the
  // zero-padded tail chunk alone would not.
  std::uint64_t hash = term.size() * 0x9E3779B97F4A7C15ull;
  std::size_t pos = 0;
  for (; pos + 8 <= term.size(); pos += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, term.data() + pos, 8);
    hash = (hash ^ chunk) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 29;
  }
  // A tail of 1 to 7 bytes is copied into a zeroed chunk. For example, an 11-byte term hashes one
  // full chunk and then a 3-byte tail.
  if (pos < term.size()) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, term.data() + pos, term.size() - pos);
    hash = (hash ^ chunk) * 0xFF51AFD7ED558CCDull;
  }
  // A final fold and multiply mixes the high bits down, and the upper 32 bits are returned.
  hash ^= hash >> 32;
  hash *= 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::uint32_t>(hash >> 32);
}

// Per-document term counts, in order of first occurrence: a document's
// postings before they are sorted into the inverted lists.
struct ForwardIndex {
  // The entries of doc d run from doc_ends[d - 1] (0 for the first document) up to doc_ends[d].
  // terms and counts are parallel arrays over those entries.
  std::vector<std::uint32_t> doc_ends;  // entries of doc d end at doc_ends[d]
  std::vector<std::uint32_t> terms;
  std::vector<std::uint32_t> counts;
};

}  // namespace

TermIndex::TermIndex(std::span<const rag::Document> docs) {
  // 1024 is a power of two, which the probe masks require. term_starts_ begins with 0 so that
  // term_text(id) can always read starts[id] and starts[id + 1].
  slots_.resize(1024);
  term_starts_.push_back(0);
  ForwardIndex forward;
  forward.doc_ends.reserve(docs.size());
  lengths_.reserve(docs.size());
  // Documents are scanned one at a time, so comparing last_doc with the current document tells in
  // constant time whether a token repeats within it.
  struct TermState {
    std::uint32_t last_doc = kNoTerm;  // the last document that held the term
    std::uint32_t entry = 0;           // its forward entry in that document
    std::uint32_t frequency = 0;       // documents holding it
  };
  std::vector<TermState> states;  // by term id
  std::uint64_t total_tokens = 0;
  for (std::uint32_t doc = 0; doc < docs.size(); ++doc) {
    TokenScanner scanner(docs[doc].content);
    std::uint32_t length = 0;
    while (std::optional<std::string_view> token = scanner.next()) {
      ++length;
      const std::uint32_t term = intern(*token);
      // A new term's id equals the number of terms so far, which is states.size(), so states grows
      // in step with the ids.
      if (term == states.size()) states.emplace_back();
      TermState& state = states[term];
      if (state.last_doc == doc) {
        ++forward.counts[state.entry];
        continue;
      }
      // For the document "a b a", "a" gets one entry whose count ends at 2, "b" gets one entry
      // with count 1, and each frequency rises by 1.
      state = {doc, static_cast<std::uint32_t>(forward.terms.size()), state.frequency + 1};
      forward.terms.push_back(term);
      forward.counts.push_back(1);
    }
    forward.doc_ends.push_back(static_cast<std::uint32_t>(forward.terms.size()));
    lengths_.push_back(length);
    total_tokens += length;
  }
  if (!docs.empty()) {
    average_length_ = static_cast<double>(total_tokens) / static_cast<double>(docs.size());
  }

  // Counting sort of the forward entries by term, documents staying in order.
  posting_starts_.assign(states.size() + 1, 0);
  for (std::size_t term = 0; term < states.size(); ++term) {
    posting_starts_[term + 1] = posting_starts_[term] + states[term].frequency;
  }
  // cursor holds the next free posting slot for each term.
  std::vector<std::uint32_t> cursor(posting_starts_.begin(), posting_starts_.end() - 1);
  postings_.resize(forward.terms.size());
  std::uint32_t entry = 0;
  // Documents are visited in increasing order, so each term's postings come out in document order.
  for (std::uint32_t doc = 0; doc < forward.doc_ends.size(); ++doc) {
    for (; entry < forward.doc_ends[doc]; ++entry) {
      postings_[cursor[forward.terms[entry]]++] = {doc, forward.counts[entry]};
    }
  }
}

std::span<const TermIndex::Posting> TermIndex::postings(std::string_view term) const {
  const std::uint32_t id = find(term);
  if (id == kNoTerm) return {};
  return std::span<const Posting>(postings_).subspan(posting_starts_[id],
                                                     posting_starts_[id + 1] - posting_starts_[id]);
}

// Linear probing stops at the first empty slot. A probe always reaches one, because intern keeps
// the table at most half full.
std::uint32_t TermIndex::find(std::string_view term) const {
  const std::uint32_t hash = hash_of(term);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& entry = slots_[slot];
    if (entry.id == kNoTerm) return kNoTerm;
    if (entry.hash == hash && term_text(entry.id) == term) return entry.id;
  }
}

// Example: with 1024 slots, adding the 513th term makes 2 × 513 > 1024, so the table grows to
// 2048.
std::uint32_t TermIndex::intern(std::string_view term) {
  const std::uint32_t hash = hash_of(term);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (; slots_[slot].id != kNoTerm; slot = (slot + 1) & mask) {
    if (slots_[slot].hash == hash && term_text(slots_[slot].id) == term) return slots_[slot].id;
  }
  const auto id = static_cast<std::uint32_t>(term_starts_.size() - 1);
  term_bytes_ += term;
  term_starts_.push_back(static_cast<std::uint32_t>(term_bytes_.size()));
  slots_[slot] = {id, hash};
  if (2 * (term_starts_.size() - 1) > slots_.size()) grow_slots();
  return id;
}

// Doubling keeps the size a power of two. Entries are re-placed using their stored hash, so no
// term text is hashed again.
void TermIndex::grow_slots() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& entry : old) {
    if (entry.id == kNoTerm) continue;
    std::size_t slot = entry.hash & mask;
    while (slots_[slot].id != kNoTerm) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

}  // namespace quennal::components
