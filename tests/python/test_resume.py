"""Continuing suspended runs: resume past gates, interrupts and failures, forks,
approvals, history and state; durable stores in SQLite and PostgreSQL, worker
processes killed mid-run, and several workers sharing one database."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

import quennal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from postgres_server import PostgresServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOG = {"log": {"type": "list", "reducer": "append", "default": []}}


def definition(nodes, edges=(), channels=None):
    """nodes as (id, type) pairs; edges as (from, to) or (from, to, condition)."""
    return {
        "id": "g", "version": "1", "name": "resume", "channels": channels or dict(LOG),
        "nodes": [{"id": n, "type": t, "label": n} for n, t in nodes],
        "edges": [{"id": f"e{i}", "from": e[0], "to": e[1],
                   "type": "conditional" if len(e) > 2 else "default",
                   **({"condition": e[2]} if len(e) > 2 else {})} for i, e in enumerate(edges)],
        "entryNodeId": nodes[0][0],
    }


def logs(name):
    return lambda channels: {"log": [name]}


# a -> gate -> (approved ? yes : no)
GATED = definition([("a", "action"), ("gate", "human-gate"), ("yes", "action"), ("no", "action")],
                   [("a", "gate"), ("gate", "yes", "approved"), ("gate", "no")])
GATED_NODES = {"a": logs("a"), "yes": logs("yes"), "no": logs("no")}
GATED_CONDITIONS = {"approved": {"channel": "approved", "equals": True}}


class ResumeTest(unittest.TestCase):
    def gated(self, **kwargs):
        return quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, **kwargs)

    def test_past_a_human_gate_with_history_and_state(self):
        graph = self.gated()
        first = graph.run({}, thread_id="t")
        self.assertEqual((first["status"], first["currentNode"]), ("suspended", "gate"))
        events = []
        done = graph.resume("t", {"approved": True}, on_event=events.append)
        self.assertEqual((done["status"], done["channels"]["log"]), ("completed", ["a", "yes"]))
        self.assertEqual([e["type"] for e in events],
                         ["node-completed", "node-started", "node-completed", "run-completed"])
        history = graph.history("t")
        self.assertEqual([(h["id"], h["step"], h["status"], h["node"]) for h in history],
                         [("t:0", 0, "running", "a"), ("t:1", 1, "running", "gate"),
                          ("t:2", 1, "suspended", "gate"), ("t:3", 1, "running", "yes"),
                          ("t:4", 2, "completed", "yes")])
        self.assertTrue(all(h["time"].isdigit() for h in history))
        state = graph.state("t")
        self.assertEqual((state["status"], state["checkpointId"], state["channels"]),
                         ("completed", "t:4", {"approved": True, "log": ["a", "yes"]}))
        self.assertEqual(graph.history("unknown"), [])

    def test_an_interrupted_node_runs_again_with_the_update(self):
        def ask(channels):
            if "answer" not in channels:
                return quennal.Interrupt("question", {"asked": "colour?"})
            return {"log": [channels["answer"]]}

        graph = quennal.Graph(definition([("ask", "action"), ("b", "action")], [("ask", "b")]),
                              {"ask": ask, "b": logs("b")})
        first = graph.run({}, thread_id="t")
        self.assertEqual((first["reason"], first["waitingFor"]), ("question", {"asked": "colour?"}))
        done = graph.resume("t", {"answer": "blue"})
        self.assertEqual((done["status"], done["channels"]["log"]), ("completed", ["blue", "b"]))

    def test_a_failed_node_is_retried(self):
        attempts = []

        def flaky(channels):
            attempts.append(1)
            if len(attempts) == 1:
                raise RuntimeError("down")
            return {"log": ["ok"]}

        graph = quennal.Graph(definition([("f", "action")]), {"f": flaky})
        self.assertEqual(graph.run({}, thread_id="t")["status"], "failed")
        self.assertEqual(graph.resume("t")["channels"]["log"], ["ok"])

    def test_what_cannot_be_resumed(self):
        graph = self.gated()
        graph.run({"approved": False}, thread_id="t")
        graph.resume("t")
        cases = [
            (("t",), {}, "runtime error: run 't' is completed and cannot be resumed"),
            (("ghost",), {}, "runtime error: no checkpoint found for run 'ghost'"),
            (("t",), {"checkpoint_id": "t:99"}, "runtime error: checkpoint 't:99' not found for run 't'"),
            (("",), {}, "thread_id must not be empty"),
        ]
        for args, kwargs, message in cases:
            with self.assertRaises(ValueError) as caught:
                graph.resume(*args, **kwargs)
            self.assertEqual(str(caught.exception), message)
        with self.assertRaises(ValueError):
            graph.state("ghost")
        for kwargs in ({"approve": "refund"}, {"approve": [3]}, {"update": [1]},
                       {"checkpoint_id": 3}, {"on_event": 3}):
            with self.assertRaises(TypeError, msg=kwargs):
                graph.resume("t", **kwargs)

    def test_an_earlier_checkpoint_forks_the_run(self):
        graph = self.gated()
        graph.run({}, thread_id="t")
        self.assertEqual(graph.resume("t", {"approved": False})["channels"]["log"], ["a", "no"])
        forked = graph.resume("t", {"approved": True}, checkpoint_id="t:2")
        self.assertEqual(forked["channels"]["log"], ["a", "yes"])
        self.assertEqual([(h["id"], h["status"], h["node"]) for h in graph.history("t")][-3:],
                         [("t:4", "completed", "no"), ("t:5", "running", "yes"),
                          ("t:6", "completed", "yes")])

    def test_approval_lets_a_waiting_agent_run_its_tool(self):
        calls = []
        tools = {"refund": {"function": lambda arguments: calls.append(arguments) or {"ok": True},
                            "requiresApproval": True}}
        agent = {"agent": {"outputChannel": "out", "provider": "mock", "tools": ["refund"],
                           "replies": ['ACTION: refund {"amount": 5}', "FINAL: refunded"]}}
        graph = quennal.Graph(definition([("a", "agent")]), {"a": agent}, tools=tools)
        with mock.patch.dict(os.environ, {"ANTHROPIC_API_KEY": "", "MISTRAL_API_KEY": ""}):
            first = graph.run({"messages": [{"role": "user", "text": "refund"}]}, thread_id="t")
            self.assertEqual(first["reason"], "agent-approval-required")
            done = graph.resume("t", approve=["refund"])
        self.assertEqual((done["status"], done["channels"]["out"]["answer"], calls),
                         ("completed", "refunded", [{"amount": 5}]))

    def test_store_targets(self):
        with tempfile.TemporaryDirectory() as folder:
            for target in ("memory", None, os.path.join(folder, "a.db"),
                           "sqlite://" + os.path.join(folder, "b.db")):
                graph = self.gated(checkpointer=target)
                graph.run({}, thread_id="t")
                self.assertEqual(graph.resume("t")["status"], "completed", target)
            corrupt = os.path.join(folder, "corrupt.db")
            with open(corrupt, "wb") as f:
                f.write(b"\x00garbage" * 1000)
            with self.assertRaises(ValueError) as caught:
                self.gated(checkpointer=corrupt)
            self.assertEqual(str(caught.exception),
                             f"SQLite checkpoint store '{corrupt}': file is not a database")
        with self.assertRaises(TypeError):
            self.gated(checkpointer=3)


# A worker: runs the six-node chain of WORKER on a store, or resumes it.
WORKER = textwrap.dedent("""
    import os, signal, sys
    import quennal
    target, thread, action = sys.argv[1:4]
    nodes = ["n%d" % i for i in range(6)]
    definition = {"id": "g", "version": "1", "name": "w",
                  "channels": {"log": {"type": "list", "reducer": "append", "default": []}},
                  "nodes": [{"id": n, "type": "action", "label": n} for n in nodes],
                  "edges": [{"id": a + b, "from": a, "to": b, "type": "default"}
                            for a, b in zip(nodes, nodes[1:])],
                  "entryNodeId": "n0"}
    def node(name):
        def run(channels):
            if name == os.environ.get("KILL_AT"):
                os.kill(os.getpid(), signal.SIGKILL)
            return {"log": [name + ":" + str(len(channels["log"]))]}
        return run
    graph = quennal.Graph(definition, {n: node(n) for n in nodes}, checkpointer=target)
    outcome = graph.run({}, thread_id=thread) if action == "run" else graph.resume(thread)
    print(outcome["status"], ",".join(outcome["channels"]["log"]))
""")


def worker(target, thread, action, **env):
    return subprocess.run([sys.executable, "-c", WORKER, target, thread, action],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **env))


class DurableStoreTest(unittest.TestCase):
    def test_a_killed_worker_loses_nothing_committed(self):
        with tempfile.TemporaryDirectory() as folder:
            target = "sqlite://" + os.path.join(folder, "runs.db")
            killed = worker(target, "t", "run", KILL_AT="n3")
            self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
            resumed = worker(target, "t", "resume")
            whole = worker(target, "u", "run")
            self.assertEqual(resumed.stdout, whole.stdout)
            self.assertEqual(resumed.stdout.split()[0], "completed", resumed.stderr)


class PostgresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PostgresServer().__enter__()  # fails the class when it cannot start

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_four_workers_share_one_database(self):
        threads = [f"w{p}-{i}" for p in range(4) for i in range(5)]
        script = textwrap.dedent("""
            import sys, quennal
            sys.path.insert(0, sys.argv[1])
            from test_resume import GATED, GATED_NODES, GATED_CONDITIONS
            graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=sys.argv[2])
            for thread in sys.argv[3:]:
                graph.run({}, thread_id=thread)
            for thread in sys.argv[3:]:
                assert graph.resume(thread, {"approved": True})["status"] == "completed"
        """)
        # Each worker starts its five threads, then resumes them while the
        # other workers still write theirs.
        own = [threads[p * 5:(p + 1) * 5] for p in range(4)]
        workers = [subprocess.Popen([sys.executable, "-c", script, HERE, self.server.url]
                                    + own[p], stderr=subprocess.PIPE, text=True)
                   for p in range(4)]
        for process in workers:
            _, err = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, err)
        graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=self.server.url)
        for thread in threads:
            history = graph.history(thread)
            self.assertEqual([h["status"] for h in history],
                             ["running", "running", "suspended", "running", "completed"], thread)
            self.assertEqual([int(h["id"].split(":")[1]) for h in history],
                             sorted(int(h["id"].split(":")[1]) for h in history))
            self.assertEqual(graph.state(thread)["channels"]["log"], ["a", "yes"])

    def test_the_password_never_shows(self):
        url = self.server.url.replace(self.server.password, "WrongPassw0rd")
        with self.assertRaises(ValueError) as caught:
            quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=url)
        message = str(caught.exception)
        self.assertTrue(message.startswith("PostgreSQL checkpoint store: "), message)
        self.assertNotIn("WrongPassw0rd", message)
        self.assertNotIn(self.server.password, message)


if __name__ == "__main__":
    unittest.main()
