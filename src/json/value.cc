/*
 * Implements `Object` as a vector of members kept sorted by key, with no key repeated, so lookup,
 * insertion and removal all start from one binary search. A `Value` keeps its payload in a
 * variant. Arrays and objects are always held through `Shared`, and an empty one allocates
 * nothing. Strings are held in place up to `kInlineString` bytes and shared when longer. Mutable
 * accessors reach shared payloads through `mut`, which gives this value its own copy first.
 * Equality checks the kind first, then whether the payload is the same, and only then compares
 * contents.
 */
#include "json/value.h"

#include <algorithm>
#include <type_traits>

namespace quennal::json {

namespace {
// At or below this many members, insertion sort is used instead of `std::stable_sort`.
constexpr std::size_t kSmallObject = 32;
}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  // The lambda is true for a pair out of order or with equal keys, so finding none proves the
  // input is already sorted with no repeats.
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
      // `upper_bound` places the member after any equal keys, so members with one key keep their
      // written order, as the de-duplication below needs.
      auto hole = std::upper_bound(members.begin(), it, *it, key_less);
      std::rotate(hole, it, it + 1);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  // Of a run of equal keys keep the last, which stable sorting left last.
  auto last = std::unique(members.rbegin(), members.rend(),
                          [](const Member& a, const Member& b) { return a.first == b.first; });
  // Unique on the reversed range keeps the first of each run as seen from the end, so the last one
  // written. For a1, a2, b3, the reversed run is b3, a2, a1; it keeps b3 and a2, and erasing the
  // front leaves a2, b3.
  members.erase(members.begin(), last.base());
  Object object;
  object.members_ = std::move(members);
  return object;
}

// Binary search, correct only because `members_` stays sorted by key.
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
  // Inserting at the lower bound keeps the order, at the cost of shifting later members.
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Sorted members without repeats make equal objects equal element by element, whatever order they
// were built in.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

namespace {

// Held without allocating when empty.
template <typename T>
Shared<T> share(T payload) {
  // An empty handle reads as a static empty payload, so `[]` and `{}` allocate nothing.
  return payload.empty() ? Shared<T>() : Shared<T>(std::move(payload));
}

}  // namespace

Value::Value(std::string s) {
  // Strings of at most 64 bytes are copied in place; longer ones share one buffer between copies.
  if (s.size() <= kInlineString) data_ = std::move(s);
  else data_ = Shared<std::string>(std::move(s));
}

Value::Value(Array a) : data_(share(std::move(a))) {}

Value::Value(Object o) : data_(share(std::move(o))) {}

const std::string* Value::if_string() const {
  if (auto* held = std::get_if<std::string>(&data_)) return held;
  if (auto* shared = std::get_if<Shared<std::string>>(&data_)) return &shared->get();
  return nullptr;
}

std::string* Value::if_string() {
  if (auto* held = std::get_if<std::string>(&data_)) return held;
  // `mut` first gives this value its own copy when another value shares the string, so writes stay
  // local.
  if (auto* shared = std::get_if<Shared<std::string>>(&data_)) return &shared->mut();
  return nullptr;
}

const Array* Value::if_array() const {
  auto* shared = std::get_if<Shared<Array>>(&data_);
  return shared == nullptr ? nullptr : &shared->get();
}

Array* Value::if_array() {
  auto* shared = std::get_if<Shared<Array>>(&data_);
  return shared == nullptr ? nullptr : &shared->mut();
}

const Object* Value::if_object() const {
  auto* shared = std::get_if<Shared<Object>>(&data_);
  return shared == nullptr ? nullptr : &shared->get();
}

Object* Value::if_object() {
  auto* shared = std::get_if<Shared<Object>>(&data_);
  return shared == nullptr ? nullptr : &shared->mut();
}

bool Value::shares_payload_with(const Value& other) const {
  // Values with different alternatives cannot share a payload.
  if (data_.index() != other.data_.index()) return false;
  return std::visit(
      [&other](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        // Only `Shared` alternatives have `same`; values held in place never count as sharing. Two
        // empty handles both hold no box, so they count as the same.
        if constexpr (requires { payload.same(payload); }) {
          return payload.same(std::get<Payload>(other.data_));
        } else {
          return false;
        }
      },
      data_);
}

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
    // Unsigned values above INT64_MAX give nullopt rather than wrapping.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    // Integers above 2^53 may round when converted.
    case Kind::kUnsigned: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::kSigned: return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::kFloat: return std::get<double>(data_);
    default: return std::nullopt;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Sharing one payload proves equality without comparing contents, which keeps comparing copies
  // cheap.
  if (a.shares_payload_with(b)) return true;
  switch (a.kind()) {
    case Value::Kind::kString: return a.as_string() == b.as_string();
    case Value::Kind::kArray: return a.as_array() == b.as_array();
    case Value::Kind::kObject: return a.as_object() == b.as_object();
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.as_bool() == b.as_bool();
    case Value::Kind::kUnsigned: return a.as_u64() == b.as_u64();
    case Value::Kind::kSigned: return a.as_i64() == b.as_i64();
    // Plain double comparison, so NaN is unequal to itself.
    case Value::Kind::kFloat: return std::get<double>(a.data_) == std::get<double>(b.data_);
  }
  return false;
}

}  // namespace quennal::json
