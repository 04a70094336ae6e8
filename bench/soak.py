"""Soak: every function called many times with valid and invalid input, with
the resident memory and the interpreter's allocated blocks printed at the
start (after a warm-up) and at the end. Both must stay flat: no Python
reference and no engine memory may leak across calls.

Run with the built module on the path, e.g.
    PYTHONPATH=build/python python3 bench/soak.py [--calls 100000]
Runs on the built-in mock: the provider variables are removed first.
"""

import argparse
import json
import os
import sys
import time

import quennal

GRAPH = json.dumps({
    "id": "g", "version": "1", "name": "n", "channels": {"c": {"type": "text", "reducer": "append"}},
    "nodes": [{"id": "a", "type": "agent", "label": "A"}, {"id": "b", "type": "tool", "label": "B"}],
    "edges": [{"id": "e1", "from": "a", "to": "b", "type": "default"}],
    "entryNodeId": "a",
})
DSL = "id: g\nentryNodeId: a\nnodes:\n  - {id: a, type: agent, label: A}\n"
RETRIEVER = json.dumps({"query": "cat 3", "into": "hits", "k": 2, "docs": [
    {"id": f"d{i}", "content": f"the cat number {i} sat"} for i in range(10)]})

# name -> (valid arguments, invalid arguments or None when nothing is invalid)
CALLS = {
    "engine_version": ((), None),
    "available_providers": ((), None),
    "list_components": ((), None),
    "list_prebuilt": ((), None),
    "validate_graph_json": ((GRAPH,), ('{"id": [',)),
    "compile_graph_yaml": ((DSL,), ("nodes: [",)),
    "resolve_model": (("fast", '["mistral"]', '{"model": "m"}'), ("fast", None, '{"provider": 1}')),
    "run_component": (("bm25Retriever", RETRIEVER, "{}"),
                      ("textCleaner", '{"from": "in"}', '{"in": "x"}')),
    "run_prebuilt": (("summarizer", '{"text": "a story"}'), ("summarizer", "{")),
}


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def call(function, args):
    try:
        function(*args)
    except ValueError:
        pass


def soak(calls):
    for name, (valid, invalid) in CALLS.items():
        function = getattr(quennal, name)
        for args in (valid, invalid):
            if args is None:
                continue
            for _ in range(calls):
                call(function, args)


def figures():
    return resident_kib(), sys.getallocatedblocks()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000,
                        help="calls of each function with each input")
    calls = parser.parse_args().calls
    for name in ("ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA"):
        os.environ.pop(name, None)

    soak(max(calls // 100, 1))  # warm-up: allocator pools and caches settle
    rss_start, blocks_start = figures()
    began = time.perf_counter()
    soak(calls)
    seconds = time.perf_counter() - began
    rss_end, blocks_end = figures()

    print(f"calls of each function with each input: {calls} ({seconds:.1f} s)")
    print(f"resident memory: start {rss_start} KiB, end {rss_end} KiB, "
          f"growth {rss_end - rss_start:+d} KiB ({rss_end / rss_start:.3f}x)")
    print(f"interpreter blocks: start {blocks_start}, end {blocks_end}, "
          f"growth {blocks_end - blocks_start:+d}")


if __name__ == "__main__":
    main()
