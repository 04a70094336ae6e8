"""Pictures of graph definitions at the module boundary: both formats from
JSON text, dicts and compiled DSL graphs, findings drawn on request, bad
arguments, and hostile labels through a real Graphviz render."""

import inspect
import json
import os
import pickle
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import quennal

DSL = """\
id: support-desk
version: "1.0.0"
name: Support desk
entryNodeId: triage
nodes:
  - {id: triage, type: agent, label: Triage the request}
  - {id: lookup, type: tool, label: Look up the account}
  - {id: approve, type: human-gate, label: Approve a refund}
edges:
  - {id: e1, from: triage, to: lookup}
  - {id: e2, from: lookup, to: approve, type: conditional, condition: refund_requested}
"""

BROKEN = {"id": "g", "version": "1", "name": "n", "channels": {},
          "nodes": [{"id": "a", "type": "action", "label": "A"}],
          "edges": [{"id": "e", "from": "a", "to": "x", "type": "default"}],
          "entryNodeId": "a"}

HOSTILE = ['say "hi"', "a]; b[x", "line\nnext", "a --> b", "<script>alert(1)</script>",
           "back\\slash\\", "%%{init: {}}%%", "end", "π ≠ ∞ 🚀", "#quot; &amp; |pipe|"]


def hostile_graph():
    nodes = [{"id": text, "type": "agent", "label": text} for text in HOSTILE]
    edges = [{"id": text, "from": text, "to": HOSTILE[0], "type": "conditional",
              "condition": text} for text in HOSTILE]
    return {"id": "g", "version": "1", "name": 'name " }', "channels": {}, "nodes": nodes,
            "edges": edges, "entryNodeId": HOSTILE[0]}


def svg_of(dot_text):
    return subprocess.run(["dot", "-Tsvg"], input=dot_text.encode(), capture_output=True,
                          check=True, timeout=60).stdout.decode()


class RenderGraphTest(unittest.TestCase):
    def test_compiled_dsl_graph_in_both_formats(self):
        definition = quennal.compile_graph_yaml(DSL)
        mermaid = quennal.render_graph(definition)
        self.assertTrue(mermaid.startswith("flowchart TD\n"))
        for line in ('  n0(["Triage the request<br/>triage"])',
                     '  n2{{"Approve a refund<br/>approve"}}',
                     '  n1 -.->|"refund_requested"| n2', "  entry --> n0"):
            self.assertIn(line, mermaid.splitlines())
        dot = quennal.render_graph(definition, format="dot")
        self.assertTrue(dot.startswith("digraph quennal {\n"))
        self.assertIn('n1 -> n2 [label="refund_requested", style=dashed];', dot)
        self.assertIn("<title>n2</title>", svg_of(dot))

    def test_a_dict_draws_as_its_json_text(self):
        self.assertEqual(quennal.render_graph(BROKEN, "dot"),
                         quennal.render_graph(json.dumps(BROKEN), "dot"))

    def test_findings_are_drawn_only_when_asked(self):
        flagged = quennal.render_graph(BROKEN)
        self.assertIn("\u26a0 Edge 'e' references unknown node 'x'.", flagged)
        self.assertIn("class u0 flagged", flagged)
        plain = quennal.render_graph(BROKEN, findings=False)
        self.assertNotIn("\u26a0", plain)
        self.assertIn("class u0 undeclared", plain)

    def test_bad_arguments(self):
        cases = [
            (("{}",), ValueError, "invalid graph JSON: missing field `id` at line 1 column 2"),
            ((BROKEN, "svg"), ValueError, "unknown picture format 'svg', expected 'mermaid' or 'dot'"),
            ((b"{}",), TypeError,
             "render_graph() argument 'definition' must be str, dict or Graph, not bytes"),
            (({"id": {1, 2}},), TypeError, "definition['id']: set is not a JSON value"),
            (({**BROKEN, "recursionLimit": float("nan")},), TypeError,
             "definition['recursionLimit']: float nan is not a JSON number"),
        ]
        for args, error, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(error) as raised:
                    quennal.render_graph(*args)
                self.assertTrue(str(raised.exception).startswith(text), str(raised.exception))

    def test_outside_the_nine_functions(self):
        self.assertNotIn("render_graph", quennal.__all__)
        self.assertEqual(str(inspect.signature(quennal.render_graph)),
                         "(definition, format='mermaid', findings=True)")

    def test_hostile_labels_render_as_their_own_text(self):
        graph = hostile_graph()
        svg = svg_of(quennal.render_graph(graph, "dot"))
        shown = {"".join(text.itertext())
                 for text in ElementTree.fromstring(svg).iter("{http://www.w3.org/2000/svg}text")}
        for text in HOSTILE:
            for line in text.split("\n"):
                self.assertIn(line, shown)
        self.assertIn('name " }', shown)
        mermaid = quennal.render_graph(graph)
        self.assertNotIn("<script", mermaid)
        self.assertEqual(len(mermaid.splitlines()), 1 + 2 * (len(HOSTILE) + 1) + 4)


FAN_OUT = {"id": "g", "version": "1", "name": "n", "channels": {},
           "nodes": [{"id": "a", "type": "agent", "label": "Ask",
                      "fanOut": {"parallelTo": ["b"], "joinAt": "gate\x1b[2J"}},
                     {"id": "b", "type": "tool", "label": "b"},
                     {"id": "gate\x1b[2J", "type": "human-gate", "label": "Approve"}],
           "edges": [], "entryNodeId": "a"}


def flaky(failures):
    calls = []

    def node(channels):
        calls.append(1)
        if len(calls) <= failures:
            raise ValueError("boom")
        return {"done": len(calls)}
    return node


class DisplayTest(unittest.TestCase):
    def setUp(self):
        self.graph = quennal.Graph(FAN_OUT, {"a": flaky(1), "b": lambda channels: {"b": 1}})

    def test_a_graph_shows_as_text_and_as_its_picture(self):
        self.assertEqual(repr(self.graph).splitlines(), [
            "Graph 'g' 'n': 3 nodes, 0 edges, entry 'a'",
            "  'a' agent 'Ask'; fans out to 'b' and joins at 'gate\\x1b[2J'",
            "  'b' tool",
            "  'gate\\x1b[2J' human-gate 'Approve'",
        ])
        mermaid = quennal.render_graph(self.graph)
        self.assertEqual(mermaid, quennal.render_graph(FAN_OUT))
        self.assertEqual(self.graph._repr_markdown_(), "```mermaid\n" + mermaid + "```\n")
        self.assertEqual(self.graph._repr_mimebundle_(), {
            "text/plain": repr(self.graph), "text/markdown": self.graph._repr_markdown_(),
            "text/vnd.mermaid": mermaid})

    def test_an_outcome_is_its_dict_and_shows_its_path(self):
        retried = quennal.Graph({**FAN_OUT, "nodes": [
            {**FAN_OUT["nodes"][0], "retryPolicy": {"maxAttempts": 2, "backoffMs": 0}},
            *FAN_OUT["nodes"][1:]]}, {"a": flaky(1), "b": lambda channels: {"b": 1}})
        outcome = retried.run({}, thread_id="t")
        self.assertIsInstance(outcome, quennal.RunOutcome)
        plain = dict(outcome)
        self.assertEqual(outcome, plain)
        self.assertEqual(type(pickle.loads(pickle.dumps(outcome))), dict)
        self.assertEqual(json.loads(json.dumps(outcome)), plain)
        self.assertEqual(repr(outcome).splitlines(), [
            "RunOutcome(status='suspended', currentNode='gate\\x1b[2J', step=2, threadId='t')",
            "  1. 'a' agent, 1 failed attempt",
            "       branch 'b' tool",
            "  2. 'gate\\x1b[2J' human-gate",
            "  suspended at 'gate\\x1b[2J': 'human-gate'",
            "  channels: 'b', 'done'",
        ])
        mermaid = outcome.path()
        for line in ('  n0(["Ask<br/>a<br/>step 1<br/>1 failed attempt"])',
                     '  stop(("suspended<br/>human-gate"))', "  class n0,n1 ran",
                     "  class n2,stop stopped"):
            self.assertIn(line, mermaid.splitlines())
        self.assertEqual(outcome._repr_mimebundle_()["text/vnd.mermaid"], mermaid)
        self.assertIn("<title>stop</title>", svg_of(outcome.path("dot")))
        with self.assertRaises(ValueError) as raised:
            outcome.path("svg")
        self.assertEqual(str(raised.exception),
                         "unknown picture format 'svg', expected 'mermaid', 'dot' or 'text'")

    def test_an_outcome_made_by_hand_shows_as_a_dict(self):
        self.assertEqual(repr(quennal.RunOutcome({"status": "completed"})),
                         "RunOutcome({'status': 'completed'})")

    def test_a_failed_run_shows_where_and_why(self):
        outcome = self.graph.run({}, thread_id="t")
        self.assertEqual(outcome["status"], "failed")
        self.assertIn("  failed at 'a': 'ValueError: boom'", repr(outcome).splitlines())
        self.assertIn('  stop(("failed<br/>ValueError: boom"))', outcome.path().splitlines())


class ThreadPicturesTest(unittest.TestCase):
    """A run's picture covers its whole thread: earlier runs and resumes come first."""

    def test_resumes_and_turns_continue_the_steps_of_their_branch(self):
        answers = iter([ValueError("boom"), quennal.Interrupt("need-info"), {"log": ["ok"]}])

        def ask(channels):
            answer = next(answers)
            if isinstance(answer, Exception):
                raise answer
            return answer

        chain = {"id": "g", "version": "1", "name": "n", "entryNodeId": "a",
                 "channels": {"log": {"type": "list", "reducer": "append", "default": []}},
                 "nodes": [{"id": n, "type": "action", "label": n} for n in ("a", "ask")],
                 "edges": [{"id": "e", "from": "a", "to": "ask", "type": "default"}]}
        graph = quennal.Graph(chain, {"a": lambda channels: {"log": ["a"]}, "ask": ask})
        self.assertEqual(graph.run({}, thread_id="t")["status"], "failed")
        self.assertEqual(graph.resume("t")["reason"], "need-info")
        done = graph.resume("t", {"log": ["answer"]})
        self.assertEqual(done.path("text").splitlines(), [
            "  1. 'a' action", "  2. 'ask' action, 1 failed attempt", "  3. 'ask' action",
            "  4. 'ask' action", "  completed"])
        self.assertIn('  n1["ask<br/>steps 2, 3, 4<br/>1 failed attempt"]',
                      done.path().splitlines())
        turn = graph.run({}, thread_id="t")
        self.assertEqual(len(turn.path("text").splitlines()), 7)
        # From the checkpoint after 'a': that branch alone, where 'ask' fails again.
        forked = graph.resume("t", checkpoint_id=graph.history("t")[1]["id"])
        self.assertEqual(forked.path("text").splitlines()[:2],
                         ["  1. 'a' action", "  2. 'ask' action, 1 failed attempt"])
        self.assertEqual(len(forked.path("text").splitlines()), 3)


class DocsPicturesTest(unittest.TestCase):
    def test_the_guide_pictures_are_drawn_from_the_examples(self):
        source = os.environ.get("QUENNAL_SOURCE_DIR") or os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "..")
        sys.path.insert(0, os.path.join(source, "scripts"))
        try:
            import docs_pictures
        finally:
            sys.path.pop(0)
        for name, dot_text in docs_pictures.example_pictures():
            with open(os.path.join(source, "docs", "pictures", name + ".dot"), encoding="utf-8") as file:
                self.assertEqual(file.read(), dot_text, f"{name}: run make docs-pictures")
            self.assertIn("<svg", docs_pictures.render(dot_text))


if __name__ == "__main__":
    unittest.main()
