// Checkpoints as JSON text, the form the durable stores keep them in:
// {"id","runId","state":{...},"createdAt","superstep":{...},"parent",
// "writers":[...],"suspension":{...},"failure":{...}}, the state's fields
// camelCase in declared order, absent optionals and empty writers left out
// (a checkpoint without "superstep" runs its current node next).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "graph-runtime/run_records.h"
#include "json/parser.h"

namespace quennal::store {

std::string write_checkpoint(const runtime::Checkpoint& checkpoint);
std::expected<runtime::Checkpoint, json::Error> read_checkpoint(std::string_view text);

}  // namespace quennal::store
