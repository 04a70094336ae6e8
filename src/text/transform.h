// Whole-text Unicode transformations over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quennal::text {

// The full Unicode lower-case mapping (root locale, final sigma included).
std::string to_lower(std::string_view text);

// The pieces between runs of White_Space, joined with one space; no white
// space remains at either end.
std::string collapse_white_space(std::string_view text);

// What normalize does with White_Space.
enum class WhiteSpace {
  kKeep,      // leaves it as it stands
  kTrim,      // removes it at both ends
  kCollapse,  // as collapse_white_space
};

// text with its white space treated as asked, then lower-cased as to_lower
// does when lower is set; one pass over the text.
std::string normalize(std::string_view text, bool lower, WhiteSpace white_space);

}  // namespace quennal::text
