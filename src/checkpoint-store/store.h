// Checkpoint stores chosen by a target text:
//   "memory"                              in memory, living with its owner
//   "sqlite:///abs/runs.db", "runs.db"    a SQLite file (a plain path too)
//   "postgresql://...", "postgres://..."  a PostgreSQL database
// The store interface itself is runtime::Checkpointer, which the runtime
// saves through.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

using runtime::Checkpointer;
using runtime::StoreError;

std::expected<std::shared_ptr<Checkpointer>, StoreError> open_store(std::string_view target);

}  // namespace quennal::store
