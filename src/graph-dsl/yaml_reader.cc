/*
 * Parses YAML text into a JSON value in one pass over libfyaml's event stream. read_yaml first
 * rejects invalid UTF-8, then pulls events from an EventSource and hands each one to a
 * DocumentBuilder, stopping at the first error. The builder keeps a stack of open collections and
 * a table of anchored values. Each closed collection or scalar is placed in its parent or becomes
 * the root. The core-schema helpers at the end of the file type the plain scalars.
 */
#include "graph-dsl/yaml_reader.h"

#include <libfyaml.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quennal::dsl {

namespace {

using Failure = std::unexpected<std::string>;

// Declared ahead so that read_yaml can call it before its definition further down.
std::optional<std::string> invalid_utf8(std::string_view text);

// libfyaml's event parser over one text, its diagnostics collected instead
// of printed.
class EventSource {
 public:
  explicit EventSource(std::string_view text);
  ~EventSource();
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // An event must be freed through the parser that produced it, so the deleter keeps that parser.
  struct EventDeleter {
    fy_parser* parser;
    void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
  };
  using Event = std::unique_ptr<fy_event, EventDeleter>;

  // The next event; null at the end of the stream or on a syntax error.
  Event next() { return Event(fy_parser_parse(parser_), EventDeleter{parser_}); }
  // The syntax error that stopped the stream, if any.
  std::optional<std::string> error() const;

 private:
  // Both handles are created in the constructor and destroyed in the destructor; the parser
  // reports its diagnostics into diag_.
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

// Builds the document's value from parser events, one event at a time.
class DocumentBuilder {
 public:
  std::expected<void, std::string> add(const fy_event& event);
  // The document's value, or the error for a stream without a document.
  std::expected<json::Value, std::string> finish();

 private:
  // One collection still open: a mapping fills members, a sequence fills items.
  struct Collection {
    bool is_mapping;
    std::string anchor;  // empty when the collection has none
    json::Array items;
    std::vector<json::Object::Member> members;
    std::optional<std::string> key;  // a mapping's key awaiting its value
    std::size_t size = 1;            // values built so far, itself included
  };
  // A value recorded under an anchor, with its size, so that each alias of it can be charged
  // toward kMaxAliasedValues.
  struct Anchored {
    json::Value value;
    std::size_t size;
  };

  // True when the next value in the innermost open mapping would be a key, that is, when no key
  // awaits its value.
  bool expects_key() const { return !open_.empty() && open_.back().is_mapping && !open_.back().key; }
  std::expected<void, std::string> start_document(const fy_event& event);
  std::expected<void, std::string> open(const fy_event& event, bool is_mapping, fy_token* anchor);
  void close();
  void add_scalar(const fy_event& event);
  std::expected<void, std::string> add_alias(const fy_event& event);
  void complete(json::Value value, std::size_t size, std::string_view anchor);

  // Counts document-start events so that a second document can be refused.
  int documents_ = 0;
  std::optional<json::Value> root_;
  std::vector<Collection> open_;
  std::unordered_map<std::string, Anchored> anchors_;
  // Running total of the sizes of every alias expansion in the document.
  std::size_t aliased_values_ = 0;
};

// A null token, or one whose text is null, reads as the empty string.
std::string_view token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text == nullptr ? std::string_view() : std::string_view(text, length);
}

std::string at_event(std::string description, const fy_event& event) {
  // The start mark is zero-based, so one is added to the line and to the column for the message.
  const fy_mark* mark = fy_event_start_mark(const_cast<fy_event*>(&event));
  if (mark == nullptr) return description;
  return description + " at line " + std::to_string(mark->line + 1) + " column " +
         std::to_string(mark->column + 1);
}

// Either the non-specific tag or the full core-schema string tag keeps a plain scalar as a string.
bool is_string_tag(fy_token* tag) {
  std::string_view text = token_text(tag);
  return text == "!" || text == "tag:yaml.org,2002:str";
}

}  // namespace

std::expected<json::Value, std::string> read_yaml(std::string_view text) {
  // libfyaml never returns from some directives holding invalid UTF-8.
  if (auto error = invalid_utf8(text)) return Failure(std::move(*error));
  EventSource source(text);
  DocumentBuilder builder;
  // Each event goes to the builder as soon as it is read; the first builder error ends reading
  // before the stream does.
  while (auto event = source.next()) {
    if (auto added = builder.add(*event); !added) return Failure(std::move(added.error()));
  }
  // A null event may mean a syntax error rather than the end, so the parser's error is checked
  // before the builder's result is taken.
  if (auto error = source.error()) return Failure(std::move(*error));
  return builder.finish();
}

namespace {

// "invalid UTF-8 at line L column C" (C counts bytes) for the first byte that
// starts no well-formed character.
std::optional<std::string> invalid_utf8(std::string_view text) {
  // U8_NEXT works on int32_t offsets, so the size is narrowed. Columns count bytes from the start
  // of the current line.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::size_t line = 1, line_start = 0;
  for (std::int32_t at = 0; at < size;) {
    const std::int32_t start = at;
    UChar32 c;
    // c comes back negative for an ill-formed sequence. Example: for "a\n" followed by one bad
    // byte, the bad byte is at offset 2, the line is 2 and line_start is 2, so the column is 1.
    U8_NEXT(bytes, at, size, c);
    if (c < 0) {
      return "invalid UTF-8 at line " + std::to_string(line) + " column " +
             std::to_string(static_cast<std::size_t>(start) - line_start + 1);
    }
    if (c == '\n') {
      ++line;
      line_start = static_cast<std::size_t>(at);
    }
  }
  return std::nullopt;
}

EventSource::EventSource(std::string_view text) {
  fy_diag_cfg diag_config;
  fy_diag_cfg_default(&diag_config);
  // A null file and a no-op output function keep libfyaml from printing; errors are collected
  // instead and read back by error().
  diag_config.fp = nullptr;
  diag_config.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  diag_ = fy_diag_create(&diag_config);
  // A failure to create the diagnostics object is reported as out of memory.
  if (diag_ == nullptr) throw std::bad_alloc();
  fy_diag_set_collect_errors(diag_, true);

  fy_parse_cfg config{};
  config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
  config.diag = diag_;
  parser_ = fy_parser_create(&config);
  // On a failed setup, what was created is destroyed here, because the destructor does not run
  // when the constructor throws.
  if (parser_ == nullptr || fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
    fy_parser_destroy(parser_);
    fy_diag_destroy(diag_);
    throw std::bad_alloc();
  }
}

EventSource::~EventSource() {
  fy_parser_destroy(parser_);
  fy_diag_destroy(diag_);
}

std::optional<std::string> EventSource::error() const {
  void* iterator = nullptr;
  // Only the first collected error is reported.
  if (fy_diag_error* error = fy_diag_errors_iterate(diag_, &iterator)) {
    return std::string(error->msg) + " at line " + std::to_string(error->line) + " column " +
           std::to_string(error->column);
  }
  // A stream error with no collected message gets a generic text.
  if (fy_parser_get_stream_error(parser_)) return "invalid YAML";
  return std::nullopt;
}

std::expected<void, std::string> DocumentBuilder::add(const fy_event& event) {
  // Other event types, such as stream start and document end, change nothing.
  switch (event.type) {
    case FYET_DOCUMENT_START: return start_document(event);
    case FYET_MAPPING_START: return open(event, true, event.mapping_start.anchor);
    case FYET_SEQUENCE_START: return open(event, false, event.sequence_start.anchor);
    case FYET_MAPPING_END:
    case FYET_SEQUENCE_END: close(); return {};
    case FYET_SCALAR: add_scalar(event); return {};
    case FYET_ALIAS: return add_alias(event);
    default: return {};
  }
}

std::expected<json::Value, std::string> DocumentBuilder::finish() {
  // Without a completed top-level value there is nothing to return.
  if (!root_) return Failure("no YAML document in the text");
  return std::move(*root_);
}

std::expected<void, std::string> DocumentBuilder::start_document(const fy_event& event) {
  // The count rises on each document start, so the error points at the second document.
  if (++documents_ > 1) return Failure(at_event("more than one YAML document in the text", event));
  return {};
}

std::expected<void, std::string> DocumentBuilder::open(const fy_event& event, bool is_mapping,
                                                       fy_token* anchor) {
  // A collection arriving where a mapping key is expected is refused, since keys must be scalars.
  if (expects_key()) return Failure(at_event("mapping keys must be scalars", event));
  // The check comes before the push, so at most kMaxYamlDepth collections are ever open at once.
  if (open_.size() >= static_cast<std::size_t>(kMaxYamlDepth)) {
    return Failure(at_event("YAML nesting deeper than " + std::to_string(kMaxYamlDepth), event));
  }
  open_.push_back(Collection{.is_mapping = is_mapping, .anchor = std::string(token_text(anchor))});
  return {};
}

void DocumentBuilder::close() {
  // The collection leaves the stack before it is completed, so complete sees its parent as the
  // innermost open collection.
  Collection done = std::move(open_.back());
  open_.pop_back();
  json::Value value = done.is_mapping ? json::Value(json::Object::from_members(std::move(done.members)))
                                      : json::Value(std::move(done.items));
  complete(std::move(value), done.size, done.anchor);
}

void DocumentBuilder::add_scalar(const fy_event& event) {
  const fy_event_scalar_data& scalar = event.scalar;
  std::string_view text = token_text(scalar.value);
  if (expects_key()) {
    // A key is kept as its text whatever its style; an anchored key is recorded as a string of
    // size one.
    open_.back().key.emplace(text);
    if (scalar.anchor != nullptr) anchors_[std::string(token_text(scalar.anchor))] = {json::Value(text), 1};
    return;
  }
  // Style and tag decide the typing together: a plain scalar tagged as a string stays text.
  const bool is_plain = fy_token_scalar_style(scalar.value) == FYSS_PLAIN && !is_string_tag(scalar.tag);
  complete(is_plain ? plain_scalar_value(text) : json::Value(text), 1, token_text(scalar.anchor));
}

std::expected<void, std::string> DocumentBuilder::add_alias(const fy_event& event) {
  std::string_view name = token_text(event.alias.anchor);
  // An alias can only name an anchor that is already completed. An anchor on a collection that is
  // still open is not yet in the table.
  auto found = anchors_.find(std::string(name));
  if (found == anchors_.end()) {
    return Failure(at_event("unknown alias '" + std::string(name) + "'", event));
  }
  const Anchored& anchored = found->second;
  // The charge comes before the copy, so nested aliases fail as soon as the running total passes
  // the limit. Example: an anchored list of three scalars has size 4, so each alias of it adds 4.
  aliased_values_ += anchored.size;
  if (aliased_values_ > kMaxAliasedValues) {
    return Failure(at_event(
        "aliases expand to more than " + std::to_string(kMaxAliasedValues) + " values", event));
  }
  // Used as a key, only a string value is accepted; the key takes a copy of its text.
  if (expects_key()) {
    const std::string* key = anchored.value.if_string();
    if (key == nullptr) return Failure(at_event("an alias used as a mapping key must name a string", event));
    open_.back().key = *key;
    return {};
  }
  // The copy is not anchored again, and its size still counts toward the parent's size.
  complete(anchored.value, anchored.size, {});
  return {};
}

void DocumentBuilder::complete(json::Value value, std::size_t size, std::string_view anchor) {
  // A later anchor with the same name replaces the earlier one, so later aliases see the newer
  // value.
  if (!anchor.empty()) anchors_[std::string(anchor)] = {value, size};
  if (open_.empty()) {
    root_ = std::move(value);
    return;
  }
  Collection& parent = open_.back();
  // The parent grows by the child's whole size, so a closed collection counts every value beneath
  // it.
  parent.size += size;
  if (parent.is_mapping) {
    // A key is set by this point: a mapping with no pending key sends scalars and aliases to key
    // handling and refuses collections.
    parent.members.emplace_back(std::move(*parent.key), std::move(value));
    parent.key.reset();
  } else {
    parent.items.push_back(std::move(value));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Core-schema typing of plain scalars.

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - from;
}

// The letters a to f in either case count as 10 to 15. 99 marks any other character and exceeds
// every radix, so radix_integer rejects it.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits in the given radix; too large for 64 bits becomes a float. Null
// when a character is not a digit of the radix.
json::Value radix_integer(std::string_view digits, int radix) {
  if (digits.empty()) return nullptr;
  std::uint64_t value = 0;
  double approximate = 0;
  bool overflow = false;
  for (char c : digits) {
    const int digit = digit_value(c);
    if (digit >= radix) return nullptr;
    // The double is built alongside the exact value so that it is ready if the 64-bit value
    // overflows.
    approximate = approximate * radix + digit;
    // The test runs before the multiply, because value*radix+digit fits only while value is at
    // most (max-digit)/radix. Once overflow is set it stays set.
    overflow = overflow || value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix;
    value = value * radix + digit;
  }
  return overflow ? json::Value(approximate) : json::Value(value);
}

// [0-9]+ or the float forms, without their sign, as a number of that sign;
// null when the text has neither form.
json::Value decimal_number(std::string_view body, bool negative) {
  const std::size_t whole = count_digits(body, 0);
  std::size_t end = whole;
  // All digits takes the integer path. Example: "-9223372036854775808" has magnitude 2^63, which
  // still fits as the most negative int64.
  if (whole == body.size() && whole > 0) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc()) {
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (!negative) return json::Value(magnitude);
      // Larger negative magnitudes, and any error from the integer from_chars, fall through to the
      // float parse below.
      if (magnitude <= kMostNegative) return json::Value(static_cast<std::int64_t>(0 - magnitude));
    }
  } else {
    // Otherwise the text must be digits, an optional fraction and an optional exponent. At least
    // one digit must stand before or after the point, so "." alone fails while ".5" and "5." pass.
    std::size_t fraction = 0;
    if (end < body.size() && body[end] == '.') {
      fraction = count_digits(body, end + 1);
      end += 1 + fraction;
    }
    if (whole == 0 && fraction == 0) return nullptr;
    if (end < body.size() && (body[end] == 'e' || body[end] == 'E')) {
      std::size_t exponent = end + 1;
      if (exponent < body.size() && (body[exponent] == '+' || body[exponent] == '-')) ++exponent;
      const std::size_t exponent_digits = count_digits(body, exponent);
      if (exponent_digits == 0) return nullptr;
      end = exponent + exponent_digits;
    }
    if (end != body.size()) return nullptr;
  }
  double number = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), number);
  // An out-of-range result counts as underflow when the exponent is negative, giving zero, and as
  // overflow otherwise, giving infinity. The sign is applied afterwards.
  if (ec == std::errc::result_out_of_range) {
    const bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
    number = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return json::Value(negative ? -number : number);
}

// The number a plain scalar spells, or null.
json::Value core_number(std::string_view text) {
  // A NaN takes no sign, and only these three spellings match.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return json::Value(std::numeric_limits<double>::quiet_NaN());
  }
  // The "0o" and "0x" forms take no sign and need at least one character after the prefix. A
  // character that is not a digit of the radix makes the whole scalar a string.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    return radix_integer(text.substr(2), text[1] == 'o' ? 8 : 16);
  }
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  // One leading sign is stripped, and only "-" makes the result negative, so "+5" reads as 5.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double infinity = std::numeric_limits<double>::infinity();
    return json::Value(negative ? -infinity : infinity);
  }
  return decimal_number(body, negative);
}

}  // namespace

json::Value plain_scalar_value(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return json::Value(nullptr);
  }
  if (text == "true" || text == "True" || text == "TRUE") return json::Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return json::Value(false);
  const char first = text[0];
  // Only text that starts like a number is tried. A null result means it is not a number, and the
  // text stays a string.
  if (is_digit(first) || first == '-' || first == '+' || first == '.') {
    json::Value number = core_number(text);
    if (!number.is_null()) return number;
  }
  return json::Value(text);
}

}  // namespace quennal::dsl
