#include "retrieval/similarity.h"

#include <algorithm>
#include <cmath>

namespace quennal::retrieval {

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  double dot = 0, norm_a = 0, norm_b = 0;
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) dot += a[i] * b[i];
  for (double x : a) norm_a += x * x;
  for (double x : b) norm_b += x * x;
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

}  // namespace quennal::retrieval
