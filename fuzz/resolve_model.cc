// resolve_model: tier NUL available JSON NUL override JSON (empty: absent),
// with the providers of a bare environment.
#include "fuzz/support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quennal::fuzz::use_mock_providers_only();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quennal::fuzz::optional_field;
  auto fields = quennal::fuzz::split_fields(data, size, 3);
  quennal::fuzz::check_outcome(quennal::engine::resolve_model(fields[0], optional_field(fields[1]),
                                                              optional_field(fields[2])),
                               fields);
  return 0;
}
