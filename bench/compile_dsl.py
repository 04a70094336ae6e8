"""Compiling a large graph DSL document, against PyYAML's C loader reading the same text.

Run with the built module on the path, e.g.
    PYTHONPATH=build/python python3 bench/compile_dsl.py
Prints the best time of each over several rounds, their ratio and the load
average; the goal is a whole compile at least 20 times faster than PyYAML's
load alone.
"""

import os
import subprocess
import sys
import time

import quennal
import yaml

NODES = 10_000
EDGES = 10_000
ROUNDS = 5


def document():
    lines = [
        "id: bench",
        'version: "1.0.0"',
        "name: Benchmark graph",
        "entryNodeId: n0",
        "recursionLimit: 100000",
        "channels:",
        "  messages: {type: list, reducer: append, default: []}",
        "  answer: {type: string}",
        "nodes:",
    ]
    kinds = ["action", "agent", "tool", "human-gate"]
    for i in range(NODES):
        lines += [f"  - id: n{i}", f"    type: {kinds[i % len(kinds)]}", f"    label: Node number {i}"]
    lines.append("edges:")
    for i in range(EDGES):
        lines += [f"  - id: e{i}", f"    from: n{i % NODES}", f"    to: n{(i + 1) % NODES}"]
        lines += ["    type: conditional", "    condition: ready"] if i % 2 else ["    type: default"]
    return "\n".join(lines) + "\n"


def nested_anchors(levels=100, text_bytes=80_000):
    """About 8 MB: each level an anchored mapping holding a long text and the
    next level, and the outermost aliased once."""
    lines = []
    for level in range(levels):
        indent = "  " * level
        lines += [f"{indent}l{level}: &a{level}", f"{indent}  s: {'x' * text_bytes}"]
    return "entryNodeId: a\nnodes: [{id: a}]\nchannels:\n  c:\n    default:\n" + "\n".join("      " + line for line in lines) + \
        "\n  d: {default: *a0}\n"


def flow_sequence(megabytes=8):
    """A channel default of one flow sequence of single-letter items."""
    items = ",".join(["a"] * (megabytes << 19))
    return "entryNodeId: a\nnodes: [{id: a}]\nchannels:\n  c:\n    default: [" + items + "]\n"


def refused_flow_key(megabytes=8):
    """A flow mapping whose key is a long flow sequence: refused, as keys must be scalars."""
    return "{[" + ",".join(["a"] * (megabytes << 19)) + "]: v}\n"


# The documents whose peak memory is measured, each in a child process.
PEAK_DOCUMENTS = {"nested anchors, aliased once": nested_anchors,
                  "one flow sequence": flow_sequence,
                  "a flow sequence as a flow mapping's key (refused)": refused_flow_key}


def resident_kb(field):
    """VmRSS or VmHWM (the peak since the last reset) of this process, in kB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def peak_growth_mb(name):
    """Run in a child: the peak memory that compiling the named document adds."""
    text = PEAK_DOCUMENTS[name]()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak to the current size
    before = resident_kb("VmRSS")
    try:
        quennal.compile_graph_yaml(text)
    except ValueError:
        pass
    print(f"{len(text) / 1e6:.1f} {(resident_kb('VmHWM') - before) / 1024:.1f}")


def best_of(function, text):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        function(text)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    text = document()
    compiled = quennal.compile_graph_yaml(text)
    assert compiled.startswith('{"id":"bench"')
    megabytes = len(text.encode()) / 1e6
    ours = best_of(quennal.compile_graph_yaml, text)
    reference = best_of(lambda t: yaml.load(t, Loader=yaml.CSafeLoader), text)
    print(f"document: {NODES} nodes, {EDGES} edges, {megabytes:.2f} MB")
    print(f"quennal.compile_graph_yaml: {ours * 1e3:8.1f} ms  ({megabytes / ours:6.1f} MB/s)")
    print(f"yaml.load (CSafeLoader):    {reference * 1e3:8.1f} ms  ({megabytes / reference:6.1f} MB/s)")
    print(f"speed-up: {reference / ours:.1f}x (goal: at least 20x)")
    for name in PEAK_DOCUMENTS:
        size, growth = subprocess.run([sys.executable, __file__, "--peak-growth", name],
                                      check=True, capture_output=True, text=True).stdout.split()
        print(f"{name}, {size} MB: peak memory grows by {growth} MB "
              f"({float(growth) / float(size):.1f} bytes per input byte)")
    print(f"load average: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    peak_growth_mb(sys.argv[2]) if sys.argv[1:2] == ["--peak-growth"] else main()
