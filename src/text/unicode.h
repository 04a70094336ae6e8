// Unicode character properties over UTF-8 text. Characters are Unicode
// scalar values; invalid bytes decode as U+FFFD one byte at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace quennal::text {

// Decodes the character at text[pos] and advances pos past it.
char32_t next_char(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace quennal::text
