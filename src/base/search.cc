/*
 * Wraps memmem and turns its pointer result back into an offset into text.
 */
#include "base/search.h"

#include <string.h>

namespace quennal {

std::size_t find_literal(std::string_view text, std::string_view pattern, std::size_t pos) {
  // A start past the end finds nothing, even for an empty pattern.
  if (pos > text.size()) return std::string_view::npos;
  if (pattern.empty()) return pos;
  const void* found = memmem(text.data() + pos, text.size() - pos, pattern.data(), pattern.size());
  return found == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace quennal
