// The one hash for text from outside (ids, names, tokens). It is keyed by a
// random seed drawn once per process, so an input cannot be built to make
// many keys collide; with it, linear probing and the standard library's
// chained tables both stay linear whatever the keys are. Not cryptographic,
// and values differ from run to run: never store or print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"

namespace quennal {

namespace hash_detail {

struct Seed {
  std::uint64_t words[4];
};
Seed draw_seed();

// The process's seed, drawn from the system's random source on first use.
inline const Seed& seed() {
  static const Seed drawn = draw_seed();
  return drawn;
}

// The high and low halves of the 128-bit product, folded together.
inline std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t hash_long_text(std::string_view text);

}  // namespace hash_detail

// The hash of a text of at most 16 bytes given as its two words (bytes past
// its end zero) and its size: equal to hash_text of the same text.
inline std::uint64_t hash_short_text(std::uint64_t first, std::uint64_t second, std::size_t size) {
  const auto& seed = hash_detail::seed().words;
  const std::uint64_t mixed = hash_detail::folded_multiply(first ^ seed[0], second ^ seed[1]);
  return hash_detail::folded_multiply(mixed ^ seed[2], size ^ seed[3]);
}

inline std::uint64_t hash_text(std::string_view text) {
  if (text.size() > 16) return hash_detail::hash_long_text(text);
  return hash_short_text(bytes::load_word(text, 0), bytes::load_word(text, 8), text.size());
}

// hash_text for the standard library's tables, looked up by any text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return hash_text(text); }
};

// Tables keyed by text from outside.
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
// Keys borrowed from text that outlives the table.
template <typename Value>
using TextViewMap = std::unordered_map<std::string_view, Value, TextHash>;
using TextViewSet = std::unordered_set<std::string_view, TextHash>;

}  // namespace quennal
