"""Running your own graphs: nodes bound to components and Python functions,
conditions, events, outcomes, and what happens when Python code misbehaves."""

import collections.abc
import dataclasses
import gc
import json
import math
import os
import tempfile
import threading
import unittest
import weakref

import quennal


def definition(nodes, edges=(), channels=None, entry=None, **extra):
    """A graph definition dict: nodes as (id, type) pairs, edges as
    (from, to) or (from, to, condition) tuples."""
    graph = {
        "id": "g", "version": "1", "name": "test",
        "channels": channels if channels is not None else {},
        "nodes": [{"id": id_, "type": type_, "label": id_, **more}
                  for id_, type_, *rest in nodes for more in [rest[0] if rest else {}]],
        "edges": [{"id": f"e{i}", "from": edge[0], "to": edge[1],
                   "type": "conditional" if len(edge) > 2 else "default",
                   **({"condition": edge[2]} if len(edge) > 2 else {})}
                  for i, edge in enumerate(edges)],
        "entryNodeId": entry or nodes[0][0],
    }
    graph.update(extra)
    return graph


COUNTER = {"n": {"type": "int", "reducer": "replace", "default": 0},
           "log": {"type": "list", "reducer": "append", "default": []}}


def step(name, add=1):
    return lambda channels: {"n": channels["n"] + add, "log": [name]}


def chain(*names):
    return definition([(name, "action") for name in names],
                      list(zip(names, names[1:])), channels=COUNTER)


class ConstructionTest(unittest.TestCase):
    def problems(self, *args, **kwargs):
        with self.assertRaises(ValueError) as caught:
            quennal.Graph(*args, **kwargs)
        message = str(caught.exception)
        self.assertTrue(message.startswith("invalid graph:\n- "), message)
        return message.split("\n- ")[1:]

    def test_every_problem_is_listed_in_order(self):
        graph = definition([("a", "action"), ("a", "action"), ("b", "tool"), ("c", "agent"),
                            ("gate", "human-gate"),
                            ("f", "action", {"fanOut": {"parallelTo": ["a", "ghost"],
                                                        "joinAt": "b"}})],
                           [("a", "b", "missing"), ("b", "nowhere"), ("b", "c", "defined")])
        problems = self.problems(graph, {
            "a": step("a"),
            "stray": step("stray"),
            "b": {"component": "nope"},
            "f": {"component": "truncator", "params": {"from": "x"}},
        }, conditions={"defined": {"channel": "x", "equals": 1},
                       "bad": {"channel": 3, "equals": 1}})
        self.assertEqual(problems, [
            "Duplicate node id 'a'.",
            "Edge 'e1' references unknown node 'nowhere'.",
            "Node 'stray' is bound but not declared in the graph.",
            "Node 'b': component 'nope': unknown component kind: nope",
            "Node 'c' (type \"agent\") has no binding.",
            "Node 'f': component 'truncator': component truncator: missing required param `into`",
            "Fan-out of node 'f' names undeclared node 'ghost'.",
            "Condition 'bad': a condition is a Python callable or "
            "{\"channel\": name, \"equals\": value}",
            "Edge 'e0' names condition 'missing', which has no definition.",
        ])

    def test_malformed_bindings(self):
        graph = definition([("a", "action")])
        for binding, problem in [
            ({"component": 3}, "Node 'a': \"component\" must name a kind"),
            ({"component": "truncator", "extra": 1},
             "Node 'a': unknown key 'extra' in a component binding"),
            ({"what": 1}, "Node 'a': a binding is a Python callable, "
                          "{\"component\": kind, \"params\": {...}} or {\"agent\": ...}"),
        ]:
            with self.subTest(binding=binding):
                self.assertEqual(self.problems(graph, {"a": binding}), [problem])

    def test_argument_types(self):
        graph = definition([("a", "action")])
        for args, kwargs, message in [
            ((graph, []), {}, "nodes must be a dict of node id to binding"),
            ((graph, {"a": 3}), {}, "nodes['a'] must be a callable, a dict or a quennal.Graph"),
            ((graph, {"a": step("a")}), {"conditions": []}, "conditions must be a dict"),
            ((graph, {"a": {"component": {1, 2}}}), {}, "nodes['a']['component']: set is not a JSON value"),
            ((3, {}), {}, "definition (JSON text or a dict) must be a str"),
            ((graph, {"a": step("a")}), {"tools": {"t": {"description": "x"}}},
             "tools['t'] must be a callable or a dict with a callable \"function\""),
            ((graph, {"a": step("a")}), {"tools": {"t": {"function": print, "colour": 1}}},
             "tools['t']['colour']: a tool takes \"function\", \"description\" (str), "
             "\"parameters\" (a JSON schema dict) and \"requiresApproval\" (bool)"),
            ((graph, {"a": step("a")}), {"tools": {"t": {"function": print, "parameters": {1}}}},
             "tools['t']['parameters']: set is not a JSON value"),
        ]:
            with self.subTest(message):
                with self.assertRaises(TypeError) as caught:
                    quennal.Graph(*args, **kwargs)
                self.assertEqual(str(caught.exception), message)

    def test_definition_as_json_text_and_bad_json(self):
        graph = quennal.Graph(json.dumps(chain("a")), {"a": step("a")})
        self.assertEqual(graph.run({})["channels"], {"log": ["a"], "n": 1})
        with self.assertRaises(ValueError) as caught:
            quennal.Graph("{", {})
        self.assertTrue(str(caught.exception).startswith("invalid graph JSON: "))

    def test_from_yaml(self):
        yaml = ("id: y\nentryNodeId: a\nchannels:\n  n: {type: int, reducer: replace, default: 0}\n"
                "nodes:\n  - {id: a, type: action, label: A}\n")
        graph = quennal.Graph.from_yaml(yaml, {"a": lambda ch: {"n": ch["n"] + 5}})
        self.assertEqual(graph.run({})["channels"], {"n": 5})
        with self.assertRaises(ValueError) as caught:
            quennal.Graph.from_yaml("nodes: [", {})
        self.assertTrue(str(caught.exception).startswith("failed to parse graph YAML"))

    def test_not_in_all(self):
        for name in ("Graph", "Component", "Command", "Interrupt"):
            self.assertTrue(hasattr(quennal, name))
            self.assertNotIn(name, quennal.__all__)


class RunTest(unittest.TestCase):
    def test_chain_outcome_and_events(self):
        graph = quennal.Graph(chain("a", "b"), {"a": step("a"), "b": step("b", 10)})
        events = []
        outcome = graph.run({"n": 1}, thread_id="t-1", on_event=events.append)
        self.assertEqual(outcome, {
            "status": "completed", "channels": {"log": ["a", "b"], "n": 12},
            "currentNode": "b", "step": 2, "checkpointId": "t-1:2", "threadId": "t-1",
            "reason": None, "waitingFor": None, "error": None, "traceback": None,
        })
        self.assertEqual([(e["type"], e.get("node")) for e in events], [
            ("node-started", "a"), ("node-completed", "a"), ("node-started", "b"),
            ("node-completed", "b"), ("run-completed", None)])
        self.assertEqual(events[1]["update"], {"log": ["a"], "n": 2})
        self.assertTrue(all(e["threadId"] == "t-1" and e["timestamp"].isdigit() for e in events))

    def test_fresh_thread_ids(self):
        graph = quennal.Graph(chain("a"), {"a": step("a")})
        first, second = graph.run({})["threadId"], graph.run({})["threadId"]
        self.assertNotEqual(first, second)
        self.assertRegex(first, r"^thread-[0-9a-f]{32}$")

    def test_conditions_callable_and_declarative(self):
        graph_def = definition([("start", "action"), ("refund", "action"), ("other", "action")],
                               [("start", "refund", "is_refund"), ("start", "other", "is_other")],
                               channels={"route": {"type": "text", "reducer": "replace"}})
        for conditions in ({"is_refund": {"channel": "route", "equals": "refund"},
                            "is_other": lambda ch: ch["route"] != "refund"},
                           {"is_refund": lambda ch: ch["route"] == "refund",
                            "is_other": {"channel": "route", "equals": "other"}}):
            graph = quennal.Graph(graph_def, {
                "start": lambda ch: None,
                "refund": lambda ch: {"done": "refund"},
                "other": lambda ch: {"done": "other"},
            }, conditions)
            for route in ("refund", "other"):
                with self.subTest(route=route):
                    self.assertEqual(graph.run({"route": route})["channels"]["done"], route)

    def test_components_in_a_graph(self):
        graph = quennal.Graph(
            definition([("clean", "action"), ("count", "action")], [("clean", "count")]),
            {"clean": {"component": "textCleaner",
                       "params": {"from": "text", "into": "clean", "lowercase": True}},
             "count": lambda ch: {"length": len(ch["clean"])}})
        self.assertEqual(graph.run({"text": "HeLLo"})["channels"],
                         {"clean": "hello", "length": 5, "text": "HeLLo"})

    def test_command_goto_and_interrupt(self):
        graph_def = definition([("a", "action"), ("b", "action"), ("c", "action")],
                               [("a", "b"), ("b", "c")], channels=COUNTER)
        cases = [
            (quennal.Command(update={"n": 7}, goto="c"), "completed", "c", ["c"]),
            (quennal.Command(goto=[]), "completed", "a", []),
            (quennal.Command(goto=["b", "c"]), "completed", "c", ["b", "c", "c"]),
        ]
        for result, status, node, ran in cases:
            with self.subTest(goto=result.goto):
                graph = quennal.Graph(graph_def, {"a": lambda ch, r=result: r,
                                                  "b": step("b"), "c": step("c")})
                outcome = graph.run({})
                self.assertEqual((outcome["status"], outcome["currentNode"],
                                  outcome["channels"]["log"]), (status, node, ran))
        graph = quennal.Graph(graph_def, {
            "a": lambda ch: quennal.Interrupt("needs-review", {"n": 42}),
            "b": step("b"), "c": step("c")})
        outcome = graph.run({})
        self.assertEqual((outcome["status"], outcome["reason"], outcome["waitingFor"],
                          outcome["channels"]["n"], outcome["currentNode"]),
                         ("suspended", "needs-review", {"n": 42}, 42, "a"))

    def test_an_undeclared_goto_is_quoted_escaped_and_cut(self):
        long_id = "x" * (8 << 20)
        for target, quoted in [
            ("a\x00b", "a\\x00b"),
            (long_id, "x" * 256 + "\u2026 (8388608 bytes)"),
        ]:
            with self.subTest(target=target[:10]):
                graph = quennal.Graph(definition([("a", "action")]),
                                      {"a": lambda ch, t=target: quennal.Command(goto=t)})
                with self.assertRaises(ValueError) as caught:
                    graph.run({})
                self.assertEqual(str(caught.exception),
                                 f"runtime error: node '{quoted}' is not declared in graph")

    def test_human_gate(self):
        graph = quennal.Graph(definition([("a", "action"), ("gate", "human-gate")], [("a", "gate")],
                                         channels=COUNTER), {"a": step("a")})
        outcome = graph.run({})
        self.assertEqual((outcome["status"], outcome["currentNode"], outcome["reason"],
                          outcome["waitingFor"]), ("suspended", "gate", "human-gate", {}))

    def test_recursion_limit_is_a_value_error(self):
        graph = quennal.Graph(definition([("a", "action")], [("a", "a")], recursionLimit=3),
                              {"a": lambda ch: None})
        with self.assertRaises(ValueError) as caught:
            graph.run({}, thread_id="loop")
        self.assertEqual(str(caught.exception),
                         "runtime error: recursion limit exceeded for run 'loop'")

    def test_values_convert_without_loss(self):
        value = {"big": 2**64 - 1, "neg": -2**63, "float": 2.0, "int": 2, "nested": [None, True,
                 {"z": 1, "a": (1, 2)}], "text": "h\u00e9\U0001F600"}
        graph = quennal.Graph(chain("a"), {"a": lambda ch: {"out": ch["v"]}})
        out = graph.run({"v": value})["channels"]["out"]
        self.assertEqual(out, {**value, "nested": [None, True, {"a": [1, 2], "z": 1}]})
        self.assertIsInstance(out["int"], int)
        self.assertIsInstance(out["float"], float)
        self.assertEqual(list(out), sorted(value))

    def test_input_that_is_not_json(self):
        graph = quennal.Graph(chain("a"), {"a": step("a")})
        cyclic = []
        cyclic.append(cyclic)
        for value, message in [
            ({"s": {1}}, "input['s']: set is not a JSON value"),
            ({"f": [1, math.nan]}, "input['f'][1]: float nan is not a JSON number"),
            ({"i": 2**64}, "input['i']: int does not fit in 64 bits"),
            ({"d": {1: 2}}, "input['d']: key 1 is int, not str"),
            ({"o": object()}, "input['o']: object is not a JSON value"),
            ({"c": cyclic}, "input['c']" + "[0]" * 127 + ": nested deeper than 128 levels"),
            ({"u": "\ud800"}, "input['u']: str holds a lone surrogate, which is not UTF-8"),
            ([1], "input: expected a dict, got list"),
        ]:
            with self.subTest(message=message[:40]):
                with self.assertRaises(TypeError) as caught:
                    graph.run(value)
                self.assertEqual(str(caught.exception), message)


def retried(attempts):
    return definition([("a", "action", {"retryPolicy": {"maxAttempts": attempts,
                                                        "backoffMs": 0}})])


class ChannelsViewTest(unittest.TestCase):
    """What a node function receives: a read-only mapping over the channels
    that makes each channel's Python value on first reading, once."""

    CHANNELS = {"n": 1, "log": ["a"], "doc": {"title": "t", "pages": [1, 2]}}

    def seen_by_node(self, probe):
        """Runs one node over CHANNELS and returns what probe(channels) gave."""
        results = []

        def node(channels):
            results.append(probe(channels))

        graph = quennal.Graph(definition([("a", "action")]), {"a": node})
        self.assertEqual(graph.run(dict(self.CHANNELS))["status"], "completed")
        return results[0]

    def test_reads_like_the_dict_of_the_channels(self):
        cases = [
            ("index", lambda c: c["doc"], self.CHANNELS["doc"]),
            ("get", lambda c: (c.get("n"), c.get("none"), c.get("none", 7)), (1, None, 7)),
            ("in", lambda c: ("log" in c, "none" in c, 3 in c), (True, False, False)),
            ("len", len, 3),
            ("iteration in the engine's order", list, ["doc", "log", "n"]),
            ("keys", lambda c: list(c.keys()), ["doc", "log", "n"]),
            ("values", lambda c: list(c.values()),
             [self.CHANNELS[k] for k in ("doc", "log", "n")]),
            ("items", lambda c: dict(c.items()), self.CHANNELS),
            ("dict", dict, self.CHANNELS),
            ("unpacking", lambda c: {**c}, self.CHANNELS),
            ("equality", lambda c: (c == self.CHANNELS, c != self.CHANNELS, c == {}),
             (True, False, False)),
            ("a Mapping", lambda c: isinstance(c, collections.abc.Mapping), True),
            ("repr", repr, "{'doc': {'pages': [1, 2], 'title': 't'}, 'log': ['a'], 'n': 1}"),
            ("one object per channel", lambda c: c["doc"] is c["doc"], True),
            ("copy is a dict of its own", lambda c: (type(c.copy()), c.copy() is c.copy()),
             (dict, False)),
        ]
        for name, probe, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.seen_by_node(probe), expected)

    def test_refuses_changes_and_unknown_names(self):
        def attempt(change):
            try:
                change()
            except (KeyError, TypeError) as error:
                return type(error).__name__
            return "changed"

        def probe(channels):
            def assign():
                channels["n"] = 2

            def delete():
                del channels["n"]

            return [attempt(assign), attempt(delete), attempt(lambda: channels["none"]),
                    attempt(lambda: channels[1]), attempt(lambda: hash(channels)), channels["n"]]

        self.assertEqual(self.seen_by_node(probe), ["TypeError", "TypeError", "KeyError",
                                                    "KeyError", "TypeError", 1])

    def test_a_kept_view_outlives_its_step_and_a_changed_value_stays_the_nodes(self):
        kept = []

        def node(channels):
            kept.append(channels)
            channels["log"].append("changed by the node")
            return {"n": channels["n"] + 1}

        graph = quennal.Graph(definition([("a", "action")], channels=COUNTER), {"a": node})
        outcome = graph.run({"log": ["x"]})
        self.assertEqual(outcome["channels"], {"n": 1, "log": ["x"]})
        self.assertEqual(dict(kept[0]), {"n": 0, "log": ["x", "changed by the node"]})

    def test_conditions_receive_the_same_view(self):
        graph = quennal.Graph(
            definition([("a", "action"), ("b", "action")], [("a", "b", "go")], channels=COUNTER),
            {"a": step("a"), "b": step("b")},
            conditions={"go": lambda channels: type(channels).__name__ == "Channels"})
        self.assertEqual(graph.run({})["channels"]["log"], ["a", "b"])


class HandlerFaultTest(unittest.TestCase):
    def test_bad_results_fail_the_node_and_retries_apply(self):
        cases = [
            (lambda ch: 1 / 0, "ZeroDivisionError: division by zero"),
            (lambda ch: [1], "TypeError: node 'a' returned list; a node returns a dict, None, "
                             "quennal.Command, quennal.Interrupt or a list of quennal.Send"),
            (lambda ch: {"x": {1}}, "TypeError: node 'a' update['x']: set is not a JSON value"),
            (lambda ch: {"x": math.inf}, "TypeError: node 'a' update['x']: float inf is not a "
                                         "JSON number"),
            (lambda ch: quennal.Interrupt("r", {"x": object()}),
             "TypeError: node 'a' interrupt payload['x']: object is not a JSON value"),
            (lambda ch: exec("raise KeyError"), "KeyError"),
        ]
        for handler, error in cases:
            with self.subTest(error=error):
                events = []
                outcome = quennal.Graph(retried(2), {"a": handler}).run({}, on_event=events.append)
                self.assertEqual(outcome["status"], "failed")
                failed = [(e["attempt"], e["error"]) for e in events if e["type"] == "node-failed"]
                self.assertEqual(failed, [(1, error), (2, error)])
                self.assertEqual(events[-1]["type"], "run-failed")
                self.assertEqual(events[-1]["error"], error)

    def test_a_retry_that_succeeds(self):
        calls = []

        def flaky(channels):
            calls.append(1)
            if len(calls) < 3:
                raise RuntimeError("not yet")
            return {"ok": True}

        outcome = quennal.Graph(retried(3), {"a": flaky}).run({})
        self.assertEqual((outcome["status"], outcome["channels"]), ("completed", {"ok": True}))

    def test_base_exceptions_end_the_run_unchanged(self):
        for raiser in ("handler", "condition", "on_event"):
            with self.subTest(raiser=raiser):
                error = KeyboardInterrupt("stop") if raiser != "on_event" else ValueError("seen")
                def boom(*_):
                    raise error
                graph_def = definition([("a", "action"), ("b", "action")], [("a", "b", "c")])
                graph = quennal.Graph(graph_def,
                                      {"a": boom if raiser == "handler" else (lambda ch: None),
                                       "b": lambda ch: None},
                                      {"c": boom if raiser == "condition" else (lambda ch: True)})
                with self.assertRaises(type(error)) as caught:
                    graph.run({}, on_event=boom if raiser == "on_event" else None)
                self.assertIs(caught.exception, error)
                # The graph stays usable.
                self.assertEqual(quennal.Graph(chain("a"), {"a": step("a")}).run({})["status"],
                                 "completed")

    def test_a_graph_run_from_inside_a_handler(self):
        inner = quennal.Graph(chain("a", "b"), {"a": step("a"), "b": step("b")})
        outer = quennal.Graph(chain("x"), {
            "x": lambda ch: {"inner": inner.run({"n": 5})["channels"]["n"]}})
        self.assertEqual(outer.run({})["channels"]["inner"], 7)
        # The same graph, entered again from its own handler.
        depth = []

        def recurse(channels):
            depth.append(1)
            if len(depth) < 4:
                return {"n": same.run({})["channels"]["n"] + 1}
            return {"n": 0}

        same = quennal.Graph(chain("a"), {"a": recurse})
        self.assertEqual(same.run({})["channels"]["n"], 3)
        # And from an event callback of a run of the same graph.
        inner_outcomes = []
        inner.run({}, on_event=lambda event: event["type"] == "node-started" and len(
            inner_outcomes) < 2 and inner_outcomes.append(inner.run({"n": 1})["channels"]["n"]))
        self.assertEqual(inner_outcomes, [3, 3])

    def test_eight_threads_share_one_graph(self):
        graph = quennal.Graph(
            definition([("clean", "action"), ("count", "action"), ("loop", "action")],
                       [("clean", "count"), ("count", "loop"), ("loop", "count", "again")],
                       channels=COUNTER),
            {"clean": {"component": "textCleaner",
                       "params": {"from": "text", "into": "clean", "lowercase": True}},
             "count": step("count"), "loop": step("loop")},
            {"again": {"channel": "more", "equals": True}} | {"again": lambda ch: ch["n"] < 20})
        # Each run has a thread of its own, so only the ids differ.
        def without_ids(outcome):
            return {key: value for key, value in outcome.items()
                    if key not in ("checkpointId", "threadId")}

        expected = [without_ids(graph.run({"text": f"Text {i}"})) for i in range(8)]
        results = {}

        def worker(i):
            for round_ in range(30):
                outcome = without_ids(graph.run({"text": f"Text {i}"}))
                if outcome != expected[i]:
                    results[i] = outcome
            results.setdefault(i, "same")

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, {i: "same" for i in range(8)})


class GarbageCollectionTest(unittest.TestCase):
    """A graph whose node function, condition, tool, reducer or subgraph refers to the graph
    itself makes a cycle, which the collector frees."""

    def make_cycle(self, binding):
        """A graph holding a 100 kB function of the given binding kind that
        refers to the graph; returns a weak reference to the function."""
        payload = bytearray(100_000)

        def function(*arguments):
            return {"n": len(payload), "graph": graph is None}

        agent = {"agent": {"outputChannel": "out", "provider": "mock", "tools": ["t"],
                           "replies": ["ACTION: t {}", "FINAL: done"]}}
        child = quennal.Graph(chain("x"), {"x": function}) if binding == "subgraph" else None
        nodes = {"a": {"node": function, "tool": agent, "subgraph": child}.get(binding, step("a")),
                 "b": step("b")}
        graph = quennal.Graph(
            definition([("a", "action"), ("b", "action")], [("a", "b", "go")], channels=COUNTER),
            nodes, conditions={"go": function if binding == "condition" else (lambda c: True)},
            tools={"t": function} if binding == "tool" else None,
            reducers={"log": function} if binding == "reducer" else None)
        graph.run({})
        return weakref.ref(function)

    def test_graphs_in_cycles_are_freed(self):
        for binding in ("node", "condition", "tool", "reducer", "subgraph"):
            with self.subTest(binding=binding):
                functions = [self.make_cycle(binding) for _ in range(3000)]
                gc.collect()
                self.assertEqual(sum(function() is not None for function in functions), 0)


class ComponentTest(unittest.TestCase):
    def test_built_once_run_many_times(self):
        docs = [{"id": f"d{i}", "content": f"the cat number {i} sat"} for i in range(50)]
        retriever = quennal.Component("bm25Retriever", {"query": "q", "into": "hits",
                                                        "docs": docs, "k": 2})
        self.assertEqual(retriever.kind, "bm25Retriever")
        for query in ("cat 7", "number 12"):
            expected = json.loads(quennal.run_component(
                "bm25Retriever", json.dumps({"query": "q", "into": "hits", "docs": docs, "k": 2}),
                json.dumps({"q": query})))
            self.assertEqual(retriever.run({"q": query}), expected)

    def test_errors(self):
        with self.assertRaises(ValueError) as caught:
            quennal.Component("nope", {})
        self.assertEqual(str(caught.exception), "component 'nope': unknown component kind: nope")
        cleaner = quennal.Component("textCleaner", {"from": "a", "into": "b"})
        with self.assertRaises(TypeError) as caught:
            cleaner.run({"a": {1}})
        self.assertEqual(str(caught.exception), "channels['a']: set is not a JSON value")


class NodeResultTypesTest(unittest.TestCase):
    def test_fields_and_argument_checks(self):
        command = quennal.Command(update={"a": 1}, goto=["b"])
        self.assertEqual((command.update, command.goto), ({"a": 1}, ["b"]))
        self.assertEqual((quennal.Command().update, quennal.Command().goto), (None, None))
        interrupt = quennal.Interrupt("why", {"q": 1})
        self.assertEqual((interrupt.reason, interrupt.payload), ("why", {"q": 1}))
        for make in (lambda: quennal.Command(update=[1]), lambda: quennal.Command(goto=3),
                     lambda: quennal.Command(goto=["a", 3]), lambda: quennal.Interrupt(3),
                     lambda: quennal.Interrupt("r", [1]), lambda: quennal.Send(1, {}),
                     lambda: quennal.Send("n", None)):
            with self.assertRaises(TypeError):
                make()

    def test_records_show_and_compare_by_their_fields(self):
        cases = [
            (quennal.Send("n", {"x": 1}), quennal.Send("n", {"x": 1}), quennal.Send("n", {}),
             "Send(node='n', input={'x': 1})"),
            (quennal.Command({"a": 1}, goto="b"), quennal.Command(update={"a": 1}, goto="b"),
             quennal.Command(goto="b"), "Command(update={'a': 1}, goto='b')"),
            (quennal.Interrupt("why"), quennal.Interrupt("why", None), quennal.Interrupt("how"),
             "Interrupt(reason='why', payload=None)"),
        ]
        for record, same, other, shown in cases:
            with self.subTest(shown):
                self.assertEqual(repr(record), shown)
                self.assertEqual(record, same)
                self.assertNotEqual(record, other)
                self.assertEqual(type(record).__module__, "quennal")
                with self.assertRaises(dataclasses.FrozenInstanceError):
                    setattr(record, dataclasses.fields(record)[0].name, None)

    def test_a_record_changed_behind_its_checks_fails_the_node_not_the_process(self):
        forged = quennal.Send("b", {})
        object.__setattr__(forged, "node", 7)
        graph = quennal.Graph(definition([("a", "action"), ("b", "action")]),
                              {"a": lambda channels: [forged], "b": lambda channels: None})
        outcome = graph.run({})
        self.assertEqual((outcome["status"], outcome["error"]),
                         ("failed", "Send node must be a str"))


class ChannelTypesTest(unittest.TestCase):
    TYPED = {"count": {"type": "integer", "reducer": "replace"},
             "score": {"type": "number", "reducer": "replace"},
             "name": {"type": "string", "reducer": "replace"},
             "flags": {"type": "object", "reducer": "merge"},
             "tags": {"type": "list", "reducer": "append"},
             "free": {"type": "json", "reducer": "replace"}}

    def typed(self, update):
        return quennal.Graph(definition([("a", "action")], channels=self.TYPED),
                             {"a": lambda channels: update})

    def test_a_node_update_of_the_wrong_type_fails_the_node(self):
        cases = [
            ({"count": "3"}, "channel 'count' expects integer, got string"),
            ({"count": 3.0}, "channel 'count' expects integer, got number"),
            ({"name": ["x"]}, "channel 'name' expects string, got list"),
            ({"flags": 1}, "channel 'flags' expects object, got integer"),
            ({"score": True}, "channel 'score' expects number, got boolean"),
        ]
        for update, error in cases:
            with self.subTest(update):
                outcome = self.typed(update).run({}, thread_id="t")
                self.assertEqual((outcome["status"], outcome["error"]), ("failed", error))

    def test_values_that_fit_after_their_merge_pass(self):
        update = {"count": -2, "score": 2, "name": "x", "flags": {"k": 1}, "tags": "one",
                  "free": [1, "x"], "undeclared": {}, "count_or_none": None}
        outcome = self.typed(dict(update, name=None)).run({"tags": ["zero"]})
        self.assertEqual(outcome["status"], "completed")
        self.assertEqual(outcome["channels"]["tags"], ["zero", "one"])

    def test_inputs_updates_and_edits_of_the_wrong_type_are_refused(self):
        graph = self.typed(quennal.Interrupt("wait", {}))
        message = "runtime error: channel 'count' expects integer, got string"
        with self.assertRaises(quennal.Error) as caught:
            graph.run({"count": "3"}, thread_id="t")
        self.assertEqual(str(caught.exception), message)
        graph.run({}, thread_id="t")
        for call in (lambda: graph.resume("t", {"count": "3"}),
                     lambda: graph.update_state("t", {"count": "3"})):
            with self.assertRaises(quennal.Error) as caught:
                call()
            self.assertEqual(str(caught.exception), message)


def dedupe(current, given):
    return list(dict.fromkeys(current + given))


def add(current, given):
    return (current or 0) + given


class ReducerTest(unittest.TestCase):
    """Merges of the caller's own, bound to declared channels in place of
    the reducers they declare."""

    CHANNELS = {"tags": {"type": "list", "reducer": "append", "default": []},
                "total": {"type": "integer", "reducer": "replace"}}

    def graph(self, reducers, checkpointer=None):
        return quennal.Graph(
            definition([("a", "action"), ("b", "action")], [("a", "b")], channels=self.CHANNELS),
            {"a": lambda ch: {"tags": ["x", "y"], "total": 2},
             "b": lambda ch: {"tags": ["y", "z"], "total": 3}},
            reducers=reducers, checkpointer=checkpointer)

    def test_every_merge_goes_through_the_bound_function(self):
        with tempfile.TemporaryDirectory() as folder:
            for checkpointer in (None, os.path.join(folder, "runs.db")):
                with self.subTest(checkpointer=checkpointer):
                    graph = self.graph({"tags": dedupe, "total": add}, checkpointer)
                    outcome = graph.run({"tags": ["w", "x"]}, thread_id="t")
                    self.assertEqual(outcome["channels"],
                                     {"tags": ["w", "x", "y", "z"], "total": 5})
                    edited = graph.update_state("t", {"tags": ["w", "v"], "total": 10})
                    self.assertEqual(edited["channels"], {"tags": ["w", "x", "y", "z", "v"],
                                                          "total": 15})
                    turn = graph.run({"tags": ["u"]}, thread_id="t")
                    self.assertEqual(turn["channels"], {"tags": ["w", "x", "y", "z", "v", "u"],
                                                        "total": 20})
                    del graph

    def test_parallel_branches_merge_through_it_in_declared_order(self):
        seen = []

        def keep_order(current, given):
            seen.append(given)
            return current + [given]

        fan = definition([("f", "action", {"fanOut": {"parallelTo": ["a", "b", "c"],
                                                      "joinAt": "j"}}),
                          ("a", "action"), ("b", "action"), ("c", "action"), ("j", "action")],
                         channels={"order": {"type": "list", "reducer": "replace",
                                             "default": []}})
        nodes = {name: (lambda name: lambda ch: {"order": name})(name) for name in "abc"}
        graph = quennal.Graph(fan, {**nodes, "f": lambda ch: None, "j": lambda ch: None},
                              reducers={"order": keep_order})
        self.assertEqual(graph.run({})["channels"]["order"], ["a", "b", "c"])
        self.assertEqual(seen, ["a", "b", "c"])

    def test_what_a_graph_refuses_to_bind(self):
        with self.assertRaises(ValueError) as caught:
            self.graph({"nope": add})
        self.assertEqual(str(caught.exception), "invalid graph:\n- Reducer 'nope' is bound to a "
                                                "channel the graph does not declare.")
        with self.assertRaisesRegex(TypeError, r"reducers\['tags'\] must be a callable"):
            self.graph({"tags": "append"})
        agent = {"agent": {"outputChannel": "out", "provider": "mock", "replies": ["FINAL: x"]}}
        with self.assertRaisesRegex(ValueError, "channel 'messages' holds the agent's "
                                                "conversation: its reducer must be \"append\""):
            quennal.Graph(definition([("a", "agent")]), {"a": agent},
                          reducers={"messages": dedupe})

    def test_a_failing_merge_ends_the_run_and_keeps_what_came_before(self):
        error = ZeroDivisionError("no")

        def fails(current, given):
            if given == 3:
                raise error
            return given

        cases = [(fails, ZeroDivisionError), (lambda current, given: {1}, TypeError)]
        for reducer, raised in cases:
            with self.subTest(raised=raised):
                graph = self.graph({"total": reducer})
                with self.assertRaises(raised) as caught:
                    graph.run({}, thread_id="t")
                if raised is ZeroDivisionError:
                    self.assertIs(caught.exception, error)
                    self.assertEqual(graph.state("t")["channels"]["total"], 2)
                else:
                    self.assertIn("reducer 'total' result", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
