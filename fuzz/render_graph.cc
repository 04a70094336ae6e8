// render_graph on any text, in both formats, with the findings drawn.
#include <cstdlib>

#include "engine/pictures.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = quennal::fuzz::split_fields(data, size, 1);
  for (const auto format :
       {quennal::graph::PictureFormat::kMermaid, quennal::graph::PictureFormat::kDot}) {
    const auto picture = quennal::engine::render_graph(fields[0], format, true);
    // A definition that reads draws a picture; one that does not says why.
    if (picture ? picture->empty() : picture.error().message.empty()) std::abort();
  }
  return 0;
}
