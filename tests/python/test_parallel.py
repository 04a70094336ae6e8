"""User graphs run a step's nodes at once: fan-out branches, several edges,
jump lists, routers and Sends; failures, interrupts and resumes of such steps;
waits between attempts."""

import _thread
import gc
import os
import tempfile
import threading
import time
import unittest

import quennal
from test_graph import definition

LOG = {"log": {"type": "list", "reducer": "append", "default": []}}


def logs(name):
    return lambda channels: {"log": [name]}


def together(barrier, name):
    """A node that returns only once every node sharing the barrier is
    running: a step that ran them one after another would fail."""
    def node(channels):
        barrier.wait()
        return {"log": [name]}
    return node


class BranchesTest(unittest.TestCase):
    def test_fan_out_default_edges_and_jump_lists_run_at_once_in_declared_order(self):
        shapes = {
            "fan-out": ([("a", "action", {"fanOut": {"parallelTo": ["b", "c"], "joinAt": "j"}})],
                        []),
            "two default edges": ([("a", "action")], [("a", "b"), ("a", "c")]),
            "a jump to both": ([("a", "action")], [("a", "j")]),
        }
        for shape, (first, edges) in shapes.items():
            with self.subTest(shape):
                barrier = threading.Barrier(2, timeout=10)
                a = logs("a")
                if shape == "a jump to both":
                    a = lambda ch: quennal.Command(update={"log": ["a"]}, goto=["b", "c"])
                graph = quennal.Graph(definition(
                    first + [("b", "action"), ("c", "action"), ("j", "action")],
                    edges + [("b", "j"), ("c", "j")], channels=LOG),
                    {"a": a, "b": together(barrier, "b"), "c": together(barrier, "c"),
                     "j": logs("j")})
                outcome = graph.run({})
                self.assertEqual((outcome["status"], outcome["channels"]["log"]),
                                 ("completed", ["a", "b", "c", "j"]))

    def test_events_say_the_step_and_branch_they_belong_to(self):
        graph = quennal.Graph(definition([("a", "action"), ("b", "action"), ("c", "action")],
                                         [("a", "b"), ("a", "c")], channels=LOG),
                              {name: logs(name) for name in "abc"})
        events = []
        outcome = graph.run({}, on_event=events.append)
        places = sorted((e["node"], e["type"], e["step"], e["branch"])
                        for e in events if e["type"].startswith("node-"))
        self.assertEqual(places, [("a", "node-completed", 1, 0), ("a", "node-started", 1, 0),
                                  ("b", "node-completed", 2, 0), ("b", "node-started", 2, 0),
                                  ("c", "node-completed", 2, 1), ("c", "node-started", 2, 1)])
        self.assertEqual(repr(outcome).splitlines()[1:4],
                         ["  1. 'a' action", "  2. 'b' action", "  2. 'c' action"])

    def test_a_base_exception_in_a_branch_propagates_unchanged(self):
        def stop(channels):
            raise KeyboardInterrupt("from a branch")
        graph = quennal.Graph(definition([("a", "action"), ("b", "action"), ("c", "action")],
                                         [("a", "b"), ("a", "c")], channels=LOG),
                              {"a": logs("a"), "b": logs("b"), "c": stop})
        with self.assertRaises(KeyboardInterrupt) as raised:
            graph.run({})
        self.assertEqual(str(raised.exception), "from a branch")


class SendTest(unittest.TestCase):
    def graph(self, split):
        return quennal.Graph(definition(
            [("split", "action"), ("summarise", "action"), ("combine", "action")],
            [("summarise", "combine")], channels=LOG),
            {"split": split,
             "summarise": lambda ch: {"log": [ch["doc"].upper()]},
             "combine": lambda ch: {"count": len(ch["log"])}})

    def test_a_node_runs_once_per_item_and_the_updates_gather_in_order(self):
        splits = {
            "a list of Sends": lambda ch: [quennal.Send("summarise", {"doc": d})
                                           for d in ch["docs"]],
            "a Command": lambda ch: quennal.Command(
                update={"log": ["split"]},
                goto=[quennal.Send("summarise", {"doc": d}) for d in ch["docs"]]),
        }
        for name, split in splits.items():
            with self.subTest(name):
                outcome = self.graph(split).run({"docs": ["x", "y", "z"]})
                expected = ["X", "Y", "Z"] if name == "a list of Sends" else ["split", "X", "Y",
                                                                              "Z"]
                self.assertEqual(outcome["channels"]["log"], expected)
                self.assertEqual(outcome["channels"]["count"], len(expected))
                self.assertNotIn("doc", outcome["channels"])

    def test_bad_sends_are_type_errors(self):
        for make in (lambda: quennal.Send("n", ["not", "a", "dict"]), lambda: quennal.Send(1, {}),
                     lambda: quennal.Command(goto=[quennal.Send("n", {}), 3])):
            with self.subTest(), self.assertRaises(TypeError):
                make()
        outcome = self.graph(lambda ch: [quennal.Send("summarise", {"doc": {1}})]).run({})
        self.assertEqual(outcome["status"], "failed")


class RouterTest(unittest.TestCase):
    def graph(self, router):
        return quennal.Graph(definition(
            [("classify", "action"), ("faq", "action"), ("billing", "action"),
             ("other", "action")],
            [("classify", "faq", "route"), ("classify", "billing", "route"),
             ("classify", "other")], channels=LOG),
            {"classify": logs("classify"), "faq": logs("faq"), "billing": logs("billing"),
             "other": logs("other")}, conditions={"route": router})

    def test_a_router_names_where_to_go(self):
        cases = [("faq", ["classify", "faq"]), (["billing", "faq"], ["classify", "billing", "faq"]),
                 (("faq",), ["classify", "faq"]), ("end", ["classify"]),
                 (True, ["classify", "faq"]), (None, ["classify", "other"])]
        for answer, log in cases:
            with self.subTest(answer=answer):
                outcome = self.graph(lambda ch, a=answer: a).run({})
                self.assertEqual(outcome["channels"]["log"], log)

    def test_a_name_no_edge_leads_to_is_an_error_not_a_silent_edge(self):
        with self.assertRaises(ValueError) as raised:
            self.graph(lambda ch: "faqs").run({})
        self.assertEqual(str(raised.exception),
                         "runtime error: condition 'route' at node 'classify' chose 'faqs', which "
                         "none of its edges leads to (they lead to 'faq', 'billing', or \"end\")")
        with self.assertRaises(TypeError):
            self.graph(lambda ch: ["faq", 2]).run({})


class SuspendAndResumeTest(unittest.TestCase):
    def test_an_interrupted_branch_suspends_and_the_resume_runs_only_the_rest(self):
        with tempfile.TemporaryDirectory() as folder:
            calls = []

            def b(channels):
                calls.append("b")
                return {"log": ["b"]}

            def ask(channels):
                calls.append("ask")
                if "answer" not in channels:
                    return quennal.Interrupt("question", {"asked": True})
                return {"log": ["ask " + channels["answer"]]}

            nodes = {"a": logs("a"), "b": b, "ask": ask, "j": logs("j")}
            shape = definition([("a", "action"), ("b", "action"), ("ask", "action"),
                                ("j", "action")],
                               [("a", "b"), ("a", "ask"), ("b", "j"), ("ask", "j")], channels=LOG)
            store = "sqlite:///" + os.path.join(folder, "runs.db")
            outcome = quennal.Graph(shape, nodes, checkpointer=store).run({}, thread_id="t")
            self.assertEqual((outcome["status"], outcome["reason"], outcome["waitingFor"],
                              outcome["currentNode"]),
                             ("suspended", "question", {"asked": True}, "ask"))
            # Another Graph over the same file, as another process would.
            resumed = quennal.Graph(shape, nodes, checkpointer=store).resume("t", {"answer": "42"})
            self.assertEqual((resumed["status"], resumed["channels"]["log"]),
                             ("completed", ["a", "b", "ask 42", "j"]))
            self.assertEqual(sorted(calls), ["ask", "ask", "b"])


class StoppedStepTest(unittest.TestCase):
    """A step of several nodes that stops short: what its nodes finished stays."""

    def fan_out(self, nodes):
        return quennal.Graph(definition(
            [("a", "action", {"fanOut": {"parallelTo": ["b", "c"], "joinAt": "j"}}),
             ("b", "action"), ("c", "action"), ("j", "action")], channels=LOG),
            {"a": logs("a"), "j": logs("j"), **nodes})

    def test_update_state_as_the_node_that_stopped_keeps_the_others_work(self):
        def c_fails(channels):
            raise RuntimeError("down")

        def c_asks(channels):
            return quennal.Interrupt("question")

        for how, c in [("failed", c_fails), ("interrupted", c_asks)]:
            with self.subTest(how):
                graph = self.fan_out({"b": logs("b-work"), "c": c})
                self.assertNotEqual(graph.run({}, thread_id="t")["status"], "completed")
                edited = graph.update_state("t", {"log": ["c-by-hand"]}, as_node="c")
                self.assertEqual((edited["status"], edited["currentNode"]), ("running", "j"))
                outcome = graph.resume("t")
                self.assertEqual((outcome["status"], outcome["channels"]["log"]),
                                 ("completed", ["a", "b-work", "c-by-hand", "j"]))

    def test_ctrl_c_keeps_finished_nodes_and_gives_up_python_code_that_goes_on(self):
        # b finishes; c and d sit in Python code that only the test ends, which
        # it does once run() has raised: a run waiting for them would hang.
        released = threading.Event()
        lock = threading.Lock()
        calls = []
        inside = threading.Barrier(3, timeout=30)
        came_back = threading.Barrier(3, timeout=30)

        def node(name):
            def work(channels):
                with lock:
                    calls.append(name)
                    first = calls.count(name) == 1
                if name in ("c", "d") and first:
                    inside.wait()
                    released.wait(30)
                    came_back.wait()
                return {"log": [name]}
            return work

        def interrupt_once_inside():
            inside.wait()
            _thread.interrupt_main()

        graph = quennal.Graph(definition(
            [("a", "action"), ("b", "action"), ("c", "action"), ("d", "action"),
             ("j", "action")],
            [("a", "b"), ("a", "c"), ("a", "d"), ("b", "j"), ("c", "j"), ("d", "j")],
            channels=LOG), {name: node(name) for name in "abcdj"})
        threading.Thread(target=interrupt_once_inside).start()
        with self.assertRaises(KeyboardInterrupt):
            graph.run({}, thread_id="t")
        self.assertFalse(released.is_set())
        state = graph.state("t")
        self.assertEqual((state["status"], state["channels"]["log"]), ("running", ["a"]))

        outcome = graph.resume("t")
        self.assertEqual((outcome["status"], outcome["channels"]["log"]),
                         ("completed", ["a", "b", "c", "d", "j"]))
        self.assertEqual(sorted(calls), ["a", "b", "c", "c", "d", "d", "j"])
        # The first c and d come back to a run that is over, holding the last
        # hold on their functions once the graph is gone.
        del graph
        gc.collect()
        released.set()
        came_back.wait()


class BackoffTest(unittest.TestCase):
    def test_retries_wait_growing_gaps(self):
        times = []

        def busy(channels):
            times.append(time.monotonic())
            raise RuntimeError("rate limited")
        graph = quennal.Graph(definition(
            [("a", "action", {"retryPolicy": {"maxAttempts": 3, "backoffMs": 100}})]), {"a": busy})
        self.assertEqual(graph.run({})["status"], "failed")
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertGreaterEqual(gaps[0], 0.05)
        self.assertGreaterEqual(gaps[1], 0.1)

    def test_ctrl_c_ends_a_wait_between_attempts(self):
        graph = quennal.Graph(definition(
            [("a", "action", {"retryPolicy": {"maxAttempts": 2, "backoffMs": 600000}})]),
            {"a": lambda ch: 1 / 0})
        timer = threading.Timer(0.2, _thread.interrupt_main)
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                graph.run({})
        finally:
            timer.cancel()


if __name__ == "__main__":
    unittest.main()
