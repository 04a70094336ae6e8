// The retrieval document record.
#pragma once

#include <string>

namespace quennal::retrieval {

struct Document {
  std::string id;
  std::string content;

  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace quennal::retrieval
