// UTF-8 checks for text that arrives as bytes (environment, reply bodies).
#pragma once

#include <string>
#include <string_view>

namespace quennal::llm {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quennal::llm
