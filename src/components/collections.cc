#include "components/kinds.h"

namespace quennal::components {

// Not built yet: each answers with ComponentError::not_built.
BuildResult build_document_joiner(ParamReader& params) { return not_built(params); }
BuildResult build_deduplicator(ParamReader& params) { return not_built(params); }
BuildResult build_metadata_filter(ParamReader& params) { return not_built(params); }
BuildResult build_list_joiner(ParamReader& params) { return not_built(params); }
BuildResult build_document_writer(ParamReader& params) { return not_built(params); }

}  // namespace quennal::components
