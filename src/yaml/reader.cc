/*
 * Reads one YAML document into a JSON value. read_yaml refuses oversized text, rejects bytes that
 * are not allowed characters, and then feeds each parser event to a DocumentBuilder until the
 * stream ends. DocumentBuilder counts documents, tracks anchors, and hands collections and scalars
 * to TreeBuilder. TreeBuilder keeps a stack of open collections and attaches each finished value
 * to its parent, or makes it the root. While any anchor's node is open, events are also recorded
 * into one shared list; each alias replays its anchor's span into the tree and is charged against
 * the alias limits.
 */
#include "yaml/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/excerpt.h"
#include "base/hash.h"
#include "text/utf8.h"
#include "yaml/parser.h"

namespace quennal::yaml {

namespace {

using Failure = std::unexpected<std::string>;

using yaml::at;
using yaml::Event;
using yaml::Mark;

std::optional<std::string> unreadable_character(std::string_view text);

// Values and bytes of scalar text (keys included) in a built node.
struct Totals {
  std::size_t values = 0;
  std::size_t bytes = 0;
  // Adds a child's totals into its parent's; also used to charge alias expansions.
  Totals& operator+=(const Totals& more) {
    values += more.values;
    bytes += more.bytes;
    return *this;
  }
};

// The document's value under construction: the open collections, innermost
// last, each gathering its finished children.
class TreeBuilder {
 public:
  // True only inside a mapping with no pending key, so the next scalar becomes a key; with nothing
  // open, a scalar is the root value.
  bool expects_key() const {
    return !open_.empty() && open_.back().is_mapping && !open_.back().key;
  }
  // Fails for a collection in a key's place or beyond kMaxYamlDepth.
  std::expected<void, std::string> open(bool is_mapping, Mark mark);
  // Closes the innermost collection and returns its totals.
  Totals close();
  // A scalar's text as the awaited key, or as a value typed when `typed`.
  void add_scalar(std::string_view text, bool typed);
  std::size_t depth() const { return open_.size(); }
  // Empty until a value completes with no collection open.
  std::optional<json::Value>& root() { return root_; }

 private:
  // A mapping fills only members and key, a sequence only items. A collection counts itself as one
  // value, and a key adds its bytes but no value, so {a: 1} totals two values and two bytes.
  struct Collection {
    bool is_mapping;
    json::Array items;
    std::vector<json::Object::Member> members;
    std::optional<std::string> key;  // a mapping's key awaiting its value
    Totals totals{1, 0};             // itself and its children so far
  };

  void complete(json::Value value, const Totals& totals);

  // Innermost last; complete attaches finished values to back().
  std::vector<Collection> open_;
  std::optional<json::Value> root_;
};

// Builds the document from parser events. The events of anchored nodes are
// recorded once (nested anchors share the record) and replayed for each
// alias, so only the expansions themselves cost memory, and they are bounded
// by kMaxAliasedValues and kMaxAliasedBytes.
class DocumentBuilder {
 public:
  std::expected<void, std::string> add(Event event);
  // The document's value, or the error for a stream without a document.
  std::expected<json::Value, std::string> finish();

 private:
  // Events recorded while some anchor's node is open, replayed by replay.
  struct Recorded {
    enum class Kind : std::uint8_t { kText, kTypedText, kSequence, kMapping, kEnd, kAlias };
    Kind kind;
    std::size_t offset = 0;  // text: its start in recorded_text_; alias: its anchor's index
    std::size_t length = 0;  // text: its length
  };
  struct Anchor {
    // A half-open range: end is recorded_.size() when the anchor is defined.
    std::size_t begin, end;  // its node's events in recorded_
    Totals totals;           // what one expansion adds
    // Collections are always defined with false, so an alias of one can never stand as a key.
    bool names_string;       // whether an alias of it may stand as a key
  };
  struct OpenAnchor {
    std::string name;
    // end_collection compares this with the depth read before closing, which picks out the
    // anchored collection's own end.
    std::size_t depth;  // the tree's depth with the anchored collection open
    std::size_t begin;
  };

  std::expected<void, std::string> start_document(const Event& event);
  std::expected<void, std::string> start_collection(Event event);
  void end_collection();
  void add_scalar(Event event);
  std::expected<void, std::string> add_alias(const Event& event);
  std::expected<void, std::string> replay(const Anchor& anchor, Mark mark);
  void record(Recorded::Kind kind, std::size_t offset = 0, std::size_t length = 0);
  void define(std::string name, std::size_t begin, const Totals& totals, bool names_string);

  // Counts kDocumentStart events; only the first is accepted.
  int documents_ = 0;
  TreeBuilder tree_;
  std::vector<OpenAnchor> open_anchors_;
  std::vector<Recorded> recorded_;
  std::string recorded_text_;  // the recorded scalars' texts, one after another
  std::vector<Anchor> anchors_;
  TextMap<std::size_t> anchor_by_name_;
  // A sum over every alias in the document, not a per-alias figure.
  Totals aliased_;
};

}  // namespace

// The size limit is checked before any scan of the text, and the character check runs before
// parsing, so the parser never sees a refused byte.
std::expected<json::Value, std::string> read_yaml(std::string_view text) {
  if (text.size() > kMaxYamlBytes) {
    return Failure("YAML text of more than " + std::to_string(kMaxYamlBytes) + " bytes");
  }
  if (auto error = unreadable_character(text)) return Failure(std::move(*error));
  yaml::Parser parser(text);
  DocumentBuilder builder;
  for (;;) {
    auto event = parser.next();
    if (!event) return Failure(std::move(event.error()));
    // The stream end returns the built root; a second document has already failed in
    // start_document.
    if (event->kind == Event::Kind::kStreamEnd) return builder.finish();
    if (auto added = builder.add(std::move(*event)); !added)
      return Failure(std::move(added.error()));
  }
}

namespace {

// The first byte that starts no well-formed character ("invalid UTF-8") or
// a character YAML does not allow in its text; C counts bytes.
std::optional<std::string> unreadable_character(std::string_view text) {
  // Marks bytes below 0x20, with the high bit set, or equal to 0x7F; printable ASCII is never
  // marked, so the loop visits only bytes that need a closer look.
  const auto outside_printable_ascii = [](std::uint64_t word) {
    return bytes::bytes_below(word, 0x20) | bytes::high_bytes(word) |
           bytes::equal_bytes(word, 0x7F);
  };
  for (std::size_t pos = bytes::find_marked(text, 0, outside_printable_ascii); pos < text.size();
       pos = bytes::find_marked(text, pos, outside_printable_ascii)) {
    const char byte = text[pos];
    // Line feed, tab and carriage return are the ASCII controls YAML text may hold.
    if (byte == '\n' || byte == '\t' || byte == '\r') {
      ++pos;
      continue;
    }
    const text::Utf8Sequence sequence = text::decode_utf8(text, pos);
    const char32_t c = sequence.c;
    // C0 and C1 controls and DEL, except U+0085 (next line), plus the noncharacters U+FFFE and
    // U+FFFF. An invalid sequence is reported as invalid UTF-8 whatever c holds.
    const bool control =
        c < 0x20 || (c >= 0x7F && c <= 0x9F && c != 0x85) || c == 0xFFFE || c == 0xFFFF;
    if (sequence.valid && !control) {
      pos += sequence.length;
      continue;
    }
    const std::string_view before = text.substr(0, pos);
    // For "a\nb" followed by a refused byte at pos 3, line_start is 2, the line is 2, and the
    // column is 3 - 2 + 1 = 2.
    const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
    const Mark mark{static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
                    pos - line_start + 1};
    return at(sequence.valid ? "control characters are not allowed" : "invalid UTF-8", mark);
  }
  return std::nullopt;
}

std::expected<void, std::string> TreeBuilder::open(bool is_mapping, Mark mark) {
  // A collection cannot be a mapping key.
  if (expects_key()) return Failure(at("mapping keys must be scalars", mark));
  if (open_.size() >= kMaxYamlDepth) {
    return Failure(at("YAML nesting deeper than " + std::to_string(kMaxYamlDepth), mark));
  }
  // Its totals start at {1, 0}, counting the collection itself.
  open_.push_back(Collection{.is_mapping = is_mapping});
  return {};
}

// Precondition: a collection is open. Its totals reach the parent through complete, and are
// returned so an anchor can remember them.
Totals TreeBuilder::close() {
  Collection done = std::move(open_.back());
  open_.pop_back();
  json::Value value = done.is_mapping
                          ? json::Value(json::Object::from_members(std::move(done.members)))
                          : json::Value(std::move(done.items));
  complete(std::move(value), done.totals);
  return done.totals;
}

void TreeBuilder::add_scalar(std::string_view text, bool typed) {
  if (expects_key()) {
    // Keys keep their text untyped, so "1: x" gives the key "1".
    open_.back().key.emplace(text);
    open_.back().totals.bytes += text.size();
    return;
  }
  // Each value counts one plus its bytes; for example, true adds {1, 4}.
  complete(typed ? plain_scalar_value(text) : json::Value(text), {1, text.size()});
}

// When the parent is a mapping, its key is always set here. open refuses a collection in a key's
// place, and add_scalar keeps a key's scalar, so a value completes only after its key.
void TreeBuilder::complete(json::Value value, const Totals& totals) {
  if (open_.empty()) {
    root_ = std::move(value);
    return;
  }
  Collection& parent = open_.back();
  parent.totals += totals;
  if (parent.is_mapping) {
    parent.members.emplace_back(std::move(*parent.key), std::move(value));
    parent.key.reset();
  } else {
    parent.items.push_back(std::move(value));
  }
}

// Document ends need no work here.
std::expected<void, std::string> DocumentBuilder::add(Event event) {
  switch (event.kind) {
    case Event::Kind::kDocumentStart: return start_document(event);
    case Event::Kind::kMappingStart:
    case Event::Kind::kSequenceStart: return start_collection(std::move(event));
    case Event::Kind::kCollectionEnd: end_collection(); return {};
    case Event::Kind::kScalar: add_scalar(std::move(event)); return {};
    case Event::Kind::kAlias: return add_alias(event);
    default: return {};
  }
}

std::expected<json::Value, std::string> DocumentBuilder::finish() {
  if (!tree_.root()) return Failure("no YAML document in the text");
  return std::move(*tree_.root());
}

std::expected<void, std::string> DocumentBuilder::start_document(const Event& event) {
  if (++documents_ == 1) return {};
  return Failure(at("more than one YAML document in the text", event.mark));
}

// The collection is opened first, so a failed open leaves no anchor behind. The anchor's begin is
// the index its start record takes, and recording runs only while some anchor is open, so nested
// anchors share one record.
std::expected<void, std::string> DocumentBuilder::start_collection(Event event) {
  const bool is_mapping = event.kind == Event::Kind::kMappingStart;
  if (auto opened = tree_.open(is_mapping, event.mark); !opened) return opened;
  if (!event.anchor.empty())
    open_anchors_.push_back({std::string(event.anchor), tree_.depth(), recorded_.size()});
  if (!open_anchors_.empty())
    record(is_mapping ? Recorded::Kind::kMapping : Recorded::Kind::kSequence);
  return {};
}

// Depth is read before close so it matches the OpenAnchor's depth. kEnd is recorded before define,
// so the anchor's span includes its own end.
void DocumentBuilder::end_collection() {
  const std::size_t depth = tree_.depth();
  if (!open_anchors_.empty()) record(Recorded::Kind::kEnd);
  const Totals totals = tree_.close();
  if (!open_anchors_.empty() && open_anchors_.back().depth == depth) {
    OpenAnchor done = std::move(open_anchors_.back());
    open_anchors_.pop_back();
    define(std::move(done.name), done.begin, totals, false);
  }
}

void DocumentBuilder::add_scalar(Event event) {
  const std::string_view text = event.text;
  // Only plain scalars in value places are typed; a key keeps its text.
  const bool typed = !tree_.expects_key() && event.plain;
  const std::size_t begin = recorded_.size();
  // A scalar is recorded when it is anchored itself or lies inside an anchored collection.
  if (!event.anchor.empty() || !open_anchors_.empty()) {
    record(typed ? Recorded::Kind::kTypedText : Recorded::Kind::kText, recorded_text_.size(),
           text.size());
    recorded_text_.append(text);
  }
  tree_.add_scalar(text, typed);
  if (!event.anchor.empty()) {
    // An alias may stand as a key only when the scalar would type to a string: &a 12 types to a
    // number and cannot, while &a '12' can.
    const bool names_string = !typed || plain_scalar_value(text).is_string();
    define(std::string(event.anchor), begin, {1, text.size()}, names_string);
  }
}

std::expected<void, std::string> DocumentBuilder::add_alias(const Event& event) {
  const std::string_view name = event.text;
  const Mark mark = event.mark;
  // Anchors are defined only when their node completes, so an alias inside its own anchored node
  // finds no such anchor, or an earlier anchor of the same name.
  const auto found = anchor_by_name_.find(name);
  if (found == anchor_by_name_.end())
    return Failure(at("unknown alias '" + excerpt(name) + "'", mark));
  const Anchor& anchor = anchors_[found->second];
  // An anchor's totals already include the aliases expanded inside its node, so this one charge
  // covers the nested replays. The limits are checked before anything is built.
  aliased_ += anchor.totals;
  if (aliased_.values > kMaxAliasedValues) {
    return Failure(
        at("aliases expand to more than " + std::to_string(kMaxAliasedValues) + " values", mark));
  }
  if (aliased_.bytes > kMaxAliasedBytes) {
    return Failure(
        at("aliases expand to more than " + std::to_string(kMaxAliasedBytes) + " bytes", mark));
  }
  if (tree_.expects_key() && !anchor.names_string) {
    return Failure(at("an alias used as a mapping key must name a string", mark));
  }
  // Inside an open anchor only the alias itself is recorded, by anchor index; the events replayed
  // below are not recorded again.
  if (!open_anchors_.empty()) record(Recorded::Kind::kAlias, found->second);
  return replay(anchor, mark);
}

// Builds the anchored node again from its recorded events, the aliases among
// them included; nesting bounds the aliases open at once.
std::expected<void, std::string> DocumentBuilder::replay(const Anchor& anchor, Mark mark) {
  struct Span {
    std::size_t at, end;
  };
  // Spans live on an explicit stack, and each nested alias pushes its anchor's span, so expansion
  // never recurses.
  std::vector<Span> spans{{anchor.begin, anchor.end}};
  while (!spans.empty()) {
    Span& span = spans.back();
    if (span.at == span.end) {
      spans.pop_back();
      continue;
    }
    const Recorded& event = recorded_[span.at++];
    switch (event.kind) {
      case Recorded::Kind::kText:
      case Recorded::Kind::kTypedText:
        tree_.add_scalar(std::string_view(recorded_text_).substr(event.offset, event.length),
                         event.kind == Recorded::Kind::kTypedText);
        break;
      case Recorded::Kind::kSequence:
      case Recorded::Kind::kMapping:
        // Opens fail as in start_collection, and the failure is reported at the alias's mark.
        if (auto opened = tree_.open(event.kind == Recorded::Kind::kMapping, mark); !opened)
          return opened;
        break;
      case Recorded::Kind::kEnd: tree_.close(); break;
      case Recorded::Kind::kAlias: {
        const Anchor& inner = anchors_[event.offset];
        spans.push_back({inner.begin, inner.end});
        break;
      }
    }
  }
  return {};
}

void DocumentBuilder::record(Recorded::Kind kind, std::size_t offset, std::size_t length) {
  recorded_.push_back({kind, offset, length});
}

void DocumentBuilder::define(std::string name, std::size_t begin, const Totals& totals,
                             bool names_string) {
  // end is the record count now, so the span holds everything recorded since begin.
  anchors_.push_back({begin, recorded_.size(), totals, names_string});
  // A redefined name points later aliases at the new anchor, while earlier kAlias records keep the
  // old index.
  anchor_by_name_.insert_or_assign(std::move(name), anchors_.size() - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Core-schema typing of plain scalars.

namespace {

using ascii::is_digit;

// The length of the run of ASCII digits starting at from; 0 when there is none.
std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - from;
}

// Digits in the given radix; too large for 64 bits becomes a float. Null
// when a character is not a digit of the radix.
json::Value radix_integer(std::string_view digits, int radix) {
  if (digits.empty()) return nullptr;
  std::uint64_t value = 0;
  double approximate = 0;
  bool overflow = false;
  for (char c : digits) {
    const std::optional<unsigned> hex = ascii::hex_digit(c);
    // A digit outside the radix, such as 8 in an octal, gives null, and plain_scalar_value then
    // keeps the text as a string.
    if (!hex || static_cast<int>(*hex) >= radix) return nullptr;
    const int digit = static_cast<int>(*hex);
    approximate = approximate * radix + digit;
    // Checks, before multiplying, whether value * radix + digit would pass 2^64 - 1. For 0x
    // followed by 1 and sixteen zeros, value is 2^60 at the last digit, which exceeds (2^64 - 1) /
    // 16 = 2^60 - 1, so the result is the double 2^64 taken from approximate.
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
  // All digits: an integer, unless it does not fit.
  if (whole == body.size() && whole > 0) {
    std::uint64_t magnitude = 0;
    // from_chars fails beyond 64 bits, and the double parse below then takes over.
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec == std::errc()) {
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      if (!negative) return json::Value(magnitude);
      // Magnitudes up to 2^63 fit in int64 once negated: -9223372036854775808 becomes the minimum
      // int64, and one more falls to a double. "-0" gives the integer 0.
      if (magnitude <= kMostNegative) return json::Value(static_cast<std::int64_t>(0 - magnitude));
    }
  } else {
    // Accepts digits, an optional point with digits, and an optional exponent, with at least one
    // digit around the point: ".5", "5." and "1e3" pass, while "." and "1e" do not.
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
  // On out of range, number stays unset, so a negative exponent is read as underflow to 0 and
  // anything else as overflow to infinity: 1e400 is infinity, 1e-400 is 0.
  if (ec == std::errc::result_out_of_range) {
    const bool tiny =
        body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
    number = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return json::Value(negative ? -number : number);
}

// The number a plain scalar spells, or null.
json::Value core_number(std::string_view text) {
  // Only the unsigned .nan spellings.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return json::Value(std::numeric_limits<double>::quiet_NaN());
  }
  // Only the lowercase 0o and 0x prefixes, unsigned, with at least one character after them.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    return radix_integer(text.substr(2), text[1] == 'o' ? 8 : 16);
  }
  std::string_view body = text;
  // Only '-' negates; a leading '+' is dropped.
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double infinity = std::numeric_limits<double>::infinity();
    return json::Value(negative ? -infinity : infinity);
  }
  return decimal_number(body, negative);
}

}  // namespace

json::Value plain_scalar_value(std::string_view text) {
  // Empty text, as an empty node gives, types to null.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return json::Value(nullptr);
  }
  if (text == "true" || text == "True" || text == "TRUE") return json::Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return json::Value(false);
  const char first = text[0];
  // Text starting any other way cannot spell a number and skips core_number; a null from
  // core_number leaves the text a string.
  if (is_digit(first) || first == '-' || first == '+' || first == '.') {
    json::Value number = core_number(text);
    if (!number.is_null()) return number;
  }
  return json::Value(text);
}

}  // namespace quennal::yaml
