#include "components/text_pieces.h"

#include "base/bytes.h"
#include "components/values.h"
#include "text/unicode.h"

namespace quennal::components {

std::string render_template(std::string_view text, const json::Object& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;  // no "{{" from here on is closed
    out.append(text, pos, open - pos);
    const std::string_view name = text::trim_white_space(text.substr(open + 2, close - open - 2));
    if (const json::Value* value = values.find(name)) out += value_to_text(*value);
    pos = close + 2;
  }
  out.append(text, pos);
  return out;
}

std::string strip_html_tags(std::string_view text) {
  // '<' and '>' are single bytes that never occur inside a multi-byte
  // character, so the text between them is copied as it stands.
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t stop = bytes::find_byte<'<', '>'>(text, pos);
    out.append(text, pos, stop - pos);
    // Inside a tag only '>' matters; it ends the tag and is dropped too.
    pos = stop < text.size() && text[stop] == '<' ? bytes::find_byte<'>'>(text, stop + 1) + 1
                                                  : stop + 1;
  }
  return out;
}

std::vector<std::string_view> segment_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  auto emit = [&](std::string_view piece) {
    piece = text::trim_white_space(piece);
    if (!piece.empty()) sentences.push_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t end; (end = bytes::find_byte<'.', '!', '?'>(text, start)) < text.size();) {
    emit(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  emit(text.substr(start));
  return sentences;
}

}  // namespace quennal::components
