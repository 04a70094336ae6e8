"""validate_graph_json against json.loads alone, on two 20,000-node, 20,000-edge definitions.

The first document gives every node a small metadata object, which the
validator never looks at; the second leaves metadata out, so nearly every
byte is one the reader must keep or check, and no gain can come from skipping.

Run: PYTHONPATH=build/python python3 bench/validate_graph.py
With --write DIR it only writes the documents (DIR/graph-metadata.json,
DIR/graph-plain.json), for the C++ bench (bench_graph_read DIR/*.json).
"""

import json
import os
import random
import statistics
import sys
import time

import quennal


def make_graph(with_metadata, nodes=20_000, edges=20_000, seed=7):
    rng = random.Random(seed)
    node_types = ["action", "agent", "tool", "human-gate", "subgraph"]

    def node(i):
        fields = {"id": f"node-{i}", "type": rng.choice(node_types), "label": f"Node number {i}"}
        if with_metadata:
            fields["metadata"] = {"owner": f"team-{i % 17}", "weight": rng.random(), "tags": ["a", "b"]}
        return fields

    graph = {
        "id": "bench", "version": "1.0.0", "name": "validate bench", "recursionLimit": 100000,
        "channels": {f"c{i}": {"type": "text", "reducer": "replace", "default": ""} for i in range(50)},
        "nodes": [node(i) for i in range(nodes)],
        "edges": [
            {"id": f"edge-{i}", "from": f"node-{rng.randrange(nodes)}", "to": f"node-{rng.randrange(nodes)}",
             "type": "conditional" if i % 5 == 0 else "default",
             **({"condition": "ready"} if i % 5 == 0 else {})}
            for i in range(edges)
        ],
        "entryNodeId": "node-0",
    }
    return json.dumps(graph)


DOCUMENTS = {"metadata": lambda: make_graph(True), "plain": lambda: make_graph(False)}


def median_seconds(functions, clock, repeats=15):
    """The median time of each function by clock, run in turns so that both see the same load."""
    times = [[] for _ in functions]
    for _ in range(repeats):
        for function, samples in zip(functions, times):
            start = clock()
            function()
            samples.append(clock() - start)
    return [statistics.median(samples) for samples in times]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        for name, make in DOCUMENTS.items():
            with open(os.path.join(sys.argv[2], f"graph-{name}.json"), "w", encoding="utf-8") as out:
                out.write(make())
        return
    for name, make in DOCUMENTS.items():
        text = make()
        assert quennal.validate_graph_json(text) != ""
        functions = [lambda: quennal.validate_graph_json(text), lambda: json.loads(text)]
        print(f"document {name}: {len(text) / 1e6:.1f} MB")
        # CPU time is the steadier figure on a shared machine; wall time beside it.
        for clock_name, clock in (("CPU", time.process_time), ("wall", time.perf_counter)):
            engine, reference = median_seconds(functions, clock)
            print(f"  {clock_name:>4}: validate_graph_json {engine * 1e3:7.2f} ms, json.loads {reference * 1e3:7.2f} ms"
                  f" (medians): {reference / engine:5.2f}x (goal: >= 3x)"
                  f"  load {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

if __name__ == "__main__":
    main()
