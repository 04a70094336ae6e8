"""Retrieval, prompting, collection and routing kinds through run_component."""

import json
import math
import unittest

import quennal

DOCS = [
    {"id": "d1", "content": "The river floods the valley every spring."},
    {"id": "d2", "content": "Wheat grows in the valley."},
    {"id": "d3", "content": "A harbour opened in the north."},
]

# One working call per kind: params, channels, and the expected update.
CALLS = {
    "retriever": ({"query": "q", "into": "hits", "k": 1, "docs": [{"id": "a", "content": "aa"}]}, {"q": "a"},
                  {"hits": [{"content": "aa", "id": "a", "score": 1.0}]}),
    "keywordRetriever": ({"query": "valley wheat", "into": "hits", "k": 2, "docs": DOCS}, {},
                         {"hits": [{"content": DOCS[1]["content"], "id": "d2", "score": 1.0},
                                   {"content": DOCS[0]["content"], "id": "d1", "score": 0.5}]}),
    "reranker": ({"from": "in", "into": "out"}, {"in": [{"score": 1}, {"score": 3}]},
                 {"out": [{"score": 3.0}, {"score": 1.0}]}),
    "mergeRanker": ({"into": "out", "rrfK": 1, "fromChannels": ["a", "b"]}, {"a": ["x", "y"], "b": ["y"]},
                    {"out": ["y", "x"]}),
    "promptBuilder": ({"template": "Q: {{q}}", "into": "p"}, {"q": "why"}, {"p": "Q: why"}),
    "chatMessageBuilder": ({"into": "m", "messages": [{"role": "user", "contentFrom": "q"}]}, {"q": "hi"},
                           {"m": [{"content": "hi", "role": "user"}]}),
    "answerBuilder": ({"from": "a", "into": "out", "contextFrom": "c"}, {"a": "yes", "c": [{"id": "d", "content": "x"}]},
                      {"out": "yes\n\nSources:\n[1] d: x"}),
    "outputParser": ({"from": "t", "into": "v"}, {"t": 'ok {"a": [1]} done'}, {"v": {"a": [1]}}),
    "jsonValidator": ({"from": "v", "okInto": "ok", "errorsInto": "errors", "requiredKeys": ["a"]}, {"v": {"a": 1}},
                      {"errors": [], "ok": True}),
    "fieldMapper": ({"from": "d", "into": "out", "mapping": {"t": "m.t"}}, {"d": {"m": {"t": 1}}}, {"out": {"t": 1}}),
    "fieldExtractor": ({"from": "r", "into": "out", "finalOnly": True}, {"r": "x final: done"}, {"out": "done"}),
    "metadataFilter": ({"from": "in", "into": "out", "field": "lang", "op": "equals", "value": "en"},
                       {"in": [{"lang": "en"}, {"lang": "de"}]}, {"out": [{"lang": "en"}]}),
    "deduplicator": ({"from": "in", "into": "out"}, {"in": [1, 1, 2]}, {"out": [1, 2]}),
    "documentJoiner": ({"into": "out", "fromChannels": ["a", "b"]}, {"a": [1], "b": [2]}, {"out": [1, 2]}),
    "listJoiner": ({"into": "out", "mode": "interleave", "fromChannels": ["a", "b"]}, {"a": [1, 2], "b": [3]},
                   {"out": [1, 3, 2]}),
    "documentWriter": ({"from": "new", "into": "docs"}, {"new": [2], "docs": [1]}, {"docs": [1, 2]}),
    "router": ({"from": "t", "into": "r", "defaultRoute": "d", "rules": [{"route": "a", "contains": "x"}]},
               {"t": "xy"}, {"r": "a"}),
    "conditionalRouter": ({"into": "r", "defaultRoute": "d",
                           "branches": [{"route": "a", "when": {"field": "s.n", "op": "gt", "value": 1}}]},
                          {"s": {"n": 2}}, {"r": "a"}),
    "evaluator": ({"expectedFrom": "e", "actualFrom": "a", "into": "s", "passInto": "ok"},
                  {"e": "the cat sat", "a": "the cat"}, {"ok": True, "s": 0.8}),
}


def run(kind, params, channels):
    return json.loads(quennal.run_component(kind, json.dumps(params), json.dumps(channels)))


class KindsTest(unittest.TestCase):
    def test_each_kind_runs(self):
        for kind, (params, channels, expected) in CALLS.items():
            with self.subTest(kind):
                self.assertEqual(run(kind, params, channels), expected)

    def test_bm25_scores_follow_the_formula(self):
        result = run("bm25Retriever", {"query": "cat cat", "into": "hits", "docs": [{"id": "x", "content": "the cat"}]}, {})
        self.assertAlmostEqual(result["hits"][0]["score"], 2 * math.log(4 / 3), places=12)

    def test_every_listed_kind_is_built(self):
        for kind in json.loads(quennal.list_components()):
            with self.subTest(kind):
                try:
                    quennal.run_component(kind, "{}", "{}")
                except ValueError as error:
                    self.assertNotIn("not available", str(error))
                    self.assertTrue(str(error).startswith(f"component '{kind}': component {kind}: "), str(error))


class BoundaryTest(unittest.TestCase):
    def test_build_errors_name_the_kind_and_param(self):
        with self.assertRaises(ValueError) as raised:
            quennal.run_component("listJoiner", '{"into": "o", "mode": "Concat"}', "{}")
        self.assertEqual(str(raised.exception),
                         "component 'listJoiner': component listJoiner: param `mode` is invalid: "
                         'expected "concat", "union" or "interleave", got "Concat"')

    def test_non_finite_scores_are_null(self):
        result = run("mergeRanker", {"into": "out", "rrfK": 0, "fromChannels": ["a"]}, {"a": [{"id": "p"}]})
        self.assertEqual(result, {"out": [{"id": "p", "score": None}]})

    def test_json_validator_writes_both_channels_sorted(self):
        text = quennal.run_component("jsonValidator", '{"from": "v", "okInto": "z", "errorsInto": "a"}', '{"v": 1}')
        self.assertEqual(text, '{"a":[],"z":true}')


if __name__ == "__main__":
    unittest.main()
