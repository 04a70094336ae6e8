"""compile_graph_yaml: the graph DSL compiled into a definition, through the module."""

import json
import unittest

import quennal

TWO_NODES = """\
id: support
version: 1.0.0
name: Support desk
entryNodeId: triage
channels:
  messages: {type: list, reducer: append, default: []}
  ticket: {default: null}
nodes:
  - {id: triage, type: agent, label: Triage}
  - {id: approve, type: human-gate, label: Approve}
edges:
  - {id: e1, from: triage, to: approve, type: conditional, condition: needs_approval}
"""


class CompileGraphYamlTest(unittest.TestCase):
    def error_of(self, yaml):
        with self.assertRaises(ValueError) as raised:
            quennal.compile_graph_yaml(yaml)
        return str(raised.exception)

    def test_returns_the_compact_definition(self):
        text = quennal.compile_graph_yaml(TWO_NODES)
        self.assertEqual(
            text,
            '{"id":"support","version":"1.0.0","name":"Support desk",'
            '"channels":{"messages":{"type":"list","reducer":"append","default":[]},'
            '"ticket":{"type":"unknown","reducer":"replace","default":null}},'
            '"nodes":[{"id":"triage","type":"agent","label":"Triage"},'
            '{"id":"approve","type":"human-gate","label":"Approve"}],'
            '"edges":[{"id":"e1","from":"triage","to":"approve","type":"conditional",'
            '"condition":"needs_approval"}],"entryNodeId":"triage"}')
        self.assertEqual(quennal.validate_graph_json(text), "[]")

    def test_keyword_argument_and_unicode_text(self):
        text = quennal.compile_graph_yaml(yaml="id: g\nentryNodeId: ä\nnodes: [{id: ä, label: \"Grüße ✓\"}]\n")
        self.assertEqual(json.loads(text)["nodes"], [{"id": "ä", "type": "action", "label": "Grüße ✓"}])

    def test_each_stage_reports_in_its_own_words(self):
        cases = [
            ("", "failed to parse graph YAML: no YAML document in the text"),
            ("a: [1\n", "failed to parse graph YAML: did not find expected ',' or ']' while parsing a flow sequence at line 2 column 1"),
            (TWO_NODES.replace("entryNodeId: triage", "entryNodeId: start"),
             "graph DSL validation failed: Entry node 'start' does not exist. (graph.yaml:1:1)"),
            (TWO_NODES.replace("condition: needs_approval", "condition: ' '"),
             "graph DSL validation failed: Edge 'e1' has an empty condition. (graph.yaml:1:1)"),
            (TWO_NODES.replace("id: approve", "id: triage").replace("to: approve", "to: triage"),
             "graph structural validation failed: Duplicate node id 'triage'."),
        ]
        for yaml, expected in cases:
            with self.subTest(expected):
                self.assertEqual(self.error_of(yaml), expected)

    def test_hostile_documents_fail_cleanly(self):
        laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
            f"{name}: &{name} [{', '.join(['*' + previous] * 10)}]\n"
            for previous, name in zip("abcdefghi", "bcdefghij"))
        cases = [
            ("[" * 100_000, "failed to parse graph YAML: YAML nesting deeper than 128"),
            ("- " * 100_000 + "x\n", "failed to parse graph YAML: YAML nesting deeper than 128"),
            (laughs, "failed to parse graph YAML: aliases expand to more than 1000000 values"),
            ("a: &a " + "x" * 2**20 + "\nb: [" + ", ".join(["*a"] * 17) + "]\n",
             "failed to parse graph YAML: aliases expand to more than 16777216 bytes"),
            # These two once crashed the interpreter inside the YAML library.
            ("? o:\t:", "failed to parse graph YAML: mapping keys must be scalars at line 1 column 3"),
            ("a: b\n? k: \t:", "failed to parse graph YAML: mapping keys must be scalars at line 2 column 3"),
        ]
        for yaml, prefix in cases:
            with self.subTest(prefix):
                self.assertTrue(self.error_of(yaml).startswith(prefix))

    def test_large_document_compiles(self):
        count = 20_000
        nodes = "".join(f"  - {{id: n{i}, label: Node {i}}}\n" for i in range(count))
        edges = "".join(f"  - {{id: e{i}, from: n{i}, to: n{i + 1}}}\n" for i in range(count - 1))
        compiled = json.loads(quennal.compile_graph_yaml(
            f"id: big\nentryNodeId: n0\nnodes:\n{nodes}edges:\n{edges}"))
        self.assertEqual(len(compiled["nodes"]), count)
        self.assertEqual(compiled["edges"][-1]["to"], f"n{count - 1}")


if __name__ == "__main__":
    unittest.main()
