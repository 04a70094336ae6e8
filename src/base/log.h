// Diagnostic records for the host application's log.
//
// The host installs one sink and sets a threshold per area. A site asks
// enabled() before it builds a record, so a level nobody listens to costs one
// relaxed atomic load and nothing else.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quennal::log {

// How much a record matters, least first.
enum class Level : std::uint8_t { kDebug, kInfo, kWarning };

// Where a record comes from; each area has its own threshold.
enum class Area : std::uint8_t {
  kRuntime,    // node executions
  kLlm,        // provider requests: service, model, status, duration, tokens
  kLlmBodies,  // the texts of requests and replies, only when asked for
  kStore,      // checkpoint stores: the database server's notices
};
inline constexpr std::size_t kAreaCount = 4;

using FieldValue = std::variant<std::string_view, std::int64_t, double>;

// A named value carried beside the message, for structured handlers.
struct Field {
  std::string_view name;
  FieldValue value;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // May throw: a host may end the thread while it waits to record.
  virtual void write(Area area, Level level, std::string_view message,
                     std::span<const Field> fields) = 0;
};

namespace detail {
// A threshold above every level: the area records nothing.
inline constexpr int kOff = 1 << 8;
inline std::array<std::atomic<int>, kAreaCount> thresholds{kOff, kOff, kOff, kOff};
inline std::atomic<Sink*> sink{nullptr};
}  // namespace detail

inline bool enabled(Area area, Level level) {
  return static_cast<int>(level) >=
         detail::thresholds[static_cast<std::size_t>(area)].load(std::memory_order_relaxed);
}

// The lowest level the area records; nullopt for none.
inline void set_threshold(Area area, std::optional<Level> level) {
  detail::thresholds[static_cast<std::size_t>(area)].store(
      level ? static_cast<int>(*level) : detail::kOff, std::memory_order_relaxed);
}

// The sink lives for the rest of the process; null stops recording.
inline void set_sink(Sink* sink) { detail::sink.store(sink, std::memory_order_release); }

// Hands a record to the sink. Callers ask enabled() first.
inline void write(Area area, Level level, std::string_view message, std::span<const Field> fields) {
  if (Sink* sink = detail::sink.load(std::memory_order_acquire)) {
    sink->write(area, level, message, fields);
  }
}

inline void write(Area area, Level level, std::string_view message,
                  std::initializer_list<Field> fields) {
  write(area, level, message, std::span(fields.begin(), fields.size()));
}

// Milliseconds from start until now, for a record's duration field.
inline double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// "12.345 ms": a duration as messages show it.
inline std::string duration_text(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", milliseconds);
  return text;
}

}  // namespace quennal::log
