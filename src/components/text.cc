#include "components/kinds.h"

namespace quennal::components {

BuildResult build_text_cleaner(ParamReader& params) { return not_built(params); }
BuildResult build_html_to_text(ParamReader& params) { return not_built(params); }
BuildResult build_document_splitter(ParamReader& params) { return not_built(params); }
BuildResult build_sentence_window_splitter(ParamReader& params) { return not_built(params); }
BuildResult build_truncator(ParamReader& params) { return not_built(params); }
BuildResult build_csv_parser(ParamReader& params) { return not_built(params); }
BuildResult build_regex_extractor(ParamReader& params) { return not_built(params); }
BuildResult build_language_detector(ParamReader& params) { return not_built(params); }

}  // namespace quennal::components
