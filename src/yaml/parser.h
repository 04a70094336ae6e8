// Turns YAML tokens into the events of a depth-first walk over each
// document's nodes. States wait on an explicit stack, so hostile nesting
// costs memory bounded by the scanner's limit, never the call stack.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "yaml/scanner.h"

namespace quennal::yaml {

struct Event {
  enum class Kind : std::uint8_t {
    kDocumentStart,
    kDocumentEnd,
    kSequenceStart,
    kMappingStart,
    kCollectionEnd,
    kScalar,
    kAlias,  // text: the anchor's name
    kStreamEnd,
  };
  Kind kind;
  Mark mark;
  bool plain = false;       // a scalar without quotes, block indicator or string tag
  std::string_view anchor;  // empty when the node has none
  std::string_view text;    // valid while the parser is
};

class Parser {
 public:
  explicit Parser(std::string_view text) : scanner_(text) {}

  // The next event, or the error at which the text stops being YAML. After
  // kStreamEnd there are no more.
  std::expected<Event, std::string> next();

 private:
  enum class State : std::uint8_t {
    kImplicitDocumentStart,
    kDocumentStart,
    kDocumentContent,
    kDocumentEnd,
    kBlockNode,
    kBlockSequenceFirstEntry,
    kBlockSequenceEntry,
    kIndentlessSequenceEntry,
    kBlockMappingFirstKey,
    kBlockMappingKey,
    kBlockMappingValue,
    kFlowSequenceFirstEntry,
    kFlowSequenceEntry,
    kFlowSequenceEntryMappingKey,
    kFlowSequenceEntryMappingValue,
    kFlowSequenceEntryMappingEnd,
    kFlowMappingFirstKey,
    kFlowMappingKey,
    kFlowMappingValue,
    kFlowMappingEmptyValue,
    kEnd,
  };
  using Result = std::expected<Event, std::string>;

  Result document_start(bool implicit);
  Result document_content();
  Result document_end();
  Result node(bool block, bool indentless_sequence);
  Result block_sequence_entry();
  Result indentless_sequence_entry();
  Result block_mapping_key();
  Result block_mapping_value();
  Result flow_sequence_entry(bool first);
  Result flow_sequence_entry_mapping_key();
  Result flow_sequence_entry_mapping_value();
  Result flow_sequence_entry_mapping_end();
  Result flow_mapping_key(bool first);
  Result flow_mapping_value(bool empty);

  // The node in a place where `next` may follow: an empty scalar when the
  // token is one of `ends`.
  Result node_unless(std::initializer_list<TokenKind> ends, State then, bool block,
                     bool indentless_sequence);
  std::expected<const Token*, std::string> peek() { return scanner_.peek(); }
  std::expected<void, std::string> directives();
  std::expected<bool, std::string> is_string_tag(const Token& tag) const;
  Result empty_scalar(Mark mark);
  Result pop_state(Event event);
  static Event event(Event::Kind kind, Mark mark) { return Event{.kind = kind, .mark = mark}; }

  Scanner scanner_;
  State state_ = State::kImplicitDocumentStart;
  std::vector<State> states_;
  TextMap<std::string> tag_prefixes_;  // by the handle a %TAG directive declares
};

}  // namespace quennal::yaml
