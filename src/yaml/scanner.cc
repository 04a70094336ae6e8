/*
 * Turns YAML text into tokens held in a queue that peek fills lazily and take empties. A token
 * that may still start an implicit key is held back until a ':' claims it or the key goes stale;
 * fetch_value then inserts the KEY token, and roll_indent a block collection start, at the saved
 * position. Block indentation lives in indent_ and the indents_ stack, which produce collection
 * starts and kBlockEnd tokens. Flow nesting lives in flow_is_mapping_, with one simple-key slot
 * per level in simple_keys_. The first failure is kept in error_ and returned by every later peek.
 */
#include "yaml/scanner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "text/utf8.h"
#include "yaml/limits.h"

namespace quennal::yaml {

namespace {

// How far, in characters, an implicit key may reach from its start to its ':'.
constexpr std::size_t kMaxImplicitKeyCharacters = 1024;

// Characters allowed between the '!'s of a named tag handle such as !e!.
bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

// A scalar's text: a view of the input while it is one piece of it, else a
// copy the scanner keeps for the tokens to view.
class Scanner::ScalarText {
 public:
  // owned_ is a deque, so strings added to it stay in place while tokens view them.
  explicit ScalarText(std::deque<std::string>& owned) : owned_(owned) {}

  // Appends a piece of the input.
  void add_input(std::string_view piece) {
    // Without a copy, a piece adjacent in memory to the view extends it: the plain scalar "a b"
    // arrives as "a", " " and "b" and stays one view of the input.
    if (copy_ == nullptr) {
      // An empty view takes the piece as it is, with nothing lost.
      if (view_.empty()) {
        view_ = piece;
        return;
      }
      if (piece.empty()) return;
      if (view_.data() + view_.size() == piece.data()) {
        view_ = std::string_view(view_.data(), view_.size() + piece.size());
        return;
      }
    }
    add(piece);
  }
  // Text that is not in the input, such as an escape or a folded space, forces a copy that starts
  // from the view gathered so far; later pieces append to it.
  void add(std::string_view more) {
    if (more.empty()) return;
    if (copy_ == nullptr) copy_ = &owned_.emplace_back(view_);
    copy_->append(more);
  }
  std::string_view view() const { return copy_ == nullptr ? view_ : std::string_view(*copy_); }

 private:
  std::deque<std::string>& owned_;
  std::string_view view_;
  std::string* copy_ = nullptr;
};

std::string at(std::string_view description, Mark mark) {
  return std::string(description) + " at line " + std::to_string(mark.line) + " column " +
         std::to_string(mark.column);
}

Scanner::Scanner(std::string_view text) : text_(text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // A UTF-8 byte order mark is skipped and never becomes text.
  if (text_.starts_with(kBom)) pos_ = kBom.size();
}

std::expected<const Token*, std::string> Scanner::peek() {
  // A false return without an error means no token can come any more, and it is reported as an end
  // of stream inside a flow collection.
  if (!error_ && !fetch_more_tokens() && !error_) {
    error_ = yaml::at("found unexpected end of stream inside a flow collection", mark_);
  }
  // The error is sticky: once set, no more tokens are fetched.
  if (error_) return std::unexpected(*error_);
  return &tokens_.front();
}

// Precondition: peek succeeded, so the queue holds a token. tokens_taken_ turns the saved absolute
// token numbers into queue positions.
Token Scanner::take() {
  Token token = std::move(tokens_.front());
  tokens_.pop_front();
  ++tokens_taken_;
  return token;
}

// Tokens are handed out once no implicit key may still claim the first one.
bool Scanner::fetch_more_tokens() {
  for (;;) {
    // More tokens are needed when the queue is empty, or when a still-possible simple key sits at
    // the front token, since a later ':' could insert a KEY, and perhaps a collection start, ahead
    // of it.
    bool need_more = tokens_.empty();
    if (!need_more) {
      // Staleness is checked first, so keys that can no longer be keys stop holding tokens back.
      if (!check_stale_simple_keys()) return false;
      need_more = std::any_of(simple_keys_.begin(), simple_keys_.end(), [&](const SimpleKey& key) {
        return key.possible && key.token_number == tokens_taken_;
      });
    }
    if (!need_more) return true;
    if (stream_end_fetched_) return false;
    if (!fetch_next_token()) return false;
  }
}

bool Scanner::fetch_next_token() {
  if (!scan_to_next_token()) return false;
  // Leaving a line can make keys stale, and unrolling to the new column closes the deeper block
  // collections before any token of this line.
  if (!check_stale_simple_keys()) return false;
  unroll_indent(mark_.column);
  if (pos_ >= text_.size()) return fetch_stream_end();
  const char c = at();
  // Directives and document markers count only at column 1.
  if (mark_.column == 1 && c == '%') return fetch_directive();
  if (mark_.column == 1 && is_document_indicator()) {
    return fetch_document_indicator(c == '-' ? TokenKind::kDocumentStart : TokenKind::kDocumentEnd);
  }
  // Set only after a quoted scalar or a flow collection end, so that in flow {"a":1} the ':' reads
  // as a value indicator; every other token clears it.
  const bool was_adjacent_value = std::exchange(adjacent_value_, false);
  switch (c) {
    case '[': return fetch_flow_collection_start(TokenKind::kFlowSequenceStart);
    case '{': return fetch_flow_collection_start(TokenKind::kFlowMappingStart);
    case ']': return fetch_flow_collection_end(TokenKind::kFlowSequenceEnd);
    case '}': return fetch_flow_collection_end(TokenKind::kFlowMappingEnd);
    case ',': return fetch_flow_entry();
    case '*': return fetch_anchor(TokenKind::kAlias);
    case '&': return fetch_anchor(TokenKind::kAnchor);
    case '!': return fetch_tag();
    case '\'': return fetch_quoted_scalar(true);
    case '"': return fetch_quoted_scalar(false);
    case '|':
    case '>':
      if (!in_flow()) return fetch_block_scalar(c == '|');
      break;
    case '-':
      if (is_blankz_at(1)) return fetch_block_entry();
      break;
    case '?':
      if (is_blankz_at(1)) return fetch_key();
      break;
    case ':':
      // In flow, ':' is a value after a JSON-like node or before a flow indicator.
      if (is_blankz_at(1) || (in_flow() && (was_adjacent_value || is_flow_indicator_at(1))))
        return fetch_value();
      break;
    case '#':
    case '%':
    case '@':
    // These characters are reserved and start no token here.
    case '`': return fail("found a character that cannot start any token", mark_);
    default: break;
  }
  // A plain scalar, where '-', '?' and ':' start one when a character of
  // it follows.
  const bool lone_indicator =
      (c == '-' || c == '?' || c == ':') && in_flow() && is_flow_indicator_at(1);
  if (lone_indicator || c == '|' || c == '>')
    return fail("found a character that cannot start any token", mark_);
  return fetch_plain_scalar();
}

// Skips white space, comments and line breaks. A comment must be set apart
// from the text before it; lines inside flow collections must stay indented
// past the enclosing block collection.
bool Scanner::scan_to_next_token() {
  // tab_seen_ tracks tabs in the current line's leading white space; only spaces before any tab
  // count toward the indentation checked below.
  tab_seen_ = false;
  for (;;) {
    const bool line_start = mark_.column == 1;
    std::size_t spaces = 0;
    while (at() == ' ') {
      advance();
      ++spaces;
    }
    while (is_blank_at()) {
      tab_seen_ = tab_seen_ || at() == '\t';
      advance();
    }
    if (at() == '#') {
      // "[a]#c" fails here, while "[a] #c" is a comment.
      if (!follows_white_space()) {
        return fail("a comment must be separated from the text before it by white space", mark_);
      }
      while (pos_ < text_.size() && !is_break_at()) advance();
    }
    if (is_break_at()) {
      read_break();
      tab_seen_ = false;
      // A new line in block context may start a key; inside flow, the previous token decides.
      if (!in_flow()) simple_key_allowed_ = true;
      continue;
    }
    // indent_ is the enclosing block collection's column, so in a mapping at column 1, "a:
    // [b,\nc]" fails while "a: [b,\n c]" reads.
    if (line_start && in_flow() && pos_ < text_.size() && spaces < indent_) {
      return fail("flow content indented less than its block collection", mark_);
    }
    return true;
  }
}

bool Scanner::check_stale_simple_keys() {
  for (std::size_t level = 0; level < simple_keys_.size(); ++level) {
    SimpleKey& key = simple_keys_[level];
    if (!key.possible) continue;
    // Keys stay on one line (those of flow mappings never wait here).
    const std::size_t reach = mark_.column - key.mark.column;
    if (key.mark.line == mark_.line && reach <= kMaxImplicitKeyCharacters) continue;
    // A required key that goes stale fails; other keys just stop being keys.
    if (key.required) return fail("could not find expected ':' after an implicit key", key.mark);
    key.possible = false;
  }
  return true;
}

bool Scanner::save_simple_key() {
  // Where no key may start, nothing is saved.
  if (!simple_key_allowed_) return true;
  if (in_flow() && flow_is_mapping_.back()) {
    // Every entry of a flow mapping starts with its key, with or without a
    // ':' after it, and such a key may run on for any length: it is a key
    // now, so none of its tokens wait for the ':'.
    push(TokenKind::kKey, mark_);
    return true;
  }
  // The level's previous key is replaced, and this fails if that key was required.
  if (!remove_simple_key()) return false;
  // A block key is required when it starts at the current indentation column; token_number is the
  // absolute number the next pushed token takes.
  simple_keys_.back() = SimpleKey{.possible = true,
                                  .required = !in_flow() && indent_ == mark_.column,
                                  .after_tab = tab_seen_,
                                  .token_number = tokens_taken_ + tokens_.size(),
                                  .mark = mark_};
  return true;
}

bool Scanner::remove_simple_key() {
  SimpleKey& key = simple_keys_.back();
  if (key.possible && key.required)
    return fail("could not find expected ':' after an implicit key", key.mark);
  key.possible = false;
  return true;
}

bool Scanner::enter_flow(bool is_mapping) {
  // Flow levels and block indentation levels share the one depth limit.
  if (flow_is_mapping_.size() + indents_.size() >= kMaxYamlDepth) {
    return fail("YAML nesting deeper than " + std::to_string(kMaxYamlDepth), mark_);
  }
  flow_is_mapping_.push_back(is_mapping);
  // Each flow level has its own key slot, so keys inside a collection do not disturb the key the
  // collection itself may be.
  simple_keys_.emplace_back();
  return true;
}

bool Scanner::leave_flow() {
  if (!in_flow()) return fail("found a flow collection end outside any flow collection", mark_);
  flow_is_mapping_.pop_back();
  simple_keys_.pop_back();
  return true;
}

void Scanner::unroll_indent(std::size_t column) {
  if (in_flow()) return;
  // Each open block collection deeper than the column ends with one kBlockEnd: with collections at
  // columns 1, 3 and 5, a token at column 3 closes only the one at 5.
  while (indent_ > column) {
    push(TokenKind::kBlockEnd, mark_);
    indent_ = indents_.back();
    indents_.pop_back();
  }
}

// Opens a block collection at `column` unless one is open there; its start
// token goes before token `number` when given, else last.
bool Scanner::roll_indent(std::size_t column, std::optional<std::size_t> number, TokenKind kind,
                          Mark mark, bool after_tab) {
  // Inside flow, or at or left of the open column, nothing opens, so a '-' at its mapping's column
  // yields entries without a new collection.
  if (in_flow() || indent_ >= column) return true;
  if (after_tab) return fail("tabs cannot indent a block collection", mark);
  if (indents_.size() >= kMaxYamlDepth) {
    return fail("YAML nesting deeper than " + std::to_string(kMaxYamlDepth), mark);
  }
  indents_.push_back(indent_);
  indent_ = column;
  Token token{.kind = kind, .mark = mark};
  if (number) {
    // Inserting at the key's position puts the collection start before the key's own tokens.
    tokens_.insert(tokens_.begin() + static_cast<std::ptrdiff_t>(*number - tokens_taken_),
                   std::move(token));
  } else {
    tokens_.push_back(std::move(token));
  }
  return true;
}

bool Scanner::fetch_stream_end() {
  // After an unterminated last line, the stream end is marked at the start of the next line, so a
  // key pending on that line goes stale in check_stale_simple_keys.
  if (mark_.column != 1) {
    ++mark_.line;
    mark_.column = 1;
  }
  // Column 0 lies left of every block collection, so all of them close.
  unroll_indent(0);
  if (!remove_simple_key()) return false;
  simple_key_allowed_ = false;
  stream_end_fetched_ = true;
  push(TokenKind::kStreamEnd, mark_);
  return true;
}

// %YAML 1.x or %TAG handle prefix; YAML reserves other directives and says
// to ignore them.
bool Scanner::fetch_directive() {
  // A directive closes every block collection.
  unroll_indent(0);
  if (!remove_simple_key()) return false;
  simple_key_allowed_ = false;
  Token token{.kind = TokenKind::kVersionDirective, .mark = mark_};
  advance();
  // The name runs up to the first blank or break.
  const std::string_view name = take_while([&] { return !is_blankz_at(); });
  if (name.empty()) return fail("found a directive without a name", token.mark);
  if (name == "YAML") {
    if (!scan_version_directive(token)) return false;
  } else if (name == "TAG") {
    token.kind = TokenKind::kTagDirective;
    if (!scan_tag_directive(token)) return false;
  } else {
    // Other directives leave no token; the rest of their line is skipped.
    take_while([&] { return !is_break_at(); });
    return true;
  }
  tokens_.push_back(token);
  return skip_line_end();
}

bool Scanner::fetch_document_indicator(TokenKind kind) {
  unroll_indent(0);
  if (!remove_simple_key()) return false;
  if (in_flow()) return fail("found a document marker inside a flow collection", mark_);
  simple_key_allowed_ = false;
  const Mark mark = mark_;
  // Steps over the three characters of "---" or "...".
  advance();
  advance();
  advance();
  push(kind, mark);
  // "..." must end its line, while "---" may have content after it.
  if (kind == TokenKind::kDocumentEnd) return skip_line_end();
  return true;
}

bool Scanner::fetch_flow_collection_start(TokenKind kind) {
  // The collection itself may be a key, so the key is saved at the outer level before the new
  // level is entered.
  if (!save_simple_key()) return false;
  if (!enter_flow(kind == TokenKind::kFlowMappingStart)) return false;
  // The first entry of the new collection may be a key.
  simple_key_allowed_ = true;
  const Mark mark = mark_;
  advance();
  push(kind, mark);
  return true;
}

bool Scanner::fetch_flow_collection_end(TokenKind kind) {
  // Flow keys are never required, so this drops the level's pending key without failing.
  if (!remove_simple_key()) return false;
  if (!leave_flow()) return false;
  simple_key_allowed_ = false;
  // Lets the ':' in {[a]:b} read as a value.
  adjacent_value_ = true;
  const Mark mark = mark_;
  advance();
  push(kind, mark);
  return true;
}

bool Scanner::fetch_flow_entry() {
  // After ',' a new entry, and so a key, may start.
  if (!remove_simple_key()) return false;
  simple_key_allowed_ = true;
  const Mark mark = mark_;
  advance();
  push(TokenKind::kFlowEntry, mark);
  return true;
}

bool Scanner::fetch_block_entry() {
  if (in_flow()) return fail("block sequence entries are not allowed in a flow collection", mark_);
  if (!simple_key_allowed_)
    return fail("block sequence entries are not allowed in this context", mark_);
  if (tab_seen_) return fail("tabs cannot indent a block collection", mark_);
  // A deeper '-' opens a block sequence at its column.
  if (!roll_indent(mark_.column, std::nullopt, TokenKind::kBlockSequenceStart, mark_, false))
    return false;
  if (!remove_simple_key()) return false;
  // The entry's node may be a key, as in "- a: b".
  simple_key_allowed_ = true;
  const Mark mark = mark_;
  advance();
  push(TokenKind::kBlockEntry, mark);
  return true;
}

bool Scanner::fetch_key() {
  // In flow, '?' only marks a key; in block, it may open a mapping at its column.
  if (!in_flow()) {
    if (!simple_key_allowed_) return fail("mapping keys are not allowed in this context", mark_);
    if (tab_seen_) return fail("tabs cannot indent a block collection", mark_);
    if (!roll_indent(mark_.column, std::nullopt, TokenKind::kBlockMappingStart, mark_, false))
      return false;
  }
  if (!remove_simple_key()) return false;
  // In block, the key's node may itself start a simple key.
  simple_key_allowed_ = !in_flow();
  const Mark mark = mark_;
  advance();
  push(TokenKind::kKey, mark);
  return true;
}

bool Scanner::fetch_value() {
  SimpleKey& key = simple_keys_.back();
  // A pending simple key at this level claims the ':'. At the top of "a: 1", SCALAR a waits as
  // token 0; KEY is inserted at 0, then BLOCK-MAPPING-START at 0 before it, giving mapping start,
  // KEY, SCALAR, VALUE.
  if (key.possible) {
    tokens_.insert(tokens_.begin() + static_cast<std::ptrdiff_t>(key.token_number - tokens_taken_),
                   Token{.kind = TokenKind::kKey, .mark = key.mark});
    const SimpleKey claimed = key;
    key.possible = false;
    if (!roll_indent(claimed.mark.column, claimed.token_number, TokenKind::kBlockMappingStart,
                     claimed.mark, claimed.after_tab)) {
      return false;
    }
    // After "a:" the value cannot be another key on the same line.
    simple_key_allowed_ = false;
  } else {
    // With no pending key, this is the value of a '?' key, or ": x" with an empty key, which in
    // block may open a mapping at the ':' column.
    if (!in_flow()) {
      if (!simple_key_allowed_)
        return fail("mapping values are not allowed in this context", mark_);
      if (!roll_indent(mark_.column, std::nullopt, TokenKind::kBlockMappingStart, mark_, tab_seen_))
        return false;
    }
    // In block, the value after a bare ':' may start with a key or an entry on the same line.
    simple_key_allowed_ = !in_flow();
  }
  const Mark mark = mark_;
  advance();
  push(TokenKind::kValue, mark);
  return true;
}

bool Scanner::fetch_anchor(TokenKind kind) {
  if (!save_simple_key()) return false;
  simple_key_allowed_ = false;
  Token token{.kind = kind, .mark = mark_};
  advance();
  // The name ends at a blank or a flow indicator, so "[*a]" ends it at ']'.
  token.text = take_while([&] { return !is_blankz_at() && !is_flow_indicator_at(); });
  if (token.text.empty()) return fail("found an anchor or alias without a name", token.mark);
  tokens_.push_back(std::move(token));
  return true;
}

// !<verbatim>, ! alone, !suffix, !!suffix or !handle!suffix.
bool Scanner::fetch_tag() {
  if (!save_simple_key()) return false;
  simple_key_allowed_ = false;
  Token token{.kind = TokenKind::kTag, .mark = mark_};
  // !<...> keeps everything up to '>' as the suffix.
  if (at(1) == '<') {
    advance();
    advance();
    token.suffix = take_while([&] { return at() != '>' && !is_blankz_at(); });
    if (at() != '>' || token.suffix.empty())
      return fail("found a verbatim tag without its closing '>'", token.mark);
    advance();
  } else {
    token.text = scan_tag_handle();
    token.suffix =
        take_while([&] { return !is_blankz_at() && !is_flow_indicator_at() && at() != '!'; });
    // Only the lone "!" may lack a suffix; "!!" or "!e!" with nothing after fails.
    if (token.text != "!" && token.suffix.empty())
      return fail("found a tag without a suffix", token.mark);
  }
  // In flow, "[!!str]" ends the tag at ']'.
  if (!is_blankz_at() && !(in_flow() && is_flow_indicator_at())) {
    return fail("a tag must be followed by white space", mark_);
  }
  tokens_.push_back(std::move(token));
  return true;
}

std::string_view Scanner::scan_tag_handle() {
  // Starts at '!', with length counting the characters past it: "!!str" gives "!!", "!e!x" gives
  // "!e!", and "!foo" falls back to "!" with the suffix "foo".
  std::size_t length = 1;
  while (is_word_char(at(length))) ++length;
  if (at(length) != '!') length = 0;
  const std::string_view handle = text_.substr(pos_, length + 1);
  for (std::size_t i = 0; i <= length; ++i) advance();
  return handle;
}

bool Scanner::fetch_block_scalar(bool literal) {
  if (!remove_simple_key()) return false;
  // A key may start on the line after a block scalar.
  simple_key_allowed_ = true;
  Token token{.kind = TokenKind::kScalar, .mark = mark_};
  if (!scan_block_scalar(literal, token)) return false;
  tokens_.push_back(std::move(token));
  return true;
}

bool Scanner::fetch_quoted_scalar(bool single) {
  if (!save_simple_key()) return false;
  simple_key_allowed_ = false;
  Token token{.kind = TokenKind::kScalar, .mark = mark_};
  if (!scan_quoted_scalar(single, token)) return false;
  // A ':' right after the closing quote is a value indicator in flow.
  adjacent_value_ = true;
  tokens_.push_back(std::move(token));
  return true;
}

bool Scanner::fetch_plain_scalar() {
  if (!save_simple_key()) return false;
  simple_key_allowed_ = false;
  Token token{.kind = TokenKind::kScalar, .mark = mark_, .plain = true};
  if (!scan_plain_scalar(token)) return false;
  tokens_.push_back(std::move(token));
  return true;
}

bool Scanner::scan_version_directive(Token& token) {
  // The version must be set apart from the name by blanks.
  if (!skip_blanks()) return fail("found a %YAML directive without a version", token.mark);
  token.text = take_while([&] { return !is_blankz_at(); });
  const std::size_t dot = token.text.find('.');
  const auto is_number = [](std::string_view digits) {
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Both parts must be digits; after that, only the major number must be 1, so "1.3" passes and
  // "2.0" fails as incompatible.
  if (dot == std::string_view::npos || !is_number(token.text.substr(0, dot)) ||
      !is_number(token.text.substr(dot + 1))) {
    return fail("found a %YAML directive with a malformed version", token.mark);
  }
  // YAML reads any 1.x as its own.
  if (token.text.substr(0, dot) != "1") return fail("found incompatible YAML document", token.mark);
  return true;
}

bool Scanner::scan_tag_directive(Token& token) {
  if (!skip_blanks() || at() != '!')
    return fail("found a %TAG directive without a tag handle", token.mark);
  // The handle is "!", "!!" or "!name!", as scan_tag_handle reads it.
  token.text = scan_tag_handle();
  if (!skip_blanks()) return fail("found a %TAG directive without a prefix", token.mark);
  // The prefix is kept in suffix.
  token.suffix = take_while([&] { return !is_blankz_at(); });
  return true;
}

bool Scanner::skip_blanks() {
  const std::size_t start = pos_;
  while (is_blank_at()) advance();
  // True when at least one blank was skipped.
  return pos_ != start;
}

// The rest of a line after a directive or a document end: blanks, then a
// comment or nothing.
bool Scanner::skip_line_end() {
  const bool blanks = is_blank_at();
  while (is_blank_at()) advance();
  // "... #c" ends cleanly, while in "...#c" the '#' stays and fails below as text.
  if (at() == '#' && blanks) {
    while (pos_ < text_.size() && !is_break_at()) advance();
  }
  if (pos_ < text_.size() && !is_break_at())
    return fail("found unexpected text at the end of a line", mark_);
  return true;
}

bool Scanner::scan_block_scalar(bool literal, Token& token) {
  advance();
  // The header: chomping and indentation indicators in either order.
  int chomping = 0;  // -1 strip, 0 clip, +1 keep
  std::size_t increment = 0;
  // Two rounds take one indicator of each kind in either order, such as "|2-" or "|-2"; a repeated
  // indicator is left and fails below as unexpected text.
  for (int round = 0; round < 2; ++round) {
    if ((at() == '+' || at() == '-') && chomping == 0) {
      chomping = at() == '+' ? 1 : -1;
      advance();
    } else if (at() >= '1' && at() <= '9' && increment == 0) {
      increment = static_cast<std::size_t>(at() - '0');
      advance();
    }
  }
  const bool blanks = is_blank_at();
  while (is_blank_at()) advance();
  if (at() == '#') {
    if (!blanks)
      return fail("a comment must be separated from the text before it by white space", mark_);
    while (pos_ < text_.size() && !is_break_at()) advance();
  }
  if (pos_ < text_.size() && !is_break_at())
    return fail("found unexpected text after a block scalar indicator", mark_);
  // A header at the very end of the text gives an empty scalar.
  if (pos_ >= text_.size()) return true;  // no lines at all: empty
  read_break();

  // Columns from 0 here: content lines are indented past the enclosing
  // collection (indent_ is its column from 1, 0 at the top).
  const std::size_t min_indent = indent_;
  std::optional<std::size_t> indent;
  // An explicit indicator counts from the parent: in a mapping at column 1, "|2" puts content at
  // 0-based column 2.
  if (increment > 0) indent = indent_ + increment - 1;
  std::size_t breaks = 0;  // of the empty lines before the next content line
  std::size_t longest_empty = 0;
  if (!scan_block_scalar_breaks(indent, min_indent, breaks, longest_empty)) return false;
  if (!indent) {
    // The first content line sets the indentation.
    const std::size_t column = mark_.column - 1;
    if (pos_ < text_.size() && column >= min_indent &&
        !(mark_.column == 1 && is_document_indicator())) {
      // A leading empty line with more spaces than the first content line fails, since those
      // spaces would be content.
      if (longest_empty > column) {
        return fail("found a leading empty line indented more than the block scalar's text", mark_);
      }
      indent = column;
    } else {
      // No content line follows, so the loop below reads none and only the chomping applies.
      indent = std::max(longest_empty, min_indent);
    }
  }

  std::string text;
  bool leading_break = false;  // the break that ended the last content line
  bool leading_blank = false;
  // The loop runs while each line starts exactly at the indentation.
  while (mark_.column - 1 == *indent && pos_ < text_.size() &&
         !(mark_.column == 1 && is_document_indicator())) {
    // A content line: fold it to the previous one unless either is indented
    // further (or the scalar is literal).
    const bool trailing_blank = is_blank_at();
    // ">\n a\n b\n" folds to "a b\n"; a blank line between them gives "a\nb"; a line starting with
    // a blank, more indented, keeps its breaks.
    if (!literal && leading_break && !leading_blank && !trailing_blank) {
      // When breaks is not 0, the empty lines appended below stand in for the folded break.
      if (breaks == 0) text += ' ';
    } else if (leading_break) {
      text += '\n';
    }
    text.append(breaks, '\n');
    breaks = 0;
    leading_blank = trailing_blank;
    const std::string_view line = take_while([&] { return !is_break_at(); });
    text.append(line);
    if (pos_ >= text_.size()) {
      // The end of the text ends a last line of text without a break to
      // keep; a last line of blanks ends as a break would, as for the
      // empty lines below (the YAML test suite reads both so).
      leading_break = line.find_first_not_of(" \t") == std::string_view::npos;
      break;
    }
    leading_break = true;
    read_break();
    if (!scan_block_scalar_breaks(indent, min_indent, breaks, longest_empty)) return false;
  }
  // Clip (0) and keep (+1) end with the last line's break, and keep also adds the trailing empty
  // lines' breaks; strip (-1) adds neither.
  if (chomping != -1 && leading_break) text += '\n';
  if (chomping == 1) text.append(breaks, '\n');
  // The token views the string in the deque, where it stays put.
  token.text = owned_texts_.emplace_back(std::move(text));
  return true;
}

// Skips indentation and empty lines, gathering their breaks; fails on a tab
// where the indentation needs a space. `indent` is nullopt while not yet known.
bool Scanner::scan_block_scalar_breaks(const std::optional<std::size_t>& indent,
                                       std::size_t min_indent, std::size_t& breaks,
                                       std::size_t& longest_empty) {
  // Once the indentation is known, only that many spaces are skipped; any further spaces belong to
  // the line's text.
  for (;;) {
    while ((!indent || mark_.column - 1 < *indent) && at() == ' ') advance();
    const std::size_t column = mark_.column - 1;
    // While the indentation is still being found, longest_empty remembers the widest empty line.
    if (!indent && is_break_at()) longest_empty = std::max(longest_empty, column);
    // A tab within the indentation fails; past it, a tab is text.
    if (at() == '\t' && column < indent.value_or(min_indent)) {
      return fail("found a tab where a block scalar's indentation needs a space", mark_);
    }
    if (pos_ >= text_.size() && mark_.column > 1) {
      // A last line of blanks ends as a break would.
      ++breaks;
      return true;
    }
    if (!is_break_at()) return true;
    read_break();
    ++breaks;
  }
}

bool Scanner::scan_quoted_scalar(bool single, Token& token) {
  const char quote = single ? '\'' : '"';
  advance();
  ScalarText text(owned_texts_);
  std::string escaped;
  std::size_t whitespace_start = 0, trailing_breaks = 0;
  for (;;) {
    // A document marker at column 1 cannot fall inside quotes.
    if (mark_.column == 1 && is_document_indicator()) {
      return fail("found a document marker inside a quoted scalar", mark_);
    }
    if (pos_ >= text_.size()) {
      return fail("found unexpected end of stream while scanning a quoted scalar", mark_);
    }
    bool leading_blanks = false, escaped_break = false;
    while (!is_blankz_at()) {
      // Inside single quotes, '' is one quote.
      if (single && at() == '\'' && at(1) == '\'') {
        text.add("'");
        advance();
        advance();
      } else if (at() == quote) {
        break;
      } else if (!single && at() == '\\' && (at(1) == '\n' || at(1) == '\r')) {
        // A backslash before a break joins the lines with no space, so "a\" followed by a break
        // and "  b" reads "ab".
        advance();
        read_break();
        leading_blanks = escaped_break = true;
        break;
      } else if (!single && at() == '\\') {
        escaped.clear();
        if (!scan_escape(escaped)) return false;
        text.add(escaped);
      } else {
        text.add_input(take_while(
            [&] { return at() != quote && (single || at() != '\\') && !is_blankz_at(); }));
      }
    }
    if (at() == quote) break;
    // Blanks and breaks: folded into one space or the breaks past the first.
    whitespace_start = pos_;
    // Blanks inside a line are kept as written; blanks before a break are dropped, since only the
    // fold below is added.
    while (is_blank_at() || is_break_at()) {
      if (is_blank_at()) {
        advance();
      } else {
        read_break();
        if (leading_blanks) ++trailing_breaks;
        leading_blanks = true;
      }
      // Each new line's indentation is checked at its first column.
      if (leading_blanks && mark_.column == 1 && !check_continuation_indent()) return false;
    }
    // 'a', a break, then '  b' gives "a b"; 'a', two breaks, then ' b' gives "a\nb".
    if (leading_blanks) {
      // One break folds into a space, more keep all but the first; an
      // escaped break adds nothing.
      if (!escaped_break && trailing_breaks == 0) text.add(" ");
      text.add(std::string(trailing_breaks, '\n'));
      trailing_breaks = 0;
    } else {
      text.add_input(text_.substr(whitespace_start, pos_ - whitespace_start));
    }
  }
  // Steps past the closing quote.
  advance();
  token.text = text.view();
  return true;
}

// A line that continues a quoted scalar starts, past blank lines, indented
// past the enclosing block collection with spaces.
bool Scanner::check_continuation_indent() {
  // Only spaces before any tab count; a blank line or the end of the text needs no indentation. In
  // a mapping at column 1, a continuation line needs at least one space.
  std::size_t spaces = 0;
  while (at(spaces) == ' ') ++spaces;
  std::size_t ahead = spaces;
  while (is_blank_at(ahead)) ++ahead;
  if (is_break_at(ahead) || pos_ + ahead >= text_.size()) return true;
  if (spaces < indent_)
    return fail("found a quoted scalar line indented less than its block collection", mark_);
  return true;
}

bool Scanner::scan_escape(std::string& out) {
  const Mark mark = mark_;
  advance();
  const char c = at();
  std::size_t digits = 0;
  switch (c) {
    case '0': out += '\0'; break;
    case 'a': out += '\a'; break;
    case 'b': out += '\b'; break;
    case 't':
    // A literal tab after the backslash also gives a tab.
    case '\t': out += '\t'; break;
    case 'n': out += '\n'; break;
    case 'v': out += '\v'; break;
    case 'f': out += '\f'; break;
    case 'r': out += '\r'; break;
    case 'e': out += '\x1B'; break;
    case ' ': out += ' '; break;
    case '"': out += '"'; break;
    case '/': out += '/'; break;
    case '\\': out += '\\'; break;
    case 'N': text::append_utf8(U'\u0085', out); break;
    case '_': text::append_utf8(U'\u00A0', out); break;
    case 'L': text::append_utf8(U'\u2028', out); break;
    case 'P': text::append_utf8(U'\u2029', out); break;
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    default: return fail("found an unknown escape in a double-quoted scalar", mark);
  }
  advance();
  if (digits == 0) return true;
  char32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const std::optional<unsigned> digit = ascii::hex_digit(at());
    if (!digit) return fail("found a malformed escape in a double-quoted scalar", mark);
    value = value * 16 + *digit;
    advance();
  }
  // Surrogates and values past U+10FFFF are not characters.
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return fail("found an escape of an invalid Unicode character", mark);
  }
  text::append_utf8(value, out);
  return true;
}

bool Scanner::scan_plain_scalar(Token& token) {
  ScalarText text(owned_texts_);
  std::size_t whitespace_start = pos_, trailing_breaks = 0;
  bool leading_blanks = false;
  for (;;) {
    // A document marker at a line start, or a '#' after white space, ends the scalar; a '#' inside
    // a word is consumed by the inner loop below.
    if (mark_.column == 1 && is_document_indicator()) break;
    if (at() == '#') break;
    while (!is_blankz_at()) {
      // ": " ends the scalar, as does a ':' before a flow indicator in flow, but "a:b" stays one
      // scalar.
      if (at() == ':' && (is_blankz_at(1) || (in_flow() && is_flow_indicator_at(1)))) break;
      if (in_flow() && is_flow_indicator_at()) break;
      // As in quoted scalars, one break becomes a space, and more keep all but the first.
      if (leading_blanks) {
        // One break folds into a space, more keep all but the first.
        text.add(trailing_breaks == 0 ? std::string(" ") : std::string(trailing_breaks, '\n'));
        trailing_breaks = 0;
        leading_blanks = false;
      } else {
        // Blanks between words on one line are kept as written.
        text.add_input(text_.substr(whitespace_start, pos_ - whitespace_start));
      }
      const std::size_t start = pos_;
      advance();
      while (!is_blankz_at() && at() != ':' && !(in_flow() && is_flow_indicator_at())) advance();
      text.add_input(text_.substr(start, pos_ - start));
      whitespace_start = pos_;
    }
    if (!is_blank_at() && !is_break_at()) break;
    whitespace_start = pos_;
    while (is_blank_at() || is_break_at()) {
      if (is_blank_at()) {
        // Applies only after a break, in block context, within the enclosing collection's columns.
        if (leading_blanks && at() == '\t' && mark_.column - 1 < indent_ && !in_flow()) {
          // A tab in the indentation: allowed on a blank line only.
          std::size_t ahead = 0;
          while (is_blank_at(ahead)) ++ahead;
          if (!is_break_at(ahead) && pos_ + ahead < text_.size()) {
            return fail("found a tab where indentation needs a space", mark_);
          }
          while (ahead-- > 0) advance();
          continue;
        }
        advance();
      } else {
        read_break();
        if (leading_blanks) ++trailing_breaks;
        leading_blanks = true;
        if (in_flow() && !check_continuation_indent()) return false;
      }
    }
    // In block, a line at or left of the collection's column ends the scalar: in a mapping at
    // column 1, a next line at column 1 is a new entry.
    if (!in_flow() && mark_.column <= indent_) break;
  }
  // A scalar that ended after a break leaves the scanner on a new line, where a key may start.
  if (leading_blanks) simple_key_allowed_ = true;
  token.text = text.view();
  return true;
}

bool Scanner::follows_white_space() const {
  // The start of the text counts as following white space.
  if (pos_ == 0) return true;
  const char before = text_[pos_ - 1];
  return before == ' ' || before == '\t' || before == '\n' || before == '\r';
}

bool Scanner::is_flow_indicator_at(std::size_t ahead) const {
  const char c = at(ahead);
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Callers check for column 1 themselves; the marker must be followed by a blank, a break or the
// end.
bool Scanner::is_document_indicator() const {
  return ((at() == '-' && at(1) == '-' && at(2) == '-') ||
          (at() == '.' && at(1) == '.' && at(2) == '.')) &&
         is_blankz_at(3);
}

void Scanner::advance() {
  const auto byte = static_cast<unsigned char>(text_[pos_]);
  ++pos_;
  // Columns count characters: UTF-8 continuation bytes (10xxxxxx) do not advance them, so "é"
  // takes one column.
  if ((byte & 0xC0) != 0x80) ++mark_.column;
}

// A line break of any form.
void Scanner::read_break() {
  // CRLF counts as one break.
  if (at() == '\r' && at(1) == '\n') ++pos_;
  ++pos_;
  ++mark_.line;
  mark_.column = 1;
}

void Scanner::push(TokenKind kind, Mark mark) {
  tokens_.push_back(Token{.kind = kind, .mark = mark});
}

bool Scanner::fail(std::string_view description, Mark mark) {
  // Only the first error is kept, and the false return lets callers write return fail(...).
  if (!error_) error_ = yaml::at(description, mark);
  return false;
}

}  // namespace quennal::yaml
