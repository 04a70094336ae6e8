"""Continuing suspended runs: resume past gates, interrupts and failures, forks,
approvals, history and state; durable stores in SQLite and PostgreSQL, worker
processes killed mid-run, and several workers sharing one database."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

import quennal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from postgres_server import PostgresServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LEAST_LEASE_SECONDS = 1.0  # the least lease_seconds a Graph takes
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


def fails_once(error, logged):
    """A node function that raises RuntimeError(error) on its first call and
    logs `logged` on every later one."""
    calls = []

    def node(channels):
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError(error)
        return {"log": [logged]}
    return node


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
        graph = quennal.Graph(definition([("f", "action")]), {"f": fails_once("down", "ok")})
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


class StoreOutcomesTest(unittest.TestCase):
    """What a caller can catch, and what a store keeps and gives back."""

    def test_each_failure_is_a_quennal_error_of_its_kind(self):
        self.assertTrue(issubclass(quennal.Error, ValueError))
        for name in ("InvalidGraph", "ComponentError", "RunError", "CheckpointConflict",
                     "ThreadBusy", "StoreUnavailable", "CheckpointNotFound", "ThreadCompleted"):
            self.assertTrue(issubclass(getattr(quennal, name), quennal.Error), name)
        graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS)
        graph.run({"approved": False}, thread_id="t")
        graph.resume("t")
        loop = definition([("a", "action"), ("b", "action")], [("a", "b"), ("b", "a")])
        loop["recursionLimit"] = 3
        looping = quennal.Graph(loop, {"a": logs("a"), "b": logs("b")})
        cases = [
            (lambda: quennal.Graph("{", {}), quennal.InvalidGraph, "invalid graph JSON: "),
            (lambda: quennal.Graph(GATED, {}), quennal.InvalidGraph, "invalid graph:\n- Node"),
            (lambda: quennal.Graph.from_yaml("nodes: [", {}), quennal.InvalidGraph, ""),
            (lambda: looping.run({}, thread_id="r"), quennal.RunError,
             "runtime error: recursion limit exceeded for run 'r'"),
            (lambda: graph.resume("t"), quennal.ThreadCompleted,
             "runtime error: run 't' is completed and cannot be resumed"),
            (lambda: graph.resume("ghost"), quennal.CheckpointNotFound,
             "runtime error: no checkpoint found for run 'ghost'"),
            (lambda: graph.state("ghost"), quennal.CheckpointNotFound,
             "runtime error: no checkpoint found for run 'ghost'"),
            (lambda: graph.resume("t", checkpoint_id="t:99"), quennal.CheckpointNotFound,
             "runtime error: checkpoint 't:99' not found for run 't'"),
            (lambda: graph.update_state("ghost", {}), quennal.CheckpointNotFound,
             "runtime error: no checkpoint found for run 'ghost'"),
            (lambda: quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS,
                                   checkpointer="postgresql://u:secret@127.0.0.1:1/none"),
             quennal.StoreUnavailable, "PostgreSQL checkpoint store: "),
            (lambda: quennal.validate_graph_json("{"), quennal.InvalidGraph,
             "invalid graph JSON: "),
            (lambda: quennal.compile_graph_yaml("nodes: ["), quennal.InvalidGraph, ""),
            (lambda: quennal.render_graph("{"), quennal.InvalidGraph, "invalid graph JSON: "),
            (lambda: quennal.Component("nope"), quennal.ComponentError, "component 'nope': "),
            (lambda: quennal.run_component("nope", "{}", "{}"), quennal.ComponentError,
             "component 'nope': "),
            (lambda: quennal.run_component("textCleaner", "[", "{}"), quennal.Error,
             "invalid params JSON: "),
            (lambda: quennal.resolve_model("huge"), quennal.Error, "unknown model tier 'huge'"),
        ]
        for call, kind, start in cases:
            with self.assertRaises(kind) as caught:
                call()
            self.assertTrue(str(caught.exception).startswith(start), str(caught.exception))
            self.assertIs(type(caught.exception), kind)

    def test_a_writer_that_went_first_is_a_checkpoint_conflict(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "runs.db")

            def overtaken(channels):
                # Another writer appends to the thread behind the run's back.
                with sqlite3.connect(path) as db:
                    db.execute("INSERT INTO quennal_checkpoints SELECT thread_id, position + 1,"
                               " checkpoint_id || '-other', step, status, node, created_at,"
                               " checkpoint FROM quennal_checkpoints ORDER BY position DESC"
                               " LIMIT 1")
                return {}

            graph = quennal.Graph(definition([("a", "action")]), {"a": overtaken},
                                  checkpointer=path)
            with self.assertRaises(quennal.CheckpointConflict) as caught:
                graph.run({}, thread_id="c")
            self.assertEqual(str(caught.exception),
                             "runtime error: checkpoint conflict on thread 'c': another writer "
                             "continued it from the same checkpoint")

    def test_a_thread_being_run_is_refused_to_other_threads_of_the_process(self):
        started, finish = threading.Event(), threading.Event()

        def slow(channels):
            started.set()
            finish.wait(30)
            return {"log": ["slow"]}

        graph = quennal.Graph(definition([("s", "action")]), {"s": slow})
        runner = threading.Thread(target=graph.run, args=({},), kwargs={"thread_id": "t"})
        runner.start()
        try:
            self.assertTrue(started.wait(30))
            for call in (lambda: graph.run({}, thread_id="t"), lambda: graph.resume("t"),
                         lambda: graph.delete_thread("t")):
                with self.assertRaises(quennal.ThreadBusy) as caught:
                    call()
                self.assertEqual(str(caught.exception),
                                 "runtime error: thread 't' is being run by another worker")
        finally:
            finish.set()
            runner.join()
        self.assertEqual(graph.state("t")["channels"]["log"], ["slow"])
        self.assertEqual(len(graph.history("t")), 2)  # the refused calls saved nothing

    def test_a_run_gives_its_thread_back_however_it_ends(self):
        class Stop(BaseException):
            pass

        def ends(channels):
            how = channels.get("how")
            if how == "raise":
                raise RuntimeError("node failed")
            if how == "stop":
                raise Stop()
            if how == "interrupt":
                return quennal.Interrupt("wait")
            return {"log": ["done"]}

        with tempfile.TemporaryDirectory() as folder:
            for target in ("memory", os.path.join(folder, "runs.db")):
                graph = quennal.Graph(definition([("e", "action")]), {"e": ends},
                                      checkpointer=target)
                for how in ("raise", "stop", "interrupt", "done"):
                    try:
                        graph.run({"how": how}, thread_id=how)
                    except Stop:
                        pass
                    # Taken again at once: the lease went back with the run.
                    graph.delete_thread(how)
                    self.assertEqual(graph.history(how), [], (target, how))

    def test_delete_thread_on_every_store(self):
        with tempfile.TemporaryDirectory() as folder:
            for target in ("memory", os.path.join(folder, "runs.db")):
                graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=target)
                graph.run({}, thread_id="gone")
                graph.run({}, thread_id="kept")
                self.assertIsNone(graph.delete_thread("gone"))
                graph.delete_thread("never-was")
                self.assertEqual(graph.history("gone"), [], target)
                with self.assertRaises(quennal.Error):
                    graph.state("gone")
                self.assertEqual(graph.state("kept")["status"], "suspended", target)
                graph.run({}, thread_id="gone")  # its ids go on past the deleted ones
                self.assertEqual([h["id"] for h in graph.history("gone")],
                                 ["gone:3", "gone:4", "gone:5"], target)

    def test_the_memory_store_drops_the_oldest_completed_threads_first(self):
        graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, memory_threads=3)
        graph.run({}, thread_id="waiting")  # suspended at the gate
        for name in ("c1", "c2", "c3", "c4"):
            graph.run({}, thread_id=name)
            graph.resume(name)
        kept = [name for name in ("waiting", "c1", "c2", "c3", "c4") if graph.history(name)]
        self.assertEqual(kept, ["waiting", "c3", "c4"])
        for kwargs, message in (({"memory_threads": 0}, "memory_threads must be at least 1"),
                                ({"lease_seconds": 0.0}, "lease_seconds must be from 1 to 86400"),
                                ({"lease_seconds": 0.5}, "lease_seconds must be from 1 to 86400"),
                                ({"lease_seconds": float("nan")},
                                 "lease_seconds must be from 1 to 86400")):
            with self.assertRaises(ValueError, msg=kwargs) as caught:
                quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, **kwargs)
            self.assertEqual(str(caught.exception), message)

    def test_thread_ids_have_one_limit_on_every_store(self):
        limit = "thread_id must be at most 1024 bytes of UTF-8 without a NUL character"
        cases = [("", "thread_id must not be empty"), ("a\x00b", limit), ("x" * 1025, limit),
                 ("\u20ac" * 342, limit), ("x" * 1024, None), ("\u20ac" * 341, None)]
        with tempfile.TemporaryDirectory() as folder:
            for target in ("memory", os.path.join(folder, "runs.db")):
                graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=target)
                for thread, message in cases:
                    if message is None:
                        self.assertEqual(graph.run({}, thread_id=thread)["threadId"], thread)
                        self.assertEqual(len(graph.history(thread)), 3)
                        continue
                    for call in (lambda: graph.run({}, thread_id=thread),
                                 lambda: graph.resume(thread), lambda: graph.history(thread),
                                 lambda: graph.delete_thread(thread)):
                        with self.assertRaises(quennal.Error) as caught:
                            call()
                        self.assertEqual(str(caught.exception), message)

    def test_non_finite_channel_defaults_are_refused(self):
        problem = ("invalid graph:\n- Channel 'x' has a default holding a non-finite number "
                   "(inf or nan), which no checkpoint store keeps.")
        # (JSON text has no such numbers: 1e400 there is "number out of range".)
        for default in (".inf", "-.inf", ".nan", "1e400", "[1, {k: .nan}]"):
            yaml = ("id: g\nversion: '1'\nname: n\nentryNodeId: a\nchannels:\n"
                    "  x: {default: " + default + "}\nnodes:\n  - {id: a, label: a}\n")
            with self.assertRaises(quennal.InvalidGraph, msg=default) as caught:
                quennal.Graph.from_yaml(yaml, {"a": logs("a")})
            self.assertEqual(str(caught.exception), problem)

    def test_ctrl_c_ends_a_wait_for_a_locked_sqlite_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "runs.db")
            quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=path)
            script = textwrap.dedent("""
                import sys, quennal
                sys.path.insert(0, sys.argv[1])
                from test_resume import GATED, GATED_NODES, GATED_CONDITIONS
                print("waiting", flush=True)
                graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=sys.argv[2])
                graph.run({}, thread_id="t")
            """)
            with sqlite3.connect(path, isolation_level=None) as holder:
                holder.execute("BEGIN IMMEDIATE")  # the write lock, held throughout
                waiting = subprocess.Popen([sys.executable, "-c", script, HERE, path],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)
                self.assertEqual(waiting.stdout.readline(), "waiting\n")
                time.sleep(0.5)
                waiting.send_signal(signal.SIGINT)
                # Well before the 10 s busy timeout.
                _, err = waiting.communicate(timeout=8)
                holder.execute("ROLLBACK")
            self.assertIn("KeyboardInterrupt", err)
            self.assertNotIn("database is locked", err)


# A worker: runs the six-node chain of WORKER on a store, or resumes it
# ("resume-when-free" waits out another worker's lease first), deletes the
# thread and runs it afresh ("delete-then-run"), or shows it ("show": its
# log, then its history's ids). KILL_AT kills the worker in a node; HANG_AT
# makes a node create the file HANG_FILE and wait there for ever, or, with
# GO_FILE, until that file exists; BY marks what its nodes log; LEASE sets
# the graph's lease_seconds. A run whose thread was taken from it prints
# "lost:" and the error, and exits with 4.
WORKER = textwrap.dedent("""
    import os, signal, sys, time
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
            if name == os.environ.get("HANG_AT"):
                open(os.environ["HANG_FILE"], "w").close()
                go = os.environ.get("GO_FILE")
                deadline = time.monotonic() + 3600
                while time.monotonic() < deadline and not (go and os.path.exists(go)):
                    time.sleep(0.01)
            return {"log": [name + os.environ.get("BY", "") + ":" + str(len(channels["log"]))]}
        return run
    graph = quennal.Graph(definition, {n: node(n) for n in nodes}, checkpointer=target,
                          lease_seconds=float(os.environ.get("LEASE", "30")))
    if action == "show":
        print(",".join(graph.state(thread)["channels"]["log"]),
              " ".join(h["id"] for h in graph.history(thread)))
        sys.exit(0)
    if action == "delete-then-run":
        graph.delete_thread(thread)
    while True:
        try:
            outcome = graph.resume(thread) if action.startswith("resume") else \
                graph.run({}, thread_id=thread)
            break
        except quennal.ThreadBusy as busy:
            if action != "resume-when-free":
                print("busy:", busy, len(graph.history(thread)))
                sys.exit(3)
            time.sleep(0.05)
        except quennal.CheckpointConflict as lost:
            print("lost:", lost)
            sys.exit(4)
    print(outcome["status"], ",".join(outcome["channels"]["log"]))
""")


def worker_command(target, thread, action):
    return [sys.executable, "-c", WORKER, target, thread, action]


def worker(target, thread, action, **env):
    return subprocess.run(worker_command(target, thread, action), capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, **env))


class Leases:
    """What every durable store does with workers in separate processes;
    a subclass names the store in target()."""

    def test_a_killed_worker_loses_nothing_committed(self):
        target = self.target()
        killed = worker(target, "t", "run", KILL_AT="n3", LEASE="1")
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        resumed = worker(target, "t", "resume-when-free")
        whole = worker(target, "u", "run")
        self.assertEqual(resumed.stdout, whole.stdout)
        self.assertEqual(resumed.stdout.split()[0], "completed", resumed.stderr)

    def test_a_live_workers_thread_is_refused_until_it_dies(self):
        target = self.target()
        with tempfile.TemporaryDirectory() as folder:
            hang_file = os.path.join(folder, "reached")
            hanging = subprocess.Popen(worker_command(target, "h", "run"), text=True,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=dict(os.environ, HANG_AT="n2", HANG_FILE=hang_file,
                                                LEASE="1"))
            try:
                while not os.path.exists(hang_file):
                    if hanging.poll() is not None:
                        self.fail(hanging.communicate()[1])
                    time.sleep(0.02)
                time.sleep(3)  # three lease lifetimes: the live worker renews its lease
                refused = worker(target, "h", "resume")
                self.assertEqual(refused.returncode, 3, refused.stderr)
                # Nothing ran: the thread still has the three checkpoints of n0, n1.
                self.assertEqual(refused.stdout, "busy: runtime error: thread 'h' is being run "
                                                 "by another worker 3\n")
            finally:
                hanging.kill()
                hanging.communicate()
        resumed = worker(target, "h", "resume-when-free")
        self.assertEqual(resumed.stdout, "completed n0:0,n1:1,n2:2,n3:3,n4:4,n5:5\n",
                         resumed.stderr)


    def test_a_stale_worker_writes_nothing_into_a_thread_deleted_and_run_afresh(self):
        """A worker stopped past its lease in n2; another deletes the thread
        and runs it afresh until it dies in n2, leaving the same number of
        checkpoints behind; the stale worker goes on and is refused."""
        target = self.target()
        with tempfile.TemporaryDirectory() as folder:
            reached, go = os.path.join(folder, "reached"), os.path.join(folder, "go")
            stale = subprocess.Popen(worker_command(target, "s", "run"), text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, HANG_AT="n2", HANG_FILE=reached,
                                              GO_FILE=go, BY="-A", LEASE="1"))
            try:
                while not os.path.exists(reached):
                    if stale.poll() is not None:
                        self.fail(stale.communicate()[1])
                    time.sleep(0.02)
                os.kill(stale.pid, signal.SIGSTOP)
                time.sleep(3)  # three lease lifetimes
                fresh = worker(target, "s", "delete-then-run", KILL_AT="n2", BY="-B")
                self.assertEqual(fresh.returncode, -signal.SIGKILL, fresh.stderr)
                open(go, "w").close()
                os.kill(stale.pid, signal.SIGCONT)
                out, err = stale.communicate(timeout=60)
            finally:
                stale.kill()
                stale.communicate()
        self.assertEqual(stale.returncode, 4, err)
        self.assertEqual(out, "lost: runtime error: thread 's' was taken from this worker (its "
                              "lease lapsed and another worker took the thread, or deleted it); "
                              "this run saves nothing more\n")
        # The fresh run's checkpoints alone, numbered past the deleted ones.
        shown = worker(target, "s", "show")
        self.assertEqual(shown.stdout, "n0-B:0,n1-B:1 s:3 s:4 s:5\n", shown.stderr)


    def test_a_lease_of_the_least_length_holds_while_its_worker_is_starved(self):
        """The worker runs niced beside processes that keep the processor busy;
        meanwhile another worker keeps trying to take its thread."""
        target = self.target()
        hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(4)]
        try:
            with tempfile.TemporaryDirectory() as folder:
                reached, go = os.path.join(folder, "reached"), os.path.join(folder, "go")
                holder = subprocess.Popen(
                    worker_command(target, "m", "run"), text=True, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, preexec_fn=lambda: os.nice(10),
                    env=dict(os.environ, HANG_AT="n2", HANG_FILE=reached, GO_FILE=go,
                             LEASE=str(LEAST_LEASE_SECONDS)))
                try:
                    while not os.path.exists(reached):
                        if holder.poll() is not None:
                            self.fail(holder.communicate()[1])
                        time.sleep(0.02)
                    intruder = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS,
                                             checkpointer=target,
                                             lease_seconds=LEAST_LEASE_SECONDS)
                    taken = 0
                    end = time.monotonic() + 4 * LEAST_LEASE_SECONDS
                    while time.monotonic() < end:
                        try:
                            intruder.update_state("m", {"log": ["intruder"]})
                            taken += 1
                        except quennal.ThreadBusy:
                            pass
                        time.sleep(0.01)
                    open(go, "w").close()
                    out, err = holder.communicate(timeout=120)
                finally:
                    holder.kill()
                    holder.communicate()
        finally:
            for hog in hogs:
                hog.kill()
                hog.wait()
        self.assertEqual(taken, 0)
        self.assertEqual(out, "completed n0:0,n1:1,n2:2,n3:3,n4:4,n5:5\n", err)


class SqliteLeaseTest(Leases, unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def target(self):
        return "sqlite://" + os.path.join(self.folder, "runs.db")


class PostgresTest(Leases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PostgresServer().__enter__()  # fails the class when it cannot start

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def target(self):
        return self.server.url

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

    def test_the_servers_notices_go_to_logging(self):
        self.server.sql("CREATE FUNCTION py_notice() RETURNS trigger AS $$ BEGIN"
                        " IF NEW.thread_id = 'py-notice' THEN RAISE WARNING 'saving %',"
                        " NEW.checkpoint_id; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
        graph = quennal.Graph(GATED, GATED_NODES, GATED_CONDITIONS, checkpointer=self.server.url)
        self.server.sql("CREATE TRIGGER py_notice BEFORE INSERT ON quennal_checkpoints"
                        " FOR EACH ROW EXECUTE FUNCTION py_notice()")
        try:
            with self.assertLogs("quennal.store", "WARNING") as logs:
                graph.run({}, thread_id="py-notice")
        finally:
            self.server.sql("DROP TRIGGER py_notice ON quennal_checkpoints")
        self.assertEqual(logs.output[0],
                         "WARNING:quennal.store:PostgreSQL checkpoint store: saving py-notice:0")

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
