/*
 * Implements the incremental server-sent-events reader and the lookups used on event JSON. feed
 * splits bytes into lines, carrying an unfinished line and a trailing "\r" across calls in line_
 * and after_cr_, and hands each whole line to take_line, which fills event_ until a blank line
 * sends it.
 */
#include "llm-gateway/sse.h"

#include <limits>

namespace quennal::llm {

void SseReader::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    // A "\n" at the start of a piece, right after "\r" and with nothing buffered, is the rest of a
    // "\r\n" already ended: chunks "a\r" then "\nb" give line "a" once, not a following blank line
    // that would end the event.
    const bool crlf_tail = c == '\n' && after_cr_ && i == start && line_.empty();
    after_cr_ = c == '\r';
    if (crlf_tail) {
      start = i + 1;
      continue;
    }
    line_.append(bytes.substr(start, i - start));
    take_line(line_);
    line_.clear();
    start = i + 1;
  }
  // Bytes after the last line end wait in line_ for the next chunk; the last byte was not "\r", so
  // after_cr_ is cleared.
  if (start < bytes.size()) {
    after_cr_ = false;
    line_.append(bytes.substr(start));
  }
}

void SseReader::take_line(std::string_view line) {
  if (line.empty()) {
    if (has_data_) {
      // An event with no data line is dropped, though its fields are still reset.
      if (event_.type.empty()) event_.type = "message";
      on_event_(event_);
    }
    event_ = {};
    has_data_ = false;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == 0) return;  // a comment
  const std::string_view name = line.substr(0, colon);
  // A line without a colon is a name with an empty value, so a bare "data" line adds an empty data
  // line.
  std::string_view value =
      colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // Only one space is dropped: "data:  x" keeps " x".
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (name == "event") {
    event_.type = value;
  } else if (name == "data") {
    if (has_data_) event_.data += '\n';
    event_.data += value;
    has_data_ = true;
  }
}

const json::Object* object_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? value->if_object() : nullptr;
}

const std::string* string_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

std::optional<std::uint32_t> u32_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  auto number = value != nullptr ? value->as_u64() : std::nullopt;
  // Values above 4294967295 read as absent rather than wrapping.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

void append(std::optional<std::string>& text, std::string_view piece) {
  // The first piece, even an empty one, makes an absent text present.
  if (!text) text.emplace();
  *text += piece;
}

}  // namespace quennal::llm
