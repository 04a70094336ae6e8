"""Single-component runs and the component list, through the module."""

import json
import unittest

import quennal


def run(kind, params, channels):
    return json.loads(quennal.run_component(kind, json.dumps(params), json.dumps(channels)))


def error_text(kind, params_json, channels_json):
    try:
        quennal.run_component(kind, params_json, channels_json)
    except ValueError as error:
        return str(error)
    raise AssertionError("run_component did not raise ValueError")


class ListComponentsTest(unittest.TestCase):
    def test_lists_the_twenty_eight_kinds_compactly(self):
        text = quennal.list_components()
        kinds = json.loads(text)
        self.assertEqual(len(kinds), 28)
        self.assertEqual(kinds[0], "promptBuilder")
        self.assertEqual(kinds[-1], "documentWriter")
        self.assertNotIn(" ", text)
        for kind in ("textCleaner", "htmlToText", "documentSplitter", "sentenceWindowSplitter",
                     "truncator", "csvParser", "regexExtractor", "languageDetector"):
            self.assertIn(kind, kinds)


class RunComponentErrorsTest(unittest.TestCase):
    CLEANER = '{"from": "in", "into": "out"}'

    def test_errors_in_checking_order(self):
        cases = [
            # (kind, params_json, channels_json, expected text or prefix)
            ("textCleaner", "{", "{", "invalid params JSON: "),
            ("textCleaner", "", "{}", "invalid params JSON: "),
            ("textCleaner", self.CLEANER, "[1", "invalid channels JSON: "),
            ("nope", "{}", "[]", "channels must be a JSON object"),
            ("textCleaner", self.CLEANER, "5", "channels must be a JSON object"),
            ("Router", "{}", "{}", "component 'Router': unknown component kind: Router"),
            ("", "{}", "{}", "component '': unknown component kind: "),
            ("truncator", "null", "{}",
             "component 'truncator': component truncator: missing required param `from`"),
            ("csvParser", '{"from": "a", "into": "b", "delimiter": ";;"}', "{}",
             "component 'csvParser': component csvParser: param `delimiter` is invalid: "
             "expected a single character"),
        ]
        for kind, params_json, channels_json, expected in cases:
            with self.subTest(kind=kind, params=params_json, channels=channels_json):
                self.assertTrue(error_text(kind, params_json, channels_json).startswith(expected))

    def test_reader_error_names_line_and_column(self):
        text = error_text("textCleaner", '{\n  "from": }', "{}")
        self.assertRegex(text, r"^invalid params JSON: .+ at line 2 column \d+$")


class RunTextComponentsTest(unittest.TestCase):
    def test_each_text_kind_runs(self):
        io = {"from": "in", "into": "out"}
        cases = [
            ("textCleaner",
             dict(io, lowercase=True, stripHtml=True, collapseWhitespace=True, trim=True),
             "  <b>Hello</b>   WORLD  ", {"out": "hello world"}),
            ("htmlToText", io, "<p>a &amp;lt; b</p>", {"out": "a &lt; b"}),
            ("documentSplitter", dict(io, by="sentences", size=2, overlap=1), "A. B. C.",
             {"out": ["A. B.", "B. C."]}),
            ("sentenceWindowSplitter", dict(io, windowSize=3, stride=3), "a. b. c. d. e.",
             {"out": ["a. b. c.", "d. e."]}),
            ("truncator", dict(io, maxChars=5), "abcdefgh", {"out": "abcd\u2026"}),
            ("csvParser", io, "a,b\n1", {"out": [{"a": "1", "b": ""}]}),
            ("regexExtractor", dict(io, pattern="ab", all=True), "abab ab",
             {"out": ["ab", "ab", "ab"]}),
            ("languageDetector", dict(io, confidenceInto="conf"), "la",
             {"out": "fr", "conf": 1 / 3}),
        ]
        for kind, params, text, expected in cases:
            with self.subTest(kind):
                self.assertEqual(run(kind, params, {"in": text, "keep": 1}), expected)

    def test_update_alone_with_sorted_keys(self):
        result = quennal.run_component(
            "languageDetector",
            '{"from": "a", "into": "z", "confidenceInto": "b"}',
            '{"a": "the cat", "c": 1}')
        self.assertEqual(result, '{"b":1.0,"z":"en"}')

    def test_unicode_text_round_trips(self):
        result = run("truncator", {"from": "in", "into": "out", "maxChars": 3, "ellipsis": "~"},
                     {"in": "\u00e9\U0001F600\u20ac\u00fc"})
        self.assertEqual(result, {"out": "\u00e9\U0001F600~"})

    def test_empty_channels_run(self):
        self.assertEqual(run("regexExtractor", {"from": "in", "into": "out", "pattern": "x"}, {}),
                         {"out": None})


if __name__ == "__main__":
    unittest.main()
