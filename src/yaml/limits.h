// What one YAML text may hold: the bounds that keep reading linear in the
// text and the memory it takes within a small multiple of it.
#pragma once

#include <cstddef>

namespace quennal::yaml {

// The longest text read, in bytes.
inline constexpr std::size_t kMaxYamlBytes = std::size_t{16} << 20;
// Collections nest at most this deep, aliases' expansions included.
inline constexpr std::size_t kMaxYamlDepth = 128;
// What aliases may add to one document, in all: values, and bytes of scalar
// text (keys included). Together they bound alias bombs.
inline constexpr std::size_t kMaxAliasedValues = 1'000'000;
inline constexpr std::size_t kMaxAliasedBytes = std::size_t{16} << 20;

}  // namespace quennal::yaml
