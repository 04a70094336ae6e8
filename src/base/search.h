// Literal search, linear in the text whatever the pattern.
#pragma once

#include <cstddef>
#include <string_view>

namespace quennal {

// The first position from pos on where pattern occurs in text;
// std::string_view::npos when none does (pos itself for an empty pattern
// when pos <= text.size()). Unlike std::string_view::find, whose worst case
// is text × pattern, this is glibc's memmem: the Two-Way algorithm for
// patterns over 256 bytes, and below that at most one pattern-length compare
// per text position.
std::size_t find_literal(std::string_view text, std::string_view pattern, std::size_t pos = 0);

}  // namespace quennal
