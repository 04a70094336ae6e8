// Server-sent events, read as their bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quennal::llm {

struct SseEvent {
  std::string type;  // "message" when the event names none
  std::string data;  // its data lines, joined by "\n"
};

// Cuts a stream into events. Lines end with "\n", "\r\n" or "\r"; a blank
// line ends an event; "event:" and "data:" fields are kept, comments and
// other fields skipped. Each byte is looked at once, whatever the chunks.
class SseReader {
 public:
  using OnEvent = std::function<void(const SseEvent&)>;

  explicit SseReader(OnEvent on_event) : on_event_(std::move(on_event)) {}

  void feed(std::string_view bytes);

 private:
  void take_line(std::string_view line);

  OnEvent on_event_;
  std::string line_;       // the line so far
  bool after_cr_ = false;  // the last byte was "\r": a "\n" next ends nothing
  SseEvent event_;
  bool has_data_ = false;
};

// Members of an event's JSON data, read as the stream assemblers read them:
// none when absent or of another kind.
const json::Object* object_in(const json::Object& object, std::string_view key);
const std::string* string_in(const json::Object& object, std::string_view key);
std::optional<std::uint32_t> u32_in(const json::Object& object, std::string_view key);

// Why a stream that ended before its reply did fails.
inline constexpr std::string_view kStreamCutShort = "the stream ended before the reply did";

// Appends a piece of streamed text to a text that may not have begun.
void append(std::optional<std::string>& text, std::string_view piece);

}  // namespace quennal::llm
