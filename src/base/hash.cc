#include "base/hash.h"

#include <sys/random.h>

#include <random>

namespace quennal::hash_detail {

Seed draw_seed() {
  Seed seed;
  if (getrandom(seed.words, sizeof seed.words, 0) != static_cast<ssize_t>(sizeof seed.words)) {
    std::random_device device;
    for (std::uint64_t& word : seed.words) word = (std::uint64_t{device()} << 32) ^ device();
  }
  return seed;
}

// Sixteen bytes a step, each step chained through the running value; the
// last step reads the text's last sixteen bytes (overlapping the one before),
// and the size goes in at the end.
std::uint64_t hash_long_text(std::string_view text) {
  const auto& words = seed().words;
  std::uint64_t running = words[1];
  std::size_t pos = 0;
  for (; pos + 16 < text.size(); pos += 16) {
    running = folded_multiply(bytes::load_word(text, pos) ^ words[0],
                              bytes::load_word(text, pos + 8) ^ running);
  }
  const std::size_t last = text.size() - 16;
  running = folded_multiply(bytes::load_word(text, last) ^ words[0],
                            bytes::load_word(text, last + 8) ^ running);
  return folded_multiply(running ^ words[2], text.size() ^ words[3]);
}

}  // namespace quennal::hash_detail
