// The text kinds: each reads one channel as text and writes a derived value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/excerpt.h"
#include "base/search.h"
#include "components/kinds.h"
#include "components/text_pieces.h"
#include "components/values.h"
#include "text/tokenizer.h"
#include "text/transform.h"
#include "text/unicode.h"

namespace quennal::components {

namespace {

// Every flag defaults to false when its parameter is absent.
struct CleanerFlags {
  bool lowercase, strip_html, collapse_white_space, trim;
};

std::string clean_text(std::string_view text, CleanerFlags flags);
std::string html_to_text(std::string_view text);
json::Array split_chars(std::string_view text, std::size_t size, std::size_t step);
json::Array join_windows(std::span<const std::string_view> pieces, std::size_t size,
                         std::size_t step);
std::string truncate(std::string_view text, std::size_t max_chars, std::string_view ellipsis);
json::Array parse_csv(std::string_view text, std::string_view delimiter, bool header);
// A literal text with an optional leading '^' and trailing '$' as anchors;
// each match is the literal itself. An empty core never matches.
struct LiteralPattern {
  std::string core;
  bool at_start = false;
  bool at_end = false;
};

LiteralPattern parse_literal_pattern(std::string_view pattern);
json::Value extract_literal(std::string_view text, const LiteralPattern& literal, bool all);
std::pair<std::string_view, double> detect_language(std::string_view text);

// The two ways documentSplitter splits.
constexpr std::string_view kByChars = "chars";
constexpr std::string_view kBySentences = "sentences";

}  // namespace

// storage is kept alive for the whole step, because the view returned by channel_text_view may
// refer to it.
BuildResult build_text_cleaner(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  CleanerFlags flags;
  flags.lowercase = params.optional_bool("lowercase", false);
  flags.strip_html = params.optional_bool("stripHtml", false);
  flags.collapse_white_space = params.optional_bool("collapseWhitespace", false);
  flags.trim = params.optional_bool("trim", false);
  return params.build([from, into, flags](const GraphState& state) {
    std::string storage;
    return single(into, clean_text(channel_text_view(state, from, storage), flags));
  });
}

BuildResult build_html_to_text(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  return params.build([from, into](const GraphState& state) {
    std::string storage;
    return single(into, html_to_text(channel_text_view(state, from, storage)));
  });
}

// The windows advance by step = size - overlap units, which are characters or sentences depending
// on `by`. For example, size 5 and overlap 2 give step 3, and 9 units then yield the windows
// [0,5), [3,8) and [6,9).
BuildResult build_document_splitter(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::string by = params.require_string("by");
  const std::size_t size = params.require_usize("size");
  const std::size_t overlap = params.optional_usize("overlap").value_or(0);
  // Each check records an invalid parameter when its condition is false.
  params.check(size > 0, "size", "must be greater than zero");
  params.check(overlap < size, "overlap", "must be smaller than `size`");
  params.check(by == kByChars || by == kBySentences, "by",
               "expected \"chars\" or \"sentences\", got \"" + excerpt(by) + "\"");
  const std::size_t step = size - overlap;
  if (by == kByChars) {
    return params.build([from, into, size, step](const GraphState& state) {
      std::string storage;
      return single(into, split_chars(channel_text_view(state, from, storage), size, step));
    });
  }
  return params.build([from, into, size, step](const GraphState& state) {
    std::string storage;
    const std::string_view text = channel_text_view(state, from, storage);
    return single(into, join_windows(segment_sentences(text), size, step));
  });
}

// With the defaults (window size 3, stride 1), 5 sentences give [0,3), [1,4) and [2,5). Windowing
// stops at the first window that reaches the last sentence.
BuildResult build_sentence_window_splitter(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  const std::size_t window_size = params.optional_usize("windowSize").value_or(3);
  const std::size_t stride = params.optional_usize("stride").value_or(1);
  params.check(window_size > 0, "windowSize", "must be greater than zero");
  params.check(stride > 0 && stride <= window_size, "stride", "must be between 1 and `windowSize`");
  return params.build([from, into, window_size, stride](const GraphState& state) {
    std::string storage;
    const std::string_view text = channel_text_view(state, from, storage);
    return single(into, join_windows(segment_sentences(text), window_size, stride));
  });
}

// The ellipsis defaults to the single character U+2026, and it counts toward maxChars.
BuildResult build_truncator(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  const std::size_t max_chars = params.require_usize("maxChars");
  std::string ellipsis = params.optional_string("ellipsis").value_or("\u2026");
  return params.build([from, into, max_chars, ellipsis](const GraphState& state) {
    std::string storage;
    return single(into, truncate(channel_text_view(state, from, storage), max_chars, ellipsis));
  });
}

// The delimiter must be one character, though it may span several bytes. The header flag defaults
// to true.
BuildResult build_csv_parser(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  const bool header = params.optional_bool("header", true);
  std::string delimiter = params.optional_string("delimiter").value_or(",");
  params.check(text::char_count(delimiter) == 1, "delimiter", "expected a single character");
  return params.build([from, into, header, delimiter](const GraphState& state) {
    std::string storage;
    return single(into, parse_csv(channel_text_view(state, from, storage), delimiter, header));
  });
}

// The pattern is matched as literal text with optional '^' and '$' anchors. A nonzero group leaves
// the core empty, so the step writes nothing found: an empty value, or an empty array when `all`
// is set.
BuildResult build_regex_extractor(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::string pattern = params.require_string("pattern");
  const std::size_t group = params.optional_usize("group").value_or(0);
  const bool all = params.optional_bool("all", false);
  params.check(!pattern.empty(), "pattern", "must not be empty");
  // Only the whole match (group 0) exists: another group never matches.
  LiteralPattern literal = group == 0 ? parse_literal_pattern(pattern) : LiteralPattern{};
  return params.build([from, into, literal, all](const GraphState& state) {
    std::string storage;
    return single(into, extract_literal(channel_text_view(state, from, storage), literal, all));
  });
}

BuildResult build_language_detector(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::optional<std::string> confidence_into = params.optional_string("confidenceInto");
  return params.build([from, into, confidence_into](const GraphState& state) {
    std::string storage;
    // When the text holds no stop words, code is "und" and the confidence is 0.
    const auto [code, confidence] = detect_language(channel_text_view(state, from, storage));
    UpdateMap update = single(into, code);
    if (confidence_into) update.set(*confidence_into, confidence);
    return update;
  });
}

namespace {

// Stripping comes first; lower-casing, collapsing and trimming then share
// one pass (collapsing trims as well).
std::string clean_text(std::string_view text, CleanerFlags flags) {
  std::string stripped;
  if (flags.strip_html) {
    // stripped owns the stripped text, so text can keep viewing it for the rest of the function.
    stripped = strip_html_tags(text);
    text = stripped;
  }
  // Collapsing wins over trimming when both flags are set.
  const text::WhiteSpace white_space = flags.collapse_white_space ? text::WhiteSpace::kCollapse
                                       : flags.trim               ? text::WhiteSpace::kTrim
                                                                  : text::WhiteSpace::kKeep;
  return text::normalize(text, flags.lowercase, white_space);
}

// The four entities, each decoded wherever it stands in the stripped text.
// Decoding them one after another, "&amp;" last, comes to the same as one
// pass: an entity holds no '&' but its first byte, so no two overlap, and
// what one decodes to ('<', '>', '"', '&') never completes another that
// starts before it. "&amp;lt;" therefore decodes once, to "&lt;".
std::string html_to_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 4> kEntities = {
      {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}}};
  std::string out = strip_html_tags(text);
  // Decoding only shortens the text: it is rewritten in place.
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t amp = std::min(out.find('&', pos), out.size());
    if (written != pos) std::memmove(out.data() + written, out.data() + pos, amp - pos);
    written += amp - pos;
    pos = amp;
    if (pos == out.size()) break;
    const std::string_view rest = std::string_view(out).substr(pos);
    const auto entity = std::find_if(kEntities.begin(), kEntities.end(),
                                     [rest](const auto& e) { return rest.starts_with(e.first); });
    // An '&' that starts none of the four entities is kept, and scanning moves on by one byte.
    out[written++] = entity == kEntities.end() ? '&' : entity->second;
    pos += entity == kEntities.end() ? 1 : entity->first.size();
  }
  out.resize(written);
  return out;
}

// Calls emit(begin, end) for the windows [start, min(start + size, n)),
// start = 0, step, 2 step, ..., up to the first window that reaches n.
template <typename Emit>
void for_each_window(std::size_t n, std::size_t size, std::size_t step, Emit emit) {
  // With no units nothing is emitted. Otherwise the last window emitted is the one whose end
  // reaches n.
  if (n == 0) return;
  for (std::size_t start = 0;; start += step) {
    const std::size_t end = std::min(n, start + size);
    emit(start, end);
    if (end == n) return;
  }
}

// The windows of for_each_window over the characters, found with two byte
// cursors that each move forward step characters per window.
json::Array split_chars(std::string_view text, std::size_t size, std::size_t step) {
  json::Array chunks;
  if (text.empty()) return chunks;
  // Example: "abcdefg" with size 3 and step 2 gives "abc", "cde" and "efg". The last end is 7, the
  // text's size, so splitting stops.
  std::size_t begin = 0, end = text::char_prefix(text, size).size();
  for (;;) {
    chunks.emplace_back(text.substr(begin, end - begin));
    if (end == text.size()) return chunks;
    begin += text::char_prefix(text.substr(begin), step).size();
    end += text::char_prefix(text.substr(end), step).size();
  }
}

json::Array join_windows(std::span<const std::string_view> pieces, std::size_t size,
                         std::size_t step) {
  json::Array windows;
  for_each_window(pieces.size(), size, step, [&](std::size_t begin, std::size_t end) {
    // The reserve covers the pieces plus one space between each neighbouring pair. begin < end
    // always holds here, because for_each_window emits nothing for zero pieces.
    std::size_t length = end - begin - 1;
    for (std::size_t i = begin; i < end; ++i) length += pieces[i].size();
    std::string joined;
    joined.reserve(length);
    joined += pieces[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
      joined += ' ';
      joined += pieces[i];
    }
    windows.emplace_back(std::move(joined));
  });
  return windows;
}

std::string truncate(std::string_view text, std::size_t max_chars, std::string_view ellipsis) {
  // Example: "abcdefgh" with maxChars 5 and a one-character ellipsis gives "abcd…". Text that
  // already fits comes back unchanged.
  if (max_chars >= text::char_count(text)) return std::string(text);
  const std::size_t ellipsis_chars = text::char_count(ellipsis);
  // When the ellipsis alone fills the budget, the prefix is returned without it. For example,
  // maxChars 1 with "..." gives only the first character.
  if (ellipsis_chars >= max_chars) return std::string(text::char_prefix(text, max_chars));
  std::string out(text::char_prefix(text, max_chars - ellipsis_chars));
  out += ellipsis;
  return out;
}

// The trimmed fields of line, split at every delimiter.
std::vector<std::string_view> split_fields(std::string_view line, std::string_view delimiter) {
  std::vector<std::string_view> fields;
  for (std::size_t pos = 0;;) {
    // At the last field, found is npos, so the substr takes the rest of the line. For example, "a,
    // b," splits into "a", "b" and "".
    const std::size_t found = find_literal(line, delimiter, pos);
    fields.push_back(text::trim_white_space(line.substr(pos, found - pos)));
    if (found == std::string_view::npos) return fields;
    pos = found + delimiter.size();
  }
}

// The lines that hold more than white space; "\r\n" ends a line as "\n" does.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Using pos <= size also examines the piece after a final '\n'. That piece is empty, so it is
  // dropped.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Only a line that ends in '\n' loses a trailing '\r'. The last line keeps one if it has it.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim_white_space(line).empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

json::Array parse_csv(std::string_view text, std::string_view delimiter, bool header) {
  const std::vector<std::string_view> lines = non_blank_lines(text);
  json::Array rows;
  // Without a header, each row is an array of its trimmed field strings, and rows may differ in
  // length.
  if (!header) {
    for (std::string_view line : lines) {
      const std::vector<std::string_view> fields = split_fields(line, delimiter);
      rows.emplace_back(json::Array(fields.begin(), fields.end()));
    }
    return rows;
  }
  if (lines.empty()) return rows;
  // The first non-blank line names the columns. A row with fewer fields gets empty strings for the
  // rest, and fields past the last name are dropped. For example, header "a,b" and row "1" give
  // {a:"1", b:""}.
  const std::vector<std::string_view> names = split_fields(lines.front(), delimiter);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = split_fields(lines[i], delimiter);
    std::vector<json::Object::Member> members;
    members.reserve(names.size());
    for (std::size_t column = 0; column < names.size(); ++column) {
      members.emplace_back(std::string(names[column]),
                           column < fields.size() ? fields[column] : std::string_view());
    }
    // Of columns with the same name, the later one stands.
    rows.emplace_back(json::Object::from_members(std::move(members)));
  }
  return rows;
}

// "^abc$" gives core "abc" with both anchors set. "^" or "$" alone leaves an empty core, which
// never matches.
LiteralPattern parse_literal_pattern(std::string_view pattern) {
  LiteralPattern literal;
  literal.at_start = pattern.starts_with('^');
  if (literal.at_start) pattern.remove_prefix(1);
  literal.at_end = pattern.ends_with('$');
  if (literal.at_end) pattern.remove_suffix(1);
  literal.core = pattern;
  return literal;
}

std::size_t count_matches(std::string_view text, const LiteralPattern& literal, bool all) {
  const std::string_view core = literal.core;
  if (core.empty()) return 0;
  // Each anchored form counts at most one match, because the match is tied to an end of the text.
  if (literal.at_start && literal.at_end) return text == core ? 1 : 0;
  if (literal.at_start) return text.starts_with(core) ? 1 : 0;
  if (literal.at_end) return text.ends_with(core) ? 1 : 0;
  std::size_t count = 0;
  // Matches do not overlap: the search resumes after each one, so "aa" is found twice in "aaaa".
  // Without `all`, counting stops at the first match.
  for (std::size_t pos = 0; (pos = find_literal(text, core, pos)) != std::string_view::npos;
       pos += core.size()) {
    ++count;
    if (!all) break;
  }
  return count;
}

json::Value extract_literal(std::string_view text, const LiteralPattern& literal, bool all) {
  const std::size_t matches = count_matches(text, literal, all);
  // Every match equals the core, so the single form returns the core or an empty value, and the
  // `all` form repeats the core once per match.
  if (!all) return matches > 0 ? json::Value(literal.core) : json::Value();
  return json::Array(matches, json::Value(literal.core));
}

struct Language {
  std::string_view code;
  std::array<std::string_view, 8> words;
};

// Ties go to the earlier language.
constexpr std::array<Language, 5> kLanguages = {{
    {"en", {"the", "and", "is", "of", "to", "in", "that", "it"}},
    {"fr", {"le", "la", "les", "et", "est", "un", "une", "des"}},
    {"es", {"el", "la", "los", "y", "es", "un", "una", "de"}},
    {"de", {"der", "die", "das", "und", "ist", "ein", "eine", "nicht"}},
    {"it", {"il", "la", "che", "di", "e", "un", "una", "per"}},
}};

// The language whose stop words occur most often, and its share of all
// stop-word hits; "und" and 0 when there are none.
std::pair<std::string_view, double> detect_language(std::string_view text) {
  std::array<std::size_t, kLanguages.size()> counts{};
  for (const std::string& token : text::tokenize(text)) {
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
      // A token listed by several languages counts for each of them. For example, "la casa es la"
      // scores 2 for fr, 3 for es and 2 for it, giving es with 3/7.
      for (std::string_view word : kLanguages[i].words) counts[i] += token == word;
    }
  }
  std::size_t best = 0, total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    // The strict comparison keeps the earlier language on a tie.
    if (counts[i] > counts[best]) best = i;
  }
  if (total == 0) return {"und", 0.0};
  return {kLanguages[best].code, static_cast<double>(counts[best]) / static_cast<double>(total)};
}

}  // namespace

}  // namespace quennal::components
