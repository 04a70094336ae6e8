/*
 * Shared helpers for component handlers: reading channels from graph state, rendering values as
 * text, walking dotted paths, de-duplicating lists, filling templates and splitting text. Channel
 * reads never fail: a missing channel reads as null, an empty text or an empty list. Most text
 * helpers go through value_to_text.
 */
#include "components/helpers.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/bytes.h"
#include "base/search.h"
#include "json/writer.h"
#include "text/unicode.h"

namespace quennal::components {

std::string value_to_text(const json::Value& value) {
  if (value.is_null()) return {};
  // Strings come out without JSON quotes; every other value is written as JSON text.
  if (const std::string* text = value.if_string()) return *text;
  return json::to_string(value);
}

runtime::UpdateMap single(std::string key, json::Value value) {
  runtime::UpdateMap update;
  update.set(std::move(key), std::move(value));
  return update;
}

const json::Value& channel_value(const runtime::GraphState& state, std::string_view name) {
  // A function-local static, so callers can hold the returned reference for a missing channel.
  static const json::Value kNull;
  const json::Value* value = state.channels.find(name);
  return value ? *value : kNull;
}

std::string channel_text(const runtime::GraphState& state, std::string_view name) {
  return value_to_text(channel_value(state, name));
}

std::string_view channel_text_view(const runtime::GraphState& state, std::string_view name,
                                   std::string& storage) {
  const json::Value& value = channel_value(state, name);
  // When the channel holds a string, the view points into state and storage is left untouched;
  // otherwise it points into storage, which must outlive the view.
  if (const std::string* text = value.if_string()) return *text;
  storage = value_to_text(value);
  return storage;
}

const json::Array& channel_list(const runtime::GraphState& state, std::string_view name) {
  static const json::Array kEmpty;
  const json::Array* items = channel_value(state, name).if_array();
  return items ? *items : kEmpty;
}

// When a channel named query holds non-empty text, that text is used; otherwise the query text
// itself is returned.
std::string query_text(const json::Object& channels, std::string_view query) {
  if (const json::Value* value = channels.find(query)) {
    std::string text = value_to_text(*value);
    if (!text.empty()) return text;
  }
  return std::string(query);
}

const json::Value* resolve_path(const json::Value& root, std::string_view path) {
  const json::Value* current = &root;
  for (;;) {
    const std::size_t dot = path.find('.');
    const json::Object* object = current->if_object();
    if (!object) return nullptr;
    // Each segment must name a member of an object. For "a.b" the code looks up "a" in root and
    // then "b" in that object; an empty segment looks up the key "".
    current = object->find(path.substr(0, dot));
    if (!current) return nullptr;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

namespace {

constexpr std::array<std::string_view, 9> kFieldOpNames = {
    "equals", "notEquals", "contains", "gt", "gte", "lt", "lte", "exists", "absent"};

// Compares two numbers; false unless both are numbers.
template <typename Compare>
bool compare_numbers(const json::Value* found, const json::Value& expected, Compare compare) {
  if (!found || !found->is_number() || !expected.is_number()) return false;
  return compare(*found->as_f64(), *expected.as_f64());
}

}  // namespace

// The name must sit at the enumerator's index in kFieldOpNames, which gives the same mapping as
// field_predicate.cc.
std::optional<FieldOp> parse_field_op(std::string_view name) {
  for (std::size_t i = 0; i < kFieldOpNames.size(); ++i) {
    if (kFieldOpNames[i] == name) return static_cast<FieldOp>(i);
  }
  return std::nullopt;
}

bool field_matches(FieldOp op, const json::Value* found, const json::Value& expected) {
  switch (op) {
    case FieldOp::kEquals: return found && value_to_text(*found) == value_to_text(expected);
    case FieldOp::kNotEquals: return !found || value_to_text(*found) != value_to_text(expected);
    case FieldOp::kContains:
      return found && find_literal(value_to_text(*found), value_to_text(expected)) != std::string::npos;
    case FieldOp::kGt: return compare_numbers(found, expected, std::greater<double>());
    case FieldOp::kGte: return compare_numbers(found, expected, std::greater_equal<double>());
    case FieldOp::kLt: return compare_numbers(found, expected, std::less<double>());
    case FieldOp::kLte: return compare_numbers(found, expected, std::less_equal<double>());
    case FieldOp::kExists: return found != nullptr;
    case FieldOp::kAbsent: return found == nullptr;
  }
  return false;
}

std::vector<double> mock_embed(std::string_view text) {
  std::vector<double> slots(4, 0.0);
  // Each character's value modulo 4 picks the slot it counts toward, so the four slots sum to the
  // text's character count.
  for (std::size_t pos = 0; pos < text.size();) slots[text::next_char(text, pos) % 4] += 1.0;
  return slots;
}

json::Array dedupe_array(json::Array items, std::optional<std::string_view> key) {
  std::set<std::string, std::less<>> seen;
  json::Array kept;
  for (json::Value& item : items) {
    const json::Object* object = item.if_object();
    // An object that has the key is compared by that member alone; any other item is compared by
    // its whole text.
    const json::Value* member = key && object ? object->find(*key) : nullptr;
    // Only the first item of each text is kept, moved out of the by-value items.
    if (seen.insert(value_to_text(member ? *member : item)).second) kept.push_back(std::move(item));
  }
  return kept;
}

std::string render_template(std::string_view text, const json::Object& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The closing search starts after "{{", so in "{{}}" the name is empty.
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;  // no "{{" from here on is closed
    // For example, "Hi {{ who }}!" with who = "Ann" gives "Hi Ann!", and a name not in values is
    // replaced by nothing.
    out.append(text, pos, open - pos);
    const std::string_view name = text::trim_white_space(text.substr(open + 2, close - open - 2));
    if (const json::Value* value = values.find(name)) out += value_to_text(*value);
    pos = close + 2;
  }
  // The remainder after the last closed placeholder, including any unclosed "{{", is copied
  // verbatim.
  out.append(text, pos);
  return out;
}

std::string strip_html_tags(std::string_view text) {
  // '<' and '>' are single bytes that never occur inside a multi-byte
  // character, so the text between them is copied as it stands.
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // The code treats a not-found result as at least text.size(), which the stop < text.size()
    // test below relies on.
    const std::size_t stop = bytes::find_byte<'<', '>'>(text, pos);
    // For example, "a<b>c" gives "ac". A stray '>' outside a tag is dropped, and a '<' with no
    // later '>' drops the rest of the text.
    out.append(text, pos, stop - pos);
    // Inside a tag only '>' matters; it ends the tag and is dropped too.
    pos = stop < text.size() && text[stop] == '<' ? bytes::find_byte<'>'>(text, stop + 1) + 1
                                                   : stop + 1;
  }
  return out;
}

std::vector<std::string_view> segment_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  auto emit = [&](std::string_view piece) {
    piece = text::trim_white_space(piece);
    if (!piece.empty()) sentences.push_back(piece);
  };
  std::size_t start = 0;
  // Each piece ends with its terminator, so "Hi. Yes!" gives "Hi." and "Yes!", and "..." gives
  // three "." pieces.
  for (std::size_t end; (end = bytes::find_byte<'.', '!', '?'>(text, start)) < text.size();) {
    emit(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  emit(text.substr(start));
  // The views point into text, which must outlive them.
  return sentences;
}

}  // namespace quennal::components
