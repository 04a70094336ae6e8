#include "components/kinds.h"

namespace quennal::components {

// Not built yet: each answers with ComponentError::not_built.
BuildResult build_router(ParamReader& params) { return not_built(params); }
BuildResult build_evaluator(ParamReader& params) { return not_built(params); }
BuildResult build_conditional_router(ParamReader& params) { return not_built(params); }

}  // namespace quennal::components
