// Helpers shared by the component kinds: reading channels, texts of values,
// paths, the field predicate, embeddings, de-duplication, templates, tag
// stripping and sentences. Tokens come from text::tokenize
// (text/tokenizer.h), cosine similarity from retrieval::cosine_similarity
// (retrieval/similarity.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph-runtime/interfaces.h"
#include "json/value.h"

namespace quennal::components {

// Null gives "", a string its own text, anything else its compact JSON (2
// stays "2", 2.0 stays "2.0").
std::string value_to_text(const json::Value& value);

// The update map holding one entry.
runtime::UpdateMap single(std::string key, json::Value value);

// The channel's value; an absent channel reads as null.
const json::Value& channel_value(const runtime::GraphState& state, std::string_view name);
// value_to_text of the channel's value.
std::string channel_text(const runtime::GraphState& state, std::string_view name);
// The same text without copying a string value: the view points into the
// state, or into storage when the value is not a string.
std::string_view channel_text_view(const runtime::GraphState& state, std::string_view name,
                                   std::string& storage);
// The channel's array; absent or not an array reads as empty.
const json::Array& channel_list(const runtime::GraphState& state, std::string_view name);

// The text of the channel named query when it exists and its text is not
// empty; otherwise query itself, taken literally.
std::string query_text(const json::Object& channels, std::string_view query);

// Walks root through the objects named by the '.'-separated segments of path
// (empty segments are keys too); nullptr when a step is not an object holding
// the key. A found null is found.
const json::Value* resolve_path(const json::Value& root, std::string_view path);

// The operators of the field predicate.
enum class FieldOp { kEquals, kNotEquals, kContains, kGt, kGte, kLt, kLte, kExists, kAbsent };

// The operator spelled exactly so, or nullopt.
std::optional<FieldOp> parse_field_op(std::string_view name);

// Whether found (nullptr when the path was not found) stands in relation op
// to expected. Texts compare as value_to_text, numbers as doubles.
bool field_matches(FieldOp op, const json::Value* found, const json::Value& expected);

// Four slots; each character adds 1.0 to slot (code point mod 4).
std::vector<double> mock_embed(std::string_view text);

// The first item for each key text, in order. The key text is value_to_text
// of the item's member key when the item is an object holding it, else of
// the whole item.
json::Array dedupe_array(json::Array items, std::optional<std::string_view> key);

// Replaces each closed "{{ name }}" with value_to_text of values[name]
// (nothing when absent); an unclosed "{{" stays as it is.
std::string render_template(std::string_view text, const json::Object& values);

// Drops '<' and '>' and everything between a '<' and the next '>'.
std::string strip_html_tags(std::string_view text);

// Pieces ending at each '.', '!' or '?' (and the rest), trimmed of white
// space, empty ones dropped. The views point into text.
std::vector<std::string_view> segment_sentences(std::string_view text);

}  // namespace quennal::components
