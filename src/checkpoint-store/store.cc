/*
 * Checks store settings and opens the store a target text names, plus two helpers shared by the
 * stores: a thread-id check and a random name maker. open_store picks the backend from the
 * target's prefix, and anything that is neither "memory" nor a PostgreSQL URI becomes a SQLite
 * path.
 */
#include "checkpoint-store/store.h"

#include <cstdint>
#include <random>
#include <string>

#include "base/ascii.h"
#include "checkpoint-store/postgres_store.h"
#include "checkpoint-store/sqlite_store.h"

namespace quennal::store {

std::expected<StoreOptions, std::string> store_options(double lease_seconds,
                                                       std::int64_t memory_threads) {
  // The negated range test also refuses NaN, because every comparison with NaN is false.
  if (!(lease_seconds >= 1.0 && lease_seconds <= 86'400.0)) {  // nan too
    return std::unexpected(std::string("lease_seconds must be from 1 to 86400"));
  }
  if (memory_threads < 1) {
    return std::unexpected(std::string("memory_threads must be at least 1"));
  }
  // The seconds are converted to milliseconds and truncated toward zero, so 1.5 becomes 1500 ms
  // and 1.0005 becomes 1000 ms.
  return StoreOptions{std::chrono::milliseconds(static_cast<std::int64_t>(lease_seconds * 1000)),
                      static_cast<std::size_t>(memory_threads)};
}

std::expected<std::shared_ptr<Checkpointer>, StoreError> open_store(std::string_view target,
                                                                    const StoreOptions& options) {
  if (target == "memory") {
    return std::make_shared<runtime::InMemoryCheckpointer>(options.memory_threads);
  }
  if (target.starts_with("postgresql://") || target.starts_with("postgres://")) {
    return open_postgres_store(std::string(target), options.lease_ttl);
  }
  std::string_view path = target;
  if (path.starts_with("sqlite://")) path.remove_prefix(std::string_view("sqlite://").size());
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError(
        StoreError::Kind::kInvalid,
        "checkpoint store target must be \"memory\", a SQLite path or a PostgreSQL URI"));
  }
  return open_sqlite_store(std::string(path), options.lease_ttl);
}

std::optional<std::string> thread_id_problem(std::string_view thread_id) {
  if (thread_id.empty()) return "thread_id must not be empty";
  // The limit counts bytes, not characters.
  if (thread_id.size() > kMaxThreadIdBytes || thread_id.find('\0') != std::string_view::npos) {
    return "thread_id must be at most " + std::to_string(kMaxThreadIdBytes) +
           " bytes of UTF-8 without a NUL character";
  }
  return std::nullopt;
}

std::string random_name(std::string_view prefix) {
  thread_local std::random_device random;  // opened once per thread, not per name
  std::string name(prefix);
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = random();
    // Each 32-bit draw yields 8 digits, shifting 4 bits per digit, so the 4 draws give the 32
    // digits after the prefix.
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) name += ascii::hex_char(bits);
  }
  return name;
}

}  // namespace quennal::store
