// Checkpoints as JSON text, the form the durable stores keep them in:
// {"id","runId","state":{...},"createdAt","superstep":{...},"parent",
// "writers":[...],"suspension":{...},"failure":{...}}, the state's fields
// camelCase in declared order, absent optionals and empty writers left out
// (a checkpoint without "superstep" runs its current node next), channel
// versions as "channelVersions":{"name":[saved,extends]}.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "graph-runtime/run_records.h"
#include "json/parser.h"

namespace quennal::store {

std::string write_checkpoint(const runtime::Checkpoint& checkpoint);
std::expected<runtime::Checkpoint, json::Error> read_checkpoint(std::string_view text);

// A list's elements from index `kept` on, as a JSON array: what a step
// appended to a list whose first `kept` elements are stored already.
std::string write_tail(const json::Array& list, std::size_t kept);
// The value a channel's stored pieces make, oldest first: a whole value,
// then the tails appended to it, when it is a list; else what is wrong.
std::expected<json::Value, std::string> assemble_value(std::span<const std::string> pieces);

}  // namespace quennal::store
