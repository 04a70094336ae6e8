// The collection kinds: filter, de-duplicate and combine the lists held in
// channels. Items are copied, never changed.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/excerpt.h"
#include "components/field_predicate.h"
#include "components/kinds.h"
#include "components/values.h"

namespace quennal::components {

namespace {

// How build_list_joiner merges its channels; read_join_mode maps the "mode" texts onto these
// values.
enum class JoinMode { kConcat, kUnion, kInterleave };

using ChannelNames = std::shared_ptr<const std::vector<std::string>>;

std::optional<FieldOp> read_op(ParamReader& params);
json::Value read_expected_value(ParamReader& params, std::optional<FieldOp> op);
std::vector<std::string> read_channel_names(ParamReader& params);
std::optional<JoinMode> read_join_mode(ParamReader& params);
json::Array concatenate(const GraphState& state, const std::vector<std::string>& channels);
json::Array interleave(const GraphState& state, const std::vector<std::string>& channels);

}  // namespace

BuildResult build_metadata_filter(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::string field = params.require_string("field");
  const std::optional<FieldOp> op = read_op(params);
  json::Value expected = read_expected_value(params, op);
  // The handler captures copies of every parameter, so it does not depend on params after the
  // build.
  return params.build([from, into, field, op, expected](const GraphState& state) {
    json::Array kept;
    for (const json::Value& item : channel_list(state, from)) {
      // resolve_path gives nullptr for a missing path, and field_matches treats that case per
      // operator (for example, notEquals keeps the item).
      if (field_matches(*op, resolve_path(item, field), expected)) kept.push_back(item);
    }
    return single(into, std::move(kept));
  });
}

BuildResult build_deduplicator(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::optional<std::string> key = params.optional_string("key");
  // With no key, items are de-duplicated by their whole text.
  return params.build([from, into, key](const GraphState& state) {
    return single(into, dedupe_array(channel_list(state, from), key));
  });
}

BuildResult build_document_joiner(ParamReader& params) {
  std::string into = params.require_string("into");
  std::optional<std::string> dedupe_by = params.optional_string("dedupeBy");
  ChannelNames channels =
      std::make_shared<const std::vector<std::string>>(read_channel_names(params));
  return params.build([into, dedupe_by, channels](const GraphState& state) {
    json::Array items = concatenate(state, *channels);
    // Items keep channel order, and de-duplication keeps the first item seen with each "dedupeBy"
    // value.
    return single(into, dedupe_by ? dedupe_array(std::move(items), dedupe_by) : std::move(items));
  });
}

BuildResult build_list_joiner(ParamReader& params) {
  std::string into = params.require_string("into");
  const std::optional<JoinMode> mode = read_join_mode(params);
  ChannelNames channels =
      std::make_shared<const std::vector<std::string>>(params.require_string_array());
  return params.build([into, mode, channels](const GraphState& state) {
    switch (*mode) {
      case JoinMode::kConcat: return single(into, concatenate(state, *channels));
      case JoinMode::kUnion:
        // Union is concatenation followed by de-duplication of whole items, so the first
        // occurrence wins and order is preserved.
        return single(into, dedupe_array(concatenate(state, *channels), std::nullopt));
      case JoinMode::kInterleave: return single(into, interleave(state, *channels));
    }
    // This return is reached only if mode holds a value outside the three enumerators.
    return single(into, json::Array());
  });
}

BuildResult build_document_writer(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  // With no "store" param, the writer reads its previous output from the same channel it writes.
  std::string store = params.optional_string("store").value_or(into);
  std::optional<std::string> dedupe_by = params.optional_string("dedupeBy");
  return params.build([from, into, store, dedupe_by](const GraphState& state) {
    // Stored items come before the new ones, so with dedupeBy an already stored item wins over a
    // newer one with the same key: store [a] and from [b] give [a, b].
    json::Array items = concatenate(state, {store, from});
    return single(into, dedupe_by ? dedupe_array(std::move(items), dedupe_by) : std::move(items));
  });
}

namespace {

constexpr std::string_view kOp = "op";
constexpr std::string_view kValue = "value";

std::optional<FieldOp> read_op(ParamReader& params) {
  const std::string name = params.require_string(kOp);
  // If reading the string already recorded a failure, no second error is added.
  if (params.failed()) return std::nullopt;
  const std::optional<FieldOp> op = parse_field_op(name);
  // check records an invalid-param error when the name matched no operator; the nullopt is still
  // returned.
  params.check(op.has_value(), kOp, "unknown op `" + excerpt(name) + "`");
  return op;
}

// The value compared with: required unless op only tests presence, and a
// number for the ordering ops.
json::Value read_expected_value(ParamReader& params, std::optional<FieldOp> op) {
  // The value is looked up before op is checked, so a missing op simply yields a null expected
  // value.
  const json::Value* value = params.find(kValue);
  if (!op) return json::Value();
  const bool presence_only = *op == FieldOp::kExists || *op == FieldOp::kAbsent;
  // A JSON null counts as missing, so equals against null cannot be configured.
  if (!presence_only && (!value || value->is_null())) {
    params.missing(kValue);
    return json::Value();
  }
  const bool ordering =
      *op == FieldOp::kGt || *op == FieldOp::kGte || *op == FieldOp::kLt || *op == FieldOp::kLte;
  // For the ordering ops a null or absent value has already returned above, so value is non-null
  // here.
  params.check(!ordering || value->is_number(), kValue, "numeric op requires a numeric value");
  return value ? *value : json::Value();
}

std::vector<std::string> read_channel_names(ParamReader& params) {
  constexpr std::string_view kName = "fromChannels";
  const json::Array* items = params.require_array(kName, "expected an array of channel names");
  if (!items) return {};
  std::vector<std::string> names;
  for (std::size_t index = 0; index < items->size(); ++index) {
    const std::string* name = (*items)[index].if_string();
    if (!name) {
      // The reported index is zero-based, and the first bad entry discards the whole list.
      params.invalid(kName, "entry " + std::to_string(index) + " is not a string");
      return {};
    }
    names.push_back(*name);
  }
  return names;
}

std::optional<JoinMode> read_join_mode(ParamReader& params) {
  // Without a "mode" param the lists are concatenated.
  const std::string mode = params.optional_string("mode").value_or("concat");
  if (params.failed()) return std::nullopt;
  if (mode == "concat") return JoinMode::kConcat;
  if (mode == "union") return JoinMode::kUnion;
  if (mode == "interleave") return JoinMode::kInterleave;
  params.invalid("mode",
                 R"(expected "concat", "union" or "interleave", got ")" + excerpt(mode) + "\"");
  return std::nullopt;
}

// Channels that are absent or hold a non-array contribute nothing, since channel_list returns an
// empty array for them.
json::Array concatenate(const GraphState& state, const std::vector<std::string>& channels) {
  json::Array items;
  for (const std::string& channel : channels) {
    const json::Array& list = channel_list(state, channel);
    items.insert(items.end(), list.begin(), list.end());
  }
  return items;
}

// Item i of every list in turn, for i = 0, 1, …; shorter lists drop out.
json::Array interleave(const GraphState& state, const std::vector<std::string>& channels) {
  std::vector<const json::Array*> lists;
  std::size_t longest = 0;
  for (const std::string& channel : channels) {
    lists.push_back(&channel_list(state, channel));
    longest = std::max(longest, lists.back()->size());
  }
  json::Array items;
  for (std::size_t index = 0; index < longest; ++index) {
    for (const json::Array* list : lists) {
      if (index < list->size()) items.push_back((*list)[index]);
    }
  }
  return items;
}

}  // namespace

}  // namespace quennal::components
