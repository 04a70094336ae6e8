// validate_graph_json on any text.
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One field: the whole input, NUL bytes included, is the text validated.
  auto fields = quennal::fuzz::split_fields(data, size, 1);
  quennal::fuzz::check_outcome(quennal::engine::validate_graph_json(fields[0]), fields);
  return 0;
}
