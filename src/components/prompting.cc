#include "components/kinds.h"

namespace quennal::components {

// Not built yet: each answers with ComponentError::not_built.
BuildResult build_prompt_builder(ParamReader& params) { return not_built(params); }
BuildResult build_json_validator(ParamReader& params) { return not_built(params); }
BuildResult build_output_parser(ParamReader& params) { return not_built(params); }
BuildResult build_answer_builder(ParamReader& params) { return not_built(params); }
BuildResult build_field_mapper(ParamReader& params) { return not_built(params); }
BuildResult build_field_extractor(ParamReader& params) { return not_built(params); }
BuildResult build_chat_message_builder(ParamReader& params) { return not_built(params); }

}  // namespace quennal::components
