// Vector arithmetic for embedding retrieval.
#pragma once

#include <span>

namespace quennal::retrieval {

// The cosine of the angle between a and b; the shorter one counts as padded
// with zeros. 0 when either is empty or all zeros.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

}  // namespace quennal::retrieval
