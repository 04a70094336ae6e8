// Input values quoted in error texts, bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quennal {

// The most bytes of a value an error text quotes.
inline constexpr std::size_t kExcerptBytes = 256;

// value itself when it has at most kExcerptBytes bytes; otherwise its first
// kExcerptBytes bytes or fewer (ending at a UTF-8 character boundary), then
// "…" and the value's full size: "abc… (1048576 bytes)".
std::string excerpt(std::string_view value);

// excerpt(value) with each control character (below U+0020, and U+007F)
// written as \xHH, for values an error text must not carry raw: a node id
// from a program may hold NUL, which would end the text early.
std::string escaped_excerpt(std::string_view value);

// excerpt(value) in single quotes, as error texts name an input: "'abc'".
std::string quoted(std::string_view value);

}  // namespace quennal
