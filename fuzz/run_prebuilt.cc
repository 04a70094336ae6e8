// run_prebuilt on the built-in mock: name NUL input JSON NUL options JSON
// (empty: absent).
#include "fuzz/support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quennal::fuzz::use_mock_providers_only();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 3);
  quennal::fuzz::check_outcome(
      quennal::engine::run_prebuilt(fields[0], fields[1], quennal::fuzz::optional_field(fields[2])),
      fields);
  return 0;
}
