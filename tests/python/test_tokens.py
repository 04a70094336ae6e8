"""Streamed tokens: agents ask for a streamed reply only when the caller
listens for tokens, token events join into the answer and carry what tells
calls apart, the finished reply is the unstreamed one, broken streams fail as
broken replies do, and cancelling ends a stream at once.

The scripted server sends a stream group by group, each group only once the
test has told it to go on; a test that goes on from a token event proves the
token came before the rest of the stream was sent."""

import asyncio
import json
import os
import threading
import unittest
from unittest import mock

import quennal
from support import SpawnedServer


def sse(data, event=None):
    head = f"event: {event}\n" if event else ""
    return head + "data: " + (data if isinstance(data, str) else json.dumps(data)) + "\n\n"


def openai_chunk(content=None, finish=None, usage=None):
    delta = {} if content is None else {"content": content}
    chunk = {"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage:
        chunk["usage"] = usage
    return sse(chunk)


def anthropic_event(kind, **fields):
    return sse({"type": kind, **fields}, kind)


def text_delta(text):
    return anthropic_event("content_block_delta", index=0,
                           delta={"type": "text_delta", "text": text})


class Shape:
    """One service shape: its protocol, a whole reply, and the same reply as
    stream groups, each but the last ending with one piece of text."""

    def __init__(self, protocol, whole, groups, pieces):
        self.protocol, self.whole, self.groups, self.pieces = protocol, whole, groups, pieces


SHAPES = [
    Shape("openai",
          {"choices": [{"index": 0, "finish_reason": "stop",
                        "message": {"role": "assistant", "content": "Hello there"}}],
           "usage": {"prompt_tokens": 7, "completion_tokens": 3}},
          [sse({"choices": [{"index": 0, "delta": {"role": "assistant", "content": "Hel"}}]}),
           openai_chunk("lo "),
           openai_chunk("there"),
           openai_chunk(finish="stop")
           + sse({"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 3}})
           + sse("[DONE]")],
          ["Hel", "lo ", "there"]),
    Shape("anthropic",
          {"content": [{"type": "text", "text": "Hello there"}], "stop_reason": "end_turn",
           "usage": {"input_tokens": 7, "output_tokens": 3}},
          [anthropic_event("message_start", message={"usage": {"input_tokens": 7,
                                                              "output_tokens": 1}})
           + anthropic_event("content_block_start", index=0,
                             content_block={"type": "text", "text": ""})
           + anthropic_event("ping") + text_delta("Hel"),
           text_delta("lo "),
           text_delta("there"),
           anthropic_event("content_block_stop", index=0)
           + anthropic_event("message_delta", delta={"stop_reason": "end_turn"},
                             usage={"output_tokens": 3})
           + anthropic_event("message_stop")],
          ["Hel", "lo ", "there"]),
]

ONE_AGENT = {"id": "g", "version": "1", "name": "tokens", "channels": {},
             "nodes": [{"id": "a", "type": "agent", "label": "A"}],
             "edges": [], "entryNodeId": "a"}

# Two agents at once, joined at "end".
TWO_AGENTS = {"id": "g", "version": "1", "name": "tokens", "channels": {},
              "nodes": [{"id": "start", "type": "action", "label": "Start",
                         "fanOut": {"parallelTo": ["a", "b"], "joinAt": "done"}},
                        {"id": "a", "type": "agent", "label": "A"},
                        {"id": "b", "type": "agent", "label": "B"},
                        {"id": "done", "type": "action", "label": "Done"}],
              "edges": [], "entryNodeId": "start"}

QUESTION = {"messages": [{"role": "user", "text": "hi"}]}


def stream_line(groups, status=200):
    return json.dumps({"status": status, "mode": "stream", "groups": groups})


def whole_line(body):
    return json.dumps({"status": 200, "body": json.dumps(body)})


class TokenCase(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(os.environ)
        patcher.start()
        self.addCleanup(patcher.stop)
        os.environ.update(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        self.server = SpawnedServer("llm_server.py")
        self.addCleanup(self.server.stop)

    def agent(self, protocol="openai", output="out", **settings):
        base = f"http://127.0.0.1:{self.server.first_line}"
        return {"agent": {"endpoint": {"baseUrl": base + ("/v1" if protocol == "openai" else ""),
                                       "protocol": protocol},
                          "model": "m", "outputChannel": output, **settings}}

    def sent_body(self):
        return json.loads(json.loads(self.server.read_line())["body"])

    def go_on(self, event):
        """Tells the server to send its next group once a token came."""
        if event["type"] == "token":
            self.server.write_line("go")


class StreamedReplyTest(TokenCase):
    def test_tokens_join_into_the_answer_of_the_unstreamed_run(self):
        for shape in SHAPES:
            with self.subTest(protocol=shape.protocol):
                graph = quennal.Graph(ONE_AGENT, {"a": self.agent(shape.protocol)})
                self.server.write_line(whole_line(shape.whole))
                whole = graph.run(QUESTION, on_event=lambda event: None)
                self.assertNotIn("stream", self.sent_body())

                events = []
                self.server.write_line(stream_line(shape.groups))
                streamed = graph.run(QUESTION, tokens=True,
                                     on_event=lambda e: (events.append(e), self.go_on(e)))
                self.assertIs(self.sent_body()["stream"], True)

                self.assertEqual(streamed["channels"], whole["channels"])
                self.assertEqual(streamed["channels"]["out"]["answer"], "Hello there")
                tokens = [e for e in events if e["type"] == "token"]
                self.assertEqual([e["text"] for e in tokens], shape.pieces)
                self.assertEqual({(e["node"], e["modelCall"], e["step"], e["branch"])
                                  for e in tokens}, {("a", 0, 1, 0)})
                kinds = [e["type"] for e in events if e["type"] not in ("node-started",
                                                                        "node-completed")]
                self.assertEqual(kinds, ["model-call-started", "token", "token", "token",
                                         "model-call-completed", "run-completed"])
                self.assertEqual([e["modelCall"] for e in events if "model-call" in e["type"]],
                                 [0, 0])

    def test_tokens_need_someone_to_take_them(self):
        graph = quennal.Graph(ONE_AGENT, {"a": self.agent()})
        with self.assertRaisesRegex(TypeError, "tokens=True needs an on_event callable"):
            graph.run(QUESTION, tokens=True)

    def test_branches_say_which_spoke_and_their_tokens_come_on_the_runs_thread(self):
        graph = quennal.Graph(TWO_AGENTS, {"start": lambda c: None, "done": lambda c: None,
                                           "a": self.agent(output="outA"),
                                           "b": self.agent(output="outB")})
        for _ in range(2):
            self.server.write_line(stream_line(["".join(SHAPES[0].groups)]))
        events = []
        outcome = graph.run(QUESTION, tokens=True,
                            on_event=lambda e: events.append((e, threading.get_ident())))
        self.assertEqual(outcome["status"], "completed")
        by_branch = {}
        for event, thread in events:
            if event["type"] == "token":
                self.assertEqual(thread, threading.get_ident())
                by_branch.setdefault((event["node"], event["branch"]), []).append(event["text"])
        self.assertEqual(by_branch, {("a", 0): SHAPES[0].pieces, ("b", 1): SHAPES[0].pieces})


class BrokenStreamTest(TokenCase):
    def test_broken_streams_fail_the_node_as_broken_replies_do(self):
        openai_start = sse({"choices": [{"index": 0, "delta": {"content": "Hel"}}]})
        anthropic_start = (anthropic_event("message_start", message={"usage": {}})
                           + anthropic_event("content_block_start", index=0,
                                             content_block={"type": "text", "text": "Hel"}))
        decode = "provider error: {} response decode failed: "
        cases = [
            ("openai", "breaks off mid-event", [openai_start + 'data: {"choices": [{"ind'],
             decode.format("openai-compatible") + "the stream ended before the reply did"),
            ("anthropic", "breaks off mid-event",
             [anthropic_start + 'event: content_block_delta\ndata: {"type": "conte'],
             decode.format("anthropic") + "the stream ended before the reply did"),
            ("openai", "sends an error", [openai_start + sse({"error": {"message": "busy"}})],
             decode.format("openai-compatible")
             + "the reply holds an error instead of an answer: busy"),
            ("anthropic", "sends an error event",
             [anthropic_start + anthropic_event("error", error={"type": "overloaded_error",
                                                                "message": "Overloaded"})],
             decode.format("anthropic")
             + "the reply holds an error instead of an answer: Overloaded"),
        ]
        for protocol, what, groups, error in cases:
            with self.subTest(protocol=protocol, stream=what):
                graph = quennal.Graph(ONE_AGENT, {"a": self.agent(protocol)})
                self.server.write_line(stream_line(groups))
                events = []
                outcome = graph.run(QUESTION, tokens=True, on_event=events.append)
                self.sent_body()
                self.assertEqual(outcome["status"], "failed")
                self.assertEqual([e["text"] for e in events if e["type"] == "token"], ["Hel"])
                failed = [e for e in events if e["type"] == "node-failed"]
                self.assertEqual([e["error"] for e in failed], [error])

    def test_an_exception_from_on_event_ends_the_stream_and_the_run(self):
        graph = quennal.Graph(ONE_AGENT, {"a": self.agent()})
        self.server.write_line(stream_line(SHAPES[0].groups))

        def on_event(event):
            if event["type"] == "token":
                raise KeyError("enough")

        with self.assertRaises(KeyError):
            graph.run(QUESTION, tokens=True, on_event=on_event)
        self.sent_body()


class StreamedToolCallTest(TokenCase):
    def test_tool_input_that_is_not_json_is_told_to_the_model_which_may_try_again(self):
        bad, good = '{"order": 42', '{"order": 42}'
        streams = {
            "openai": lambda arguments: [sse({"choices": [{"index": 0, "delta": {"tool_calls": [
                {"index": 0, "id": "c1", "function": {"name": "lookup", "arguments": arguments}}]},
                "finish_reason": "tool_calls"}]}) + sse("[DONE]")],
            "anthropic": lambda arguments: [
                anthropic_event("message_start", message={"usage": {"input_tokens": 3}})
                + anthropic_event("content_block_start", index=0, content_block={
                    "type": "tool_use", "id": "c1", "name": "lookup", "input": {}})
                + anthropic_event("content_block_delta", index=0, delta={
                    "type": "input_json_delta", "partial_json": arguments})
                + anthropic_event("content_block_stop", index=0)
                + anthropic_event("message_delta", delta={"stop_reason": "tool_use"})
                + anthropic_event("message_stop")],
        }
        finals = {"openai": SHAPES[0].groups, "anthropic": SHAPES[1].groups}
        for protocol, stream in streams.items():
            with self.subTest(protocol=protocol):
                calls = []
                graph = quennal.Graph(
                    ONE_AGENT, {"a": self.agent(protocol, tools=["lookup"])},
                    tools={"lookup": lambda arguments: calls.append(arguments) or "shipped"})
                for groups in (stream(bad), stream(good), ["".join(finals[protocol])]):
                    self.server.write_line(stream_line(groups))
                outcome = graph.run(QUESTION, tokens=True, on_event=lambda event: None)
                bodies = [self.sent_body() for _ in range(3)]
                self.assertEqual((outcome["status"], calls), ("completed", [{"order": 42}]))
                told = bodies[1]["messages"][-1]
                if protocol == "anthropic":
                    told = told["content"][-1]
                self.assertEqual(told["content"], "arguments are not valid JSON: EOF while "
                                 "parsing an object at line 1 column 12")


class CancelledStreamTest(TokenCase):
    def test_cancelling_the_task_ends_a_stream_that_waits(self):
        graph = quennal.Graph(ONE_AGENT, {"a": self.agent()})
        # The server sends the first group, then waits for a word it never gets.
        self.server.write_line(stream_line(SHAPES[0].groups))

        async def main():
            seen = []

            async def consume():
                async for event in graph.astream(QUESTION, thread_id="t", tokens=True):
                    seen.append(event)

            task = asyncio.ensure_future(consume())
            while not any(event["type"] == "token" for event in seen):
                await asyncio.sleep(0.01)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await asyncio.wait_for(task, 10)
            return seen

        seen = asyncio.run(main())
        self.sent_body()
        self.assertEqual([e["text"] for e in seen if e["type"] == "token"], ["Hel"])
        state = graph.state("t")
        self.assertEqual((state["status"], state["currentNode"]), ("running", "a"))

    def test_a_branch_that_fails_ends_the_stream_of_a_branch_after_it(self):
        definition = dict(TWO_AGENTS, nodes=[
            {"id": "start", "type": "action", "label": "Start",
             "fanOut": {"parallelTo": ["broken", "a"], "joinAt": "done"}},
            {"id": "broken", "type": "action", "label": "Broken"},
            {"id": "a", "type": "agent", "label": "A"},
            {"id": "done", "type": "action", "label": "Done"}])
        token_seen = threading.Event()

        def broken(channels):
            token_seen.wait(10)  # fails while a's stream is under way
            raise ValueError("down")

        graph = quennal.Graph(definition, {"start": lambda c: None, "done": lambda c: None,
                                           "broken": broken, "a": self.agent()})
        # The server sends the first group, then waits for a word it never gets.
        self.server.write_line(stream_line(SHAPES[0].groups))
        events, outcome = [], []

        def on_event(event):
            events.append(event)
            if event["type"] == "token":
                token_seen.set()

        running = threading.Thread(
            target=lambda: outcome.append(graph.run(QUESTION, tokens=True, on_event=on_event)))
        running.start()
        running.join(20)
        if running.is_alive():  # the stream was not ended: end it from the server's side
            self.server.stop()
            running.join()
            self.fail("the stream went on after the branch before it failed")
        self.assertEqual(outcome[0]["status"], "failed")
        self.assertEqual([(e["node"], e["error"]) for e in events if e["type"] == "node-failed"],
                         [("broken", "ValueError: down")])
        self.assertEqual([e["text"] for e in events if e["type"] == "token"], ["Hel"])


if __name__ == "__main__":
    unittest.main()
