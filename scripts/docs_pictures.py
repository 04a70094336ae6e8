"""Draws the example graphs of the examples and the guide as Graphviz DOT text
and renders each with `dot` into SVG under an output folder.

Each graph is read from where the guide's readers see it: a module-level
constant of a Python example (a definition dict or a DSL document), or the
first JSON block of a guide page. Fails when a graph does not compile or `dot` cannot render it.

    PYTHONPATH=build/python python3 scripts/docs_pictures.py docs/pictures
"""

import ast
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import quennal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (picture name, file, where the graph is in it, keys changed as the example changes them)
EXAMPLES = [
    ("quickstart", "examples/quickstart.py", "graph", {}),
    ("quickstart_missing_entry", "examples/quickstart.py", "graph", {"entryNodeId": "missing"}),
    ("quickstart_dsl", "examples/quickstart.py", "dsl", {}),
    ("dsl_graph", "examples/dsl_graph.py", "DOCUMENT", {}),
    ("support_desk", "examples/support_desk.py", "GRAPH", {}),
    ("json_form", "docs/graphs.md", "json", {}),
]


def constant(path, name):
    """The literal value assigned to a module-level name, without running the file."""
    with open(path, encoding="utf-8") as file:
        module = ast.parse(file.read(), path)
    for statement in module.body:
        if isinstance(statement, ast.Assign) and any(
                isinstance(target, ast.Name) and target.id == name for target in statement.targets):
            return ast.literal_eval(statement.value)
    raise LookupError(f"{path} assigns no {name}")


def fenced_block(path, language):
    with open(path, encoding="utf-8") as file:
        found = re.search(r"^```" + language + r"\n(.*?)^```", file.read(), re.S | re.M)
    if found is None:
        raise LookupError(f"{path} has no {language} block")
    return found.group(1)


def definition(path, where):
    """The graph definition as a dict: a constant holding a dict or DSL text, or a JSON block."""
    full = os.path.join(ROOT, path)
    if not path.endswith(".py"):
        return json.loads(fenced_block(full, where))
    value = constant(full, where)
    return value if isinstance(value, dict) else json.loads(quennal.compile_graph_yaml(value))


def example_pictures():
    """(name, DOT text) of every example graph, in list order, findings drawn."""
    return [(name, quennal.render_graph({**definition(path, where), **changes}, "dot"))
            for name, path, where, changes in EXAMPLES]


def render(dot_text):
    """The SVG that `dot` makes of the text; fails unless it holds a drawn node."""
    svg = subprocess.run(["dot", "-Tsvg"], input=dot_text.encode(), capture_output=True,
                         check=True, timeout=120).stdout.decode()
    nodes = [group for group in ElementTree.fromstring(svg).iter("{http://www.w3.org/2000/svg}g")
             if group.get("class") == "node"]
    if not nodes:
        raise ValueError("dot drew no node")
    return svg


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, dot_text in example_pictures():
        svg = render(dot_text)
        for suffix, text in ((".dot", dot_text), (".svg", svg)):
            with open(os.path.join(out_dir, name + suffix), "w", encoding="utf-8") as file:
                file.write(text)
        print(f"{name}: {out_dir}/{name}.svg")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "pictures"))
