// The checkpoint store in a PostgreSQL database, through libpq: the same
// table as the SQLite store, one statement (so one transaction) per
// checkpoint, so workers on any machine can continue any thread. The
// connection text may hold a password: it never appears in an error. A
// connection that broke (the server restarted) is opened again by the next
// operation.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "graph-runtime/interfaces.h"

namespace quennal::store {

// Connects with a libpq connection URI or key=value text and creates the
// schema when the database has none.
std::expected<std::shared_ptr<runtime::Checkpointer>, runtime::StoreError> open_postgres_store(
    const std::string& connection_text);

}  // namespace quennal::store
