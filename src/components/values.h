// Values as the component kinds read and write them: the text of a value, a
// channel of the run's state, a path into a value, an update of one entry,
// and items kept once by their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The first item for each key text, in order. The key text is value_to_text
// of the item's member key when the item is an object holding it, else of
// the whole item.
json::Array dedupe_array(json::Array items, std::optional<std::string_view> key);

}  // namespace quennal::components
