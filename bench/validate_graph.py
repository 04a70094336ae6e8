"""validate_graph_json on a 20,000-node, 20,000-edge definition against json.loads alone.

Run: PYTHONPATH=build/python python3 bench/validate_graph.py
With --write PATH it only writes the document, for the C++ bench (bench_graph_read).
"""

import json
import random
import statistics
import sys
import time

import quennal


def make_graph(nodes=20_000, edges=20_000, seed=7):
    rng = random.Random(seed)
    node_types = ["action", "agent", "tool", "human-gate", "subgraph"]
    graph = {
        "id": "bench", "version": "1.0.0", "name": "validate bench", "recursionLimit": 100000,
        "channels": {f"c{i}": {"type": "text", "reducer": "replace", "default": ""} for i in range(50)},
        "nodes": [
            {"id": f"node-{i}", "type": rng.choice(node_types), "label": f"Node number {i}",
             "metadata": {"owner": f"team-{i % 17}", "weight": rng.random(), "tags": ["a", "b"]}}
            for i in range(nodes)
        ],
        "edges": [
            {"id": f"edge-{i}", "from": f"node-{rng.randrange(nodes)}", "to": f"node-{rng.randrange(nodes)}",
             "type": "conditional" if i % 5 == 0 else "default",
             **({"condition": "ready"} if i % 5 == 0 else {})}
            for i in range(edges)
        ],
        "entryNodeId": "node-0",
    }
    return json.dumps(graph)


def median_seconds(function, repeats=15):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    text = make_graph()
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        with open(sys.argv[2], "w", encoding="utf-8") as out:
            out.write(text)
        return
    assert quennal.validate_graph_json(text) == "[]"
    engine = median_seconds(lambda: quennal.validate_graph_json(text))
    reference = median_seconds(lambda: json.loads(text))
    print(f"document: {len(text) / 1e6:.1f} MB")
    print(f"quennal.validate_graph_json: {engine * 1e3:8.2f} ms (median)")
    print(f"json.loads alone:            {reference * 1e3:8.2f} ms (median)")
    print(f"json.loads / validate ratio: {reference / engine:8.2f}x (goal: >= 3x)")


if __name__ == "__main__":
    main()
