// Identifier types: each wraps one UTF-8 string, compared by exact bytes and
// displayed bare. Distinct types keep node, edge, graph and run ids apart.
#pragma once

#include <compare>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/hash.h"

namespace quennal::graph {

template <typename Tag>
class Id {
 public:
  Id() = default;
  explicit Id(std::string value) : value_(std::move(value)) {}
  explicit Id(std::string_view value) : value_(value) {}
  explicit Id(const char* value) : value_(value) {}

  const std::string& str() const { return value_; }

  friend bool operator==(const Id&, const Id&) = default;
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) {
    return a.value_.compare(b.value_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const Id& id) { return out << id.value_; }

 private:
  std::string value_;
};

using NodeId = Id<struct NodeIdTag>;
using EdgeId = Id<struct EdgeIdTag>;
using GraphId = Id<struct GraphIdTag>;
using RunId = Id<struct RunIdTag>;

}  // namespace quennal::graph

template <typename Tag>
struct std::hash<quennal::graph::Id<Tag>> {
  std::size_t operator()(const quennal::graph::Id<Tag>& id) const noexcept {
    return quennal::hash_text(id.str());
  }
};
