// A log sink that keeps every record as text, installed with the given
// thresholds for as long as a test runs; afterwards nothing is recorded.
#pragma once

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"

namespace quennal::test_support {

// "<area> <level> <message> | name=value ..." with the fields in their order;
// durations, which vary from run to run, read "<ms>".
class LogCapture final : public log::Sink {
 public:
  explicit LogCapture(std::map<log::Area, log::Level> thresholds) {
    for (const auto& [area, level] : thresholds) log::set_threshold(area, level);
    log::set_sink(this);
  }
  ~LogCapture() override {
    log::set_sink(nullptr);
    for (std::size_t area = 0; area < log::kAreaCount; ++area) {
      log::set_threshold(static_cast<log::Area>(area), std::nullopt);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(log::Area area, log::Level level, std::string_view message,
             std::span<const log::Field> fields) noexcept override {
    std::string record =
        std::to_string(static_cast<int>(area)) + " " +
        (level == log::Level::kDebug ? "DEBUG " : "WARNING ") +
        std::regex_replace(std::string(message), std::regex(R"(\d+\.\d+ ms)"), "<ms>") + " |";
    for (const log::Field& field : fields) {
      record += " " + std::string(field.name) + "=";
      std::visit(
          [&record](const auto& value) {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
              record += value;
            } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
              record += value >= 0 ? "<ms>" : "<negative>";
            } else {
              record += std::to_string(value);
            }
          },
          field.value);
    }
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace quennal::test_support
