#include "components/term_index.h"

#include "text/transform.h"

namespace quennal::components {

TermIndex::TermIndex(std::span<const rag::Document> docs) {
  lengths_.reserve(docs.size());
  std::uint64_t total_tokens = 0;
  for (std::uint32_t doc = 0; doc < docs.size(); ++doc) {
    std::vector<std::string> tokens = text::tokenize(docs[doc].content);
    for (std::string& token : tokens) {
      auto [entry, added] = term_ids_.try_emplace(std::move(token),
                                                  static_cast<std::uint32_t>(postings_.size()));
      if (added) postings_.emplace_back();
      std::vector<Posting>& list = postings_[entry->second];
      // Documents are added in order, so this document's posting, if any, is last.
      if (!list.empty() && list.back().doc == doc) ++list.back().count;
      else list.push_back({doc, 1});
    }
    lengths_.push_back(static_cast<std::uint32_t>(tokens.size()));
    total_tokens += tokens.size();
  }
  if (!docs.empty()) average_length_ = static_cast<double>(total_tokens) / static_cast<double>(docs.size());
}

std::span<const TermIndex::Posting> TermIndex::postings(std::string_view term) const {
  const auto entry = term_ids_.find(term);
  if (entry == term_ids_.end()) return {};
  return postings_[entry->second];
}

}  // namespace quennal::components
