/*
 * Copies id and content into a new Document, with embedding nullopt and metadata empty.
 */
#include "rag-pipeline/types.h"

namespace quennal::rag {

Document Document::make(std::string_view id, std::string_view content) {
  return Document{std::string(id), std::string(content), std::nullopt, {}};
}

}  // namespace quennal::rag
