// run_component: kind NUL params JSON NUL channels JSON.
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 3);
  quennal::fuzz::check_outcome(quennal::engine::run_component(fields[0], fields[1], fields[2]),
                               fields);
  return 0;
}
