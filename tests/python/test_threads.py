"""Eight threads calling every function at once on the same inputs: each
result, or each error, is the one a single thread gets."""

import json
import threading
import unittest

import quennal
from support import ProviderEnvironmentCase

GRAPH = json.dumps({
    "id": "g", "version": "1", "name": "n", "channels": {"c": {"type": "text", "reducer": "append"}},
    "nodes": [{"id": "a", "type": "agent", "label": "A"}, {"id": "b", "type": "tool", "label": "B"}],
    "edges": [{"id": "e1", "from": "a", "to": "b", "type": "conditional", "condition": "ok"}],
    "entryNodeId": "a",
})
FAULTY_GRAPH = GRAPH.replace('"entryNodeId": "a"', '"entryNodeId": "nowhere"')
DSL = """\
id: g
entryNodeId: triage
channels:
  messages: {type: list, reducer: append, default: []}
nodes:
  - {id: triage, type: agent, label: Triage}
  - {id: approve, type: human-gate, label: Approve}
edges:
  - {id: e1, from: triage, to: approve, type: conditional, condition: needs_approval}
"""
DOCUMENTS = [{"id": f"d{i}", "content": f"the cat number {i} sat", "metadata": {"n": i}}
             for i in range(20)]

# (function, arguments): valid and invalid input for each of the nine.
CALLS = [
    (quennal.engine_version, ()),
    (quennal.available_providers, ()),
    (quennal.list_components, ()),
    (quennal.list_prebuilt, ()),
    (quennal.validate_graph_json, (GRAPH,)),
    (quennal.validate_graph_json, (FAULTY_GRAPH,)),
    (quennal.validate_graph_json, ('{"id": ',)),
    (quennal.compile_graph_yaml, (DSL,)),
    (quennal.compile_graph_yaml, ("nodes: [",)),
    (quennal.resolve_model, ("balanced",)),
    (quennal.resolve_model, ("fast", '["mistral", "ollama"]', '{"model": "mine"}')),
    (quennal.resolve_model, ("nope",)),
    (quennal.run_component, ("textCleaner", '{"from": "in", "into": "out", "lowercase": true}',
                             '{"in": "  Héllo <b>World</b> "}')),
    (quennal.run_component, ("bm25Retriever", json.dumps({"query": "cat 7", "into": "hits",
                                                          "docs": DOCUMENTS, "topK": 3}), "{}")),
    (quennal.run_component, ("languageDetector", '{"from": "in", "into": "out"}',
                             '{"in": "der die das und"}')),
    (quennal.run_component, ("nope", "{}", "{}")),
    (quennal.run_component, ("truncator", "{", "{}")),
    (quennal.run_prebuilt, ("summarizer", '{"text": "a long story"}')),
    (quennal.run_prebuilt, ("refundApprover", "[1, 2]", '{"provider": "anthropic"}')),
    (quennal.run_prebuilt, ("nope", "{}")),
]


def outcome(function, args):
    try:
        return ("result", function(*args))
    except ValueError as error:
        return ("ValueError", str(error))


class ThreadsTest(ProviderEnvironmentCase):
    THREADS = 8
    ROUNDS = 25

    def test_concurrent_calls_match_single_threaded_ones(self):
        expected = [outcome(function, args) for function, args in CALLS]
        start = threading.Barrier(self.THREADS)
        mismatches = []

        def worker(offset):
            start.wait()
            for round_ in range(self.ROUNDS):
                # Each thread walks the calls from its own place, so different
                # functions overlap.
                for i in range(len(CALLS)):
                    index = (i + offset + round_) % len(CALLS)
                    got = outcome(*CALLS[index])
                    if got != expected[index]:
                        mismatches.append((CALLS[index][0].__name__, got, expected[index]))

        threads = [threading.Thread(target=worker, args=(n * 3,)) for n in range(self.THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(mismatches, [])


if __name__ == "__main__":
    unittest.main()
