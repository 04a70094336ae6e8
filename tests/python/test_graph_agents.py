"""Agents in your graphs: prebuilt and inline bindings, providers named or
taken from the environment, Python tools, approvals, provider failures, and
the interpreter lock let go while a model server takes its time."""

import json
import os
import subprocess
import sys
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
             "\"endpoint\" is {\"baseUrl\": url, \"apiKeyEnv\": name of the variable holding the key}"),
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

    def test_a_configured_provider_is_taken_from_the_environment(self):
        os.environ["QUENNAL_USE_OLLAMA"] = "1"
        quennal.Graph(ONE_AGENT, {"a": {"agent": "summarizer"}})  # builds; nothing is sent


class AgentRunTest(AgentTestCase):
    def test_a_tool_call_then_the_answer(self):
        seen = []

        def lookup(arguments):
            seen.append(arguments)
            return {"order": arguments["order"], "status": "shipped"}

        tools = {"lookup": {"function": lookup, "description": "Find an order.",
                            "parameters": {"type": "object"}}}
        events = []
        outcome = self.run_agent(
            mock_agent('ACTION: lookup {"order": 42}', "FINAL: Order 42 has shipped.",
                       tools=["lookup"], systemPrompt="Be brief."),
            {"question": "where is 42?"}, tools, on_event=events.append)
        out = outcome["channels"]["out"]
        self.assertEqual(outcome["status"], "completed")
        self.assertEqual(seen, [{"order": 42}])
        self.assertEqual(out["answer"], "Order 42 has shipped.")
        self.assertEqual(out["reasoning"].split("\n"), [
            'thought:ACTION: lookup {"order": 42}',
            'observation:{"order":42,"status":"shipped"}',
            "thought:FINAL: Order 42 has shipped.", "final:Order 42 has shipped."])
        self.assertEqual([e["type"] for e in events],
                         ["node-started", "node-completed", "run-completed"])

    def test_native_tool_calls_and_tool_failures(self):
        def broken(arguments):
            raise ValueError("no such order")

        tools = {"lookup": broken}
        outcome = self.run_agent(
            mock_agent({"toolCalls": [{"name": "lookup", "arguments": {"order": 1}}]}, "gave up",
                       tools=["lookup"]), tools=tools)
        out = outcome["channels"]["out"]
        self.assertIn('observation:"tool_error:ValueError: no such order"', out["reasoning"])
        self.assertEqual(out["answer"], "gave up")

    def test_approval_suspends_and_an_approved_run_calls_the_tool(self):
        calls = []
        tools = {"refund": {"function": lambda arguments: calls.append(arguments) or {"ok": True},
                            "requiresApproval": True}}
        binding = mock_agent('ACTION: refund {"amount": 5}', "FINAL: refunded", tools=["refund"])
        outcome = self.run_agent(binding, tools=tools)
        self.assertEqual((outcome["status"], outcome["reason"]),
                         ("suspended", "agent-approval-required"))
        self.assertEqual(outcome["waitingFor"]["out"]["approvalRequests"],
                         [{"reason": "Tool 'refund' requires human approval before execution.",
                           "subject": "tool:refund"}])
        self.assertIsNone(outcome["waitingFor"]["out"]["answer"])
        self.assertEqual(calls, [])
        approved = self.run_agent(binding, {"__approvedTools": ["refund"]}, tools)
        self.assertEqual((approved["status"], approved["channels"]["out"]["answer"], calls),
                         ("completed", "refunded", [{"amount": 5}]))

    def test_a_prebuilt_agent_makes_its_tools_need_approval(self):
        tools = {"refund": lambda arguments: {"ok": True}}
        outcome = self.run_agent({"agent": "refundApprover", "provider": "mock",
                                  "replies": ["ACTION: refund {}"]}, tools=tools)
        self.assertEqual((outcome["status"], list(outcome["channels"])),
                         ("suspended", ["refundDecision"]))

    def test_a_provider_failure_fails_the_node_and_retries(self):
        with socket_closed_port() as port:
            binding = inline(endpoint={"baseUrl": f"http://127.0.0.1:{port}/v1"}, model="m")
            events = []
            outcome = self.run_agent(binding, on_event=events.append)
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
                           tools={"halt": interrupted})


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
        outcome = graph.run({"question": "where is 42?"})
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
        threads = [threading.Thread(target=lambda: results.append(graph.run({})))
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
        runner = threading.Thread(target=lambda: results.append(graph.run({})))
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
