// Splits YAML text into tokens: indentation becomes explicit collection starts
// and ends, implicit keys get their key token, scalars arrive with their
// escapes, folding and chomping applied.
//
// The text must be valid UTF-8 without control characters (read_yaml checks
// both first). Work is linear in the text: a token waits for an
// implicit key's ':' only as far as YAML lets a key reach (a key of a flow
// mapping, which may reach any length, is known to be one without waiting),
// and collections nest at most kMaxYamlDepth deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennal::yaml {

// A position in the text, both counted from 1; columns count characters.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
};

// "description at line L column C".
std::string at(std::string_view description, Mark mark);

enum class TokenKind : std::uint8_t {
  kStreamEnd,
  kVersionDirective,
  kTagDirective,  // text: the handle, suffix: the prefix
  kDocumentStart,
  kDocumentEnd,
  kBlockSequenceStart,
  kBlockMappingStart,
  kBlockEnd,
  kFlowSequenceStart,
  kFlowSequenceEnd,
  kFlowMappingStart,
  kFlowMappingEnd,
  kBlockEntry,
  kFlowEntry,
  kKey,
  kValue,
  kAlias,   // text: the name
  kAnchor,  // text: the name
  kTag,     // text: the handle ("" for a verbatim tag), suffix: the rest
  kScalar,  // text: the value
};

struct Token {
  TokenKind kind;
  Mark mark;
  bool plain = false;     // a scalar without quotes or block indicator
  std::string_view text;  // within the text or the scanner's own copies
  std::string_view suffix;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text);

  // The next token, or the error at which the text stops being YAML.
  std::expected<const Token*, std::string> peek();
  // Hands out the token the last successful peek() returned. Its texts stay
  // valid while the scanner and the text do.
  Token take();

 private:
  class ScalarText;
  struct SimpleKey {
    bool possible = false;
    bool required = false;   // at a block mapping's indentation: must be a key
    bool after_tab = false;  // a tab separates it from what comes before
    std::size_t token_number = 0;
    Mark mark;
  };

  bool fetch_more_tokens();
  bool fetch_next_token();
  bool scan_to_next_token();
  bool check_stale_simple_keys();
  bool save_simple_key();
  bool remove_simple_key();
  bool enter_flow(bool is_mapping);
  bool leave_flow();
  void unroll_indent(std::size_t column);
  bool roll_indent(std::size_t column, std::optional<std::size_t> number, TokenKind kind, Mark mark,
                   bool after_tab);

  bool fetch_stream_end();
  bool fetch_directive();
  bool fetch_document_indicator(TokenKind kind);
  bool fetch_flow_collection_start(TokenKind kind);
  bool fetch_flow_collection_end(TokenKind kind);
  bool fetch_flow_entry();
  bool fetch_block_entry();
  bool fetch_key();
  bool fetch_value();
  bool fetch_anchor(TokenKind kind);
  bool fetch_tag();
  bool fetch_block_scalar(bool literal);
  bool fetch_quoted_scalar(bool single);
  bool fetch_plain_scalar();

  bool scan_version_directive(Token& token);
  bool scan_tag_directive(Token& token);
  // "!", "!!" or "!word!"; of "!word" without its closing '!', only "!".
  std::string_view scan_tag_handle();
  bool scan_block_scalar(bool literal, Token& token);
  bool scan_block_scalar_breaks(const std::optional<std::size_t>& indent, std::size_t min_indent,
                                std::size_t& breaks, std::size_t& longest_empty);
  bool scan_quoted_scalar(bool single, Token& token);
  bool scan_escape(std::string& out);
  bool scan_plain_scalar(Token& token);
  bool skip_line_end();
  bool skip_blanks();  // whether there were any
  bool check_continuation_indent();

  char at(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool is_break_at(std::size_t ahead = 0) const { return at(ahead) == '\n' || at(ahead) == '\r'; }
  bool is_blank_at(std::size_t ahead = 0) const { return at(ahead) == ' ' || at(ahead) == '\t'; }
  bool is_blankz_at(std::size_t ahead = 0) const {
    return is_blank_at(ahead) || is_break_at(ahead) || pos_ + ahead >= text_.size();
  }
  bool is_flow_indicator_at(std::size_t ahead = 0) const;
  bool is_document_indicator() const;
  bool follows_white_space() const;
  bool in_flow() const { return !flow_is_mapping_.empty(); }
  void advance();
  // The text up to its end or the first byte where keep() fails, skipped.
  template <typename Keep>
  std::string_view take_while(Keep keep) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && keep()) advance();
    return text_.substr(start, pos_ - start);
  }
  void read_break();
  void push(TokenKind kind, Mark mark);
  bool fail(std::string_view description, Mark mark);

  std::string_view text_;
  std::size_t pos_ = 0;
  Mark mark_;
  std::deque<Token> tokens_;
  std::size_t tokens_taken_ = 0;
  bool stream_end_fetched_ = false;
  std::optional<std::string> error_;
  std::deque<std::string> owned_texts_;  // scalar texts that are no piece of the text

  std::size_t indent_ = 0;  // the innermost block collection's column; 0 at the top
  std::vector<std::size_t> indents_;
  bool simple_key_allowed_ = true;
  std::vector<SimpleKey> simple_keys_{1};  // one per flow level, the block context first
  std::vector<bool> flow_is_mapping_;      // the open flow collections, innermost last
  bool tab_seen_ = false;                  // a tab since the last token on this line
  bool adjacent_value_ = false;            // a flow ':' may touch what follows
};

}  // namespace quennal::yaml
