/*
 * Turns a graph definition and its validator findings into a Picture of boxes, arrows and nested
 * clusters, and writes a Picture as Mermaid flowchart text or Graphviz DOT. PictureBuilder adds an
 * entry box, one box per node and placeholder boxes for undeclared ids, then arrows for the entry,
 * each edge and each fan-out, and last marks the shapes that findings name. embed copies one
 * Picture into another as a frame around an outer box, prefixing every inner key with that box's
 * key. Both writers share the look tables and write_framed, which nests clusters through their
 * inside index.
 */
#include "graph-model/picture.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

namespace quennal::graph {

namespace {

class PictureBuilder {
 public:
  // The builder keeps a reference to the definition, which must outlive build.
  explicit PictureBuilder(const GraphDefinition& definition) : definition_(definition) {
    picture_.title = definition.name;
  }

  Picture build(std::span<const ValidationError> findings) {
    // Added first, so the entry box is always box 0.
    const std::size_t entry = add_box("entry", BoxKind::kTerminal, {"start"});
    for (std::size_t i = 0; i < definition_.nodes.size(); ++i) add_node(i);
    // Added after every node box exists, so a declared entry id finds its box, and before any
    // edge, so it is always arrows.front(), which draw_finding relies on.
    add_arrow(entry, box_of(definition_.entry_node_id), ArrowKind::kEntry, {});
    for (std::size_t i = 0; i < definition_.edges.size(); ++i) add_edge(i);
    for (const NodeDefinition& node : definition_.nodes) {
      if (node.fan_out) add_fan_out(node.id, *node.fan_out);
    }
    // A finding repeated (one per duplicate) names the same things again.
    std::set<std::pair<ValidationErrorCode, std::string_view>> drawn;
    // drawn holds views into each finding's message, so only the first finding of each code and
    // message pair is drawn.
    for (const ValidationError& finding : findings) {
      if (drawn.emplace(finding.code, finding.message).second) draw_finding(finding);
    }
    return std::move(picture_);
  }

 private:
  void add_node(std::size_t index) {
    const NodeDefinition& node = definition_.nodes[index];
    // The first line is the label, or the id when the label is empty, and the id follows a
    // non-empty label that differs from it: label Fetch with id fetch gives two lines, an empty
    // label with id a gives one.
    std::vector<std::string> lines{node.label.empty() ? node.id.str() : node.label};
    if (!node.label.empty() && node.label != node.id.str()) lines.push_back(node.id.str());
    if (node.subgraph_id) lines.push_back("subgraph " + node.subgraph_id->str());
    const std::size_t box =
        add_box("n" + std::to_string(index), kind_of(node.type), std::move(lines));
    // picture_.node_boxes keeps only the first box for an id, which the entry arrow and edges
    // attach to, while node_boxes_ keeps every box so a duplicate-id finding can mark all of them.
    picture_.node_boxes.try_emplace(node.id.str(), box);
    node_boxes_.emplace(node.id.str(), box);
  }

  void add_edge(std::size_t index) {
    const EdgeDefinition& edge = definition_.edges[index];
    std::vector<std::string> lines;
    if (edge.condition) lines.push_back(*edge.condition);
    const std::size_t arrow = add_arrow(
        box_of(edge.from), box_of(edge.to),
        edge.type == EdgeType::kConditional ? ArrowKind::kConditional : ArrowKind::kDefault,
        std::move(lines));
    // Edge ids can repeat, so each arrow is stored under its id in a multimap.
    edge_arrows_.emplace(edge.id.str(), arrow);
  }

  // The node's arrows to each branch and each branch's to the join; without
  // branches, one arrow straight to the join.
  void add_fan_out(const NodeId& node, const FanOut& fan_out) {
    // From node a with parallelTo b and c and joinAt j this adds a to b, a to c, b to j and c to
    // j; any undeclared id gets a placeholder through box_of.
    const std::size_t from = box_of(node), join = box_of(fan_out.join_at);
    for (const NodeId& branch : fan_out.parallel_to) {
      add_arrow(from, box_of(branch), ArrowKind::kFanOut, {"parallel"});
    }
    for (const NodeId& branch : fan_out.parallel_to) {
      add_arrow(box_of(branch), join, ArrowKind::kJoin, {"join"});
    }
    if (fan_out.parallel_to.empty()) add_arrow(from, join, ArrowKind::kJoin, {"join"});
  }

  // Node findings mark every node of that id, edge findings every edge of
  // that id; a reference to an undeclared node also marks its placeholder.
  void draw_finding(const ValidationError& finding) {
    // A finding with an empty path names nothing and is looked up as an empty view.
    const std::string_view named =
        finding.path.empty() ? std::string_view() : std::string_view(finding.path.front());
    switch (finding.code) {
      case ValidationErrorCode::kDuplicateNodeId:
        for (auto [at, end] = node_boxes_.equal_range(named); at != end; ++at) {
          flag(picture_.boxes[at->second], finding.message);
        }
        break;
      case ValidationErrorCode::kMissingEntryNode:
        // Flags the box of the named id, found or added through box_of, and the entry arrow, which
        // is always the first arrow.
        flag(picture_.boxes[box_of(NodeId(named))], finding.message);
        flag(picture_.arrows.front(), finding.message);
        break;
      case ValidationErrorCode::kInvalidEdgeReference:
      case ValidationErrorCode::kDuplicateEdgeId:
      case ValidationErrorCode::kInvalidConditionFormat:
        for (auto [at, end] = edge_arrows_.equal_range(named); at != end; ++at) {
          Arrow& arrow = picture_.arrows[at->second];
          flag(arrow, finding.message);
          // Undeclared end boxes are marked but get no message line, so the message appears only
          // on the arrow.
          for (const std::size_t end_box : {arrow.from, arrow.to}) {
            if (picture_.boxes[end_box].kind == BoxKind::kUndeclared) {
              picture_.boxes[end_box].mark = Mark::kFlagged;
            }
          }
        }
        break;
    }
  }

  template <typename Shape>
  static void flag(Shape& shape, const std::string& message) {
    shape.mark = Mark::kFlagged;
    std::string line = "\xe2\x9a\xa0 " + message;  // a warning sign before the message
    // A shape flagged twice with the same message keeps a single message line.
    if (std::ranges::find(shape.lines, line) == shape.lines.end()) {
      shape.lines.push_back(std::move(line));
    }
  }

  // The box of a node id, adding a placeholder the first time an undeclared
  // id is referenced.
  std::size_t box_of(const NodeId& node) {
    // Placeholders are keyed u0, u1 and so on in order of first reference; later references to the
    // same id find the same box here.
    if (auto found = picture_.node_boxes.find(node.str()); found != picture_.node_boxes.end()) {
      return found->second;
    }
    const std::size_t box = add_box("u" + std::to_string(undeclared_++), BoxKind::kUndeclared,
                                    {node.str(), "not declared"});
    picture_.node_boxes.emplace(node.str(), box);
    return box;
  }

  // Returns the new box's index, which arrows and clusters use to refer to it.
  std::size_t add_box(std::string key, BoxKind kind, std::vector<std::string> lines) {
    picture_.boxes.push_back({std::move(key), kind, std::move(lines)});
    return picture_.boxes.size() - 1;
  }

  std::size_t add_arrow(std::size_t from, std::size_t to, ArrowKind kind,
                        std::vector<std::string> lines) {
    picture_.arrows.push_back({from, to, kind, std::move(lines)});
    return picture_.arrows.size() - 1;
  }

  static BoxKind kind_of(NodeType type) {
    switch (type) {
      case NodeType::kAction: return BoxKind::kAction;
      case NodeType::kAgent: return BoxKind::kAgent;
      case NodeType::kTool: return BoxKind::kTool;
      case NodeType::kHumanGate: return BoxKind::kHumanGate;
      case NodeType::kSubgraph: return BoxKind::kSubgraph;
    }
    // Reached only for a value outside the listed enumerators.
    return BoxKind::kAction;
  }

  const GraphDefinition& definition_;
  Picture picture_;
  // std::less<> lets equal_range take a string_view without building a string.
  std::multimap<std::string, std::size_t, std::less<>> node_boxes_;   // node id to its boxes
  std::multimap<std::string, std::size_t, std::less<>> edge_arrows_;  // edge id to its arrows
  std::size_t undeclared_ = 0;
};

// How boxes and arrows look in both formats. Colours are fill, then stroke.
struct Look {
  std::string_view class_name;  // Mermaid class
  std::string_view fill;
  std::string_view stroke;
  bool emphasised = false;  // a thicker line
  bool dashed = false;
};

struct BoxShape {
  std::string_view mermaid_open;
  std::string_view mermaid_close;
  std::string_view dot;  // the DOT shape attributes
  bool rounded = false;
};

// Indexed by BoxKind, so the rows must follow that enum's order as the row comments give it.
constexpr std::array<BoxShape, 7> kBoxShapes = {{
    {"[", "]", "shape=box"},                   // action
    {"([", "])", "shape=box", true},           // agent
    {"[/", "/]", "shape=parallelogram"},       // tool
    {"{{", "}}", "shape=hexagon"},             // human gate
    {"[[", "]]", "shape=box, peripheries=2"},  // subgraph
    {"[", "]", "shape=box"},                   // undeclared
    {"((", "))", "shape=oval"},                // terminal
}};

// Also indexed by BoxKind; each kind's class applies unless a mark replaces it.
constexpr std::array<Look, 7> kBoxLooks = {{
    {"action", "#f3f4f6", "#4b5563"},
    {"agent", "#dbeafe", "#1d4ed8"},
    {"tool", "#dcfce7", "#15803d"},
    {"gate", "#fef3c7", "#b45309"},
    {"nested", "#ede9fe", "#6d28d9"},  // Mermaid reserves "subgraph"
    {"undeclared", "#ffffff", "#9ca3af", false, true},
    {"terminal", "#e5e7eb", "#374151"},
}};

// Indexed by Mark; kNone keeps the box's or arrow's own look.
constexpr std::array<Look, 6> kMarkLooks = {{
    {},
    {"flagged", "#fee2e2", "#dc2626", true},
    {"ran", "#d1fae5", "#047857", true},
    {"failed", "#fee2e2", "#b91c1c", true},
    {"stopped", "#fef9c3", "#a16207", true},
    {"taken", "", "#047857", true},
}};

// A mark other than kNone replaces the kind's whole look, fill and stroke alike.
const Look& look_of(const Box& box) {
  return box.mark == Mark::kNone ? kBoxLooks[static_cast<std::size_t>(box.kind)]
                                 : kMarkLooks[static_cast<std::size_t>(box.mark)];
}

// Each line is escaped on its own before joining, so the separator is never escaped: lines a and b
// joined by <br/> give a<br/>b.
std::string joined_lines(const std::vector<std::string>& lines, std::string_view separator,
                         std::string (*escape)(std::string_view)) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += escape(lines[i]);
  }
  return out;
}

// Dotted for conditional and jump arrows, thick for fan-out and join, plain otherwise; the last
// return covers values outside the enum.
std::string_view mermaid_arrow(ArrowKind kind) {
  switch (kind) {
    case ArrowKind::kConditional:
    case ArrowKind::kJump: return "-.->";
    case ArrowKind::kFanOut:
    case ArrowKind::kJoin: return "==>";
    case ArrowKind::kDefault:
    case ArrowKind::kEntry:
    case ArrowKind::kEnd: return "-->";
  }
  return "-->";
}

// Writes the boxes in no frame, then each frame (open, its boxes, the frames
// inside it, close), each line indented by its depth.
template <typename WriteBox, typename Open>
void write_framed(const Picture& picture, std::string& out, WriteBox write_box, Open open,
                  std::string_view close) {
  // A box listed in any cluster is written only inside its cluster, never at the top level.
  std::vector<bool> framed(picture.boxes.size());
  for (const Cluster& cluster : picture.clusters) {
    for (const std::size_t box : cluster.boxes) framed[box] = true;
  }
  const std::string indent = "  ";
  for (std::size_t i = 0; i < picture.boxes.size(); ++i) {
    if (!framed[i]) write_box(picture.boxes[i], indent);
  }
  auto write_frame = [&](auto& self, std::size_t index, const std::string& at) -> void {
    const Cluster& cluster = picture.clusters[index];
    open(cluster, at);
    for (const std::size_t box : cluster.boxes) write_box(picture.boxes[box], at + indent);
    // Only clusters after index are searched for children, so a cluster must come after the one it
    // sits inside, the order embed appends in.
    for (std::size_t inner = index + 1; inner < picture.clusters.size(); ++inner) {
      if (picture.clusters[inner].inside == index) self(self, inner, at + indent);
    }
    out += at;
    out += close;
  };
  for (std::size_t i = 0; i < picture.clusters.size(); ++i) {
    // Only clusters inside nothing start a walk; every other cluster is reached from its parent.
    if (!picture.clusters[i].inside) write_frame(write_frame, i, indent);
  }
}

std::string write_mermaid(const Picture& picture) {
  std::string out = "flowchart TD\n";
  write_framed(
      picture, out,
      [&out](const Box& box, const std::string& at) {
        // An action box with lines Fetch and fetch comes out as n0["Fetch<br/>fetch"], the shape's
        // brackets around the quoted lines.
        const BoxShape& shape = kBoxShapes[static_cast<std::size_t>(box.kind)];
        out += at + box.key;
        out += shape.mermaid_open;
        out += '"' + joined_lines(box.lines, "<br/>", mermaid_text) + '"';
        out += shape.mermaid_close;
        out += '\n';
      },
      [&out](const Cluster& cluster, const std::string& at) {
        out += at + "subgraph " + cluster.key + " [\"" + mermaid_text(cluster.label) + "\"]\n";
      },
      "end\n");
  for (const Arrow& arrow : picture.arrows) {
    out += "  " + picture.boxes[arrow.from].key + ' ';
    out += mermaid_arrow(arrow.kind);
    if (!arrow.lines.empty())
      out += "|\"" + joined_lines(arrow.lines, "<br/>", mermaid_text) + "\"|";
    out += ' ' + picture.boxes[arrow.to].key + '\n';
  }
  // Classes in a fixed order, each defined once and then given to its boxes.
  std::vector<const Look*> looks;
  for (const Look& look : kBoxLooks) looks.push_back(&look);
  for (const Look& look : kMarkLooks) looks.push_back(&look);
  for (const Look* look : looks) {
    std::string members;
    for (const Box& box : picture.boxes) {
      // Empty class names are skipped, so the kNone row defines nothing; a class is defined only
      // when some box uses it, once, in table order.
      if (look_of(box).class_name != look->class_name || look->class_name.empty()) continue;
      members += (members.empty() ? "" : ",") + box.key;
    }
    if (members.empty()) continue;
    out += "  classDef " + std::string(look->class_name) + " fill:" + std::string(look->fill) +
           ",stroke:" + std::string(look->stroke);
    if (look->emphasised) out += ",stroke-width:3px";
    if (look->dashed) out += ",stroke-dasharray:4 3";
    out += "\n  class " + members + ' ' + std::string(look->class_name) + '\n';
  }
  // Arrows by their index in drawing order.
  for (const Mark mark : {Mark::kFlagged, Mark::kTaken}) {
    // Links are numbered in the order they were written above, so an arrow's index names the same
    // link; flagged arrows 0 and 3 give linkStyle 0,3. Only flagged and taken arrows are styled
    // here.
    std::string indexes;
    for (std::size_t i = 0; i < picture.arrows.size(); ++i) {
      if (picture.arrows[i].mark != mark) continue;
      indexes += (indexes.empty() ? "" : ",") + std::to_string(i);
    }
    if (indexes.empty()) continue;
    out += "  linkStyle " + indexes +
           " stroke:" + std::string(kMarkLooks[static_cast<std::size_t>(mark)].stroke) +
           ",stroke-width:3px\n";
  }
  return out;
}

// The style list always starts with filled, then adds rounded, dashed and bold as the shape and
// look ask.
std::string dot_box_attributes(const Box& box) {
  const BoxShape& shape = kBoxShapes[static_cast<std::size_t>(box.kind)];
  const Look& look = look_of(box);
  std::string style = "filled";
  if (shape.rounded) style += ",rounded";
  if (look.dashed) style += ",dashed";
  if (look.emphasised) style += ",bold";
  return std::string(shape.dot) + ", style=\"" + style + "\", fillcolor=\"" +
         std::string(look.fill) + "\", color=\"" + std::string(look.stroke) + '"';
}

// Attributes come out as one bracketed list or not at all: a conditional arrow labelled x gives
// [label="x", style=dashed]; a mark adds its stroke colour and penwidth=3 after any penwidth the
// kind set.
std::string dot_arrow_attributes(const Arrow& arrow) {
  std::string attributes;
  auto add = [&attributes](std::string_view attribute) {
    attributes += attributes.empty() ? " [" : ", ";
    attributes += attribute;
  };
  if (!arrow.lines.empty()) add("label=\"" + joined_lines(arrow.lines, "\\n", dot_text) + '"');
  if (arrow.kind == ArrowKind::kConditional || arrow.kind == ArrowKind::kJump) add("style=dashed");
  if (arrow.kind == ArrowKind::kFanOut || arrow.kind == ArrowKind::kJoin) add("penwidth=2");
  if (arrow.mark != Mark::kNone) {
    const Look& look = kMarkLooks[static_cast<std::size_t>(arrow.mark)];
    add("color=\"" + std::string(look.stroke) + "\", fontcolor=\"" + std::string(look.stroke) +
        "\", penwidth=3");
  }
  return attributes.empty() ? attributes : attributes + ']';
}

std::string write_dot(const Picture& picture) {
  std::string out = "digraph quennal {\n";
  out += "  graph [label=\"" + dot_text(picture.title) +
         "\", labelloc=t, fontname=\"Helvetica\", rankdir=TB];\n";
  out += "  node [fontname=\"Helvetica\", fontsize=11];\n";
  out += "  edge [fontname=\"Helvetica\", fontsize=10];\n";
  write_framed(
      picture, out,
      [&out](const Box& box, const std::string& at) {
        out += at + box.key + " [label=\"" + joined_lines(box.lines, "\\n", dot_text) + "\", " +
               dot_box_attributes(box) + "];\n";
      },
      [&out](const Cluster& cluster, const std::string& at) {
        // Graphviz draws a frame only around subgraphs whose names begin with cluster, hence the
        // prefix.
        out += at + "subgraph cluster_" + cluster.key + " {\n" + at + "  label=\"" +
               dot_text(cluster.label) + "\"; style=dashed; color=\"#888888\";\n";
      },
      "}\n");
  for (const Arrow& arrow : picture.arrows) {
    out += "  " + picture.boxes[arrow.from].key + " -> " + picture.boxes[arrow.to].key +
           dot_arrow_attributes(arrow) + ";\n";
  }
  out += "}\n";
  return out;
}

// The ASCII characters that mermaid_text passes through unchanged.
bool is_plain_mermaid(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" _-.,:/'!?*+=@$~^").find(c) != std::string_view::npos;
}

}  // namespace

Picture picture_of(const GraphDefinition& definition, std::span<const ValidationError> findings) {
  return PictureBuilder(definition).build(findings);
}

void embed(Picture& outer, std::size_t at, Picture inner, std::string label) {
  // Inner keys get the outer box's key and an underscore as prefix: inside box n2, inner box n0
  // becomes n2_n0 and the new frame n2_frame.
  const std::string prefix = outer.boxes[at].key + "_";
  const std::size_t first_box = outer.boxes.size();
  const std::size_t frame = outer.clusters.size();
  std::optional<std::size_t> inside;
  // When at sits in several clusters, the last one listed becomes the new frame's parent.
  for (std::size_t i = 0; i < outer.clusters.size(); ++i) {
    if (std::ranges::find(outer.clusters[i].boxes, at) != outer.clusters[i].boxes.end()) inside = i;
  }
  outer.clusters.push_back({prefix + "frame", std::move(label), {}, inside});
  std::vector<bool> framed(inner.boxes.size());
  for (Cluster& cluster : inner.clusters) {
    // exchange marks the box's old inner index as framed while rewriting it to its index in outer.
    for (std::size_t& box : cluster.boxes) framed[std::exchange(box, box + first_box)] = true;
    cluster.key = prefix + cluster.key;
    // Inner clusters are appended right after the new frame, so their parent indexes shift by
    // frame plus one, and those inside nothing go inside the frame.
    cluster.inside = cluster.inside ? *cluster.inside + frame + 1 : frame;
  }
  for (std::size_t i = 0; i < inner.boxes.size(); ++i) {
    inner.boxes[i].key = prefix + inner.boxes[i].key;
    // Boxes in no inner cluster are placed directly in the frame.
    if (!framed[i]) outer.clusters[frame].boxes.push_back(first_box + i);
    outer.boxes.push_back(std::move(inner.boxes[i]));
  }
  std::ranges::move(inner.clusters, std::back_inserter(outer.clusters));
  for (Arrow& arrow : inner.arrows) {
    arrow.from += first_box;
    arrow.to += first_box;
    outer.arrows.push_back(std::move(arrow));
  }
  // The jump arrow goes from at to the first inner box, the entry box for a Picture from
  // picture_of; inner.boxes keeps its size after its elements are moved, and an empty inner
  // Picture gets no arrow.
  if (!inner.boxes.empty()) outer.arrows.push_back({at, first_box, ArrowKind::kJump, {}});
}

// Any format other than kMermaid gives DOT.
std::string write_picture(const Picture& picture, PictureFormat format) {
  return format == PictureFormat::kMermaid ? write_mermaid(picture) : write_dot(picture);
}

std::string draw_graph(const GraphDefinition& definition, PictureFormat format,
                       std::span<const ValidationError> findings) {
  return write_picture(picture_of(definition, findings), format);
}

std::string mermaid_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through so UTF-8 text keeps its characters; a CR before LF is
    // dropped so CRLF gives one <br/>; other control bytes become spaces; remaining punctuation
    // becomes a numeric entity, so a<b gives a#60;b.
    if (byte >= 0x80 || is_plain_mermaid(c)) out += c;
    else if (c == '\n') out += "<br/>";
    else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    else if (byte < 0x20 || byte == 0x7f) out += ' ';
    else out += "#" + std::to_string(byte) + ';';
  }
  return out;
}

std::string dot_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes get a backslash before them, so a"b gives a\"b; newlines become the
    // two characters \n, which Graphviz reads as a line break, and other control bytes become
    // spaces.
    if (c == '"' || c == '\\') out += {'\\', c};
    else if (c == '&') out += "&amp;";  // Graphviz reads entities in every label
    else if (c == '\n') out += "\\n";
    else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    else if (byte < 0x20 || byte == 0x7f) out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace quennal::graph
