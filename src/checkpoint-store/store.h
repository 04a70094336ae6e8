// Checkpoint stores chosen by a target text:
//   "memory"                              in memory, living with its owner
//   "sqlite:///abs/runs.db", "runs.db"    a SQLite file (a plain path too)
//   "postgresql://...", "postgres://..."  a PostgreSQL database
// The store interface itself is runtime::Checkpointer, which the runtime
// saves through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

using runtime::Checkpointer;
using runtime::StoreError;

struct StoreOptions {
  // How long a durable store's lease outlives a worker that stopped renewing
  // it (a crash).
  std::chrono::milliseconds lease_ttl{30'000};
  // How many threads the in-memory store keeps.
  std::size_t memory_threads = 10'000;
};

// The options of a lease of lease_seconds (from 1 to 86400: a shorter one
// lapses while a starved worker still holds it) and an
// in-memory store of memory_threads (at least 1), or why they are refused.
std::expected<StoreOptions, std::string> store_options(double lease_seconds,
                                                       std::int64_t memory_threads);

std::expected<std::shared_ptr<Checkpointer>, StoreError> open_store(
    std::string_view target, const StoreOptions& options = {});

// The longest thread id every store takes, in bytes.
inline constexpr std::size_t kMaxThreadIdBytes = 1024;
// Why a thread id cannot name a thread in a store (empty, too long, or
// holding a NUL character); nullopt when it can.
std::optional<std::string> thread_id_problem(std::string_view thread_id);

// "<prefix>" and 32 random hex digits: a name nobody else picks.
std::string random_name(std::string_view prefix);

}  // namespace quennal::store
