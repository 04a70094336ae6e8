"""Interpreter exit with engine work in flight: daemon threads inside graph
runs, component runs or an agent's wait on a slow model server when the main
thread ends, or when Ctrl-C ends it, leave the process as it would without
the engine. Each case runs in a child process of this interpreter."""

import os
import signal
import subprocess
import sys
import textwrap
import unittest

from support import SpawnedServer

# argv: the work of four daemon threads ("component", "graph", "sleepy",
# "branches" or "agent"), then the model server's port for "agent". The main thread ends
# once every thread started working; for "agent", it waits to be interrupted.
CHILD = textwrap.dedent("""
    import json, logging, sys, threading, time
    import quennal

    work_kind = sys.argv[1]
    logging.basicConfig(level=logging.DEBUG, stream=open(__import__("os").devnull, "w"))
    COUNTER = {"n": {"type": "int", "reducer": "replace", "default": 0}}

    def step(channels):
        if work_kind == "sleepy":
            time.sleep(0.0005)  # the interpreter lets go of its lock in there
        return {"n": channels["n"] + 1}

    names = "abcdefgh"
    graph = quennal.Graph(
        {"id": "g", "version": "1", "name": "g", "channels": COUNTER, "entryNodeId": "a",
         "nodes": [{"id": n, "type": "action", "label": n} for n in names],
         "edges": [{"id": "e" + a, "from": a, "to": b, "type": "conditional",
                    "condition": "go"} for a, b in zip(names, names[1:])]},
        {n: step for n in names}, conditions={"go": lambda channels: channels["n"] >= 0})
    if work_kind == "branches":  # each step's two nodes run on threads of the run
        graph = quennal.Graph(
            {"id": "g", "version": "1", "name": "g", "channels": COUNTER, "entryNodeId": "a",
             "nodes": [{"id": n, "type": "action", "label": n} for n in "abcd"],
             "edges": [{"id": a + b, "from": a, "to": b, "type": "default"}
                       for a, b in ("ab", "ac", "bd", "cd")]},
            {n: step for n in "abcd"})
    if work_kind == "agent":
        graph = quennal.Graph(
            {"id": "g", "version": "1", "name": "g", "channels": {}, "entryNodeId": "a",
             "nodes": [{"id": "a", "type": "agent", "label": "a"}], "edges": []},
            {"a": {"agent": {"outputChannel": "out", "model": "m", "inputChannel": "question",
                             "endpoint": {"baseUrl": "http://127.0.0.1:%s/v1" % sys.argv[2]}}}})
    TEXT = json.dumps({"text": "word  " * 20000})
    started = threading.Barrier(5)

    def work():
        started.wait()
        events = []
        while True:
            if work_kind == "component":
                quennal.run_component("textCleaner", '{"from": "text", "into": "clean"}', TEXT)
            else:
                graph.run({"question": "Where is my order?"}, on_event=events.append)
                events.clear()

    for _ in range(4):
        threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("working", flush=True)
    if work_kind == "agent":
        threading.Event().wait()
""")


def run_child(work_kind, *arguments, interrupt=False):
    child = subprocess.Popen([sys.executable, "-c", CHILD, work_kind, *arguments],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1"))
    if interrupt:
        child.stdout.readline()
        child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
    return child.returncode, err


class ExitTest(unittest.TestCase):
    def test_daemon_threads_inside_engine_work_leave_a_clean_exit(self):
        for work_kind in ("component", "graph", "sleepy", "branches"):
            for attempt in range(3):
                with self.subTest(work_kind=work_kind, attempt=attempt):
                    self.assertEqual(run_child(work_kind), (0, ""))

    def test_ctrl_c_while_workers_wait_on_an_agent_ends_as_python_does(self):
        server = SpawnedServer("slow_server.py", "20")
        self.addCleanup(server.stop)
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                code, err = run_child("agent", server.first_line, interrupt=True)
                # An unhandled KeyboardInterrupt ends Python by SIGINT.
                self.assertEqual(code, -signal.SIGINT, err)
                self.assertEqual(err.strip().splitlines()[-1], "KeyboardInterrupt", err)


if __name__ == "__main__":
    unittest.main()
