// The checkpoint store in a SQLite file: write-ahead logging, one
// transaction per checkpoint, a busy timeout so several processes share the
// file (a wait the host's cancellation hook can end). A file that is not a
// database, or a database that holds other tables but no checkpoint schema,
// is refused with a clear error and left as it was. A file on read-only
// storage is opened for reading; each write fails. Once the file was removed
// or replaced under the store, every operation fails (kUnavailable).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

// How long a statement waits for another process's write lock.
inline constexpr std::chrono::milliseconds kSqliteBusyTimeout{10'000};

// Opens the store at path, creating the file and its schema when absent;
// leases last lease_ttl unless renewed.
std::expected<std::shared_ptr<runtime::Checkpointer>, runtime::StoreError> open_sqlite_store(
    const std::string& path, std::chrono::milliseconds lease_ttl);

}  // namespace quennal::store
