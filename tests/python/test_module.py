"""The module frame: function table, argument binding and exception mapping."""

import inspect
import json
import os
import unittest

import quennal

FUNCTIONS = [
    ("engine_version", "()"),
    ("validate_graph_json", "(definition_json)"),
    ("compile_graph_yaml", "(yaml)"),
    ("resolve_model", "(tier, available_json=None, override_json=None)"),
    ("available_providers", "()"),
    ("list_components", "()"),
    ("list_prebuilt", "()"),
    ("run_component", "(kind, params_json, channels_json)"),
    ("run_prebuilt", "(name, input_json, options_json=None)"),
]


def outcome(function, *args, **kwargs):
    """The result text, or the exception type and text, of one call."""
    try:
        return function(*args, **kwargs)
    except ValueError as error:
        return ("ValueError", str(error))


class FunctionTableTest(unittest.TestCase):
    def test_all_lists_the_nine_functions_in_table_order(self):
        self.assertEqual(quennal.__all__, [name for name, _ in FUNCTIONS])

    def test_signatures_come_from_the_docstrings(self):
        for name, signature in FUNCTIONS:
            with self.subTest(name):
                function = getattr(quennal, name)
                self.assertEqual(str(inspect.signature(function)), signature)
                self.assertTrue(function.__doc__.strip())

    def test_documented_descriptions(self):
        self.assertTrue(quennal.validate_graph_json.__doc__.startswith(
            "Validate a graph definition (JSON string). Returns a JSON array of validation\n"))
        self.assertEqual(quennal.list_components.__doc__,
                         "The component kinds the registry knows how to build (JSON array of strings).")
        self.assertTrue(quennal.__doc__.startswith("The native `quennal` extension module."))

    def test_documentation_speaks_to_users(self):
        # Nothing of the engine's own source: no C++ names, no links into it.
        for name, doc in [("quennal", quennal.__doc__)] + [
                (name, getattr(quennal, name).__doc__) for name, _ in FUNCTIONS]:
            with self.subTest(name):
                for internal in ("::", "[`", "PyInit"):
                    self.assertNotIn(internal, doc)

    def test_engine_version_is_plain_text(self):
        self.assertEqual(quennal.engine_version(), "0.1.0-rc.1")
        with self.assertRaises(json.JSONDecodeError):
            json.loads(quennal.engine_version())

    def test_package_version_is_the_engine_version_normalised(self):
        release, _, mark = quennal.engine_version().partition("-")
        self.assertEqual(quennal.__version__, release + mark.replace(".", ""))

    def test_type_stubs_sit_in_the_package(self):
        package = os.path.dirname(quennal.__file__)
        for name in ("__init__.pyi", "py.typed"):
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(package, name)), package)


class PackageTest(unittest.TestCase):
    """The quennal package shows the native module's names as its own; its
    Graph is the native one with the asyncio methods added."""

    def test_every_public_native_name_is_the_packages(self):
        public = [name for name in dir(quennal._native) if not name.startswith("_")]
        self.assertIn("InternalFault", public)
        for name in public:
            with self.subTest(name):
                ours, native = getattr(quennal, name), getattr(quennal._native, name)
                if name == "Graph":
                    self.assertEqual(ours.__bases__, (native,))
                else:
                    self.assertIs(ours, native)

    def test_graphs_made_either_way_are_the_packages(self):
        yaml = "id: g\nentryNodeId: a\nnodes:\n  - {id: a, type: action, label: A}\n"
        nodes = {"a": lambda channels: None}
        made = [quennal.Graph(quennal.compile_graph_yaml(yaml), nodes),
                quennal.Graph.from_yaml(yaml, nodes)]
        for graph in made:
            with self.subTest(graph=graph):
                self.assertIs(type(graph), quennal.Graph)
                self.assertTrue(callable(graph.arun))

    def test_docstrings_and_lists_are_the_native_modules(self):
        self.assertEqual(quennal.__doc__, quennal._native.__doc__)
        self.assertEqual(quennal.__all__, quennal._native.__all__)
        self.assertEqual(quennal.__version__, quennal._native.__version__)
        for name in quennal.__all__:
            with self.subTest(name):
                self.assertEqual(getattr(quennal, name).__doc__,
                                 getattr(quennal._native, name).__doc__)

    def test_functions_name_the_package_in_their_errors(self):
        with self.assertRaises(TypeError) as raised:
            quennal.list_components(1)
        self.assertEqual(str(raised.exception),
                         "quennal.list_components() takes no arguments (1 given)")


class ArgumentBindingTest(unittest.TestCase):
    def test_binding_faults_raise_type_error(self):
        cases = [
            ("missing required", lambda: quennal.run_component("textCleaner", "{}")),
            ("too many positional", lambda: quennal.validate_graph_json("{}", "{}")),
            ("unknown keyword", lambda: quennal.validate_graph_json(definition="{}")),
            ("positional and keyword", lambda: quennal.compile_graph_yaml("a", yaml="b")),
            ("argument to a no-argument function", lambda: quennal.list_components(1)),
            ("argument to engine_version", lambda: quennal.engine_version("x")),
        ]
        for name, call in cases:
            with self.subTest(name), self.assertRaises(TypeError):
                call()

    def test_non_str_argument_names_the_parameter_and_type(self):
        with self.assertRaises(TypeError) as raised:
            quennal.validate_graph_json(b"{}")
        self.assertIn("definition_json", str(raised.exception))
        self.assertIn("bytes", str(raised.exception))
        with self.assertRaises(TypeError) as raised:
            quennal.resolve_model("fast", override_json=5)
        self.assertIn("override_json", str(raised.exception))
        self.assertIn("int", str(raised.exception))

    def test_every_parameter_binds_by_keyword(self):
        by_position = outcome(quennal.run_component, "textCleaner", "{}", "{}")
        by_keyword = outcome(quennal.run_component, channels_json="{}", params_json="{}",
                             kind="textCleaner")
        self.assertEqual(by_position, by_keyword)

    def test_absent_and_none_optionals_are_the_same(self):
        self.assertEqual(outcome(quennal.resolve_model, "fast"),
                         outcome(quennal.resolve_model, "fast", None))
        self.assertEqual(outcome(quennal.resolve_model, "fast"),
                         outcome(quennal.resolve_model, "fast", override_json=None))
        self.assertEqual(outcome(quennal.run_prebuilt, "x", "{}"),
                         outcome(quennal.run_prebuilt, "x", "{}", None))

    def test_str_subclasses_are_accepted(self):
        class Text(str):
            pass

        self.assertEqual(quennal.validate_graph_json(Text(GRAPH)), "[]")

    def test_lone_surrogate_raises_the_encoding_error(self):
        with self.assertRaises(UnicodeEncodeError):
            quennal.validate_graph_json("\ud800")


def import_in_new_interpreter():
    """The failure text of `import quennal` in a new sub-interpreter, or None."""
    try:
        import _interpreters as interpreters  # 3.13 on
    except ImportError:
        import _xxsubinterpreters as interpreters
    interpreter = interpreters.create()
    try:
        failure = interpreters.run_string(interpreter, "import quennal")
    except getattr(interpreters, "RunFailedError", ()) as error:  # up to 3.12
        # Its text reads "<class 'ImportError'>: {message}".
        return str(error).replace("<class 'ImportError'>", "ImportError")
    finally:
        interpreters.destroy(interpreter)
    return failure and failure.formatted


class ExceptionMappingTest(unittest.TestCase):
    def test_entry_failures_raise_value_error_with_the_text_unchanged(self):
        with self.assertRaises(ValueError) as raised:
            quennal.validate_graph_json("{}")
        self.assertEqual(raised.exception.args,
                         ("invalid graph JSON: missing field `id` at line 1 column 2",))

    def test_internal_fault_is_not_an_exception(self):
        self.assertTrue(issubclass(quennal.InternalFault, BaseException))
        self.assertFalse(issubclass(quennal.InternalFault, Exception))

    def test_reimport_returns_the_same_native_module_object(self):
        import importlib
        import sys
        first = sys.modules.pop("quennal._native")
        try:
            self.assertIs(importlib.import_module("quennal._native"), first)
        finally:
            sys.modules["quennal._native"] = first

    def test_second_interpreter_cannot_import(self):
        # Our own refusal on 3.11; 3.12 and later refuse first, in their words.
        failure = import_in_new_interpreter()
        self.assertTrue(failure.startswith("ImportError: "), failure)
        self.assertRegex(failure, "sub-?interpreters")

    def test_module_stays_usable_after_failures(self):
        for _ in range(3):
            with self.assertRaises(ValueError):
                quennal.validate_graph_json("[")
        self.assertEqual(quennal.validate_graph_json(GRAPH), "[]")


class ResultTextTest(unittest.TestCase):
    # Non-ASCII results are decoded in pieces of 64 KiB of UTF-8: these
    # texts put characters of each width across a piece's end and mix the
    # widths of str Python picks (one, two and four bytes a character).
    PIECE = 64 * 1024
    TEXTS = [
        "",
        "plain ascii",
        "é",
        "a\x00b\x7f\x80\xff",
        "x" * (PIECE - 1) + "東" + "y",
        "x" * (PIECE - 2) + "😀" + "é" * 10,
        "é" * PIECE + "ΟΔΟΣ" * 5000 + "😀",
        "東京 été! " * 30000,
        "😀" * (PIECE // 2) + "a",
        "ascii first " * 20000 + "Über",
    ]

    def test_texts_come_back_as_the_same_str(self):
        params = json.dumps({"from": "text", "into": "out"})
        for text in self.TEXTS:
            with self.subTest(length=len(text), head=text[:8], tail=text[-8:]):
                channels = json.dumps({"text": text}, ensure_ascii=False)
                result = quennal.run_component("textCleaner", params, channels)
                self.assertEqual(result, json.dumps({"out": text}, ensure_ascii=False,
                                                    separators=(",", ":")))

    def test_error_texts_keep_their_characters(self):
        kind = "é東😀" * 30000
        with self.assertRaises(ValueError) as raised:
            quennal.run_component(kind, "{}", "{}")
        self.assertTrue(raised.exception.args[0].startswith("component '" + kind[:20]))


GRAPH = json.dumps({
    "id": "g", "version": "1", "name": "n", "channels": {},
    "nodes": [{"id": "a", "type": "action", "label": "A"}, {"id": "b", "type": "tool", "label": "B"}],
    "edges": [{"id": "e1", "from": "a", "to": "b", "type": "default"}],
    "entryNodeId": "a",
})


class ValidateGraphJsonTest(unittest.TestCase):
    def test_sound_graph_gives_empty_array(self):
        self.assertEqual(quennal.validate_graph_json(GRAPH), "[]")

    def test_faults_come_back_compact_in_order(self):
        graph = json.loads(GRAPH)
        graph["nodes"].append({"id": "a", "type": "agent", "label": "again"})
        graph["entryNodeId"] = "nowhere"
        result = quennal.validate_graph_json(json.dumps(graph))
        self.assertTrue(result.startswith('[{"code":"DUPLICATE_NODE_ID","message":'))
        errors = json.loads(result)
        self.assertEqual(result, json.dumps(errors, separators=(",", ":")))
        self.assertEqual([e["code"] for e in errors], ["DUPLICATE_NODE_ID", "MISSING_ENTRY_NODE"])
        self.assertEqual(errors[1], {"code": "MISSING_ENTRY_NODE", "path": ["nowhere"],
                                     "message": "Entry node 'nowhere' is not declared in the graph."})

    def test_unreadable_json_is_a_value_error(self):
        for text, message in [
            ("[", "invalid graph JSON: EOF while parsing a list at line 1 column 1"),
            ("", "invalid graph JSON: EOF while parsing a value at line 1 column 0"),
        ]:
            with self.subTest(text=text), self.assertRaises(ValueError) as raised:
                quennal.validate_graph_json(text)
            self.assertEqual(str(raised.exception), message)


if __name__ == "__main__":
    unittest.main()
