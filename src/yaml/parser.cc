/*
 * Turns the scanner's tokens into events, one per call to next, as a pushdown machine. state_
 * names the production to continue, and states_ is a stack of states to return to once the current
 * node is done. A method that starts a child node pushes the state to resume and calls node;
 * pop_state ends a node by restoring the top of the stack. Each method peeks at the next token and
 * takes it from the scanner only once it has decided to consume it; a scanner error is passed up
 * as the failure. Tags are resolved only far enough to tell whether a node is a string, using the
 * current document's %TAG prefixes.
 */
#include "yaml/parser.h"

#include <algorithm>
#include <utility>

#include "base/excerpt.h"

namespace quennal::yaml {

namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

}  // namespace

std::expected<Event, std::string> Parser::next() {
  // First and later entries of block collections share a handler, because both start with the same
  // token tests. Once state_ is kEnd, every call fails.
  switch (state_) {
    case State::kImplicitDocumentStart: return document_start(true);
    case State::kDocumentStart: return document_start(false);
    case State::kDocumentContent: return document_content();
    case State::kDocumentEnd: return document_end();
    case State::kBlockNode: return node(true, false);
    case State::kBlockSequenceFirstEntry:
    case State::kBlockSequenceEntry: return block_sequence_entry();
    case State::kIndentlessSequenceEntry: return indentless_sequence_entry();
    case State::kBlockMappingFirstKey:
    case State::kBlockMappingKey: return block_mapping_key();
    case State::kBlockMappingValue: return block_mapping_value();
    case State::kFlowSequenceFirstEntry: return flow_sequence_entry(true);
    case State::kFlowSequenceEntry: return flow_sequence_entry(false);
    case State::kFlowSequenceEntryMappingKey: return flow_sequence_entry_mapping_key();
    case State::kFlowSequenceEntryMappingValue: return flow_sequence_entry_mapping_value();
    case State::kFlowSequenceEntryMappingEnd: return flow_sequence_entry_mapping_end();
    case State::kFlowMappingFirstKey: return flow_mapping_key(true);
    case State::kFlowMappingKey: return flow_mapping_key(false);
    case State::kFlowMappingValue: return flow_mapping_value(false);
    case State::kFlowMappingEmptyValue: return flow_mapping_value(true);
    case State::kEnd: break;
  }
  return Failure("no events after the end of the stream");
}

// document_end always moves to kDocumentStart. After that, a document with no directive and no
// '---' reaches the failure below, because only the implicit state accepts a bare node.
Parser::Result Parser::document_start(bool implicit) {
  auto token = peek();
  if (!token) return Failure(token.error());
  // Document end markers may stand before any document, the first included.
  while ((*token)->kind == TokenKind::kDocumentEnd) {
    scanner_.take();
    if (token = peek(); !token) return Failure(token.error());
  }
  const TokenKind kind = (*token)->kind;
  if (kind == TokenKind::kStreamEnd) {
    state_ = State::kEnd;
    return event(Event::Kind::kStreamEnd, (*token)->mark);
  }
  const Mark mark = (*token)->mark;
  // Each document has its own %TAG handles, so the prefixes of an earlier document are dropped
  // before its directives are read.
  tag_prefixes_.clear();
  if (implicit && kind != TokenKind::kVersionDirective && kind != TokenKind::kTagDirective &&
      kind != TokenKind::kDocumentStart) {
    // kDocumentEnd goes under the root node, so pop_state returns there when the root node is
    // complete.
    states_.push_back(State::kDocumentEnd);
    state_ = State::kBlockNode;
    return event(Event::Kind::kDocumentStart, mark);
  }
  if (auto read = directives(); !read) return Failure(read.error());
  if (token = peek(); !token) return Failure(token.error());
  if ((*token)->kind != TokenKind::kDocumentStart) {
    return Failure(at("did not find expected <document start>", (*token)->mark));
  }
  const Mark start = scanner_.take().mark;
  states_.push_back(State::kDocumentEnd);
  // An explicit document goes through kDocumentContent, which allows it to be empty right after
  // '---'.
  state_ = State::kDocumentContent;
  return event(Event::Kind::kDocumentStart, start);
}

// %YAML at most once and %TAG once per handle, before a document's start.
std::expected<void, std::string> Parser::directives() {
  bool version_seen = false;
  for (;;) {
    auto token = peek();
    if (!token) return Failure(token.error());
    if ((*token)->kind == TokenKind::kVersionDirective) {
      if (version_seen) return Failure(at("found a duplicate %YAML directive", (*token)->mark));
      version_seen = true;
    } else if ((*token)->kind == TokenKind::kTagDirective) {
      // A %TAG token's text is its handle and its suffix is the prefix. The map is keyed by
      // handle, so a second %TAG for the same handle in one document fails.
      if (tag_prefixes_.contains((*token)->text)) {
        return Failure(at("found a duplicate %TAG directive", (*token)->mark));
      }
      const Token directive = scanner_.take();
      tag_prefixes_.emplace(directive.text, directive.suffix);
      continue;
    } else {
      return {};
    }
    // The %YAML token is checked only for repeats; it is taken here and nothing of it is kept.
    scanner_.take();
  }
}

Parser::Result Parser::document_content() {
  auto token = peek();
  if (!token) return Failure(token.error());
  switch ((*token)->kind) {
    case TokenKind::kVersionDirective:
    case TokenKind::kTagDirective:
    case TokenKind::kDocumentStart:
    case TokenKind::kDocumentEnd:
    // A directive, a marker or the stream end right after '---' means the document has no content:
    // it becomes an empty plain scalar, and pop_state returns to kDocumentEnd.
    case TokenKind::kStreamEnd: {
      // empty_scalar always returns an event, so it is unwrapped directly.
      auto empty = empty_scalar((*token)->mark);
      return pop_state(std::move(*empty));
    }
    default: return node(true, false);
  }
}

Parser::Result Parser::document_end() {
  auto token = peek();
  if (!token) return Failure(token.error());
  const Mark mark = (*token)->mark;
  // A missing '...' is accepted before a new document or the stream end. '...' is taken here, but
  // '---' and the stream end are left for document_start.
  if ((*token)->kind == TokenKind::kDocumentEnd) {
    scanner_.take();
  } else if ((*token)->kind != TokenKind::kDocumentStart &&
             (*token)->kind != TokenKind::kStreamEnd) {
    return Failure(at("did not find expected end of document", mark));
  }
  state_ = State::kDocumentStart;
  return event(Event::Kind::kDocumentEnd, mark);
}

// A node: an alias, or properties (anchor, tag) and content.
Parser::Result Parser::node(bool block, bool indentless_sequence) {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind == TokenKind::kAlias) {
    Token alias = scanner_.take();
    // An alias carries no properties; the event holds its anchor name in text.
    return pop_state(Event{.kind = Event::Kind::kAlias, .mark = alias.mark, .text = alias.text});
  }
  Event result{.kind = Event::Kind::kScalar, .mark = (*token)->mark};
  bool tagged = false, string_tag = false;
  for (;;) {
    if ((*token)->kind == TokenKind::kAnchor) {
      // Anchors and tags may come in either order, each at most once; an empty anchor means none
      // has been read yet.
      if (!result.anchor.empty())
        return Failure(at("found a second anchor on one node", (*token)->mark));
      result.anchor = scanner_.take().text;
    } else if ((*token)->kind == TokenKind::kTag) {
      if (tagged) return Failure(at("found a second tag on one node", (*token)->mark));
      auto is_string = is_string_tag(**token);
      // An undeclared tag handle fails the whole node.
      if (!is_string) return Failure(is_string.error());
      tagged = true;
      string_tag = *is_string;
      scanner_.take();
    } else {
      break;
    }
    if (token = peek(); !token) return Failure(token.error());
  }
  const Token& content = **token;
  switch (content.kind) {
    case TokenKind::kScalar: {
      Token scalar = scanner_.take();
      // A string tag clears plain even for a plain scalar: !!str 123 gives a scalar event that is
      // not plain.
      result.plain = scalar.plain && !string_tag;
      result.text = scalar.text;
      // The mark moves to the scalar only when the scalar has no properties; otherwise it stays at
      // the first property, where the node begins.
      if (!tagged && result.anchor.empty()) result.mark = scalar.mark;
      return pop_state(std::move(result));
    }
    case TokenKind::kFlowSequenceStart:
    case TokenKind::kFlowMappingStart:
      result.kind = content.kind == TokenKind::kFlowSequenceStart ? Event::Kind::kSequenceStart
                                                                  : Event::Kind::kMappingStart;
      // Collection starts set state_ without pushing: the state to return to was pushed by the
      // caller, and the collection's end event pops it.
      state_ = content.kind == TokenKind::kFlowSequenceStart ? State::kFlowSequenceFirstEntry
                                                             : State::kFlowMappingFirstKey;
      result.mark = scanner_.take().mark;
      return result;
    case TokenKind::kBlockSequenceStart:
    case TokenKind::kBlockMappingStart:
      // block is false in flow context, so block collections there fall through to the empty-node
      // case or the failure below.
      if (!block) break;
      result.kind = content.kind == TokenKind::kBlockSequenceStart ? Event::Kind::kSequenceStart
                                                                   : Event::Kind::kMappingStart;
      state_ = content.kind == TokenKind::kBlockSequenceStart ? State::kBlockSequenceFirstEntry
                                                              : State::kBlockMappingFirstKey;
      result.mark = scanner_.take().mark;
      return result;
    case TokenKind::kBlockEntry:
      // indentless_sequence is set only for a block mapping's key or value, where '-' entries may
      // share the key's indent. The '-' token is left for indentless_sequence_entry to take.
      if (!indentless_sequence) break;
      result.kind = Event::Kind::kSequenceStart;
      result.mark = content.mark;
      state_ = State::kIndentlessSequenceEntry;
      return result;
    default: break;
  }
  if (tagged || !result.anchor.empty()) {
    // Properties with no content: an empty scalar.
    result.plain = !string_tag;
    return pop_state(std::move(result));
  }
  return Failure(at("did not find expected node content", content.mark));
}

Parser::Result Parser::block_sequence_entry() {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind == TokenKind::kBlockEntry) {
    scanner_.take();
    // A '-' directly followed by another '-' or by the block end is an empty entry.
    return node_unless({TokenKind::kBlockEntry, TokenKind::kBlockEnd}, State::kBlockSequenceEntry,
                       true, false);
  }
  if ((*token)->kind == TokenKind::kBlockEnd) {
    return pop_state(event(Event::Kind::kCollectionEnd, scanner_.take().mark));
  }
  return Failure(
      at("did not find expected '-' indicator while parsing a block collection", (*token)->mark));
}

Parser::Result Parser::indentless_sequence_entry() {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind == TokenKind::kBlockEntry) {
    scanner_.take();
    return node_unless(
        {TokenKind::kBlockEntry, TokenKind::kKey, TokenKind::kValue, TokenKind::kBlockEnd},
        State::kIndentlessSequenceEntry, true, false);
  }
  // Any other token ends the sequence without being taken, so the enclosing mapping reads it next.
  return pop_state(event(Event::Kind::kCollectionEnd, (*token)->mark));
}

Parser::Result Parser::block_mapping_key() {
  auto token = peek();
  if (!token) return Failure(token.error());
  switch ((*token)->kind) {
    case TokenKind::kKey:
      scanner_.take();
      return node_unless({TokenKind::kKey, TokenKind::kValue, TokenKind::kBlockEnd},
                         State::kBlockMappingValue, true, true);
    case TokenKind::kValue:  // an entry with an empty key
      state_ = State::kBlockMappingValue;
      return empty_scalar((*token)->mark);
    case TokenKind::kBlockEnd:
      return pop_state(event(Event::Kind::kCollectionEnd, scanner_.take().mark));
    default:
      return Failure(at("did not find expected key while parsing a block mapping", (*token)->mark));
  }
}

Parser::Result Parser::block_mapping_value() {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind == TokenKind::kValue) {
    scanner_.take();
    return node_unless({TokenKind::kKey, TokenKind::kValue, TokenKind::kBlockEnd},
                       State::kBlockMappingKey, true, true);
  }
  // A key with no ':' after it gets an empty value, and the token is left for the next key.
  state_ = State::kBlockMappingKey;
  return empty_scalar((*token)->mark);
}

// first only drops the need for a ',' before the entry. The ']' check runs again after a ',' is
// taken, so a trailing comma, as in [a,], is accepted.
Parser::Result Parser::flow_sequence_entry(bool first) {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind != TokenKind::kFlowSequenceEnd) {
    if (!first) {
      if ((*token)->kind != TokenKind::kFlowEntry) {
        return Failure(
            at("did not find expected ',' or ']' while parsing a flow sequence", (*token)->mark));
      }
      scanner_.take();
      if (token = peek(); !token) return Failure(token.error());
    }
    const TokenKind kind = (*token)->kind;
    if (kind == TokenKind::kKey || kind == TokenKind::kValue) {
      // A single pair: a mapping of one entry.
      const Mark mark = (*token)->mark;
      // A '?' is taken here. A ':' is left, so flow_sequence_entry_mapping_key treats it as the
      // end of an empty key.
      if (kind == TokenKind::kKey) scanner_.take();
      state_ = State::kFlowSequenceEntryMappingKey;
      return event(Event::Kind::kMappingStart, mark);
    }
    if (kind != TokenKind::kFlowSequenceEnd) {
      states_.push_back(State::kFlowSequenceEntry);
      return node(false, false);
    }
  }
  return pop_state(event(Event::Kind::kCollectionEnd, scanner_.take().mark));
}

Parser::Result Parser::flow_sequence_entry_mapping_key() {
  return node_unless({TokenKind::kValue, TokenKind::kFlowEntry, TokenKind::kFlowSequenceEnd},
                     State::kFlowSequenceEntryMappingValue, false, false);
}

Parser::Result Parser::flow_sequence_entry_mapping_value() {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind == TokenKind::kValue) {
    scanner_.take();
    return node_unless({TokenKind::kFlowEntry, TokenKind::kFlowSequenceEnd},
                       State::kFlowSequenceEntryMappingEnd, false, false);
  }
  state_ = State::kFlowSequenceEntryMappingEnd;
  return empty_scalar((*token)->mark);
}

// The single-pair mapping has no closing token: its end event uses the next token's mark without
// taking it, and the sequence continues as after any entry.
Parser::Result Parser::flow_sequence_entry_mapping_end() {
  auto token = peek();
  if (!token) return Failure(token.error());
  state_ = State::kFlowSequenceEntry;
  return event(Event::Kind::kCollectionEnd, (*token)->mark);
}

Parser::Result Parser::flow_mapping_key(bool first) {
  auto token = peek();
  if (!token) return Failure(token.error());
  if ((*token)->kind != TokenKind::kFlowMappingEnd) {
    if (!first) {
      if ((*token)->kind != TokenKind::kFlowEntry) {
        return Failure(
            at("did not find expected ',' or '}' while parsing a flow mapping", (*token)->mark));
      }
      scanner_.take();
      if (token = peek(); !token) return Failure(token.error());
    }
    switch ((*token)->kind) {
      case TokenKind::kKey:
        scanner_.take();
        return node_unless({TokenKind::kValue, TokenKind::kFlowEntry, TokenKind::kFlowMappingEnd},
                           State::kFlowMappingValue, false, false);
      case TokenKind::kValue:  // an entry with an empty key
        state_ = State::kFlowMappingValue;
        return empty_scalar((*token)->mark);
      case TokenKind::kFlowMappingEnd: break;
      // Any other token begins a key node with no '?' or ':' before it. kFlowMappingEmptyValue
      // then gives that key an empty value without looking for ':'.
      default: states_.push_back(State::kFlowMappingEmptyValue); return node(false, false);
    }
  }
  return pop_state(event(Event::Kind::kCollectionEnd, scanner_.take().mark));
}

Parser::Result Parser::flow_mapping_value(bool empty) {
  auto token = peek();
  if (!token) return Failure(token.error());
  // state_ is set before either branch. node_unless then keeps it or pushes the same state, so
  // both paths resume at the next key.
  state_ = State::kFlowMappingKey;
  if (!empty && (*token)->kind == TokenKind::kValue) {
    scanner_.take();
    return node_unless({TokenKind::kFlowEntry, TokenKind::kFlowMappingEnd}, State::kFlowMappingKey,
                       false, false);
  }
  return empty_scalar((*token)->mark);
}

// When the next token is one of ends, the node is missing: the result is an empty scalar, and the
// token is left unread. Otherwise then is pushed and the node is read. Either way, parsing
// continues in then after the node.
Parser::Result Parser::node_unless(std::initializer_list<TokenKind> ends, State then, bool block,
                                   bool indentless_sequence) {
  auto token = peek();
  if (!token) return Failure(token.error());
  if (std::find(ends.begin(), ends.end(), (*token)->kind) != ends.end()) {
    state_ = then;
    return empty_scalar((*token)->mark);
  }
  states_.push_back(then);
  return node(block, indentless_sequence);
}

// Whether a tag makes its node a string: "!" alone or the core schema's str.
std::expected<bool, std::string> Parser::is_string_tag(const Token& tag) const {
  // A verbatim tag has an empty handle and its whole tag in suffix, so only the full core name of
  // str counts.
  if (tag.text.empty()) {  // verbatim
    return tag.suffix.starts_with(kCoreTagPrefix) &&
           tag.suffix.substr(kCoreTagPrefix.size()) == "str";
  }
  if (tag.text == "!" && tag.suffix.empty()) return true;
  std::string_view prefix;
  if (const auto found = tag_prefixes_.find(tag.text); found != tag_prefixes_.end()) {
    prefix = found->second;
  } else if (tag.text == "!!") {
    prefix = kCoreTagPrefix;
  } else if (tag.text != "!") {
    return Failure(at("found an undeclared tag handle '" + excerpt(tag.text) + "'", tag.mark));
  }
  return prefix == kCoreTagPrefix && tag.suffix == "str";
}

Parser::Result Parser::empty_scalar(Mark mark) {
  return Event{.kind = Event::Kind::kScalar, .mark = mark, .plain = true};
}

Parser::Result Parser::pop_state(Event event) {
  // This takes the state pushed when the node began: the next call continues there, and the event
  // is passed through unchanged.
  state_ = states_.back();
  states_.pop_back();
  return event;
}

}  // namespace quennal::yaml
