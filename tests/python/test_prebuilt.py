"""Prebuilt agents at the module boundary: the catalogue listing, runs on the
built-in mock, and runs over HTTP against a scripted server on the local
Ollama address."""

import json
import os
import unittest

import quennal
from support import ProviderEnvironmentCase, ScriptedServer

KEYS = ["name", "description", "tier", "systemPrompt", "toolNames", "suspendForApproval",
        "outputChannel"]
REFUND_REASON = "Tool 'refund' requires human approval before execution."


def failure(function, *args):
    try:
        function(*args)
    except ValueError as error:
        return str(error)
    raise AssertionError("no ValueError raised")


class ListPrebuiltTest(unittest.TestCase):
    def test_sixteen_agents_with_keys_in_declared_order(self):
        agents = json.loads(quennal.list_prebuilt(), object_pairs_hook=list)
        self.assertEqual(len(agents), 16)
        for agent in agents:
            self.assertEqual([key for key, _ in agent], KEYS)
        self.assertEqual(agents[0][0], ("name", "summarizer"))

    def test_tools_only_for_the_refund_approver(self):
        agents = {agent["name"]: agent for agent in json.loads(quennal.list_prebuilt())}
        self.assertEqual(agents["refundApprover"]["toolNames"], ["refund"])
        self.assertTrue(agents["refundApprover"]["suspendForApproval"])
        others = [agent for name, agent in agents.items() if name != "refundApprover"]
        self.assertTrue(all(agent["toolNames"] == [] for agent in others))
        self.assertFalse(any(agent["suspendForApproval"] for agent in others))

    def test_prompts_with_quotes_read_back_exactly(self):
        agents = {agent["name"]: agent for agent in json.loads(quennal.list_prebuilt())}
        self.assertIn('labels: "positive", "negative", "neutral", "question", "spam".',
                      agents["classifier"]["systemPrompt"])
        self.assertIn('{ "text": string, "type": one of "person" | "organization"',
                      agents["entityExtractor"]["systemPrompt"])


class RunPrebuiltOnMockTest(ProviderEnvironmentCase):
    def test_completes_with_the_scripted_answer(self):
        two = quennal.run_prebuilt("summarizer", '{"text": "Long text."}')
        three = quennal.run_prebuilt(name="summarizer", input_json='{"text": "Long text."}',
                                     options_json=None)
        self.assertEqual(two, three)
        self.assertEqual(json.loads(two), {
            "channels": {
                "input": {"text": "Long text."},
                "summary": {"approvalRequests": [], "reasoning": "thought:FINAL: done\nfinal:done",
                            "requiresHumanReview": False},
            },
            "resolvedModel": {"model": "mock-model", "provider": "mock"},
            "status": "completed",
        })

    def test_argument_faults(self):
        cases = [
            (("Summarizer", "{"), "unknown prebuilt agent 'Summarizer'"),
            (("summarizer", "{"), "invalid input JSON: EOF while parsing an object at line 1 column 1"),
            (("summarizer", "{}", '"fast"'), "override must be a JSON object"),
            (("summarizer", "{}", '{"provider": 1}'), "override.provider must be a string"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(failure(quennal.run_prebuilt, *args), message)


def chat_reply(content, tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    body = {"choices": [{"message": message, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 3}}
    return {"status": 200, "body": json.dumps(body)}


class RunPrebuiltOverHttpTest(ProviderEnvironmentCase):
    @classmethod
    def setUpClass(cls):
        cls.server, why = ScriptedServer.start()
        if cls.server is None:
            raise unittest.SkipTest(f"127.0.0.1:11434, the local Ollama address, is taken: {why}")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        super().setUp()
        self.use_providers({"QUENNAL_USE_OLLAMA": "1"})
        os.environ.update(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        self.addCleanup(lambda: self.assertFalse(self.server.pending(), "unexpected requests"))

    def run_agent(self, replies, name, input_json, options_json=None):
        """The run's result and the requests the server received, with parsed bodies."""
        self.server.script(*replies)
        result = json.loads(quennal.run_prebuilt(name, input_json, options_json))
        requests = self.server.requests(len(replies))
        for request in requests:
            request["body"] = json.loads(request["body"])
        return result, requests

    def test_answer_from_the_local_server(self):
        prompt = next(agent["systemPrompt"] for agent in json.loads(quennal.list_prebuilt())
                      if agent["name"] == "summarizer")
        cases = [(None, "mistral"), ('{"model": "llama3"}', "llama3")]
        for options, model in cases:
            with self.subTest(model=model):
                result, [request] = self.run_agent([chat_reply("  FINAL: Graphs run.  ")],
                                                   "summarizer", '"Quennal runs graphs."', options)
                self.assertEqual(result["status"], "completed")
                self.assertEqual(result["resolvedModel"], {"model": model, "provider": "ollama"})
                self.assertEqual(result["channels"]["summary"], {
                    "approvalRequests": [],
                    "reasoning": "thought:FINAL: Graphs run.\nfinal:Graphs run.",
                    "requiresHumanReview": False})
                self.assertEqual(request["method"], "POST")
                self.assertEqual(request["path"], "/v1/chat/completions")
                self.assertEqual(request["headers"]["content-type"], "application/json")
                self.assertEqual(request["headers"]["user-agent"],
                                 "quennal/" + quennal.engine_version())
                self.assertNotIn("authorization", request["headers"])
                self.assertEqual(request["body"], {"model": model, "messages": [
                    {"role": "system", "content": prompt},
                    {"role": "user",
                     "content": 'Input: null\nState: {"input":"Quennal runs graphs.","summary":null}'},
                ]})

    def test_refund_approver_suspends_for_approval(self):
        refund_call = {"id": "call-1", "type": "function",
                       "function": {"name": "refund", "arguments": '{"orderId": "A1", "amount": 20}'}}
        result, [request] = self.run_agent(
            [chat_reply("A refund is warranted.", [refund_call])],
            "refundApprover", '{"orderId": "A1", "amount": 20}')
        self.assertEqual(result["status"], "suspended")
        self.assertEqual(result["resolvedModel"], {"model": "mistral", "provider": "ollama"})
        self.assertEqual(result["channels"]["refundDecision"], {
            "approvalRequests": [{"reason": REFUND_REASON, "subject": "tool:refund"}],
            "reasoning": "thought:A refund is warranted.\nobservation:approval_required:refund",
            "requiresHumanReview": True})
        self.assertEqual(request["body"]["tools"], [{"type": "function", "function": {
            "name": "refund", "description": "Tool 'refund'.", "parameters": {"type": "object"}}}])

    def test_loop_goes_on_after_an_unknown_tool(self):
        result, requests = self.run_agent(
            [chat_reply("ACTION: lookup {\"id\": 1}"), chat_reply("No lookup. FINAL: positive")],
            "sentimentAnalyzer", '"I love it"')
        self.assertEqual(result["channels"]["sentiment"]["reasoning"],
                         "thought:ACTION: lookup {\"id\": 1}\nobservation:tool_not_found:lookup\n"
                         "thought:No lookup. FINAL: positive\nfinal:positive")
        # The model is told, so the request ends on the user's turn.
        self.assertEqual([(m["role"], m["content"]) for m in requests[1]["body"]["messages"][2:]],
                         [("assistant", "ACTION: lookup {\"id\": 1}"),
                          ("user", "observation:tool_not_found:lookup")])

    def test_provider_failures_reach_the_output_channel_in_their_described_texts(self):
        prefix = "provider error: openai-compatible "
        cases = [
            ({"status": 429, "body": "rate limited"},
             "returned 429 Too Many Requests: rate limited"),
            ({"status": 500, "body": "model crashed"},
             "returned 500 Internal Server Error: model crashed"),
            ({"status": 404, "body": '{"error":"model \'mistral\' not found"}'},
             'returned 404 Not Found: {"error":"model \'mistral\' not found"}'),
            ({"status": 500, "body": "par", "mode": "cut"}, "returned 500 Internal Server Error: "),
            ({"status": 200, "body": "<html>"},
             "response decode failed: expected value at line 1 column 1"),
            ({"status": 200, "body": '{"choices": []}'},
             "response decode failed: `choices` is empty at line 1 column 15"),
        ]
        for reply, error in cases:
            with self.subTest(reply=reply):
                result, _ = self.run_agent([reply], "translator", '"Hallo"')
                self.assertEqual(result["status"], "completed")
                self.assertEqual(result["channels"]["translation"], {"error": prefix + error})

    def test_a_reply_cut_short_is_an_error_not_an_answer(self):
        cut = chat_reply("Once upon a")
        cut["body"] = cut["body"].replace('"stop"', '"length"')
        result, _ = self.run_agent([cut], "copyEditor", '"Tidy this."')
        self.assertEqual(result["status"], "completed")
        self.assertEqual(result["channels"]["edited"], {
            "error": "provider error: the model's reply was cut short by its token limit "
                     "(stop reason \"length\"); raise max_tokens"})


if __name__ == "__main__":
    unittest.main()
