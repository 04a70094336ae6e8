#include "components/kinds.h"

namespace quennal::components {

// Not built yet: each answers with ComponentError::not_built.
BuildResult build_retriever(ParamReader& params) { return not_built(params); }
BuildResult build_reranker(ParamReader& params) { return not_built(params); }
BuildResult build_bm25_retriever(ParamReader& params) { return not_built(params); }
BuildResult build_keyword_retriever(ParamReader& params) { return not_built(params); }
BuildResult build_merge_ranker(ParamReader& params) { return not_built(params); }

}  // namespace quennal::components
