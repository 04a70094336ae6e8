// Ordering scored items, shared by the retrieval and ranking kinds.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "json/value.h"

namespace quennal::retrieval {

// A score as JSON: the number when finite, null otherwise.
json::Value score_value(double score);

// The positions of the best min(limit, scores.size()) scores, best first:
// higher scores first, equal scores by position, NaN after every number.
std::vector<std::size_t> rank_by_score(std::span<const double> scores, std::size_t limit);

}  // namespace quennal::retrieval
