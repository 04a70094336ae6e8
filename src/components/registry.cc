/*
 * Maps each kind name to its builder through a fixed table that is scanned in order, and exposes
 * the names in that same order. build_handler gives the matching builder a fresh ParamReader over
 * the params and returns the builder's result.
 */
#include "components/registry.h"

#include <array>

#include "components/kinds.h"

namespace quennal::components {

namespace {

struct Kind {
  std::string_view name;
  BuildResult (*build)(ParamReader&);
};

// The declared size must equal the number of entries, so adding a kind means raising it; too many
// initializers fail to compile. Entry order is the order kind_names reports.
constexpr std::array<Kind, 28> kKinds = {{
    {"promptBuilder", build_prompt_builder},
    {"jsonValidator", build_json_validator},
    {"outputParser", build_output_parser},
    {"router", build_router},
    {"retriever", build_retriever},
    {"reranker", build_reranker},
    {"textCleaner", build_text_cleaner},
    {"documentSplitter", build_document_splitter},
    {"htmlToText", build_html_to_text},
    {"csvParser", build_csv_parser},
    {"documentJoiner", build_document_joiner},
    {"deduplicator", build_deduplicator},
    {"truncator", build_truncator},
    {"regexExtractor", build_regex_extractor},
    {"answerBuilder", build_answer_builder},
    {"fieldMapper", build_field_mapper},
    {"fieldExtractor", build_field_extractor},
    {"bm25Retriever", build_bm25_retriever},
    {"keywordRetriever", build_keyword_retriever},
    {"sentenceWindowSplitter", build_sentence_window_splitter},
    {"languageDetector", build_language_detector},
    {"metadataFilter", build_metadata_filter},
    {"listJoiner", build_list_joiner},
    {"mergeRanker", build_merge_ranker},
    {"evaluator", build_evaluator},
    {"chatMessageBuilder", build_chat_message_builder},
    {"conditionalRouter", build_conditional_router},
    {"documentWriter", build_document_writer},
}};

// Built at compile time from kKinds, so the names can be handed out as a span over a static array
// without copying.
constexpr std::array<std::string_view, kKinds.size()> kNames = [] {
  std::array<std::string_view, kKinds.size()> names;
  for (std::size_t i = 0; i < kKinds.size(); ++i) names[i] = kKinds[i].name;
  return names;
}();

}  // namespace

BuildResult ComponentRegistry::build_handler(std::string_view kind, const json::Value& params) {
  for (const Kind& entry : kKinds) {
    if (entry.name != kind) continue;
    // The reader refers to params by reference and lives only for this call.
    ParamReader reader(kind, params);
    return entry.build(reader);
  }
  return std::unexpected(ComponentError::unknown_kind(kind));
}

std::span<const std::string_view> kind_names() { return kNames; }

}  // namespace quennal::components
