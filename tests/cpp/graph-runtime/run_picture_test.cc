/*
 * Checks how a run is pictured: path_of reads a run's path from the event bus, draw_run renders it
 * over its graph as a Mermaid or DOT diagram, run_picture gives the boxes and arrows behind that,
 * and describe_run lists it as indented text. The helpers parse a small JSON graph entered at "a",
 * register handlers whose behaviour depends on their call count, run the graph once, and return
 * the definition with its path. drawn removes the colour definitions, so the expectations cover
 * only shapes, labels, arrows and classes.
 */
#include "graph-runtime/run_picture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "graph-model/json_form.h"
#include "graph-runtime/runtime.h"

namespace quennal::runtime {
namespace {

// What a node's handler does on its n-th call (from 1).
using Behaviour = std::function<NodeOutput(int call)>;

NodeOutput succeed(int) { return NodeOutput::from_update({}); }
NodeOutput fail(int) { return NodeOutput{.error = "boom"}; }
// fail_first(n) fails calls 1 to n and succeeds from then on, so fail_first(2) under three
// attempts shows "2 failed attempts" and the node still completes.
Behaviour fail_first(int failures) {
  return [failures](int call) { return call <= failures ? fail(call) : succeed(call); };
}
// On its first call the node jumps to "b" even though no edge leads there; later calls return an
// empty goto list, which ends the run at this node.
NodeOutput jump_then_end(int call) {
  NodeOutput output;
  output.goto_nodes = call == 1 ? std::vector<NodeId>{NodeId("b")} : std::vector<NodeId>{};
  return output;
}

// The picture's statements without the class colours.
std::vector<std::string> drawn(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only lines that begin with "  classDef " are dropped; the "  class" lines that assign
    // classes stay.
    if (!line.starts_with("  classDef ")) lines.push_back(line);
  }
  return lines;
}

// Keeps the parsed definition together with its path, since drawing and describing need both and
// nested() patches the path's steps afterwards.
struct RanGraph {
  graph::GraphDefinition definition;
  RunPath path;
};

// Runs the graph with the behaviours as handlers and reads the run's path.
RanGraph run(const std::string& nodes, const std::string& edges,
             const std::vector<std::pair<std::string, Behaviour>>& handlers) {
  // Wraps the given node and edge lists into a whole graph document named "n", with no channels
  // and entry "a".
  auto definition =
      graph::read_graph_definition(R"({"id":"g","version":"1","name":"n","channels":{},"nodes":[)" +
                                   nodes + R"(],"edges":[)" + edges + R"(],"entryNodeId":"a"})");
  EXPECT_TRUE(definition.has_value()) << definition.error().message();
  InMemoryNodeRegistry registry;
  for (const auto& [id, behaviour] : handlers) {
    // Each handler has its own counter, bumped before the behaviour runs, so every node numbers
    // its calls from 1.
    auto calls = std::make_shared<int>(0);
    registry.register_handler(NodeId(id),
                              std::make_shared<const std::function<NodeOutput(GraphState)>>(
                                  [behaviour, calls](GraphState) { return behaviour(++*calls); }));
  }
  GraphRuntime runtime(*definition, std::move(registry), {});
  EXPECT_TRUE(runtime.start(RunId("r"), {}).has_value());
  const std::vector<RunEvent> events = runtime.event_bus().events();
  // The path is read from every event the runtime's bus holds, which here all belong to run "r".
  RunPath path = path_of(*definition, events);
  return {std::move(*definition), std::move(path)};
}

std::vector<std::string> drawn_run(const std::string& nodes, const std::string& edges,
                                   const std::vector<std::pair<std::string, Behaviour>>& handlers) {
  const RanGraph ran = run(nodes, edges, handlers);
  return drawn(draw_run(ran.definition, ran.path, graph::PictureFormat::kMermaid));
}

TEST(DrawRun, ShowsStepsAttemptsBranchesAndWhereTheRunStopped) {
  // The table runs every case's graph while it is being built, so all runs are finished before the
  // loop compares anything.
  struct Case {
    std::string name;
    std::vector<std::string> drawn;
    std::vector<std::string> expected;
  };
  // The fan-out case declares no edges: the "parallel" and "join" arrows come from fanOut. The
  // undeclared branch "c" gets its own u-numbered box marked "not declared", and branch boxes
  // carry no step number. The gate that stopped the run takes step 2, and its stop circle is in
  // class stopped.
  const Case cases[] = {
      {"a completed chain with a retried node",
       drawn_run(
           R"({"id":"a","type":"action","label":"a"},)"
           R"({"id":"b","type":"tool","label":"b","retryPolicy":{"maxAttempts":3,"backoffMs":0}})",
           R"({"id":"e","from":"a","to":"b","type":"default"})",
           {{"a", succeed}, {"b", fail_first(2)}}),
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a<br/>step 1"])",
        R"(  n1[/"b<br/>step 2<br/>2 failed attempts"/])", R"(  stop(("completed")))",
        "  entry --> n0", "  n0 --> n1", "  n1 --> stop", "  class entry,stop terminal",
        "  class n0,n1 ran", "  linkStyle 0,1,2 stroke:#047857,stroke-width:3px"}},
      {"a fan-out whose join is a human gate",
       drawn_run(
           R"({"id":"a","type":"agent","label":"a","fanOut":{"parallelTo":["b","c"],"joinAt":"g"}},)"
           R"({"id":"b","type":"action","label":"b"},{"id":"g","type":"human-gate","label":"g"})",
           "", {{"a", succeed}, {"b", succeed}, {"c", succeed}}),
       {"flowchart TD", R"(  entry(("start")))", R"(  n0(["a<br/>step 1"]))",
        R"(  n1["b<br/>fan-out branch"])", R"(  n2{{"g<br/>step 2"}})",
        R"(  u0["c<br/>not declared<br/>fan-out branch"])",
        R"(  stop(("suspended<br/>human-gate")))", "  entry --> n0", R"(  n0 ==>|"parallel"| n1)",
        R"(  n0 ==>|"parallel"| u0)", R"(  n1 ==>|"join"| n2)", R"(  u0 ==>|"join"| n2)",
        "  n2 --> stop", "  class entry terminal", "  class n0,n1,u0 ran",
        "  class n2,stop stopped", "  linkStyle 0,1,2,3,4,5 stroke:#047857,stroke-width:3px"}},
      {"a node that keeps failing",
       drawn_run(
           R"({"id":"a","type":"action","label":"a"},)"
           R"({"id":"b","type":"action","label":"b","retryPolicy":{"maxAttempts":2,"backoffMs":0}},)"
           R"({"id":"c","type":"action","label":"c"})",
           R"({"id":"e1","from":"a","to":"c","type":"conditional","condition":"never"},)"
           R"({"id":"e2","from":"a","to":"b","type":"default"},)"
           R"({"id":"e3","from":"b","to":"c","type":"default"})",
           {{"a", succeed}, {"b", fail}}),
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a<br/>step 1"])",
        R"(  n1["b<br/>step 2<br/>2 failed attempts"])", R"(  n2["c"])",
        R"(  stop(("failed<br/>boom")))", "  entry --> n0", R"(  n0 -.->|"never"| n2)",
        "  n0 --> n1", "  n1 --> n2", "  n1 --> stop", "  class n2 action",
        "  class entry terminal", "  class n0 ran", "  class n1,stop failed",
        "  linkStyle 0,2,4 stroke:#047857,stroke-width:3px"}},
      {"a jump without an edge, and a node run twice",
       drawn_run(R"({"id":"a","type":"action","label":"a"},{"id":"b","type":"action","label":"b"})",
                 R"({"id":"e","from":"b","to":"a","type":"default"})",
                 {{"a", jump_then_end}, {"b", succeed}}),
       {"flowchart TD", R"(  entry(("start")))", R"(  n0["a<br/>steps 1, 3"])",
        R"(  n1["b<br/>step 2"])", R"(  stop(("completed")))", "  entry --> n0", "  n1 --> n0",
        R"(  n0 -.->|"jump"| n1)", "  n0 --> stop", "  class entry,stop terminal",
        "  class n0,n1 ran", "  linkStyle 0,1,2,3 stroke:#047857,stroke-width:3px"}},
  };
  // In the failing case the arrows are numbered in drawn order: entry-->n0 is 0, the untaken
  // "never" edge 1, n0-->n1 2, n1-->n2 3 and n1-->stop 4. Only 0, 2 and 4 are styled as taken, and
  // "c" keeps its type class. In the jump case the jump is drawn dashed after the declared edges,
  // and "a" lists both of its steps, 1 and 3.
  for (const Case& c : cases) EXPECT_EQ(c.drawn, c.expected) << c.name;
}

TEST(DrawRun, KeepsToTheFirstRunAndShortensLongErrors) {
  auto definition = graph::read_graph_definition(
      R"({"id":"g","version":"1","name":"n","channels":{},)"
      R"("nodes":[{"id":"a","type":"action","label":"a"}],"edges":[],"entryNodeId":"a"})");
  ASSERT_TRUE(definition.has_value());
  // 199 one-byte characters come first, so the two-byte character that follows takes bytes 200 and
  // 201.
  const std::string error = std::string(199, 'x') + "\xc3\xa9 and more";
  // These events are made by hand: the second start belongs to run "other" and is left out of the
  // path, and the failure's attempt count of 1 gives the singular "1 failed attempt".
  const std::vector<RunEvent> events = {
      NodeStarted{RunId("r"), NodeId("a"), "1"},
      NodeStarted{RunId("other"), NodeId("a"), "1"},
      NodeFailed{RunId("r"), NodeId("a"), error, "2", 1},
      RunFailed{RunId("r"), error, "3"},
  };
  const std::vector<std::string> lines =
      drawn(draw_run(*definition, path_of(*definition, events), graph::PictureFormat::kMermaid));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], R"(  n0["a<br/>step 1<br/>1 failed attempt"])");
  // Cut at 200 bytes, which falls inside the two-byte character: it goes whole.
  EXPECT_EQ(lines[3], R"(  stop(("failed<br/>)" + std::string(199, 'x') + "\xe2\x80\xa6\"))");
}

TEST(DrawRun, ALongLoopOfJumpsDrawsEachJumpOnce) {
  // Each node jumps to the other on its first 399 calls and returns an empty goto list on its
  // 400th. So "a" runs at steps 1, 3, ..., 799 and "b" at 2, ..., 798, which makes 799 executions
  // in all.
  auto jump_to = [](std::string next) {
    return [next](int call) {
      NodeOutput output;
      output.goto_nodes = call < 400 ? std::vector<NodeId>{NodeId(next)} : std::vector<NodeId>{};
      return output;
    };
  };
  const RanGraph looped =
      run(R"({"id":"a","type":"action","label":"a"},{"id":"b","type":"action","label":"b"})", "",
          {{"a", jump_to("b")}, {"b", jump_to("a")}});
  const graph::Picture picture = run_picture(looped.definition, looped.path);
  ASSERT_EQ(picture.arrows.size(), 4u);  // the entry, two jumps, the end
  // The 400 steps of "a" are cut to the first three, a marker and the last, followed by the count.
  EXPECT_EQ(picture.boxes[1].lines,
            (std::vector<std::string>{"a", "steps 1, 3, 5, \xe2\x80\xa6 799 (400 times)"}));
}

// A graph whose node "a" ran the graph of inner, which ran the graph of
// innermost in turn.
RanGraph nested(std::string inner_name) {
  // The innermost node has id "a" but label "x", so its box shows both on separate lines, unlike
  // boxes whose label equals their id.
  RanGraph innermost = run(R"({"id":"a","type":"action","label":"x"})", "", {{"a", succeed}});
  innermost.definition.name = "deepest";
  RanGraph inner =
      run(R"({"id":"a","type":"subgraph","label":"a"},{"id":"b","type":"action","label":"b"})",
          R"({"id":"e","from":"a","to":"b","type":"default"})", {{"a", succeed}, {"b", fail}});
  inner.definition.name = std::move(inner_name);
  // The subgraph handlers only succeed; the inner runs are attached by hand to the first step of
  // each path, through shared pointers to copies of the inner definitions.
  inner.path.steps.front().inner = std::make_shared<const InnerRun>(
      std::make_shared<const graph::GraphDefinition>(innermost.definition), innermost.path);
  RanGraph outer = run(R"({"id":"a","type":"subgraph","label":"a"})", "", {{"a", succeed}});
  outer.path.steps.front().inner = std::make_shared<const InnerRun>(
      std::make_shared<const graph::GraphDefinition>(inner.definition), inner.path);
  return outer;
}

TEST(DrawRun, SetsEachInnerRunInsideItsNodesFrame) {
  // The inner graph's name holds a quote and a brace: Mermaid's frame title writes them as #34;
  // and #125;, and DOT's cluster label escapes the quote as \".
  const RanGraph ran = nested("in \" }");
  // Inner box ids are prefixed by their frames, n0_ and then n0_n0_. A dashed arrow joins each
  // subgraph node to its frame's entry. The seven solid arrows, 0 to 6, are styled as taken and
  // the two dashed ones are not.
  EXPECT_EQ(drawn(draw_run(ran.definition, ran.path, graph::PictureFormat::kMermaid)),
            (std::vector<std::string>{
                "flowchart TD",
                "  entry((\"start\"))",
                "  n0[[\"a<br/>step 1\"]]",
                "  stop((\"completed\"))",
                "  subgraph n0_frame [\"in #34; #125;\"]",
                "    n0_entry((\"start\"))",
                "    n0_n0[[\"a<br/>step 1\"]]",
                "    n0_n1[\"b<br/>step 2<br/>1 failed attempt\"]",
                "    n0_stop((\"failed<br/>boom\"))",
                "    subgraph n0_n0_frame [\"deepest\"]",
                "      n0_n0_entry((\"start\"))",
                "      n0_n0_n0[\"x<br/>a<br/>step 1\"]",
                "      n0_n0_stop((\"completed\"))",
                "    end",
                "  end",
                "  entry --> n0",
                "  n0 --> stop",
                "  n0_entry --> n0_n0",
                "  n0_n0 --> n0_n1",
                "  n0_n1 --> n0_stop",
                "  n0_n0_entry --> n0_n0_n0",
                "  n0_n0_n0 --> n0_n0_stop",
                "  n0_n0 -.-> n0_n0_entry",
                "  n0 -.-> n0_entry",
                "  class entry,stop,n0_entry,n0_n0_entry,n0_n0_stop terminal",
                "  class n0,n0_n0,n0_n0_n0 ran",
                "  class n0_n1,n0_stop failed",
                "  linkStyle 0,1,2,3,4,5,6 stroke:#047857,stroke-width:3px",
            }));
  const std::string dot = draw_run(ran.definition, ran.path, graph::PictureFormat::kDot);
  EXPECT_NE(dot.find("  subgraph cluster_n0_frame {\n    label=\"in \\\" }\"; style=dashed;"),
            std::string::npos)
      << dot;
  EXPECT_NE(dot.find("    subgraph cluster_n0_n0_frame {\n      label=\"deepest\";"),
            std::string::npos)
      << dot;
}

TEST(DescribeRun, ListsStepsBranchesAttemptsAndTheEnd) {
  const RanGraph suspended = run(
      R"({"id":"a","type":"agent","label":"a","fanOut":{"parallelTo":["b","c"],"joinAt":"g\u001b[2J"},)"
      R"("retryPolicy":{"maxAttempts":3,"backoffMs":0}},)"
      R"({"id":"b","type":"action","label":"b"},{"id":"g\u001b[2J","type":"human-gate","label":"g"})",
      "", {{"a", fail_first(2)}, {"b", succeed}, {"c", succeed}});
  EXPECT_EQ(describe_run(suspended.definition, suspended.path),
            "  1. 'a' agent, 2 failed attempts\n"
            "       branch 'b' action\n"
            "       branch 'c' undeclared\n"
            "  2. 'g\\x1b[2J' human-gate\n"
            "  suspended at 'g\\x1b[2J': 'human-gate'");
  // A single failing node with no retry policy gets one attempt, and the end line quotes the
  // error.
  const RanGraph failed = run(R"({"id":"a","type":"tool","label":"a"})", "", {{"a", fail}});
  EXPECT_EQ(describe_run(failed.definition, failed.path),
            "  1. 'a' tool, 1 failed attempt\n  failed at 'a': 'boom'");
}

TEST(DescribeRun, ListsTheTasksOfAStepInTaskOrderHoweverTheyStarted) {
  auto definition = graph::read_graph_definition(
      R"({"id":"g","version":"1","name":"n","channels":{},"nodes":[)"
      R"({"id":"a","type":"action","label":"a"},{"id":"b","type":"action","label":"b"},)"
      R"({"id":"c","type":"tool","label":"c"},{"id":"d","type":"action","label":"d"}],)"
      R"("edges":[],"entryNodeId":"a"})");
  ASSERT_TRUE(definition.has_value());
  // Builds a start event with a task place made of a step and a branch; no event ends run "r",
  // hence the closing "unfinished".
  auto started = [](const char* node, std::uint32_t step, std::uint32_t branch) {
    return RunEvent(NodeStarted{RunId("r"), NodeId(node), "0", TaskPlace{step, branch}});
  };
  // Within step 2 the starts arrive as branches 1, 2, 0, and within step 3 as 1, 0; the listing
  // orders each step's tasks by branch.
  const std::vector<RunEvent> events{started("a", 1, 0), started("c", 2, 1), started("d", 2, 2),
                                     started("b", 2, 0), started("c", 3, 1), started("a", 3, 0)};
  EXPECT_EQ(describe_run(*definition, path_of(*definition, events)),
            "  1. 'a' action\n"
            "  2. 'b' action\n"
            "  2. 'c' tool\n"
            "  2. 'd' action\n"
            "  3. 'a' action\n"
            "  3. 'c' tool\n"
            "  unfinished");
}

TEST(DescribeRun, IndentsEachInnerRunUnderItsStep) {
  // Each inner listing is indented three spaces past its step line and ends with its own end line,
  // after which the outer listing goes on.
  const RanGraph ran = nested("in");
  EXPECT_EQ(describe_run(ran.definition, ran.path),
            "  1. 'a' subgraph\n"
            "     1. 'a' subgraph\n"
            "        1. 'a' action\n"
            "        completed\n"
            "     2. 'b' action, 1 failed attempt\n"
            "     failed at 'b': 'boom'\n"
            "  completed");
}

TEST(DescribeRun, ShowsTheHeadAndTailOfALongRun) {
  // The self-edge sends "a" back to itself until its 40th call returns an empty goto list, so the
  // run has 40 steps and ends completed.
  const RanGraph looped = run(R"({"id":"a","type":"action","label":"a"})",
                              R"({"id":"e","from":"a","to":"a","type":"default"})",
                              {{"a", [](int call) {
                                  NodeOutput output;
                                  if (call == 40) output.goto_nodes = std::vector<NodeId>{};
                                  return output;
                                }}});
  const std::string text = describe_run(looped.definition, looped.path);
  EXPECT_TRUE(text.starts_with("  1. 'a' action\n  2. 'a' action\n")) << text;
  EXPECT_NE(text.find("\n  20. 'a' action\n  \xe2\x80\xa6 16 more lines\n  37. 'a' action\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("  40. 'a' action\n  completed")) << text;
}

}  // namespace
}  // namespace quennal::runtime
