// Vector arithmetic for embedding retrieval, and the mock embedding that
// stands in for a model's.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace quennal::retrieval {

// The cosine of the angle between a and b; the shorter one counts as padded
// with zeros. 0 when either is empty or all zeros.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// Four slots; each character adds 1.0 to slot (code point mod 4).
std::vector<double> mock_embed(std::string_view text);

}  // namespace quennal::retrieval
