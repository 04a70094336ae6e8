"""Reading a thread back: why a run failed, what a suspended run waits for, the
state at any checkpoint, history as a tree of forks, and edits of a thread's
state that run nothing."""

import logging
import os
import tempfile
import unittest

import quennal

from test_resume import GATED, GATED_CONDITIONS, GATED_NODES, LOG, definition, logs

# GATED with its "approved" channel declared, so edits may set it.
DECLARED = dict(GATED, channels={**LOG, "approved": {"type": "boolean", "reducer": "replace"}})


def lookup(channels):
    return {"log": [channels["table"]["missing"]]}


class FailedRunTest(unittest.TestCase):
    def test_a_python_exception_gives_its_text_traceback_file_and_line(self):
        graph = quennal.Graph(definition([("a", "action")]), {"a": lookup})
        with self.assertLogs("quennal.runtime", logging.WARNING) as logged:
            outcome = graph.run({"table": {}}, thread_id="t")
        self.assertEqual((outcome["status"], outcome["error"]), ("failed", "KeyError: 'missing'"))
        self.assertIn('test_inspect.py", line', outcome["traceback"])
        self.assertIn("in lookup", outcome["traceback"])
        self.assertTrue(outcome["traceback"].endswith("KeyError: 'missing'\n"))
        state = graph.state("t")
        self.assertEqual((state["error"], state["traceback"]),
                         (outcome["error"], outcome["traceback"]))
        record = logged.records[-1]
        self.assertTrue(record.file.endswith("test_inspect.py"))
        self.assertEqual(record.line, lookup.__code__.co_firstlineno + 1)
        self.assertIn(f"test_inspect.py, line {record.line})", record.getMessage())

    def test_an_error_without_python_code_has_no_traceback(self):
        graph = quennal.Graph(definition([("a", "action")]), {"a": lambda channels: 5})
        outcome = graph.run({}, thread_id="t")
        self.assertEqual(outcome["status"], "failed")
        self.assertTrue(outcome["error"].startswith("TypeError: node 'a' returned int"))
        self.assertIsNone(outcome["traceback"])

    def test_outcomes_that_did_not_fail_carry_no_error(self):
        graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS)
        for outcome in (graph.run({}, thread_id="t"), graph.resume("t")):
            self.assertIsNone(outcome["error"])
            self.assertIsNone(outcome["traceback"])


class StateTest(unittest.TestCase):
    def test_a_suspended_thread_says_what_it_waits_for(self):
        def ask(channels):
            if "answer" in channels:
                return {"log": [channels["answer"]]}
            return quennal.Interrupt("need-info", {"asked": "colour?"})

        cases = [
            ("gate", GATED, GATED_NODES, GATED_CONDITIONS, "human-gate", {}),
            ("interrupt", definition([("ask", "action")]), {"ask": ask}, None, "need-info",
             {"asked": "colour?"}),
        ]
        for name, graph_definition, nodes, conditions, reason, waiting in cases:
            with self.subTest(name):
                graph = quennal.Graph(graph_definition, nodes, conditions)
                outcome = graph.run({}, thread_id="t")
                state = graph.state("t")
                self.assertEqual((state["reason"], state["waitingFor"]), (reason, waiting))
                self.assertEqual((outcome["reason"], outcome["waitingFor"]), (reason, waiting))

    def test_the_state_at_an_earlier_checkpoint(self):
        graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS)
        graph.run({}, thread_id="t")
        graph.resume("t", {"approved": True})
        at_gate = graph.state("t", checkpoint_id="t:2")
        self.assertEqual((at_gate["status"], at_gate["reason"], at_gate["channels"]["log"]),
                         ("suspended", "human-gate", ["a"]))
        self.assertEqual(graph.state("t", "t:0")["channels"]["log"], [])
        with self.assertRaisesRegex(quennal.Error, "checkpoint 't:99' not found for run 't'"):
            graph.state("t", checkpoint_id="t:99")
        with self.assertRaises(TypeError):
            graph.state("t", checkpoint_id=2)


class HistoryTreeTest(unittest.TestCase):
    def test_forks_form_a_tree_with_values_on_every_store(self):
        with tempfile.TemporaryDirectory() as folder:
            for store in ("memory", os.path.join(folder, "runs.db")):
                with self.subTest(store):
                    graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS,
                                          checkpointer=store)
                    graph.run({}, thread_id="t")
                    graph.resume("t", {"approved": False})
                    graph.resume("t", {"approved": True}, checkpoint_id="t:2")
                    lines = graph.history("t")
                    self.assertEqual(
                        [(h["id"], h["parent"], h["writers"]) for h in lines],
                        [("t:0", None, []), ("t:1", "t:0", ["a"]), ("t:2", "t:1", ["gate"]),
                         ("t:3", "t:2", []), ("t:4", "t:3", ["no"]),
                         ("t:5", "t:2", []), ("t:6", "t:5", ["yes"])])
                    logs_by_id = {h["id"]: graph.state("t", h["id"])["channels"]["log"]
                                  for h in lines}
                    self.assertEqual((logs_by_id["t:4"], logs_by_id["t:6"]),
                                     (["a", "no"], ["a", "yes"]))

    def test_a_new_turn_follows_the_last_one(self):
        graph = quennal.Graph(definition([("a", "action")]), {"a": logs("a")})
        graph.run({}, thread_id="t")
        graph.run({}, thread_id="t")
        self.assertEqual([h["parent"] for h in graph.history("t")], [None, "t:0", "t:1", "t:2"])


class UpdateStateTest(unittest.TestCase):
    def test_an_edit_merges_through_the_reducers_and_the_resume_goes_on_from_it(self):
        graph = quennal.Graph(DECLARED, GATED_NODES, GATED_CONDITIONS)
        graph.run({}, thread_id="t")
        edited = graph.update_state("t", {"log": ["edited"], "approved": True})
        self.assertEqual((edited["status"], edited["checkpointId"], edited["channels"]["log"]),
                         ("suspended", "t:3", ["a", "edited"]))
        self.assertEqual(graph.state("t")["reason"], "human-gate")
        line = graph.history("t")[-1]
        self.assertEqual((line["parent"], line["writers"]), ("t:2", []))
        self.assertEqual(graph.resume("t")["channels"]["log"], ["a", "edited", "yes"])

    def test_as_node_goes_on_where_the_nodes_edges_lead(self):
        graph = quennal.Graph(DECLARED, GATED_NODES, GATED_CONDITIONS)
        graph.run({}, thread_id="t")
        edited = graph.update_state("t", {"approved": True}, as_node="gate")
        self.assertEqual((edited["status"], edited["currentNode"]), ("running", "yes"))
        self.assertEqual(graph.history("t")[-1]["writers"], ["gate"])
        self.assertEqual(graph.resume("t")["channels"]["log"], ["a", "yes"])
        last = quennal.Graph(definition([("a", "action")]), {"a": logs("a")})
        last.run({}, thread_id="t")
        self.assertEqual(last.update_state("t", {}, as_node="a")["status"], "completed")

    def test_what_an_edit_refuses(self):
        graph = quennal.Graph(DECLARED, GATED_NODES, GATED_CONDITIONS)
        graph.run({}, thread_id="t")
        cases = [
            ({"nope": 1}, None, quennal.Error,
             "channel 'nope' is neither declared in graph nor held by thread 't'"),
            ({}, "nowhere", quennal.RunError, "node 'nowhere' is not declared in graph"),
        ]
        for update, as_node, error, text in cases:
            with self.subTest(text), self.assertRaisesRegex(error, text):
                graph.update_state("t", update, as_node)
        with self.assertRaisesRegex(quennal.Error, "no checkpoint found for run 'other'"):
            graph.update_state("other", {})
        with self.assertRaises(TypeError):
            graph.update_state("t", [1])
        self.assertEqual(len(graph.history("t")), 3)

    def test_an_edit_waits_for_no_one_but_is_refused_while_a_run_holds_the_thread(self):
        graph = None

        def edit_own_thread(channels):
            with self.assertRaises(quennal.ThreadBusy):
                graph.update_state("t", {"log": ["x"]})
            return {}

        graph = quennal.Graph(definition([("a", "action")]), {"a": edit_own_thread})
        self.assertEqual(graph.run({}, thread_id="t")["status"], "completed")


if __name__ == "__main__":
    unittest.main()
