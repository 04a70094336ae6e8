"""Graphs run as nodes of other graphs: channels passed in and out through
the node's mappings, the child's checkpoints under the parent's thread, its
interrupts, approvals and failures carried up, and resumes carried down."""

import os
import tempfile
import unittest
from xml.etree import ElementTree

import quennal

from test_graph import definition
from test_graph_agents import ONE_AGENT, AgentTestCase, ask, mock_agent
from test_pictures import svg_of
from test_resume import fails_once

LOG = {"log": {"type": "list", "reducer": "append", "default": []}}


def logs(name, **update):
    return lambda channels: {"log": [name], **update}


def child_graph(checkpointer=None, gate=False):
    """c1, then a gate when asked, then c2, which answers the question it was given."""
    nodes = [("c1", "action")] + ([("gate", "human-gate")] if gate else []) + [("c2", "action")]
    names = [name for name, _ in nodes]
    channels = {**LOG, "q": {"type": "string", "reducer": "replace"},
                "a": {"type": "string", "reducer": "replace"},
                "approved": {"type": "boolean", "reducer": "replace"}}
    return quennal.Graph(
        definition(nodes, list(zip(names, names[1:])), channels=channels),
        {"c1": logs("c1"),
         "c2": lambda ch: {"log": [f"c2 approved={ch['approved']}"], "a": ch["q"].upper()}},
        checkpointer=checkpointer)


def parent_definition(**mappings):
    channels = {**LOG, "question": {"type": "string", "reducer": "replace"},
                "answer": {"type": "string", "reducer": "replace"},
                "approved": {"type": "boolean", "reducer": "replace"}}
    return definition([("p1", "action"), ("sub", "subgraph", mappings), ("p2", "action")],
                      [("p1", "sub"), ("sub", "p2")], channels=channels)


MAPPED = {"inputMapping": {"question": "q", "log": "log", "approved": "approved"},
          "outputMapping": {"a": "answer", "log": "log"}}


class SubgraphRunTest(unittest.TestCase):
    def parent(self, child, checkpointer=None, **mappings):
        return quennal.Graph(parent_definition(**mappings),
                             {"p1": logs("p1"), "sub": child, "p2": logs("p2")},
                             checkpointer=checkpointer)

    def test_channels_pass_through_the_mappings_and_the_child_thread_is_kept(self):
        with tempfile.TemporaryDirectory() as folder:
            for checkpointer in (None, os.path.join(folder, "runs.db")):
                with self.subTest(checkpointer=checkpointer):
                    events = []
                    graph = self.parent(child_graph(), checkpointer, **MAPPED)
                    outcome = graph.run({"question": "why"}, thread_id="t",
                                        on_event=events.append)
                    self.assertEqual(outcome["status"], "completed")
                    self.assertEqual(outcome["channels"]["log"],
                                     ["p1", "c1", "c2 approved=None", "p2"])
                    self.assertEqual(outcome["channels"]["answer"], "WHY")
                    child = graph.state("t/sub")
                    self.assertEqual((child["status"], child["channels"]["q"]),
                                     ("completed", "why"))
                    self.assertEqual({e["threadId"] for e in events}, {"t", "t/sub"})
                    started = [(e["threadId"], e["node"]) for e in events
                               if e["type"] == "node-started"]
                    self.assertEqual(started, [("t", "p1"), ("t", "sub"), ("t/sub", "c1"),
                                               ("t/sub", "c2"), ("t", "p2")])
                    del graph

    def test_without_mappings_the_channels_both_declare_pass_by_name(self):
        outcome = self.parent(child_graph()).run({"question": "q?", "approved": False})
        # The child declares "log" and "approved", not "question": it sees no q.
        self.assertEqual(outcome["status"], "failed")
        self.assertIn("AttributeError", outcome["error"])
        same_names = quennal.Graph(
            definition([("p1", "action"), ("sub", "subgraph"), ("p2", "action")],
                       [("p1", "sub"), ("sub", "p2")],
                       channels={**LOG, "q": {"type": "string", "reducer": "replace"}}),
            {"p1": logs("p1"), "sub": child_graph(), "p2": logs("p2")})
        outcome = same_names.run({"q": "hi"})
        self.assertEqual(outcome["channels"]["log"], ["p1", "c1", "c2 approved=None", "p2"])
        self.assertNotIn("a", outcome["channels"])  # the parent does not declare it

    def test_each_run_of_the_node_starts_the_child_afresh(self):
        visits = {"n": 0}

        def again(channels):
            visits["n"] += 1
            return visits["n"] < 2

        graph = quennal.Graph(
            definition([("sub", "subgraph", MAPPED)], [("sub", "sub", "again")],
                       channels=parent_definition()["channels"]),
            {"sub": child_graph()}, {"again": again})
        outcome = graph.run({"question": "x"}, thread_id="t")
        self.assertEqual(outcome["channels"]["log"], ["c1", "c2 approved=None"] * 2)
        # Given the parent's log, not merged into what the child held after its first run.
        self.assertEqual(graph.state("t/sub")["channels"]["log"],
                         ["c1", "c2 approved=None"] * 2)

    def test_an_interrupt_in_the_child_suspends_the_parent_and_a_resume_goes_on_inside(self):
        graph = self.parent(child_graph(gate=True), **MAPPED)
        waiting = graph.run({"question": "why"}, thread_id="t")
        self.assertEqual((waiting["status"], waiting["reason"], waiting["currentNode"]),
                         ("suspended", "human-gate", "sub"))
        self.assertEqual(graph.state("t/sub")["currentNode"], "gate")
        done = graph.resume("t", {"approved": True})
        self.assertEqual(done["status"], "completed")
        self.assertEqual(done["channels"]["log"], ["p1", "c1", "c2 approved=True", "p2"])

    def test_a_failed_child_fails_the_node_and_a_resume_retries_it_inside(self):
        child = quennal.Graph(definition([("c1", "action"), ("c2", "action")], [("c1", "c2")],
                                         channels=LOG),
                              {"c1": logs("c1"), "c2": fails_once("not yet", "c2")})
        graph = self.parent(child)
        failed = graph.run({}, thread_id="t")
        self.assertEqual((failed["status"], failed["error"]), ("failed", "RuntimeError: not yet"))
        self.assertIn("not yet", failed["traceback"])
        done = graph.resume("t")
        self.assertEqual(done["channels"]["log"], ["p1", "c1", "c2", "p2"])

    def test_the_run_shows_the_child_under_its_node(self):
        child = child_graph(gate=True)
        graph = self.parent(child, **MAPPED)
        graph.run({"question": "why"}, thread_id="t")
        done = graph.resume("t", {"approved": True})
        self.assertIn("  3. 'sub' subgraph\n"
                      "     1. 'c1' action\n"
                      "     2. 'gate' human-gate\n"
                      "     3. 'c2' action\n"
                      "     completed\n"
                      "  4. 'p2' action\n", repr(done))
        svg = svg_of(done.path("dot"))
        shown = {"".join(text.itertext())
                 for text in ElementTree.fromstring(svg).iter("{http://www.w3.org/2000/svg}text")}
        self.assertLessEqual({"sub", "c1", "gate", "c2", "p2"}, shown)
        self.assertIn("subgraph n1_frame", done.path("mermaid"))

    def test_graphs_bound_by_subgraph_id_and_what_is_refused(self):
        named = parent_definition(**MAPPED)
        named["nodes"][1]["subgraphId"] = "answers"
        graph = quennal.Graph(named, {"p1": logs("p1"), "p2": logs("p2")},
                              subgraphs={"answers": child_graph()})
        self.assertEqual(graph.run({"question": "ok"})["channels"]["answer"], "OK")
        with self.assertRaisesRegex(TypeError, r"subgraphs\['answers'\] must be a quennal.Graph"):
            quennal.Graph(named, {"p1": logs("p1"), "p2": logs("p2")},
                          subgraphs={"answers": logs("x")})
        with self.assertRaisesRegex(ValueError, "Node 'sub' \\(type \"subgraph\"\\) has no binding"):
            quennal.Graph(named, {"p1": logs("p1"), "p2": logs("p2")})


class SubgraphAgentTest(AgentTestCase):
    def test_an_approval_inside_the_child_is_decided_through_the_parent(self):
        paid = []
        calls = {"toolCalls": [{"id": "c1", "name": "refund", "arguments": {"amount": 25}}]}
        child = quennal.Graph(
            ONE_AGENT, {"a": mock_agent(calls, "FINAL: done", tools=["refund"])},
            tools={"refund": {"function": lambda arguments: paid.append(arguments) or "ok",
                              "requiresApproval": True}})
        parent = quennal.Graph(
            definition([("desk", "subgraph", {"outputMapping": {"out": "out"}})]),
            {"desk": child})
        waiting = parent.run(ask("refund"), thread_id="t")
        self.assertEqual((waiting["status"], waiting["reason"]),
                         ("suspended", "agent-approval-required"))
        done = parent.resume("t", decisions={"c1": "approve"})
        self.assertEqual((done["status"], paid), ("completed", [{"amount": 25}]))
        self.assertEqual(done["channels"]["out"]["answer"], "done")


if __name__ == "__main__":
    unittest.main()
