// Pictures of graphs as Mermaid flowchart text and as Graphviz DOT text.
//
// A picture is first built as format-neutral boxes and arrows, then written in
// one format. Every text taken from a definition is escaped for the format, so
// no label can end a statement or inject markup, and the same picture always
// writes the same text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph-model/definition.h"
#include "graph-model/error.h"

namespace quennal::graph {

enum class PictureFormat { kMermaid, kDot };

// What a box stands for; it picks the box's shape and colours.
enum class BoxKind { kAction, kAgent, kTool, kHumanGate, kSubgraph, kUndeclared, kTerminal };
enum class ArrowKind { kDefault, kConditional, kFanOut, kJoin, kJump, kEntry, kEnd };
// A highlight drawn over a box's or an arrow's own look.
enum class Mark { kNone, kFlagged, kRan, kFailed, kStopped, kTaken };

struct Box {
  std::string key;  // the identifier inside the picture: n0, u0, entry, stop
  BoxKind kind = BoxKind::kAction;
  std::vector<std::string> lines;  // raw text, escaped when written
  Mark mark = Mark::kNone;
};

struct Arrow {
  std::size_t from = 0;  // indexes into Picture::boxes
  std::size_t to = 0;
  ArrowKind kind = ArrowKind::kDefault;
  std::vector<std::string> lines;
  Mark mark = Mark::kNone;
};

// A frame drawn around boxes: another picture set inside this one.
struct Cluster {
  std::string key;
  std::string label;                  // raw text, escaped when written
  std::vector<std::size_t> boxes;     // its own, not those of the frames inside it
  std::optional<std::size_t> inside;  // the frame it sits in, when any
};

struct Picture {
  std::string title;
  std::vector<Box> boxes;
  std::vector<Arrow> arrows;
  // The box of each node id: a declared node's first box, else its
  // placeholder.
  std::map<std::string, std::size_t, std::less<>> node_boxes;
  std::vector<Cluster> clusters;  // each after the frame it sits in
};

// The drawing of a definition: the entry marker, a box per declared node in
// list order, a placeholder for each id referenced but not declared, an arrow
// per edge (conditional ones labelled with their condition), and each
// fan-out's branches with their joins. Findings mark what they name and add
// their messages to it.
Picture picture_of(const GraphDefinition& definition,
                   std::span<const ValidationError> findings = {});

// Sets inner inside outer, framed and labelled, with a dashed arrow from
// outer's box at to inner's first box: inner's keys take at's key and "_" in
// front, so they stay apart from outer's. inner's node_boxes are dropped.
void embed(Picture& outer, std::size_t at, Picture inner, std::string label);

std::string write_picture(const Picture& picture, PictureFormat format);

// picture_of, then write_picture.
std::string draw_graph(const GraphDefinition& definition, PictureFormat format,
                       std::span<const ValidationError> findings = {});

// Text made safe inside a double-quoted Mermaid label: everything but letters,
// digits, spaces, common punctuation and non-ASCII characters as entity codes,
// line breaks as <br/>, other control characters as spaces.
std::string mermaid_text(std::string_view text);
// Text made safe inside a double-quoted DOT string: quotes and backslashes
// escaped, ampersands as entities, line breaks as \n, other control
// characters as spaces.
std::string dot_text(std::string_view text);

}  // namespace quennal::graph
