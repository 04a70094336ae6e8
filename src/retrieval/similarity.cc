/*
 * Cosine similarity between embeddings of possibly different lengths, plus a four-slot
 * character-count embedding.
 */
#include "retrieval/similarity.h"

#include <algorithm>
#include <cmath>

#include "text/unicode.h"

namespace quennal::retrieval {

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  double dot = 0, norm_a = 0, norm_b = 0;
  const std::size_t common = std::min(a.size(), b.size());
  // The dot product covers only the common prefix, while each norm covers its whole vector, which
  // matches padding the shorter one with zeros.
  for (std::size_t i = 0; i < common; ++i) dot += a[i] * b[i];
  for (double x : a) norm_a += x * x;
  for (double x : b) norm_b += x * x;
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

std::vector<double> mock_embed(std::string_view text) {
  std::vector<double> slots(4, 0.0);
  for (std::size_t pos = 0; pos < text.size();) slots[text::next_char(text, pos) % 4] += 1.0;
  return slots;
}

}  // namespace quennal::retrieval
