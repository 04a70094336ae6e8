// The retrieval and ranking kinds: three retrievers over a fixed document
// list, a reranker of a channel's list, and reciprocal-rank fusion.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "components/kinds.h"
#include "components/values.h"
#include "retrieval/ranking.h"
#include "retrieval/scoring.h"
#include "retrieval/similarity.h"
#include "retrieval/term_index.h"
#include "text/tokenizer.h"

namespace quennal::components {

namespace {

// The result count used when k is absent, shared by the three retrievers.
constexpr std::size_t kDefaultK = 4;

using Documents = std::vector<retrieval::Document>;

// Documents with the mock embedding of each content.
struct EmbeddedDocuments {
  // embeddings[i] belongs to docs[i]; embed_documents fills both in the same order.
  Documents docs;
  std::vector<std::vector<double>> embeddings;
};

// Documents scored through an Index over their terms, built on demand. The
// first query is scored with an index of its own terms only, built for it and
// dropped, so that a handler run once never indexes every term; the second
// builds the whole index, which later queries share.
template <typename Index>
class TermScoredDocuments {
 public:
  using MakeIndex = std::function<Index(retrieval::TermIndex)>;
  using Score = std::function<std::vector<double>(const Index&, std::string_view)>;

  // Stores the documents and the two functions; no index is built until the first scores call.
  TermScoredDocuments(Documents docs, MakeIndex make_index, Score score)
      : docs_(std::move(docs)), make_index_(std::move(make_index)), score_(std::move(score)) {}

  const Documents& docs() const { return docs_; }

  std::vector<double> scores(std::string_view query) const {
    // exchange lets exactly one call, the first to reach it, take the query-only path, even when
    // calls run concurrently. Every later call goes to the shared index.
    if (!queried_.exchange(true)) {
      return score_(make_index_(retrieval::TermIndex(docs_, text::tokenize(query))), query);
    }
    // call_once builds the full index once even when several calls arrive together, and makes
    // index_ visible to every caller that returns from it.
    std::call_once(indexed_, [this] { index_.emplace(make_index_(retrieval::TermIndex(docs_))); });
    return score_(*index_, query);
  }

 private:
  Documents docs_;
  MakeIndex make_index_;
  Score score_;
  // These are mutable because scores is const: handlers hold the corpus through a pointer to
  // const.
  mutable std::atomic<bool> queried_{false};
  mutable std::once_flag indexed_;
  mutable std::optional<Index> index_;
};

std::shared_ptr<const EmbeddedDocuments> embed_documents(Documents docs);
std::vector<double> cosine_scores(const EmbeddedDocuments& corpus, std::string_view query);
json::Array result_items(const Documents& docs, const std::vector<double>& scores, std::size_t k);
json::Array rerank(json::Array items, const std::optional<std::string>& query_text);
json::Array fuse_ranks(const GraphState& state, const std::vector<std::string>& channels,
                       std::string_view id_key, double rrf_k, std::optional<std::size_t> k);

}  // namespace

BuildResult build_retriever(ParamReader& params) {
  std::string query = params.require_string("query");
  std::string into = params.require_string("into");
  const std::size_t k = params.optional_usize("k").value_or(kDefaultK);
  // Documents are embedded once, at build time; the handler embeds only the query on each run.
  auto corpus = embed_documents(params.require_docs());
  return params.build([query, into, k, corpus](const GraphState& state) {
    const std::string text = query_text(state.channels, query);
    return single(into, result_items(corpus->docs, cosine_scores(*corpus, text), k));
  });
}

// Parameters are read in the order query, into, k, k1, b, docs. The docs are not indexed here but
// when the first query arrives.
BuildResult build_bm25_retriever(ParamReader& params) {
  std::string query = params.require_string("query");
  std::string into = params.require_string("into");
  const std::size_t k = params.optional_usize("k").value_or(kDefaultK);
  // Any JSON number is accepted for k1 and b; no range is checked here.
  const double k1 = params.optional_f64("k1").value_or(1.2);
  const double b = params.optional_f64("b").value_or(0.75);
  auto corpus = std::make_shared<const TermScoredDocuments<retrieval::Bm25Index>>(
      params.require_docs(),
      [k1, b](retrieval::TermIndex index) { return retrieval::Bm25Index(std::move(index), k1, b); },
      [](const retrieval::Bm25Index& index, std::string_view text) { return index.scores(text); });
  return params.build([query, into, k, corpus](const GraphState& state) {
    const std::string text = query_text(state.channels, query);
    return single(into, result_items(corpus->docs(), corpus->scores(text), k));
  });
}

BuildResult build_keyword_retriever(ParamReader& params) {
  std::string query = params.require_string("query");
  std::string into = params.require_string("into");
  const std::size_t k = params.optional_usize("k").value_or(kDefaultK);
  // std::identity makes the term index itself the Index, which keyword_scores then scores.
  auto corpus = std::make_shared<const TermScoredDocuments<retrieval::TermIndex>>(
      params.require_docs(), std::identity(), retrieval::keyword_scores);
  return params.build([query, into, k, corpus](const GraphState& state) {
    const std::string text = query_text(state.channels, query);
    return single(into, result_items(corpus->docs(), corpus->scores(text), k));
  });
}

BuildResult build_reranker(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::optional<std::string> query = params.optional_string("query");
  return params.build([from, into, query](const GraphState& state) {
    std::optional<std::string> text;
    if (query) text = channel_text(state, *query);
    // An absent query channel reads as empty text, so both it and an empty query fall back to the
    // items' own scores.
    if (text && text->empty()) text.reset();
    return single(into, rerank(channel_list(state, from), text));
  });
}

BuildResult build_merge_ranker(ParamReader& params) {
  std::string into = params.require_string("into");
  // idKey defaults to "id" and rrfK to 60; when k is absent, every fused item is returned.
  std::string id_key = params.optional_string("idKey").value_or("id");
  const std::optional<std::size_t> k = params.optional_usize("k");
  const double rrf_k = params.optional_f64("rrfK").value_or(60.0);
  // fromChannels is read last. A channel listed twice has its list counted twice in the fusion.
  auto channels = std::make_shared<const std::vector<std::string>>(params.require_string_array());
  return params.build([into, id_key, k, rrf_k, channels](const GraphState& state) {
    return single(into, fuse_ranks(state, *channels, id_key, rrf_k, k));
  });
}

namespace {

// Shared as a const pointer so every copy of the handler reads the same embeddings.
std::shared_ptr<const EmbeddedDocuments> embed_documents(Documents docs) {
  std::vector<std::vector<double>> embeddings;
  embeddings.reserve(docs.size());
  for (const retrieval::Document& doc : docs) {
    embeddings.push_back(retrieval::mock_embed(doc.content));
  }
  return std::make_shared<const EmbeddedDocuments>(std::move(docs), std::move(embeddings));
}

std::vector<double> cosine_scores(const EmbeddedDocuments& corpus, std::string_view query) {
  const std::vector<double> query_vector = retrieval::mock_embed(query);
  std::vector<double> scores;
  scores.reserve(corpus.embeddings.size());
  for (const std::vector<double>& embedding : corpus.embeddings) {
    // One score per document, in document order, because result_items indexes scores by document
    // position.
    scores.push_back(retrieval::cosine_similarity(query_vector, embedding));
  }
  return scores;
}

// The best k documents as { content, id, score } objects, best first.
json::Array result_items(const Documents& docs, const std::vector<double>& scores, std::size_t k) {
  json::Array items;
  // rank_by_score yields document indices best first, limited by k. Each object carries the
  // document's content and id plus its converted score.
  for (std::size_t doc : retrieval::rank_by_score(scores, k)) {
    items.push_back(json::Object{{"content", docs[doc].content},
                                 {"id", docs[doc].id},
                                 {"score", retrieval::score_value(scores[doc])}});
  }
  return items;
}

// An item's own score when no query text is given, else the cosine of its
// content's mock embedding with the query's.
double rerank_score(const json::Value& item, const std::vector<double>* query_vector) {
  const json::Object* object = item.if_object();
  // Without a query, a non-object item, or an object without a numeric score member, scores 0.0.
  if (!query_vector) {
    const json::Value* score = object ? object->find("score") : nullptr;
    return score && score->is_number() ? *score->as_f64() : 0.0;
  }
  const json::Value* content = object ? object->find("content") : nullptr;
  // An item without content is scored against the embedding of empty text.
  return retrieval::cosine_similarity(
      *query_vector, retrieval::mock_embed(content ? value_to_text(*content) : ""));
}

json::Array rerank(json::Array items, const std::optional<std::string>& query_text) {
  std::optional<std::vector<double>> query_vector;
  // The query is embedded once for all items.
  if (query_text) query_vector = retrieval::mock_embed(*query_text);
  std::vector<double> scores;
  scores.reserve(items.size());
  for (const json::Value& item : items) {
    scores.push_back(rerank_score(item, query_vector ? &*query_vector : nullptr));
  }
  json::Array ranked;
  ranked.reserve(items.size());
  // Passing the item count keeps every item; only the order changes.
  for (std::size_t index : retrieval::rank_by_score(scores, items.size())) {
    json::Value& item = ranked.emplace_back(std::move(items[index]));
    // Objects get their score member set to the computed score, and any other item is moved in
    // unchanged.
    if (json::Object* object = item.if_object())
      object->set("score", retrieval::score_value(scores[index]));
  }
  return ranked;
}

// Reciprocal-rank fusion: every sighting of an item at 0-based position r of
// a list adds 1 / (rrfK + r) to the item's key; the first sighting's item is
// kept. Keys are numbered in order of first sighting, which breaks ties.
json::Array fuse_ranks(const GraphState& state, const std::vector<std::string>& channels,
                       std::string_view id_key, double rrf_k, std::optional<std::size_t> k) {
  TextMap<std::size_t> key_numbers;
  json::Array kept;
  std::vector<double> fused;
  for (const std::string& channel : channels) {
    // An absent channel, or one whose value is not an array, contributes nothing.
    const json::Array& list = channel_list(state, channel);
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
      const json::Value& item = list[rank];
      const json::Object* object = item.if_object();
      const json::Value* id = object ? object->find(id_key) : nullptr;
      // The key text is value_to_text of idKey's member, else of the whole item, so ids 2 and "2"
      // merge into one key. try_emplace numbers a new key with the current count of kept items.
      auto [entry, first] = key_numbers.try_emplace(value_to_text(id ? *id : item), kept.size());
      if (first) {
        kept.push_back(item);
        fused.push_back(0.0);
      }
      // With rrfK 60, lists A [x, y] and B [y] give x 1/60 ≈ 0.0167 and y 1/61 + 1/60 ≈ 0.0331, so
      // y ranks first.
      fused[entry->second] += 1.0 / (rrf_k + static_cast<double>(rank));
    }
  }
  json::Array ranked;
  for (std::size_t key : retrieval::rank_by_score(fused, k.value_or(fused.size()))) {
    // Kept items can be moved out, since each key number appears at most once in the ranking.
    json::Value& item = ranked.emplace_back(std::move(kept[key]));
    if (json::Object* object = item.if_object())
      object->set("score", retrieval::score_value(fused[key]));
  }
  return ranked;
}

}  // namespace

}  // namespace quennal::components
