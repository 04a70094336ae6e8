#include "retrieval/ranking.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quennal::retrieval {

json::Value score_value(double score) {
  return std::isfinite(score) ? json::Value(score) : json::Value();
}

std::vector<std::size_t> rank_by_score(std::span<const double> scores, std::size_t limit) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A total order (position breaks every tie), so taking the best few gives
  // exactly the head of a stable sort of all of them.
  auto ranks_before = [scores](std::size_t a, std::size_t b) {
    const bool a_nan = std::isnan(scores[a]);
    const bool b_nan = std::isnan(scores[b]);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  };
  const auto middle = order.begin() + static_cast<std::ptrdiff_t>(std::min(limit, order.size()));
  if (middle == order.end()) {
    std::sort(order.begin(), order.end(), ranks_before);
  } else {
    std::partial_sort(order.begin(), middle, order.end(), ranks_before);
    order.erase(middle, order.end());
  }
  return order;
}

}  // namespace quennal::retrieval
