#include "json/value.h"

#include <algorithm>

namespace quennal::json {

namespace {
constexpr std::size_t kSmallObject = 32;
}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  auto strictly_ascending = [](const Member& a, const Member& b) { return a.first >= b.first; };
  if (std::adjacent_find(members.begin(), members.end(), strictly_ascending) == members.end()) {
    Object object;  // already in order without repeats, as written objects are
    object.members_ = std::move(members);
    return object;
  }
  auto key_less = [](const Member& a, const Member& b) { return a.first < b.first; };
  if (members.size() <= kSmallObject) {
    // Stable insertion sort: no temporary buffer, and quickest for the small
    // objects that make up most documents.
    for (auto it = members.begin() + 1; it != members.end(); ++it) {
      auto hole = std::upper_bound(members.begin(), it, *it, key_less);
      std::rotate(hole, it, it + 1);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Of a run of equal keys keep the last, which stable sorting left last.
  auto last = std::unique(members.rbegin(), members.rend(),
                          [](const Member& a, const Member& b) { return a.first == b.first; });
  members.erase(members.begin(), last.base());
  Object object;
  object.members_ = std::move(members);
  return object;
}

std::vector<Object::Member>::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return m.first < k; });
}

std::vector<Object::Member>::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return m.first < k; });
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::set(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool Value::is_number() const {
  Kind k = kind();
  return k == Kind::kUnsigned || k == Kind::kSigned || k == Kind::kFloat;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::kUnsigned: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::kSigned: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::kFloat: return std::get<double>(data_);
    default: return std::nullopt;
  }
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace quennal::json
