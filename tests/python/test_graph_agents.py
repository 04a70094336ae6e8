"""Agents in your graphs: prebuilt and inline bindings, providers named or
taken from the environment, Python tools, approvals, provider failures, and
the interpreter lock let go while a model server takes its time."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import quennal
from support import SpawnedServer

SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")
PROVIDER_VARIABLES = ("ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA")

ONE_AGENT = {"id": "g", "version": "1", "name": "agents", "channels": {},
             "nodes": [{"id": "a", "type": "agent", "label": "A",
                        "retryPolicy": {"maxAttempts": 2, "backoffMs": 0}}],
             "edges": [], "entryNodeId": "a"}


def inline(**settings):
    return {"agent": {"outputChannel": "out", **settings}}


def mock_agent(*replies, **settings):
    return inline(provider="mock", replies=list(replies), **settings)


class AgentTestCase(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(os.environ)
        patcher.start()
        self.addCleanup(patcher.stop)
        for name in PROVIDER_VARIABLES:
            os.environ.pop(name, None)

    def run_agent(self, binding, channels=None, tools=None, **kwargs):
        return quennal.Graph(ONE_AGENT, {"a": binding}, tools=tools).run(channels or {}, **kwargs)


class AgentBindingErrorsTest(AgentTestCase):
    def test_construction_names_the_problem(self):
        cases = [
            ({"agent": "nope"}, {}, "unknown prebuilt agent 'nope'"),
            (inline(), {}, "no model provider is configured: set ANTHROPIC_API_KEY or "
                           "MISTRAL_API_KEY, or QUENNAL_USE_OLLAMA=1 for a local Ollama server, or "
                           "give the agent an \"endpoint\" or provider \"mock\" with \"replies\""),
            ({"agent": "summarizer", "provider": "anthropic"}, {},
             "set ANTHROPIC_API_KEY (not empty) to use provider anthropic"),
            ({"agent": "summarizer", "provider": "mistral"}, {"MISTRAL_API_KEY": ""},
             "set MISTRAL_API_KEY (not empty) to use provider mistral"),
            (inline(tier="fast"), {"MISTRAL_API_KEY": ""}, None),  # empty counts as absent
            (inline(provider="ollama"), {"QUENNAL_USE_OLLAMA": "yes"},
             "set QUENNAL_USE_OLLAMA=1 to use a local Ollama server"),
            (inline(endpoint={"baseUrl": "http://127.0.0.1:9/v1", "apiKeyEnv": "MY_SERVICE_KEY"},
                    model="m"), {}, "set MY_SERVICE_KEY (not empty) to use provider openai"),
            (inline(endpoint={"baseUrl": "http://127.0.0.1:9/v1"}), {},
             "an \"endpoint\" needs a \"model\""),
            (inline(endpoint={"url": "x"}), {},
             "\"endpoint\" is {\"baseUrl\": url, \"apiKeyEnv\": name of the variable holding "
             "the key, "
             "\"protocol\": \"openai\" or \"anthropic\"}"),
            (mock_agent("x", temperature="hot"), {},
             "\"temperature\" must be a number from 0 to 2"),
            (mock_agent("x", maxTokens=0), {}, "\"maxTokens\" must be a positive integer"),
            (mock_agent("x", stopSequences="END"), {},
             "\"stopSequences\" must be a list of strings"),
            (mock_agent("x", outputSchema=True), {},
             "\"outputSchema\" must be a JSON Schema object"),
            (mock_agent("x", outputSchema={"type": "object",
                                           "properties": {"km": {"type": "int"}}}), {},
             "\"outputSchema\" is faulty at $.properties.km: \"type\" \"int\" is not a JSON type "
             "name or a list of them (array, boolean, integer, null, number, object, string)"),
            (inline(provider="mock"), {}, "provider \"mock\" answers from \"replies\", a list of replies"),
            (inline(replies=["x"]), {}, "\"replies\" script provider \"mock\"; name it as the provider"),
            (mock_agent("x", tools=["ghost"]), {}, "tool 'ghost' is not defined in tools"),
            (mock_agent("x", tier="huge"), {}, "\"tier\" must be one of frontier, balanced, fast, creative"),
            (mock_agent("x", colour="blue"), {}, "unknown key 'colour' in an agent binding"),
            ({"agent": {"provider": "mock", "replies": ["x"]}}, {},
             "an inline agent needs \"outputChannel\""),
            ({"agent": {"outputChannel": "o"}, "provider": "mock"}, {},
             "an inline agent keeps its settings inside \"agent\""),
        ]
        for binding, environment, problem in cases:
            with self.subTest(problem=problem):
                os.environ.update(environment)
                with self.assertRaises(ValueError) as caught:
                    quennal.Graph(ONE_AGENT, {"a": binding})
                for name in environment:
                    os.environ.pop(name)
                if problem is None:
                    self.assertIn("no model provider is configured", str(caught.exception))
                else:
                    self.assertEqual(str(caught.exception), "invalid graph:\n- Node 'a': " + problem)

    def test_settings_keep_to_the_range_of_the_service_they_reach(self):
        anthropic = {"endpoint": {"baseUrl": "http://127.0.0.1:9", "protocol": "anthropic"},
                     "model": "m"}
        openai = {"endpoint": {"baseUrl": "http://127.0.0.1:9"}, "model": "m"}
        mistral = ({"provider": "mistral"}, {"MISTRAL_API_KEY": "k"})
        ollama = ({"provider": "ollama"}, {"QUENNAL_USE_OLLAMA": "1"})
        five = ["a", "b", "c", "d", "e"]
        cases = [  # settings, environment, the problem (None: the graph builds)
            (dict(anthropic, temperature=1), {}, None),
            (dict(anthropic, temperature=1.01), {},
             "\"temperature\" must be a number from 0 to 1 for Anthropic"),
            ({"provider": "anthropic", "temperature": 1.5}, {"ANTHROPIC_API_KEY": "k"},
             "\"temperature\" must be a number from 0 to 1 for Anthropic"),
            (dict(mistral[0], temperature=1.5), mistral[1], None),
            (dict(mistral[0], temperature=1.6), mistral[1],
             "\"temperature\" must be a number from 0 to 1.5 for Mistral"),
            (dict(ollama[0], temperature=2), ollama[1], None),
            (dict(openai, temperature=2), {}, None),
            (dict(openai, temperature=2.5), {}, "\"temperature\" must be a number from 0 to 2"),
            (dict(openai, stopSequences=five[:4]), {}, None),
            (dict(openai, stopSequences=five), {},
             "\"stopSequences\" holds 5 texts; OpenAI takes at most 4"),
            (dict(anthropic, stopSequences=five), {}, None),
            (dict(mistral[0], stopSequences=five), mistral[1], None),
        ]
        for settings, environment, problem in cases:
            with self.subTest(settings=settings):
                with mock.patch.dict(os.environ, environment):
                    if problem is None:
                        quennal.Graph(ONE_AGENT, {"a": inline(**settings)})  # nothing is sent
                        continue
                    with self.assertRaises(ValueError) as caught:
                        quennal.Graph(ONE_AGENT, {"a": inline(**settings)})
                self.assertEqual(str(caught.exception), "invalid graph:\n- Node 'a': " + problem)

    def test_a_configured_provider_is_taken_from_the_environment(self):
        os.environ["QUENNAL_USE_OLLAMA"] = "1"
        quennal.Graph(ONE_AGENT, {"a": {"agent": "summarizer"}})  # builds; nothing is sent

    def test_an_endpoint_names_its_protocol(self):
        for protocol in ("openai", "anthropic"):
            quennal.Graph(ONE_AGENT, {"a": inline(  # builds; nothing is sent
                endpoint={"baseUrl": "http://127.0.0.1:9", "protocol": protocol}, model="m")})
        with self.assertRaises(ValueError) as caught:
            quennal.Graph(ONE_AGENT, {"a": inline(
                endpoint={"baseUrl": "http://127.0.0.1:9", "protocol": "grpc"}, model="m")})
        self.assertIn('"protocol": "openai" or "anthropic"', str(caught.exception))

    def test_the_conversation_channel_must_append(self):
        replaced = dict(ONE_AGENT, channels={"chat": {"type": "list", "reducer": "replace"}})
        with self.assertRaises(ValueError) as caught:
            quennal.Graph(replaced, {"a": mock_agent("hi", messagesChannel="chat")})
        self.assertEqual(str(caught.exception), "invalid graph:\n- Node 'a': channel 'chat' holds "
                                                "the agent's conversation: its reducer must be "
                                                "\"append\"")
        appended = dict(ONE_AGENT, channels={"chat": {"type": "list", "reducer": "append"}})
        outcome = quennal.Graph(appended, {"a": mock_agent("hi", messagesChannel="chat")}).run(
            {"chat": [{"role": "user", "text": "hello"}]})
        self.assertEqual([m["text"] for m in outcome["channels"]["chat"]], ["hello", "hi"])


def ask(text):
    return {"messages": [{"role": "user", "text": text}]}


class AgentRunTest(AgentTestCase):
    def test_a_tool_call_then_the_answer(self):
        seen = []

        def lookup(arguments):
            seen.append(arguments)
            return {"order": arguments["order"], "status": "shipped"}

        tools = {"lookup": {"function": lookup, "description": "Find an order.",
                            "parameters": {"type": "object"}}}
        outcome = self.run_agent(
            mock_agent('ACTION: lookup {"order": 42}', "FINAL: Order 42 has shipped.",
                       tools=["lookup"], systemPrompt="Be brief."),
            ask("where is 42?"), tools)
        out = outcome["channels"]["out"]
        self.assertEqual(outcome["status"], "completed")
        self.assertEqual(seen, [{"order": 42}])
        self.assertEqual(out["answer"], "Order 42 has shipped.")
        self.assertEqual(out["reasoning"].split("\n"), [
            'thought:ACTION: lookup {"order": 42}',
            'observation:{"order":42,"status":"shipped"}',
            "thought:FINAL: Order 42 has shipped.", "final:Order 42 has shipped."])
        messages = outcome["channels"]["messages"]
        self.assertEqual([m["role"] for m in messages], ["user", "assistant", "tool", "assistant"])
        call = messages[1]["toolCalls"][0]
        self.assertEqual((call["name"], call["arguments"]), ("lookup", {"order": 42}))
        self.assertEqual((messages[2]["callId"], messages[2]["text"]),
                         (call["id"], '{"order":42,"status":"shipped"}'))
        self.assertNotIn("__agent:a", json.dumps(messages))

    def test_the_engines_bookkeeping_never_shows(self):
        refund = {"toolCalls": [{"id": "c1", "name": "refund", "arguments": {"amount": 1}}]}
        graph = quennal.Graph(
            ONE_AGENT, {"a": mock_agent(refund, "FINAL: ok", tools=["refund"])},
            tools={"refund": {"function": lambda arguments: "ok", "requiresApproval": True}})
        events = []
        suspended = graph.run(ask("refund"), on_event=events.append)
        thread = suspended["threadId"]
        finished = graph.resume(thread, decisions={"c1": "approve"}, on_event=events.append)
        self.assertEqual((suspended["status"], finished["status"]), ("suspended", "completed"))
        shown = [suspended["channels"], finished["channels"], graph.state(thread)["channels"]]
        shown += [graph.state(thread, line["id"])["channels"] for line in graph.history(thread)]
        shown += [event.get("update", {}) for event in events]
        for channels in shown:
            self.assertFalse([name for name in channels if name.startswith("__agent")], channels)

    def test_native_tool_calls_and_tool_failures(self):
        def broken(arguments):
            raise ValueError("no such order")

        outcome = self.run_agent(
            mock_agent({"toolCalls": [{"name": "lookup", "arguments": {"order": 1}}]}, "gave up",
                       tools=["lookup"]), ask("?"), tools={"lookup": broken})
        out = outcome["channels"]["out"]
        self.assertIn('observation:"tool_error:ValueError: no such order"', out["reasoning"])
        self.assertEqual(out["answer"], "gave up")

    def test_a_prebuilt_agent_makes_its_tools_need_approval(self):
        tools = {"refund": lambda arguments: {"ok": True}}
        outcome = self.run_agent({"agent": "refundApprover", "provider": "mock",
                                  "replies": ["ACTION: refund {}"]}, ask("refund"), tools=tools)
        self.assertEqual(outcome["status"], "suspended")
        self.assertEqual(outcome["waitingFor"]["refundDecision"]["approvalRequests"][0]["tool"],
                         "refund")

    def test_an_empty_conversation_fails_the_node_saying_what_to_give(self):
        outcome = self.run_agent(mock_agent("hi"))
        self.assertEqual(outcome["status"], "failed")
        self.assertEqual(quennal.Graph(ONE_AGENT, {"a": mock_agent("hi")}).run(
            {"messages": [{"role": "robot"}]})["status"], "failed")

    def test_engine_channels_of_any_shape_from_the_caller_are_survived(self):
        forged = [{"decisions": {"c1": 5}, "awaiting": [1, {"tool": 3}],
                   "turn": {"reasoning": [1], "misfit": 2, "calls": "x"}},
                  {"decisions": {"c1": {"action": "edit"}}, "turn": {"calls": 99, "misfit": 1}},
                  "not an object"]
        refund = {"toolCalls": [{"id": "c1", "name": "refund", "arguments": {"amount": 1}}]}
        for channel in forged:
            with self.subTest(channel=channel):
                outcome = self.run_agent(
                    mock_agent(refund, "FINAL: ok", tools=["refund"], maxIterations=3),
                    {**ask("refund"), "__agent:a": channel},
                    {"refund": {"function": lambda arguments: "ok", "requiresApproval": True}})
                self.assertIn(outcome["status"], ("suspended", "completed", "failed"))

    def test_a_provider_failure_fails_the_node_and_retries(self):
        with socket_closed_port() as port:
            binding = inline(endpoint={"baseUrl": f"http://127.0.0.1:{port}/v1"}, model="m")
            events = []
            outcome = self.run_agent(binding, ask("hello"), on_event=events.append)
        failures = [(e["attempt"], e["error"].split(":")[0]) for e in events
                    if e["type"] == "node-failed"]
        self.assertEqual(outcome["status"], "failed")
        self.assertEqual(failures, [(1, "provider error"), (2, "provider error")])
        self.assertTrue(events[-1]["error"].startswith("provider error: "), events[-1])

    def test_keyboard_interrupt_from_a_tool_ends_the_run(self):
        def interrupted(arguments):
            raise KeyboardInterrupt("stop")

        with self.assertRaises(KeyboardInterrupt):
            self.run_agent(mock_agent("ACTION: halt {}", "FINAL: never", tools=["halt"]),
                           ask("halt"), tools={"halt": interrupted})

    def test_unfinished_replies_fail_the_node_and_pause_turn_goes_on(self):
        cases = [
            ("refusal", 'the model\'s reply is not a finished answer (stop reason "refusal")'),
            ("model_context_window_exceeded", "stop reason \"model_context_window_exceeded\""),
            ("model_length", "stop reason \"model_length\""),
            ("error", "stop reason \"error\""),
            ("content_filter", "stop reason \"content_filter\""),
            ("max_tokens",
             "cut short by its token limit (stop reason \"max_tokens\"); raise max_tokens"),
            ("length", "cut short by its token limit (stop reason \"length\")"),
        ]
        for reason, text in cases:
            with self.subTest(reason=reason):
                events = []
                outcome = self.run_agent(mock_agent({"content": "partial", "stopReason": reason}),
                                         ask("?"), on_event=events.append)
                self.assertEqual(outcome["status"], "failed")
                self.assertIn(text, events[-1]["error"])
        paused = self.run_agent(mock_agent({"content": "Thinking", "stopReason": "pause_turn"},
                                           "FINAL: done"), ask("?"))
        self.assertEqual((paused["status"], paused["channels"]["out"]["answer"],
                          paused["channels"]["out"]["stopReasons"]),
                         ("completed", "done", ["pause_turn", "end_turn"]))

    def test_unreadable_arguments_are_answered_as_a_tool_error_and_never_run(self):
        calls = []
        outcome = self.run_agent(
            mock_agent({"toolCalls": [{"name": "lookup", "arguments": '{"order": 42'}]},
                       {"toolCalls": [{"name": "lookup", "arguments": '{"order": 42}'}]},
                       "FINAL: found", tools=["lookup"]),
            ask("?"), tools={"lookup": lambda arguments: calls.append(arguments) or "ok"})
        self.assertEqual((outcome["status"], calls), ("completed", [{"order": 42}]))
        first_result = outcome["channels"]["messages"][2]
        self.assertEqual(first_result["role"], "tool")
        self.assertEqual(first_result["text"], "arguments are not valid JSON: EOF while parsing "
                                               "an object at line 1 column 12")


class ServiceWireTest(AgentTestCase):
    """A graph's agent against an OpenAI-compatible service on the wire: the
    assistant turn keeps its tool calls and each result goes back tied to
    its call's id."""

    def test_two_tools_go_back_as_tool_turns_tied_to_their_calls(self):
        server = SpawnedServer("llm_server.py")
        self.addCleanup(server.stop)
        os.environ.update(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1", LOCAL_KEY="sk-test")
        calls = [{"id": "call_1", "type": "function",
                  "function": {"name": "lookup", "arguments": "{\"order\": 42}"}},
                 # Arguments as an object and no id: both allowed by some services.
                 {"type": "function", "function": {"name": "carrier", "arguments": {"id": 7}}}]
        replies = [{"choices": [{"index": 0, "finish_reason": "tool_calls",
                                 "message": {"role": "assistant", "content": None,
                                             "tool_calls": calls}}]},
                   {"choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": "Shipped by Post."}}]}]
        for reply in replies:
            server.write_line(json.dumps({"status": 200, "body": json.dumps(reply)}))
        graph = quennal.Graph(ONE_AGENT, {"a": inline(
            endpoint={"baseUrl": f"http://127.0.0.1:{server.first_line}/v1",
                      "apiKeyEnv": "LOCAL_KEY"},
            model="m", tools=["lookup", "carrier"])},
            tools={"lookup": lambda arguments: {"status": "shipped"},
                   "carrier": lambda arguments: "Post"})
        outcome = graph.run(ask("where is 42?"))
        self.assertEqual((outcome["status"], outcome["channels"]["out"]["answer"]),
                         ("completed", "Shipped by Post."))
        first, second = (json.loads(json.loads(server.read_line())["body"]) for _ in range(2))
        self.assertTrue(all(tool["function"]["parameters"]["type"] == "object"
                            for tool in first["tools"]))
        assistant, *results = second["messages"][-3:]
        self.assertEqual(assistant["role"], "assistant")
        ids = [call["id"] for call in assistant["tool_calls"]]
        self.assertEqual(ids[0], "call_1")
        self.assertTrue(ids[1])  # made up where the reply gave none
        self.assertEqual([(r["role"], r["tool_call_id"]) for r in results],
                         [("tool", ids[0]), ("tool", ids[1])])
        self.assertEqual([json.loads(call["function"]["arguments"]) for call in assistant["tool_calls"]],
                         [{"order": 42}, {"id": 7}])


def chat_line(content=None, tool_calls=None, finish="stop"):
    """A scripted OpenAI-compatible reply, as a line for llm_server.py."""
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = [{"id": call_id, "type": "function",
                                  "function": {"name": name, "arguments": json.dumps(arguments)}}
                                 for call_id, name, arguments in tool_calls]
    body = {"choices": [{"index": 0, "finish_reason": finish, "message": message}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 5}}
    return json.dumps({"status": 200, "body": json.dumps(body)})


class ScriptedServiceCase(AgentTestCase):
    """An agent against llm_server.py: replies go in ahead, the request
    bodies the agent sent come out parsed."""

    def setUp(self):
        super().setUp()
        self.server = SpawnedServer("llm_server.py")
        self.addCleanup(self.server.stop)
        os.environ.update(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")

    def agent(self, **settings):
        return inline(endpoint={"baseUrl": f"http://127.0.0.1:{self.server.first_line}/v1"},
                      model="m", **settings)

    def requests(self, count):
        return [json.loads(json.loads(self.server.read_line())["body"]) for _ in range(count)]


# Builds the chat graph of ChatAcrossProcessesTest in a child process and
# runs one turn; argv: store path, server port, question.
CHAT_TURN = """
import json, sys, quennal
graph = quennal.Graph(json.loads(sys.argv[1]), {"a": json.loads(sys.argv[2])},
                      checkpointer=sys.argv[3])
outcome = graph.run({"messages": [{"role": "user", "text": sys.argv[4]}]}, thread_id="chat")
print(outcome["status"])
"""


class ChatAcrossProcessesTest(ScriptedServiceCase):
    def test_the_second_turn_holds_the_first_one(self):
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "chat.db")
            binding = self.agent(systemPrompt="You are Desk.")
            self.server.write_line(chat_line("Hello Ada."))
            first = subprocess.run(
                [sys.executable, "-c", CHAT_TURN, json.dumps(ONE_AGENT), json.dumps(binding),
                 store, "My name is Ada."], capture_output=True, text=True, timeout=60,
                env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
            self.assertEqual(first.stdout.strip(), "completed", first.stderr)
            self.server.write_line(chat_line("Your name is Ada."))
            graph = quennal.Graph(ONE_AGENT, {"a": binding}, checkpointer=store)
            outcome = graph.run(ask("What is my name?"), thread_id="chat")
            # A fresh thread starts afresh (while the store's file is still there).
            self.server.write_line(chat_line("Who are you?"))
            graph.run(ask("Hi"), thread_id="other")
        _, second = self.requests(2)
        self.assertEqual([(m["role"], m["content"]) for m in second["messages"]], [
            ("system", "You are Desk."), ("user", "My name is Ada."),
            ("assistant", "Hello Ada."), ("user", "What is my name?")])
        self.assertEqual((outcome["status"], outcome["channels"]["out"]["answer"]),
                         ("completed", "Your name is Ada."))
        self.assertEqual(len(outcome["channels"]["messages"]), 4)
        (third,) = self.requests(1)
        self.assertEqual([m["content"] for m in third["messages"]], ["You are Desk.", "Hi"])


class ResumeContinuesTest(ScriptedServiceCase):
    def test_resume_after_approval_asks_only_what_is_new_and_runs_no_tool_twice(self):
        ran = []
        tools = {"lookup": lambda arguments: ran.append("lookup") or {"total": 25},
                 "refund": {"function": lambda arguments: ran.append("refund") or "refunded",
                            "requiresApproval": True}}
        graph = quennal.Graph(ONE_AGENT, {"a": self.agent(tools=["lookup", "refund"])},
                              tools=tools)
        self.server.write_line(chat_line(None, [("c1", "lookup", {"order": 7}),
                                                ("c2", "refund", {"amount": 25})], "tool_calls"))
        first = graph.run(ask("Refund order 7"), thread_id="t")
        self.assertEqual((first["status"], ran), ("suspended", ["lookup"]))
        self.server.write_line(chat_line("Refunded 25."))
        done = graph.resume("t", decisions={"c2": "approve"})
        self.assertEqual((done["status"], done["channels"]["out"]["answer"]),
                         ("completed", "Refunded 25."))
        self.assertEqual(ran, ["lookup", "refund"])
        _, second = self.requests(2)
        self.assertEqual([(m["role"], m.get("tool_call_id")) for m in second["messages"]],
                         [("user", None), ("assistant", None), ("tool", "c1"), ("tool", "c2")])
        self.assertFalse(self.server.pending())


class ApprovalDecisionsTest(AgentTestCase):
    REFUNDS = {"toolCalls": [{"id": "c1", "name": "refund", "arguments": {"amount": 25}},
                             {"id": "c2", "name": "refund", "arguments": {"amount": 2500}},
                             {"id": "c3", "name": "refund", "arguments": {"amount": 40}}]}

    def setUp(self):
        super().setUp()
        self.paid = []
        self.graph = quennal.Graph(
            ONE_AGENT, {"a": mock_agent(self.REFUNDS, "FINAL: done", self.REFUNDS,
                                        tools=["refund"])},
            tools={"refund": {"function": lambda arguments: self.paid.append(arguments) or "ok",
                              "requiresApproval": True}})

    def test_each_call_is_decided_on_its_own(self):
        waiting = self.graph.run(ask("refund"), thread_id="t")
        requests = waiting["waitingFor"]["out"]["approvalRequests"]
        self.assertEqual([(r["callId"], r["tool"], r["arguments"]) for r in requests],
                         [("c1", "refund", {"amount": 25}), ("c2", "refund", {"amount": 2500}),
                          ("c3", "refund", {"amount": 40})])
        done = self.graph.resume("t", decisions={
            "c1": "approve", "c2": {"reject": "too much"}, "c3": {"edit": {"amount": 30}}})
        self.assertEqual((done["status"], self.paid),
                         ("completed", [{"amount": 25}, {"amount": 30}]))
        results = {m["callId"]: m for m in done["channels"]["messages"] if m["role"] == "tool"}
        self.assertEqual(results["c2"]["text"], "rejected by a person: too much")
        self.assertEqual([results[c]["decision"]["action"] for c in ("c1", "c2", "c3")],
                         ["approve", "reject", "edit"])
        # The next turn asks again: no approval carries over.
        again = self.graph.run(ask("and again"), thread_id="t")
        self.assertEqual((again["status"], len(self.paid)), ("suspended", 2))

    def test_undecided_calls_keep_the_run_waiting(self):
        self.graph.run(ask("refund"), thread_id="t")
        partly = self.graph.resume("t", decisions={"c1": "approve"})
        self.assertEqual([r["callId"] for r in partly["waitingFor"]["out"]["approvalRequests"]],
                         ["c2", "c3"])
        done = self.graph.resume("t", approve=["refund"])
        self.assertEqual((done["status"], len(self.paid)), ("completed", 3))

    def test_decisions_that_fit_nothing_are_refused(self):
        self.graph.run(ask("refund"), thread_id="t")
        cases = [({"c9": "approve"}, "no call 'c9' waits on a decision at node 'a'"),
                 ({"c1": "maybe"}, "decision on call 'c1': a decision is \"approve\", "
                                   "\"reject\", {\"reject\": reason} or {\"edit\": arguments}")]
        for decisions, text in cases:
            with self.subTest(text=text), self.assertRaises(ValueError) as caught:
                self.graph.resume("t", decisions=decisions)
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(self.paid, [])


class ApprovalDecisionsWireTest(ScriptedServiceCase):
    """Three calls of one tool that needs approval, decided one by one, on
    each service's wire: exactly the approved and the edited calls run, and
    the model is told of the rejection as that call's result."""

    AMOUNTS = {"c1": 25, "c2": 2500, "c3": 40}

    def shapes(self):
        port = self.server.first_line
        calls = [(call_id, "refund", {"amount": amount})
                 for call_id, amount in self.AMOUNTS.items()]

        def chat_results(body):
            return {m["tool_call_id"]: m["content"] for m in body["messages"]
                    if m["role"] == "tool"}

        def anthropic_results(body):
            return {block["tool_use_id"]: block["content"] for m in body["messages"]
                    if isinstance(m["content"], list) for block in m["content"]
                    if block["type"] == "tool_result"}

        return [
            ("openai", inline(endpoint={"baseUrl": f"http://127.0.0.1:{port}/v1"}, model="m",
                              tools=["refund"]),
             chat_line(None, calls, "tool_calls"), chat_line("Refunded 25 and 30."),
             chat_results),
            ("anthropic", inline(endpoint={"baseUrl": f"http://127.0.0.1:{port}",
                                           "protocol": "anthropic"}, model="claude-sonnet-4-6",
                                 tools=["refund"]),
             anthropic_line(*[tool_use(*call) for call in calls]),
             anthropic_line({"type": "text", "text": "Refunded 25 and 30."}, stop="end_turn"),
             anthropic_results),
        ]

    def test_approve_reject_and_edit_each_reach_the_model(self):
        for shape, binding, calling, answer, results_of in self.shapes():
            with self.subTest(shape=shape):
                paid = []
                graph = quennal.Graph(ONE_AGENT, {"a": binding}, tools={"refund": {
                    "function": lambda arguments: paid.append(arguments["amount"]) or "ok",
                    "requiresApproval": True}})
                self.server.write_line(calling)
                waiting = graph.run(ask("Refund my orders"), thread_id=shape)
                requests = waiting["waitingFor"]["out"]["approvalRequests"]
                self.assertEqual({r["callId"]: r["arguments"]["amount"] for r in requests},
                                 self.AMOUNTS)
                self.server.write_line(answer)
                done = graph.resume(shape, decisions={
                    "c1": "approve", "c2": {"reject": "too much"}, "c3": {"edit": {"amount": 30}}})
                self.assertEqual((done["status"], paid), ("completed", [25, 30]))
                _, second = self.requests(2)
                self.assertEqual(results_of(second), {
                    "c1": "ok", "c2": "rejected by a person: too much", "c3": "ok"})


def mapping_graph(agent, tools):
    """split sends one item to the agent node ask per item; ask's answers
    gather in the append channel "answers"."""
    definition = {"id": "g", "version": "1", "name": "map", "entryNodeId": "split",
                  "channels": {"answers": {"type": "list", "reducer": "append", "default": []}},
                  "nodes": [{"id": "split", "type": "action", "label": "split"},
                            {"id": "ask", "type": "agent", "label": "ask"}],
                  "edges": []}
    return quennal.Graph(definition, {
        "split": lambda channels: [quennal.Send("ask", sent) for sent in channels["sends"]],
        "ask": agent}, tools=tools)


class SendsToAnAgentTest(ScriptedServiceCase):
    """Four Sends to one agent node, each item's model call asking for one
    tool call: each Send is a conversation of its own, on the wire too."""

    ITEMS = [1, 2, 3, 4]

    def script(self):
        """The model's replies for one step of four calls that come in any
        order: a call tied to its item's tool result gets the item's answer,
        a first call its item's tool call."""
        answers = [[f'"tool_call_id":"call-{i}"', json.loads(chat_line(f"answer {i}"))]
                   for i in self.ITEMS]
        calls = [[f"item {i}", json.loads(chat_line(
            None, [(f"call-{i}", "lookup", {"item": i})], "tool_calls"))] for i in self.ITEMS]
        line = json.dumps({"choose": answers + calls})
        for _ in range(2 * len(self.ITEMS)):
            self.server.write_line(line)

    def test_each_send_runs_its_tool_and_gets_its_answer(self):
        cases = [  # how a Send gives its item, and the binding that reads it there
            ("a conversation", lambda i: {"messages": [{"role": "user", "text": f"item {i}"}]},
             {}),
            ("an input channel", lambda i: {"question": f"item {i}"},
             {"inputChannel": "question"}),
        ]
        for seed, sent, settings in cases:
            with self.subTest(seed=seed):
                self.script()
                looked_up = []
                tools = {"lookup": lambda arguments: looked_up.append(arguments["item"])
                         or {"found": arguments["item"]}}
                graph = mapping_graph(self.agent(tools=["lookup"], outputChannel="answers",
                                                 **settings), tools)
                outcome = graph.run({"sends": [sent(i) for i in self.ITEMS]})
                self.assertEqual(outcome["status"], "completed")
                self.assertEqual(sorted(looked_up), self.ITEMS)
                self.assertEqual([a["answer"] for a in outcome["channels"]["answers"]],
                                 [f"answer {i}" for i in self.ITEMS])
                # The graph's conversation: each Send's messages in one stretch, in the
                # order sent, every tool call answered within its stretch.
                stretches = [[("user", f"item {i}", None), ("assistant", "", f"call-{i}"),
                              ("tool", '{"found":' + str(i) + "}", f"call-{i}"),
                              ("assistant", f"answer {i}", None)] for i in self.ITEMS]
                self.assertEqual(
                    [(m["role"], m["text"],
                      m.get("callId", (m.get("toolCalls") or [{}])[0].get("id")))
                     for m in outcome["channels"]["messages"]],
                    [message for stretch in stretches for message in stretch])
                # On the wire: no request holds another item's messages.
                for body in self.requests(2 * len(self.ITEMS)):
                    said = json.dumps(body["messages"])
                    self.assertEqual(len([i for i in self.ITEMS if f"item {i}" in said]), 1, said)
                self.assertFalse(self.server.pending())


class SendsWaitingForApprovalTest(AgentTestCase):
    def test_each_branch_waits_for_its_own_decision_and_the_output_keeps_results_only(self):
        paid = []
        graph = mapping_graph(
            mock_agent({"toolCalls": [{"name": "refund", "arguments": {"amount": 1}}]},
                       "FINAL: done", tools=["refund"], inputChannel="question",
                       outputChannel="answers"),
            {"refund": {"function": lambda arguments: paid.append(arguments) or "ok",
                        "requiresApproval": True}})
        outcome = graph.run({"sends": [{"question": "a?"}, {"question": "b?"}]}, thread_id="t")
        decided = []
        for decision in ("approve", {"reject": "no"}):
            self.assertEqual(outcome["status"], "suspended")
            (request,) = outcome["waitingFor"]["__agent:ask"]["awaiting"]
            self.assertNotIn(request["callId"], decided)
            decided.append(request["callId"])
            outcome = graph.resume("t", decisions={request["callId"]: decision})
        self.assertEqual((outcome["status"], paid), ("completed", [{"amount": 1}]))
        self.assertEqual([a["answer"] for a in outcome["channels"]["answers"]], ["done", "done"])
        tools = [m["text"] for m in outcome["channels"]["messages"] if m["role"] == "tool"]
        self.assertEqual(sorted(tools), ["ok", "rejected by a person: no"])


# Runs a graph whose tool ends the process while it runs; argv: store path.
DIES_IN_TOOL = """
import os, sys, quennal
sys.path.insert(0, os.path.dirname(sys.argv[2]))
from test_graph_agents import dying_graph
dying_graph(sys.argv[1], lambda arguments: os._exit(3)).run(
    {"messages": [{"role": "user", "text": "mail"}]}, thread_id="t")
"""


# The dead process's lease on the thread lapses a moment after it died.
LEASE_SECONDS = 1.0  # the least a Graph takes


def dying_graph(store, send):
    return quennal.Graph(ONE_AGENT, {"a": mock_agent(
        {"toolCalls": [{"id": "m1", "name": "send", "arguments": {"to": "ada"}}]}, "FINAL: sent",
        tools=["send"])}, tools={"send": send}, checkpointer=store, lease_seconds=LEASE_SECONDS)


class ProcessDiesInAToolTest(AgentTestCase):
    def test_the_tool_runs_again_and_says_so(self):
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "runs.db")
            died = subprocess.run([sys.executable, "-c", DIES_IN_TOOL, store, __file__],
                                  env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(died.returncode, 3, died.stderr)
            time.sleep(2 * LEASE_SECONDS)
            sent, events = [], []
            outcome = dying_graph(store, lambda arguments: sent.append(arguments) or "ok").resume(
                "t", on_event=events.append)
        started = [e for e in events if e["type"] == "tool-call-started"]
        self.assertEqual((outcome["status"], sent), ("completed", [{"to": "ada"}]))
        self.assertEqual([(e["callId"], e.get("repeated")) for e in started], [("m1", True)])
        self.assertTrue(outcome["channels"]["messages"][2]["repeated"])


class StructuredAnswerTest(AgentTestCase):
    SCHEMA = {"type": "object", "required": ["total"],
              "properties": {"total": {"type": "integer", "minimum": 0}}}

    def test_misfits_go_back_to_the_model_until_one_fits(self):
        outcome = self.run_agent(mock_agent('{"total": "three"}', "three", '{"total": 3}',
                                            outputSchema=self.SCHEMA), ask("sum"))
        self.assertEqual((outcome["status"], outcome["channels"]["out"]["answer"]),
                         ("completed", {"total": 3}))
        corrections = [m["text"] for m in outcome["channels"]["messages"][1:]
                       if m["role"] == "user"]
        self.assertEqual(len(corrections), 2)
        self.assertIn("$.total: expected integer, got a string", corrections[0])

    def test_a_reply_that_is_one_json_value_is_the_answer_whatever_its_strings_hold(self):
        cases = [('{"note": "FINAL: x"}', {"note": "FINAL: x"}),
                 ('Done. FINAL: {"note": "y"}', {"note": "y"})]
        for reply, answer in cases:
            with self.subTest(reply=reply):
                outcome = self.run_agent(mock_agent(reply, outputSchema={"type": "object"}),
                                         ask("note"))
                self.assertEqual(outcome["channels"]["out"]["answer"], answer)

    def test_a_misfit_when_the_model_calls_run_out_fails_the_node(self):
        events = []
        outcome = self.run_agent(mock_agent('{"total": -1}', outputSchema=self.SCHEMA,
                                            maxIterations=2), ask("sum"), on_event=events.append)
        self.assertEqual(outcome["status"], "failed")
        self.assertEqual(events[-1]["error"], "the answer does not fit the output schema: "
                                              "$.total: is less than the minimum 0")


def anthropic_line(*blocks, stop="tool_use"):
    """A scripted Anthropic Messages reply, as a line for llm_server.py."""
    body = {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-6",
            "content": list(blocks), "stop_reason": stop,
            "usage": {"input_tokens": 10, "output_tokens": 5}}
    return json.dumps({"status": 200, "body": json.dumps(body)})


def tool_use(call_id, name, arguments):
    return {"type": "tool_use", "id": call_id, "name": name, "input": arguments}


class StructuredAnswerWireTest(ScriptedServiceCase):
    """Each service is told the schema its own way; answers that misfit go
    back to the model until one fits."""

    SCHEMA = {"type": "object", "required": ["total"], "additionalProperties": False,
              "properties": {"total": {"type": "integer"}}}
    CORRECTION = ("Your answer does not fit the required JSON schema ({}). Answer again with "
                  "one JSON value of that schema only.")

    def anthropic_agent(self, **settings):
        return inline(endpoint={"baseUrl": f"http://127.0.0.1:{self.server.first_line}",
                                "protocol": "anthropic"}, model="claude-sonnet-4-6", **settings)

    def test_an_openai_compatible_service_gets_a_json_schema_response_format(self):
        for text in ('{"total": "three"}', "three", '{"total": 3}'):
            self.server.write_line(chat_line(text))
        outcome = self.run_agent(self.agent(outputSchema=self.SCHEMA), ask("sum"))
        self.assertEqual((outcome["status"], outcome["channels"]["out"]["answer"]),
                         ("completed", {"total": 3}))
        requests = self.requests(3)
        for request in requests:
            self.assertEqual(request["response_format"], {
                "type": "json_schema",
                "json_schema": {"name": "answer", "schema": self.SCHEMA, "strict": True}})
        *earlier, last = [(m["role"], m["content"]) for m in requests[2]["messages"]]
        self.assertEqual(earlier, [
            ("user", "sum"), ("assistant", '{"total": "three"}'),
            ("user", self.CORRECTION.format("$.total: expected integer, got a string")),
            ("assistant", "three")])
        unreadable = self.CORRECTION.split("{}")[0] + "not one JSON value: "
        self.assertTrue(last[1].startswith(unreadable), last)

    def test_anthropic_is_made_to_call_an_answer_tool(self):
        for answer in ({"total": "three"}, {}, {"total": 3}):
            self.server.write_line(anthropic_line(tool_use("toolu_1", "answer", answer)))
        outcome = self.run_agent(self.anthropic_agent(outputSchema=self.SCHEMA), ask("sum"))
        self.assertEqual((outcome["status"], outcome["channels"]["out"]["answer"]),
                         ("completed", {"total": 3}))
        requests = self.requests(3)
        for request in requests:
            self.assertEqual(request["tool_choice"], {"type": "tool", "name": "answer"})
            self.assertEqual([(t["name"], t["input_schema"]) for t in request["tools"]],
                             [("answer", self.SCHEMA)])
        self.assertEqual([(m["role"], m["content"]) for m in requests[2]["messages"]], [
            ("user", "sum"), ("assistant", '{"total":"three"}'),
            ("user", self.CORRECTION.format("$.total: expected integer, got a string")),
            ("assistant", "{}"),
            ("user", self.CORRECTION.format('$: lacks required key "total"'))])
        self.assertNotIn("toolCalls", json.dumps(outcome["channels"]["messages"]))

    def test_with_tools_of_its_own_an_anthropic_agent_calls_them_before_it_answers(self):
        ran = []
        self.server.write_line(anthropic_line(tool_use("toolu_1", "lookup", {"order": 7})))
        self.server.write_line(anthropic_line({"type": "text", "text": "Found it."},
                                              tool_use("toolu_2", "answer", {"total": 25})))
        outcome = self.run_agent(
            self.anthropic_agent(outputSchema=self.SCHEMA, tools=["lookup"]), ask("total of 7?"),
            {"lookup": lambda arguments: ran.append(arguments) or {"total": 25}})
        self.assertEqual((outcome["status"], outcome["channels"]["out"]["answer"], ran),
                         ("completed", {"total": 25}, [{"order": 7}]))
        first, second = self.requests(2)
        for request in (first, second):
            self.assertEqual(request["tool_choice"], {"type": "any"})
            self.assertEqual([t["name"] for t in request["tools"]], ["lookup", "answer"])
        calls = [call["name"] for m in outcome["channels"]["messages"]
                 for call in m.get("toolCalls", [])]
        self.assertEqual(calls, ["lookup"])
        self.assertEqual(outcome["channels"]["messages"][-1]["text"], '{"total":25}')


class MockStructuredAnswerTest(AgentTestCase):
    def test_the_mock_without_replies_answers_with_a_value_of_the_schema(self):
        schema = {"type": "object", "required": ["label", "score", "tags"],
                  "properties": {"label": {"enum": ["spam", "ham"]},
                                 "score": {"type": "number", "minimum": 0.5},
                                 "tags": {"type": "array", "items": {"type": "string"}}}}
        outcome = self.run_agent(inline(provider="mock", outputSchema=schema), ask("classify"))
        self.assertEqual(outcome["channels"]["out"]["answer"],
                         {"label": "spam", "score": 0.5, "tags": []})
        with self.assertRaises(ValueError) as caught:
            quennal.Graph(ONE_AGENT, {"a": inline(provider="mock", outputSchema={"enum": []})})
        self.assertIn('provider "mock" answers from "replies"', str(caught.exception))


class AgentEventsTest(AgentTestCase):
    def test_model_and_tool_calls_are_reported_in_order(self):
        events = []
        replies = [{"toolCalls": [{"id": "k1", "name": "lookup", "arguments": {"order": 1}},
                                  {"id": "k2", "name": "broken", "arguments": {}}]},
                   "FINAL: ok"]

        def broken(arguments):
            raise ValueError("down")

        self.run_agent(mock_agent(*replies, tools=["lookup", "broken"]), ask("?"),
                       {"lookup": lambda arguments: {"found": True}, "broken": broken},
                       on_event=events.append)
        agent_events = [e for e in events if "call" in e["type"]]
        self.assertEqual([(e["type"], e.get("callId")) for e in agent_events], [
            ("model-call-started", None), ("model-call-completed", None),
            ("tool-call-started", "k1"), ("tool-call-completed", "k1"),
            ("tool-call-started", "k2"), ("tool-call-completed", "k2"),
            ("model-call-started", None), ("model-call-completed", None)])
        model_done, _, lookup_done, _, broken_done = agent_events[1:6]
        self.assertEqual((model_done["service"], model_done["model"], model_done["stopReason"],
                          model_done["usage"]["inputTokens"], model_done["node"]),
                         ("mock", "mock", "end_turn", 0, "a"))
        self.assertEqual((lookup_done["result"], lookup_done["arguments"]),
                         ({"found": True}, {"order": 1}))
        self.assertEqual(broken_done["error"], "ValueError: down")
        self.assertGreaterEqual(broken_done["durationMs"], 0)


class socket_closed_port:
    """A loopback port with nothing listening."""

    def __enter__(self):
        import socket
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            return probe.getsockname()[1]

    def __exit__(self, *exc):
        return False


class InterpreterLockTest(AgentTestCase):
    DELAY = 1.0

    def slow_graph(self):
        server = subprocess.Popen([sys.executable, os.path.join(SERVERS, "slow_server.py"),
                                   str(self.DELAY)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.terminate(), server.wait(), server.stdout.close()))
        port = int(server.stdout.readline())
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
        return quennal.Graph(ONE_AGENT, {"a": inline(
            endpoint={"baseUrl": f"http://127.0.0.1:{port}/v1"}, model="local")})

    def test_runs_of_one_graph_wait_on_the_server_together(self):
        graph = self.slow_graph()
        results = []
        threads = [threading.Thread(target=lambda: results.append(graph.run(ask("hi"))))
                   for _ in range(4)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started
        self.assertEqual([r["channels"]["out"]["answer"] for r in results], ["slow hello"] * 4)
        # One after another would take four delays.
        self.assertLess(elapsed, 2.5 * self.DELAY)

    def test_other_threads_run_while_a_model_server_takes_its_time(self):
        graph = self.slow_graph()
        results = []
        runner = threading.Thread(target=lambda: results.append(graph.run(ask("hi"))))
        started = time.monotonic()
        runner.start()
        longest_gap, last = 0.0, time.monotonic()
        while runner.is_alive():
            now = time.monotonic()
            longest_gap, last = max(longest_gap, now - last), now
        runner.join()
        self.assertGreaterEqual(time.monotonic() - started, self.DELAY)
        self.assertEqual(results[0]["channels"]["out"]["answer"], "slow hello")
        # Holding the lock through the wait would stall this loop for the whole delay.
        self.assertLess(longest_gap, self.DELAY / 2)


if __name__ == "__main__":
    unittest.main()
