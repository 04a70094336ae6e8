#include "checkpoint-store/store.h"

#include <string>

#include "checkpoint-store/postgres_store.h"
#include "checkpoint-store/sqlite_store.h"

namespace quennal::store {

std::expected<std::shared_ptr<Checkpointer>, StoreError> open_store(std::string_view target) {
  if (target == "memory") return std::make_shared<runtime::InMemoryCheckpointer>();
  if (target.starts_with("postgresql://") || target.starts_with("postgres://")) {
    return open_postgres_store(std::string(target));
  }
  std::string_view path = target;
  if (path.starts_with("sqlite://")) path.remove_prefix(std::string_view("sqlite://").size());
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError(
        StoreError::Kind::kInvalid,
        "checkpoint store target must be \"memory\", a SQLite path or a PostgreSQL URI"));
  }
  return open_sqlite_store(std::string(path));
}

}  // namespace quennal::store
