#include "text/transform.h"

#include <unicode/casemap.h>

#include <cstdint>

#include "base/internal_fault.h"
#include "text/unicode.h"

namespace quennal::text {

namespace {

bool is_ascii(unsigned char byte) { return byte < 0x80; }

void append_ascii_lower(std::string_view text, std::string& out) {
  for (unsigned char byte : text) {
    out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte | 0x20 : byte);
  }
}

void append_icu_lower(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  auto capacity = static_cast<std::int32_t>(text.size() + text.size() / 2 + 16);
  for (;;) {
    out.resize(start + static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = icu::CaseMap::utf8ToLower(
        "", 0, text.data(), static_cast<std::int32_t>(text.size()), out.data() + start, capacity,
        nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = length;
      continue;
    }
    if (U_FAILURE(status)) throw InternalFault("lower-case mapping failed");
    out.resize(start + static_cast<std::size_t>(length));
    return;
  }
}

// ASCII text maps byte by byte; anything else goes to ICU whole, so that
// context-dependent mappings (final sigma) see their context.
void append_lower(std::string_view piece, std::string& out) {
  for (unsigned char byte : piece) {
    if (!is_ascii(byte)) return append_icu_lower(piece, out);
  }
  append_ascii_lower(piece, out);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(text, out);
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t piece_start = 0;
  bool in_piece = false;
  auto close_piece = [&](std::size_t end) {
    if (!out.empty()) out += ' ';
    out.append(text, piece_start, end - piece_start);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const bool white = is_white_space(next_char(text, pos));
    if (white && in_piece) close_piece(start);
    if (!white && !in_piece) piece_start = start;
    in_piece = !white;
  }
  if (in_piece) close_piece(text.size());
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t token_start = 0;
  bool in_token = false;
  auto close_token = [&](std::size_t end) {
    std::string token;
    append_lower(text.substr(token_start, end - token_start), token);
    tokens.push_back(std::move(token));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const bool alnum = is_alphanumeric(next_char(text, pos));
    if (!alnum && in_token) close_token(start);
    if (alnum && !in_token) token_start = start;
    in_token = alnum;
  }
  if (in_token) close_token(text.size());
  return tokens;
}

}  // namespace quennal::text
