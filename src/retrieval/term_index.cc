/*
 * Builds an inverted index in two phases. A single token pass interns terms into an
 * open-addressing slot table and records per-document forward entries. A counting sort then groups
 * those entries by term id into one flat postings array with per-term offsets. Terms get dense ids
 * in the order they are interned, and their texts sit end to end in term_bytes_. After
 * construction only postings, lengths and average_length are read, and slot_of serves both lookups
 * and interning.
 */
#include "retrieval/term_index.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/hash.h"

namespace quennal::retrieval {

namespace {

// The table starts with 1024 slots; a hash's top 10 bits pick the first slot, and each doubling
// uses one more bit.
constexpr int kFirstSlotBits = 10;

std::uint32_t capped_size(std::size_t size) {
  // Sizes past 32 bits saturate, which is harmless because slot_of compares the text of any term
  // longer than 16 bytes.
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
}

// A document's term before the entries are sorted into the inverted lists.
struct ForwardEntry {
  std::uint32_t term;
  std::uint32_t count;
};

}  // namespace

TermIndex::TermIndex()
    : slots_(std::size_t{1} << kFirstSlotBits), slot_shift_(64 - kFirstSlotBits) {
  // term_starts_ keeps one offset more than there are terms, so term_text(id) can read
  // term_starts_[id + 1].
  term_starts_.push_back(0);
}

TermIndex::TermIndex(std::span<const Document> docs) : TermIndex() { index(docs, nullptr); }

TermIndex::TermIndex(std::span<const Document> docs, std::span<const std::string> only_terms)
    : TermIndex() {
  // The wanted terms are interned before the scan, so index() only finds them and never adds
  // others; a repeated term interns to the same slot.
  for (const std::string& term : only_terms) intern(text::term_key(term), term);
  const text::TermFilter filter(only_terms);
  index(docs, &filter);
}

// One pass over the tokens fills, per document, one forward entry per
// distinct term in order of first occurrence; a term's slot remembers where
// its entry for the current document is. A counting sort by term then gives
// the postings, documents staying in order.
void TermIndex::index(std::span<const Document> docs, const text::TermFilter* only) {
  const bool open = only == nullptr;
  std::vector<ForwardEntry> forward;
  if (open) {
    std::size_t text_bytes = 0;
    for (const Document& doc : docs) text_bytes += doc.content.size();
    // This reserve is a guess of one entry per eight bytes of text, not a bound.
    forward.reserve(text_bytes / 8);
  }
  std::vector<std::uint32_t> doc_ends;  // entries of doc d end at doc_ends[d]
  doc_ends.reserve(docs.size());
  lengths_.reserve(docs.size());
  std::uint64_t total_tokens = 0;
  // Each document is scanned, and its slots asked for, one document ahead of
  // its lookups, so that the slots come in while the previous one is counted.
  text::TokenList tokens, next_tokens;
  auto scan = [&](std::size_t doc) {
    // Past the last document there is nothing to scan, so the final look-ahead does nothing.
    if (doc >= docs.size()) return;
    next_tokens.scan(docs[doc].content, only);
    for (const text::TermKey& key : next_tokens.keys()) prefetch(key);
  };
  scan(0);
  for (std::uint32_t doc = 0; doc < docs.size(); ++doc) {
    // The swap turns the look-ahead scan into this document's tokens, freeing next_tokens for
    // document doc + 1.
    std::swap(tokens, next_tokens);
    scan(doc + 1);
    tokens.for_each([&](const text::TermKey& key, std::string_view text) {
      Slot* slot = &slots_[slot_of(key, text)];
      if (slot->id == kNone) {
        // With a filter, a term not interned up front is skipped, although tokens.size() still
        // counts it in the document's length.
        if (!open) return;
        slot = &intern(key, text);
      }
      // Through last_doc, repeats within one document raise the count of a single forward entry:
      // "a b a" gives the entries a:2 and b:1.
      if (slot->last_doc == doc) {
        ++forward[slot->entry].count;
        return;
      }
      slot->last_doc = doc;
      slot->entry = static_cast<std::uint32_t>(forward.size());
      forward.push_back({slot->id, 1});
    });
    doc_ends.push_back(static_cast<std::uint32_t>(forward.size()));
    lengths_.push_back(static_cast<std::uint32_t>(tokens.size()));
    total_tokens += tokens.size();
  }
  if (!docs.empty()) {
    average_length_ = static_cast<double>(total_tokens) / static_cast<double>(docs.size());
  }

  // Each term's count goes into posting_starts_[id + 1], and the prefix sum turns the counts into
  // start offsets: counts 2 and 1 give 0, 2, 3.
  posting_starts_.assign(term_count() + 1, 0);
  for (const ForwardEntry& entry : forward) ++posting_starts_[entry.term + 1];
  std::partial_sum(posting_starts_.begin(), posting_starts_.end(), posting_starts_.begin());
  // cursor holds each term's next free posting; walking the documents in order keeps every term's
  // postings in document order.
  std::vector<std::uint32_t> cursor(posting_starts_.begin(), posting_starts_.end() - 1);
  postings_.resize(forward.size());
  std::uint32_t entry = 0;
  for (std::uint32_t doc = 0; doc < doc_ends.size(); ++doc) {
    for (; entry < doc_ends[doc]; ++entry) {
      postings_[cursor[forward[entry].term]++] = {doc, forward[entry].count};
    }
  }
}

std::span<const TermIndex::Posting> TermIndex::postings(std::string_view term) const {
  // A term that was never interned lands on an empty slot, whose id is kNone.
  const std::uint32_t id = slots_[slot_of(text::term_key(term), term)].id;
  if (id == kNone) return {};
  return std::span<const Posting>(postings_).subspan(posting_starts_[id],
                                                     posting_starts_[id + 1] - posting_starts_[id]);
}

std::size_t TermIndex::slot_of(const text::TermKey& key, std::string_view term) const {
  const std::size_t mask = slots_.size() - 1;
  // intern keeps the table at most 3/4 full, so the probe always reaches an empty slot and ends.
  for (std::size_t at = key.hash >> slot_shift_;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.id == kNone) return at;
    if (slot.head[0] == key.head[0] && slot.head[1] == key.head[1] &&
        slot.size == capped_size(key.size) && (key.size <= 16 || term_text(slot.id) == term)) {
      return at;
    }
  }
}

TermIndex::Slot& TermIndex::intern(const text::TermKey& key, std::string_view text) {
  std::size_t at = slot_of(key, text);
  if (slots_[at].id != kNone) return slots_[at];
  const std::uint32_t id = term_count();
  // The table grows before the new term would make it more than 3/4 full: with 1024 slots the
  // 768th term fits and the 769th doubles the table. Growth moves the slots, so the insertion
  // point is looked up again.
  if (4 * (std::size_t{id} + 1) > 3 * slots_.size()) {
    grow_slots();
    at = slot_of(key, text);
  }
  term_bytes_ += text;
  term_starts_.push_back(term_bytes_.size());
  // last_doc starts at kNone, so even document 0 counts as a first occurrence.
  return slots_[at] = {{key.head[0], key.head[1]}, capped_size(key.size), id, kNone, 0};
}

void TermIndex::grow_slots() {
  // Each occupied slot is reinserted at the start given by its text's hash with one more top bit,
  // probing linearly. The whole slot is copied, so ids and build state stay unchanged.
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
  --slot_shift_;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.id == kNone) continue;
    std::size_t at = hash_text(term_text(slot.id)) >> slot_shift_;
    while (slots_[at].id != kNone) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace quennal::retrieval
