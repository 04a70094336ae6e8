// The checkpoint store in a PostgreSQL database, through libpq: the same
// table as the SQLite store, one statement (so one transaction) per
// checkpoint, so workers on any machine can continue any thread. Threads of
// one process run their statements side by side on a pool of connections.
// The connection text may hold a password: it never appears in an error. A
// connection that broke (the server restarted) is opened again by the next
// operation. The server's notices go to the engine's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

// The most connections one store keeps open.
inline constexpr std::size_t kPostgresPoolSize = 8;

// Connects with a libpq connection URI or key=value text and creates the
// schema when the database has none; leases last lease_ttl unless renewed.
std::expected<std::shared_ptr<runtime::Checkpointer>, runtime::StoreError> open_postgres_store(
    const std::string& connection_text, std::chrono::milliseconds lease_ttl);

}  // namespace quennal::store
