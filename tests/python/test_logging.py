"""The engine's log records through Python's logging: node executions and
provider requests under "quennal", their fields, bodies only when asked for
by name, levels read as each call starts, and a failing handler that never
breaks a run."""

import json
import logging
import os
import sys
import threading
import unittest
from unittest import mock

import quennal

PROVIDER_VARIABLES = ("ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA")
QUESTION = "a question nobody else may read"


def run_on_mock():
    env = {name: value for name, value in os.environ.items() if name not in PROVIDER_VARIABLES}
    with mock.patch.dict(os.environ, env, clear=True):
        return json.loads(quennal.run_prebuilt("summarizer", json.dumps(QUESTION)))


class Captured(logging.Handler):
    """Records what reaches "quennal" while the given loggers have the given
    levels, and logging.disable holds when asked."""

    def __init__(self, levels, disabled=False):
        super().__init__()
        self.levels, self.disabled, self.records = levels, disabled, []

    def emit(self, record):
        self.records.append(record)

    def __enter__(self):
        self.saved = {name: logging.getLogger(name).level for name in self.levels}
        for name, level in self.levels.items():
            logging.getLogger(name).setLevel(level)
        logging.getLogger("quennal").addHandler(self)
        if self.disabled:
            logging.disable(logging.CRITICAL)
        return self.records

    def __exit__(self, *exc):
        logging.disable(logging.NOTSET)
        logging.getLogger("quennal").removeHandler(self)
        for name, level in self.saved.items():
            logging.getLogger(name).setLevel(level)


class LoggingTest(unittest.TestCase):
    def test_debug_records_nodes_and_requests_with_their_fields(self):
        with self.assertLogs("quennal", logging.DEBUG) as logs:
            self.assertEqual(run_on_mock()["status"], "completed")
        summary = [(r.name, r.levelname, r.getMessage().split(" ")[:3]) for r in logs.records]
        self.assertEqual(summary, [
            ("quennal.runtime", "DEBUG", ["node", "'agent'", "started"]),
            ("quennal.llm", "DEBUG", ["request", "to", "mock"]),
            ("quennal.runtime", "DEBUG", ["node", "'agent'", "completed"]),
        ])
        started, request, completed = logs.records
        self.assertEqual((started.run_id, started.node, started.attempt, started.max_attempts),
                         ("run-prebuilt", "agent", 1, 1))
        self.assertEqual((completed.outcome, type(completed.duration_ms)), ("completed", float))
        self.assertGreaterEqual(completed.duration_ms, 0.0)
        self.assertEqual((request.service, request.model, request.status, request.input_tokens,
                          request.output_tokens), ("mock", "mock-model", "ok", 0, 0))
        for record in logs.records:
            self.assertNotIn(QUESTION, record.getMessage())
            self.assertNotIn(QUESTION, json.dumps(vars(record), default=str))

    def test_bodies_only_when_their_logger_is_set(self):
        with self.assertLogs("quennal", logging.DEBUG) as logs:
            run_on_mock()
        self.assertNotIn("quennal.llm.bodies", {record.name for record in logs.records})
        with Captured({"quennal.llm.bodies": logging.DEBUG}) as records:
            run_on_mock()
        request, reply = [record for record in records if record.name == "quennal.llm.bodies"]
        self.assertEqual(json.loads(request.body)["messages"][0]["role"], "user")
        self.assertIn(QUESTION, json.loads(request.body)["messages"][0]["content"])
        self.assertEqual(json.loads(reply.body), {"content": "FINAL: done"})

    def test_levels_are_read_as_each_call_starts(self):
        cases = [
            ("quennal at warning", {"quennal": logging.WARNING}, False, set()),
            ("only the runtime at debug", {"quennal": logging.WARNING,
                                           "quennal.runtime": logging.DEBUG},
             False, {"quennal.runtime"}),
            ("logging disabled", {"quennal": logging.DEBUG}, True, set()),
            ("quennal at debug", {"quennal": logging.DEBUG}, False,
             {"quennal.runtime", "quennal.llm"}),
        ]
        for name, levels, disabled, expected in cases:
            with self.subTest(name), Captured(levels, disabled) as records:
                run_on_mock()
            self.assertEqual({record.name for record in records}, expected, name)
    def test_a_failing_handler_never_breaks_a_run(self):
        class Failing(logging.Filter):
            def filter(self, record):
                raise RuntimeError("filter broke")

        logger = logging.getLogger("quennal.runtime")
        failing = Failing()
        logger.addFilter(failing)
        unraisable = []
        try:
            with Captured({"quennal": logging.DEBUG}), \
                    mock.patch.object(sys, "unraisablehook", unraisable.append):
                self.assertEqual(run_on_mock()["status"], "completed")
        finally:
            logger.removeFilter(failing)
        self.assertEqual([str(hook.exc_value) for hook in unraisable], ["filter broke"] * 2)

    def test_graph_runs_log_retries_at_warning_from_any_thread(self):
        failures = {"left": 1}

        def flaky(channels):
            if failures["left"]:
                failures["left"] -= 1
                raise ValueError("boom")
            return {"done": True}

        graph = quennal.Graph(
            {"id": "g", "version": "1", "name": "n", "channels": {}, "edges": [],
             "nodes": [{"id": "a", "type": "action", "label": "a",
                        "retryPolicy": {"maxAttempts": 2, "backoffMs": 0}}],
             "entryNodeId": "a"}, {"a": flaky})
        with Captured({"quennal": logging.WARNING}) as records:
            self.assertEqual(graph.run({}, thread_id="t")["status"], "completed")
        (warning,) = records
        self.assertEqual((warning.name, warning.levelname), ("quennal.runtime", "WARNING"))
        self.assertRegex(warning.getMessage(),
                         r"^node 'a' failed on attempt 1 of 2 after \d+\.\d{3} ms, retrying: "
                         r"ValueError: boom \(.*test_logging\.py, line \d+\)$")
        self.assertEqual((warning.run_id, warning.attempt, warning.max_attempts, warning.outcome,
                          warning.error), ("t", 1, 2, "failed", "ValueError: boom"))

        with Captured({"quennal": logging.DEBUG}) as records:
            threads = [threading.Thread(target=graph.run, args=({},)) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(sorted(record.getMessage().split(" ")[2] for record in records),
                         ["completed"] * 4 + ["started"] * 4)
        self.assertEqual({record.thread for record in records} & {threading.get_ident()}, set())

    def test_provider_failures_warn_without_the_key(self):
        import socket
        with socket.socket() as probe:  # a loopback port with nothing listening
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        secret = "sk-secret-do-not-log"
        definition = {"id": "g", "version": "1", "name": "n", "channels": {}, "edges": [],
                      "nodes": [{"id": "a", "type": "agent", "label": "a",
                                 "retryPolicy": {"maxAttempts": 2, "backoffMs": 0}}],
                      "entryNodeId": "a"}
        endpoint = {"baseUrl": f"http://127.0.0.1:{port}/v1", "apiKeyEnv": "QUENNAL_TEST_KEY"}
        with mock.patch.dict(os.environ, {"QUENNAL_TEST_KEY": secret}), \
                Captured({"quennal": logging.DEBUG, "quennal.llm.bodies": logging.DEBUG}) as records:
            graph = quennal.Graph(definition, {"a": {"agent": {
                "outputChannel": "out", "model": "m", "endpoint": endpoint}}})
            asked = {"messages": [{"role": "user", "text": QUESTION}]}
            self.assertEqual(graph.run(asked)["status"], "failed")
        warnings = [(record.name, record.getMessage().split(" ")[0]) for record in records
                    if record.levelno == logging.WARNING]
        self.assertEqual(warnings, [("quennal.llm", "request"), ("quennal.runtime", "node")] * 2)
        provider = next(record for record in records if record.name == "quennal.llm")
        self.assertEqual((provider.model, provider.status), ("m", "error"))
        self.assertTrue(provider.error.startswith("provider error: "), provider.error)
        for record in records:
            self.assertNotIn(secret, json.dumps(vars(record), default=str))

    def test_the_library_logger_has_a_null_handler(self):
        run_on_mock()
        self.assertTrue(any(isinstance(handler, logging.NullHandler)
                            for handler in logging.getLogger("quennal").handlers))


if __name__ == "__main__":
    unittest.main()
