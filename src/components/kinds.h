// The builder of each component kind, by family file. A builder reads its
// parameters through params in its documented order, then checks them
// against each other, then returns params.build(...).
#pragma once

#include "components/params.h"

namespace quennal::components {

// text.cc
BuildResult build_text_cleaner(ParamReader& params);
BuildResult build_html_to_text(ParamReader& params);
BuildResult build_document_splitter(ParamReader& params);
BuildResult build_sentence_window_splitter(ParamReader& params);
BuildResult build_truncator(ParamReader& params);
BuildResult build_csv_parser(ParamReader& params);
BuildResult build_regex_extractor(ParamReader& params);
BuildResult build_language_detector(ParamReader& params);

// retrieval.cc
BuildResult build_retriever(ParamReader& params);
BuildResult build_reranker(ParamReader& params);
BuildResult build_bm25_retriever(ParamReader& params);
BuildResult build_keyword_retriever(ParamReader& params);
BuildResult build_merge_ranker(ParamReader& params);

// prompting.cc
BuildResult build_prompt_builder(ParamReader& params);
BuildResult build_json_validator(ParamReader& params);
BuildResult build_output_parser(ParamReader& params);
BuildResult build_answer_builder(ParamReader& params);
BuildResult build_field_mapper(ParamReader& params);
BuildResult build_field_extractor(ParamReader& params);
BuildResult build_chat_message_builder(ParamReader& params);

// collections.cc
BuildResult build_document_joiner(ParamReader& params);
BuildResult build_deduplicator(ParamReader& params);
BuildResult build_metadata_filter(ParamReader& params);
BuildResult build_list_joiner(ParamReader& params);
BuildResult build_document_writer(ParamReader& params);

// routing.cc
BuildResult build_router(ParamReader& params);
BuildResult build_evaluator(ParamReader& params);
BuildResult build_conditional_router(ParamReader& params);

}  // namespace quennal::components
