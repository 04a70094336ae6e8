/*
 * Tests how graph definitions are drawn as Mermaid and DOT text. Each test builds a definition,
 * either from JSON text through read_graph_definition or field by field. Some tests pass it
 * through validate_graph so that its findings show up in the drawing. The tests then compare the
 * emitted text line by line or match it against regular expressions. Mermaid checks go through
 * drawn(), so colour definitions are never compared. The DOT test compares the whole text, colours
 * included.
 */
#include "graph-model/picture.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "graph-model/json_form.h"
#include "graph-model/validator.h"

namespace quennal::graph {
namespace {

// Wraps node and edge JSON fragments in a graph document with id "g", name "n" and no channels,
// and splices entry in as the entry node id. The name "n" is what the DOT header shows as the
// graph label. If parsing fails, the failure is recorded and a default GraphDefinition is returned
// so the case still runs.
GraphDefinition read(const std::string& nodes, const std::string& edges, const std::string& entry) {
  auto definition = read_graph_definition(R"({"id":"g","version":"1","name":"n","channels":{},)"
                                          R"("nodes":[)" +
                                          nodes + R"(],"edges":[)" + edges +
                                          R"(],"entryNodeId":")" + entry + R"("})");
  // gtest streams the message only when the check fails, so error() is read only from a failed
  // result. EXPECT is used because ASSERT macros need a function returning void.
  EXPECT_TRUE(definition.has_value()) << definition.error().message();
  return definition.value_or(GraphDefinition{});
}

// Splits on '\n' with getline. A trailing newline gives no empty last line, and a '\r' would stay
// at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The statements that place boxes, arrows and classes; the class colours are
// left out.
std::vector<std::string> drawn(const std::string& text) {
  // Only lines starting with exactly two spaces and "classDef " are dropped, so the "flowchart TD"
  // header and every class or linkStyle line are kept.
  std::vector<std::string> lines;
  for (std::string& line : lines_of(text)) {
    if (!line.starts_with("  classDef ")) lines.push_back(std::move(line));
  }
  return lines;
}

TEST(DrawGraph, MermaidShowsTypesEdgesFanOutsEntryAndFindings) {
  struct Case {
    std::string name;
    GraphDefinition definition;
    bool with_findings;
    std::vector<std::string> expected;
  };
  // Boxes are named n0, n1 and so on in declaration order. Targets that are not declared get u0,
  // u1 in order of first appearance. The entry is a separate "start" circle with an arrow to the
  // entry node. Shapes follow the node type: agent ([..]), tool [/../], human-gate {{..}},
  // subgraph [[..]] with a "subgraph child" line, action [..]. A label that differs from the id
  // gains an id line ("A<br/>a"), and an empty label shows the id alone. In the findings case the
  // entry arrow counts as link 0, so linkStyle 0,1,2 lists it with the two edges. Edges from the
  // duplicated id 'a' leave from the first box, n0.
  const Case cases[] = {
      {"node types and a conditional edge",
       read(R"({"id":"a","type":"agent","label":"A"},{"id":"t","type":"tool","label":"t"},)"
            R"({"id":"g","type":"human-gate","label":"Gate"},)"
            R"({"id":"s","type":"subgraph","label":"S","subgraphId":"child"},)"
            R"({"id":"x","type":"action","label":""})",
            R"({"id":"e1","from":"a","to":"t","type":"default"},)"
            R"({"id":"e2","from":"t","to":"g","type":"conditional","condition":"ok"},)"
            R"({"id":"e3","from":"g","to":"s","type":"default"},)"
            R"({"id":"e4","from":"s","to":"x","type":"default"})",
            "a"),
       false,
       {"flowchart TD", R"(  entry(("start")))", R"(  n0(["A<br/>a"]))", R"(  n1[/"t"/])",
        R"(  n2{{"Gate<br/>g"}})", R"(  n3[["S<br/>s<br/>subgraph child"]])", R"(  n4["x"])",
        "  entry --> n0", "  n0 --> n1", R"(  n1 -.->|"ok"| n2)", "  n2 --> n3", "  n3 --> n4",
        "  class n4 action", "  class n0 agent", "  class n1 tool", "  class n2 gate",
        "  class n3 nested", "  class entry terminal"}},
      {"fan-out to declared and undeclared branches, joined",
       read(
           R"({"id":"a","type":"action","label":"a","fanOut":{"parallelTo":["b","c"],"joinAt":"j"}},)"
           R"({"id":"b","type":"action","label":"b"},{"id":"j","type":"action","label":"j"})",
           "", "a"),
       false,
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a"])", R"(  n1["b"])", R"(  n2["j"])",
        R"(  u0["c<br/>not declared"])", "  entry --> n0", R"(  n0 ==>|"parallel"| n1)",
        R"(  n0 ==>|"parallel"| u0)", R"(  n1 ==>|"join"| n2)", R"(  u0 ==>|"join"| n2)",
        "  class n0,n1,n2 action", "  class u0 undeclared", "  class entry terminal"}},
      {"a fan-out without branches goes straight to its join",
       read(R"({"id":"a","type":"action","label":"a","fanOut":{"parallelTo":[],"joinAt":"a"}})", "",
            "a"),
       false,
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a"])", "  entry --> n0",
        R"(  n0 ==>|"join"| n0)", "  class n0 action", "  class entry terminal"}},
      {"findings mark the nodes and edges they name",
       read(R"({"id":"a","type":"action","label":"a"},{"id":"a","type":"tool","label":"a"},)"
            R"({"id":"b","type":"action","label":"b"})",
            R"({"id":"e1","from":"a","to":"x","type":"default"},)"
            R"({"id":"e2","from":"a","to":"b","type":"conditional","condition":" "})",
            "s"),
       true,
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a<br/>⚠ Duplicate node id 'a'."])",
        R"(  n1[/"a<br/>⚠ Duplicate node id 'a'."/])", R"(  n2["b"])",
        R"(  u0["s<br/>not declared<br/>⚠ Entry node 's' is not declared in the graph."])",
        R"(  u1["x<br/>not declared"])",
        R"(  entry -->|"⚠ Entry node 's' is not declared in the graph."| u0)",
        R"(  n0 -->|"⚠ Edge 'e1' references unknown node 'x'."| u1)",
        R"(  n0 -.->|" <br/>⚠ Conditional edge 'e2' requires a non-empty named condition."| n2)",
        "  class n2 action", "  class entry terminal", "  class n0,n1,u0,u1 flagged",
        "  linkStyle 0,1,2 stroke:#dc2626,stroke-width:3px"}},
      {"the same broken graph without findings is drawn plainly",
       read(R"({"id":"a","type":"action","label":"a"})",
            R"({"id":"e1","from":"a","to":"x","type":"default"})", "a"),
       false,
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a"])", R"(  u0["x<br/>not declared"])",
        "  entry --> n0", "  n0 --> u0", "  class n0 action", "  class u0 undeclared",
        "  class entry terminal"}},
  };
  // Cases without findings pass an empty list, so even a broken graph is drawn plainly with
  // undeclared boxes instead of flagged ones.
  for (const Case& c : cases) {
    const std::vector<ValidationError> findings =
        c.with_findings ? validate_graph(c.definition) : std::vector<ValidationError>{};
    EXPECT_EQ(drawn(draw_graph(c.definition, PictureFormat::kMermaid, findings)), c.expected)
        << c.name;
  }
}

// validate_graph reports 19999 duplicate findings here, one per repeated copy. Every box must
// still show the message once and not once per finding.
TEST(DrawGraph, ManyDuplicatesCarryTheirFindingOnce) {
  GraphDefinition definition;
  for (int i = 0; i < 20000; ++i) definition.nodes.push_back({.id = NodeId("a"), .label = "a"});
  definition.entry_node_id = NodeId("a");
  const Picture picture = picture_of(definition, validate_graph(definition));
  // The 20000 declared boxes plus the entry box at index 0, which is why the loop starts at 1.
  ASSERT_EQ(picture.boxes.size(), 20001u);
  for (std::size_t i = 1; i < picture.boxes.size(); ++i) {
    ASSERT_EQ(picture.boxes[i].lines,
              (std::vector<std::string>{"a", "\xe2\x9a\xa0 Duplicate node id 'a'."}));
    ASSERT_EQ(picture.boxes[i].mark, Mark::kFlagged);
  }
}

// The two edges share id 'e', so the single duplicate finding names both of them and both arrows
// are drawn red with penwidth 3. Node g fans out to 'a' and joins at 'a'. This adds a "parallel"
// arrow n1 -> n0 and a "join" arrow from branch n0 to itself, drawn with penwidth 2 after the
// ordinary edges. The conditional edge is dashed, with its condition on the first label line and
// the finding on the next.
TEST(DrawGraph, DotDrawsTheSameBoxesAndArrows) {
  const GraphDefinition definition = read(
      R"({"id":"a","type":"agent","label":"Ask"},)"
      R"({"id":"g","type":"human-gate","label":"g","fanOut":{"parallelTo":["a"],"joinAt":"a"}})",
      R"({"id":"e","from":"a","to":"g","type":"conditional","condition":"ready"},)"
      R"({"id":"e","from":"g","to":"a","type":"default"})",
      "a");
  EXPECT_EQ(draw_graph(definition, PictureFormat::kDot, validate_graph(definition)),
            R"(digraph quennal {
  graph [label="n", labelloc=t, fontname="Helvetica", rankdir=TB];
  node [fontname="Helvetica", fontsize=11];
  edge [fontname="Helvetica", fontsize=10];
  entry [label="start", shape=oval, style="filled", fillcolor="#e5e7eb", color="#374151"];
  n0 [label="Ask\na", shape=box, style="filled,rounded", fillcolor="#dbeafe", color="#1d4ed8"];
  n1 [label="g", shape=hexagon, style="filled", fillcolor="#fef3c7", color="#b45309"];
  entry -> n0;
  n0 -> n1 [label="ready\n⚠ Duplicate edge id 'e'.", style=dashed, color="#dc2626", fontcolor="#dc2626", penwidth=3];
  n1 -> n0 [label="⚠ Duplicate edge id 'e'.", color="#dc2626", fontcolor="#dc2626", penwidth=3];
  n1 -> n0 [label="parallel", penwidth=2];
  n0 -> n0 [label="join", penwidth=2];
}
)");
}

// Labels and ids built to break out of a quoted label, start a comment, add
// an arrow or a statement, or inject markup.
const std::string kHostile[] = {
    R"(say "hi")",
    "a]; b[x",
    "line\nnext\r\nthird",
    "a --> b",
    "<script>alert(1)</script>",
    R"(back\slash\)",
    "%%{init: {}}%%",
    "end",
    "π ≠ ∞ 🚀",
    "#quot; &amp; |pipe| {x} (y)",
    "\t\x01\x7f",
};

// Each hostile string serves as a node id, node label, edge id and edge condition. Every edge runs
// from its own node to the first node, which is also the entry. That gives 11 agent nodes and 11
// conditional edges, and the graph name tries to close the DOT string and open a second digraph.
GraphDefinition hostile_graph() {
  GraphDefinition definition;
  definition.name = "name \" } digraph x {";
  for (const std::string& text : kHostile) {
    definition.nodes.push_back({.id = NodeId(text), .type = NodeType::kAgent, .label = text});
    definition.edges.push_back({.id = EdgeId(text),
                                .from = NodeId(text),
                                .to = definition.nodes.front().id,
                                .type = EdgeType::kConditional,
                                .condition = text});
  }
  definition.entry_node_id = NodeId(kHostile[0]);
  return definition;
}

// The drawing count is 2 + 11 + 11 = 24 statements.
TEST(DrawGraph, HostileTextStaysInsideItsLabels) {
  const GraphDefinition definition = hostile_graph();
  // The entry marker and its arrow, then a box and an arrow per node.
  const std::size_t drawings = 2 + definition.nodes.size() + definition.edges.size();

  // Every Mermaid line is one statement, each label one quoted string free of
  // quotes, markup, pipes and comment starts.
  const std::string mermaid = draw_graph(definition, PictureFormat::kMermaid);
  // A quoted label may not hold a raw quote, angle bracket, pipe, percent, backslash, bracket,
  // brace, parenthesis, semicolon or '#'. The only exceptions are numeric entities such as #93;
  // and the <br/> break, so every hostile character must come out as an entity.
  const std::string label = R"("(?:[^"<>|%\\\[\]{}();#]|#\d+;|<br/>)*")";
  // All hostile nodes are agents, so boxes may only use the ([..]) shape, and the entry only the
  // ((..)) shape.
  const std::regex box("  (entry|n\\d+)(\\(\\(|\\(\\[)" + label + "(\\)\\)|\\]\\))");
  // Every edge ends at the first node, so each arrow must target an n-numbered box, never a
  // u-numbered one.
  const std::regex arrow("  (entry|n\\d+) (-->|-\\.->)(\\|" + label + "\\|)? n\\d+");
  const std::vector<std::string> lines = lines_of(mermaid);
  ASSERT_GT(lines.size(), 1 + drawings);
  for (std::size_t i = 1; i <= drawings; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], box) || std::regex_match(lines[i], arrow)) << lines[i];
  }
  // A classDef right after the 24 drawings shows that no hostile text spilled into an extra line.
  EXPECT_TRUE(lines[1 + drawings].starts_with("  classDef ")) << lines[1 + drawings];
  // "a]; b[x" is the second node, n1. Its brackets and semicolon become numeric entities.
  EXPECT_NE(mermaid.find(R"(n1(["a#93;#59; b#91;x"]))"), std::string::npos);
  // Both "\n" and "\r\n" become a single <br/>.
  EXPECT_NE(mermaid.find(R"(n2(["line<br/>next<br/>third"]))"), std::string::npos);
  EXPECT_NE(mermaid.find("#60;script#62;alert#40;1#41;#60;/script#62;"), std::string::npos);
  // Non-ASCII text passes through unchanged.
  EXPECT_NE(mermaid.find("π ≠ ∞ 🚀"), std::string::npos);

  // Every DOT line is one statement whose strings close where they should.
  const std::string dot = draw_graph(definition, PictureFormat::kDot);
  // A DOT string may hold no raw newline, and a backslash in it may only escape a quote, a
  // backslash or n.
  const std::string quoted = R"("(?:[^"\\\n]|\\["\\n])*")";
  const std::regex dot_box("  (entry|n\\d+) \\[label=" + quoted + ", shape=\\w+, style=" + quoted +
                           ", fillcolor=" + quoted + ", color=" + quoted + "\\];");
  // No findings are passed here, so an arrow carries only a label and the dashed style, with no
  // colour or width attributes.
  const std::regex dot_arrow("  (entry|n\\d+) -> n\\d+( \\[label=" + quoted +
                             ", style=dashed\\])?;");
  const std::vector<std::string> dot_lines = lines_of(dot);
  // Four header lines (the digraph opener and three attribute lines), the 24 drawings, then the
  // closing brace.
  ASSERT_EQ(dot_lines.size(), 4 + drawings + 1);
  EXPECT_EQ(
      dot_lines[1],
      R"(  graph [label="name \" } digraph x {", labelloc=t, fontname="Helvetica", rankdir=TB];)");
  for (std::size_t i = 4; i + 1 < dot_lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(dot_lines[i], dot_box) ||
                std::regex_match(dot_lines[i], dot_arrow))
        << dot_lines[i];
  }
  EXPECT_EQ(dot_lines.back(), "}");
  // Each backslash is doubled, including the trailing one that would otherwise escape the closing
  // quote.
  EXPECT_NE(dot.find(R"(label="back\\slash\\")"), std::string::npos);
  EXPECT_NE(dot.find(R"(label="line\nnext\nthird")"), std::string::npos);
  // '&' is escaped, so "&amp;" becomes "&amp;amp;", while "#quot;", pipes, braces and parentheses
  // stay as they are in DOT.
  EXPECT_NE(dot.find(R"x(label="#quot; &amp;amp; |pipe| {x} (y)")x"), std::string::npos);
}

}  // namespace
}  // namespace quennal::graph
