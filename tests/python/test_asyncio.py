"""Graphs from asyncio: arun, aresume and astream, async def node functions,
conditions and tools awaited on the caller's loop, and cancellation that
stops a run at once, network waits included, leaving a thread to resume."""

import asyncio
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import quennal
import quennal._aio
from support import ProviderEnvironmentCase

SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")


def chain(*ids, gate_after=None):
    """A graph of action nodes in a chain, with a human gate after one of them."""
    nodes = [{"id": i, "type": "action", "label": i} for i in ids]
    order = list(ids)
    if gate_after:
        nodes.append({"id": "gate", "type": "human-gate", "label": "gate"})
        order.insert(order.index(gate_after) + 1, "gate")
    return {"id": "g", "version": "1", "name": "g", "channels": {}, "nodes": nodes,
            "edges": [{"id": f"e{n}", "from": a, "to": b, "type": "default"}
                      for n, (a, b) in enumerate(zip(order, order[1:]))],
            "entryNodeId": ids[0]}


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


async def runs_waiting_for_each_other(count):
    """The outcomes of count arun at once of a graph whose node returns only
    once every run has started it, so each holds an engine thread meanwhile."""
    started = 0
    everyone = asyncio.Event()

    async def wait_for_all(channels):
        nonlocal started
        started += 1
        if started == count:
            everyone.set()
        await everyone.wait()
        return {"done": True}

    graph = quennal.Graph(chain("a"), {"a": wait_for_all})
    return await asyncio.gather(*(graph.arun({}) for _ in range(count)))


class AsyncRunTest(unittest.TestCase):
    def test_async_functions_are_awaited_on_the_callers_loop(self):
        loops = []

        async def first(channels):
            await asyncio.sleep(0)
            loops.append(asyncio.get_running_loop())
            return {"n": 1}

        async def holds(channels):
            loops.append(asyncio.get_running_loop())
            return channels["n"] == 1

        graph = quennal.Graph(
            {**chain("a", "b", "c"),
             "edges": [{"id": "ab", "from": "a", "to": "b", "type": "conditional",
                        "condition": "holds"},
                       {"id": "ac", "from": "a", "to": "c", "type": "default"}]},
            {"a": first, "b": lambda channels: {"went": "b"}, "c": lambda channels: {"went": "c"}},
            conditions={"holds": holds})

        async def main():
            outcome = await graph.arun({}, thread_id="t")
            return outcome, asyncio.get_running_loop()

        outcome, loop = run(main())
        self.assertIsInstance(outcome, quennal.RunOutcome)
        self.assertEqual((outcome["status"], outcome["channels"]),
                         ("completed", {"n": 1, "went": "b"}))
        self.assertEqual(loops, [loop, loop])
        self.assertEqual(outcome.path("text"), graph.run({}).path("text"))

    def test_async_tools_are_awaited_for_agents(self):
        async def lookup(arguments):
            await asyncio.sleep(0)
            return {"order": arguments["order"], "status": "shipped"}

        graph = quennal.Graph(chain("a"), {"a": {"agent": {
            "provider": "mock", "outputChannel": "out", "tools": ["lookup"],
            "replies": [{"content": "", "toolCalls": [{"name": "lookup",
                                                       "arguments": {"order": 42}}]},
                        "shipped"]}}},
            tools={"lookup": lookup})
        outcome = run(graph.arun({"messages": [{"role": "user", "text": "Where is 42?"}]}))
        results = [m["text"] for m in outcome["channels"]["messages"] if m["role"] == "tool"]
        self.assertEqual(results, ['{"order":42,"status":"shipped"}'])
        self.assertEqual(outcome["channels"]["out"]["answer"], "shipped")

    def test_aresume_goes_on_past_a_gate(self):
        graph = quennal.Graph(chain("a", "b", gate_after="a"),
                              {"a": lambda c: {"a": 1}, "b": lambda c: {"b": c["ok"]}})

        async def main():
            first = await graph.arun({}, thread_id="t")
            second = await graph.aresume("t", {"ok": True})
            return first, second

        first, second = run(main())
        self.assertEqual((first["status"], first["reason"]), ("suspended", "human-gate"))
        self.assertEqual((second["status"], second["channels"]["b"]), ("completed", True))

    def test_failures_raise_as_run_raises_them(self):
        graph = quennal.Graph(chain("a"), {"a": lambda c: None})
        cases = [
            ("unknown thread", lambda: graph.aresume("none"), ValueError,
             "runtime error: no checkpoint found for run 'none'"),
            ("input not a dict", lambda: graph.arun(["x"]), TypeError, None),
        ]
        for name, start, error, text in cases:
            with self.subTest(name), self.assertRaises(error) as raised:
                run(start())
            if text:
                self.assertEqual(str(raised.exception), text)

    def test_more_runs_wait_together_than_asyncio_gives_threads(self):
        # With a pool of asyncio's default size they would wait for each other for ever.
        count = 48
        outcomes = run(runs_waiting_for_each_other(count))
        self.assertEqual([o["channels"] for o in outcomes], [{"done": True}] * count)

    def test_a_loop_closed_under_a_waiting_run_fails_the_node_instead_of_hanging(self):
        async def forever(channels):
            await asyncio.Event().wait()

        graph = quennal.Graph(chain("a"), {"a": forever})
        loop = asyncio.new_event_loop()

        async def abandon():
            loop.set_exception_handler(lambda *_: None)  # "Task was destroyed but it is pending!"
            asyncio.ensure_future(graph.arun({}, thread_id="t"))
            await asyncio.sleep(0.1)

        loop.run_until_complete(abandon())
        loop.close()
        deadline = time.monotonic() + 20
        while graph.state("t")["status"] == "running" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(graph.state("t")["status"], "failed")


class EngineThreadsTest(unittest.TestCase):
    def test_a_burst_leaves_no_idle_threads_and_a_steady_load_reuses_one(self):
        pool = quennal._aio._engine_threads
        count = 64

        async def one_after_another():
            graph = quennal.Graph(chain("a"), {"a": lambda channels: None})
            for _ in range(20):
                await graph.arun({})

        def run_threads():
            return sum(thread.name.startswith("quennal-run") for thread in threading.enumerate())

        with mock.patch.object(quennal._aio, "IDLE_SECONDS", 0.2):
            run(runs_waiting_for_each_other(count))
            self.assertGreaterEqual(pool.threads(), 1)
            deadline = time.monotonic() + 30
            while (pool.threads() or run_threads()) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual((pool.threads(), run_threads()), (0, 0))
            run(one_after_another())
            self.assertEqual(pool.threads(), 1)


class OwnCancellationTest(unittest.TestCase):
    """A CancelledError that an async node raises when nothing cancelled its
    run fails the node, from run as from arun."""

    def test_is_the_nodes_failure_from_run_and_arun(self):
        async def raises(channels):
            raise asyncio.CancelledError("upstream gave up")

        async def awaits_a_cancelled_task(channels):
            task = asyncio.ensure_future(asyncio.sleep(30))
            await asyncio.sleep(0)
            task.cancel()
            await task

        cases = [(raises, "CancelledError: upstream gave up"),
                 (awaits_a_cancelled_task, "CancelledError")]
        for node, error in cases:
            graph = quennal.Graph(chain("a"), {"a": node})
            for how, start in [("run", lambda: graph.run({})),
                               ("arun", lambda: run(graph.arun({})))]:
                with self.subTest(node=node.__name__, how=how):
                    outcome = start()
                    self.assertEqual((outcome["status"], outcome["error"]), ("failed", error))


class PlainRunOfAsyncFunctionsTest(unittest.TestCase):
    async def node(self, channels):
        await asyncio.sleep(0)
        return {"ran": True}

    def test_run_awaits_them_on_a_loop_of_its_own(self):
        graph = quennal.Graph(chain("a"), {"a": self.node})
        self.assertEqual(graph.run({})["channels"], {"ran": True})

    def test_run_inside_a_running_loop_refuses_them_clearly(self):
        graph = quennal.Graph(chain("a"), {"a": self.node})

        async def main():
            return graph.run({})

        outcome = asyncio.run(main())
        self.assertEqual(outcome["status"], "failed")
        self.assertIn("await Graph.arun() or Graph.aresume() instead", outcome.path("text"))


class StreamTest(unittest.TestCase):
    def test_events_come_while_the_run_goes_on_then_the_outcome(self):
        async def main():
            seen_a = asyncio.Event()

            async def b(channels):
                await seen_a.wait()  # only the stream's consumer lets b finish
                return {"b": 1}

            graph = quennal.Graph(chain("a", "b"), {"a": lambda c: {"a": 1}, "b": b})
            stream = graph.astream({}, thread_id="t")
            types = []
            async for event in stream:
                types.append((event["type"], event.get("node")))
                self.assertIsNone(stream.outcome)
                if event["type"] == "node-completed" and event["node"] == "a":
                    seen_a.set()
            return types, stream.outcome

        types, outcome = run(main())
        self.assertEqual(types, [("node-started", "a"), ("node-completed", "a"),
                                 ("node-started", "b"), ("node-completed", "b"),
                                 ("run-completed", None)])
        self.assertEqual((outcome["status"], outcome["threadId"]), ("completed", "t"))

    def test_a_resume_streams_too_and_a_stream_is_iterated_once(self):
        graph = quennal.Graph(chain("a", "b", gate_after="a"),
                              {"a": lambda c: None, "b": lambda c: None})

        async def main():
            await graph.arun({}, thread_id="t")
            stream = graph.astream_resume("t", {"ok": True})
            types = [event["type"] async for event in stream]
            with self.assertRaises(RuntimeError):
                async for _ in stream:
                    pass
            return types, stream.outcome

        types, outcome = run(main())
        self.assertEqual(types, ["node-completed", "node-started", "node-completed",
                                 "run-completed"])
        self.assertEqual(outcome["status"], "completed")

    def test_a_failing_run_raises_from_the_loop(self):
        graph = quennal.Graph(chain("a"), {"a": lambda c: None})

        async def main():
            async for _ in graph.astream_resume("nowhere"):
                pass

        with self.assertRaises(ValueError):
            run(main())


class CancellationTest(ProviderEnvironmentCase):
    """Cancelling the awaiting task stops the run, which resumes from there."""

    def slow_server(self, seconds):
        server = subprocess.Popen([sys.executable, os.path.join(SERVERS, "slow_server.py"),
                                   str(seconds)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.terminate(), server.wait(), server.stdout.close()))
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
        return int(server.stdout.readline())

    def store(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return "sqlite:///" + os.path.join(folder.name, "runs.db")

    @staticmethod
    async def by_arun(graph, on_event):
        await graph.arun({}, thread_id="t", on_event=on_event)

    @staticmethod
    async def by_astream(graph, on_event):
        async for event in graph.astream({}, thread_id="t"):
            on_event(event)

    def cancel_while_b_waits(self, graph, start):
        """The events seen when the task running the graph is cancelled while
        node b waits."""
        async def main():
            seen = []
            task = asyncio.ensure_future(
                start(graph, lambda event: seen.append((event["type"], event.get("node")))))
            while ("node-started", "b") not in seen:
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.2)  # b is waiting now
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return seen

        return run(main())

    def test_stops_waits_of_every_kind_and_leaves_a_thread_to_resume(self):
        port = self.slow_server(30)
        cancelled = []

        async def sleeper(channels):
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.append(True)
                raise

        waits = [
            ("an async node", sleeper),
            ("a model server", {"agent": {
                "endpoint": {"baseUrl": f"http://127.0.0.1:{port}/v1"}, "model": "m",
                "inputChannel": "a", "outputChannel": "out"}}),
        ]
        for wait, waiting_b in waits:
            for how, start in [("arun", self.by_arun), ("astream", self.by_astream)]:
                with self.subTest(wait=wait, how=how):
                    cancelled.clear()
                    store = self.store()
                    nodes = {"a": lambda c: {"a": 1}, "b": waiting_b, "c": lambda c: None}
                    graph = quennal.Graph(chain("a", "b", "c"), nodes, checkpointer=store)
                    seen = self.cancel_while_b_waits(graph, start)
                    node_events = [event for event in seen if event[0].startswith("node-")]
                    self.assertEqual(node_events[-1], ("node-started", "b"))
                    state = graph.state("t")
                    self.assertEqual((state["status"], state["currentNode"]), ("running", "b"))
                    self.assertEqual(cancelled, [True] if wait == "an async node" else [])

                    quick = quennal.Graph(chain("a", "b", "c"),
                                          {**nodes, "b": lambda c: {"b": c["a"]}},
                                          checkpointer=store)
                    outcome = run(quick.aresume("t"))
                    channels = dict(outcome["channels"])
                    channels.pop("messages", None)  # the agent's conversation channel
                    self.assertEqual((outcome["status"], channels),
                                     ("completed", {"a": 1, "b": 1}))

    def test_a_cancelled_step_keeps_what_its_nodes_finished(self):
        calls = []

        def b(channels):
            calls.append("b")
            return {"log": ["b"]}

        async def c(channels):
            calls.append("c")
            if calls.count("c") == 1:
                await asyncio.sleep(30)
            return {"log": ["c"]}

        graph = quennal.Graph(
            {**chain("a", "b", "c", "j"),
             "channels": {"log": {"type": "list", "reducer": "append", "default": []}},
             "edges": [{"id": f + t, "from": f, "to": t, "type": "default"}
                       for f, t in ("ab", "ac", "bj", "cj")]},
            {"a": lambda ch: {"log": ["a"]}, "b": b, "c": c, "j": lambda ch: {"log": ["j"]}},
            checkpointer=self.store())

        async def main():
            seen = []
            task = asyncio.ensure_future(graph.arun(
                {}, thread_id="t", on_event=lambda e: seen.append((e["type"], e.get("node")))))
            while not {("node-completed", "b"), ("node-started", "c")} <= set(seen):
                await asyncio.sleep(0.01)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            return await graph.aresume("t")

        outcome = run(main())
        self.assertEqual((outcome["status"], outcome["channels"]["log"]),
                         ("completed", ["a", "b", "c", "j"]))
        # b and c run at once, in either order: b once, c again on resume.
        self.assertEqual(sorted(calls), ["b", "c", "c"])

    def test_leaving_a_stream_early_cancels_the_run(self):
        cancelled = asyncio.Event()

        async def b(channels):
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise

        graph = quennal.Graph(chain("a", "b"), {"a": lambda c: None, "b": b})

        async def main():
            async for event in graph.astream({}, thread_id="t"):
                if (event["type"], event.get("node")) == ("node-started", "b"):
                    break
            await asyncio.wait_for(cancelled.wait(), 10)

        run(main())
        self.assertEqual(graph.state("t")["currentNode"], "b")


if __name__ == "__main__":
    unittest.main()
