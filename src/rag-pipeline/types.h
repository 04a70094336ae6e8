// The retrieval document record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quennal::rag {

struct Document {
  std::string id;
  std::string content;
  std::optional<std::vector<double>> embedding;
  json::Object metadata;

  // A document with no embedding and empty metadata.
  static Document make(std::string_view id, std::string_view content);

  friend bool operator==(const Document&, const Document&) = default;
};

}  // namespace quennal::rag
