"""Running a user's graph: the cost of one step, and a reused component.

1. A chain of 1,000 Python-function nodes, per step, against one plain Python call of the
   same function on a dict of the same channels (goal: a step under 10 µs).
2. A chain of 1,000 component nodes (textCleaner), per step, against one run_component call.
3. A Component("bm25Retriever") over 10,000 documents, built once, per query, against a
   one-shot run_component that builds the index on each call (goal: a warm query under
   0.5 ms).

Times are medians of process CPU time over several rounds; the load average is printed
beside the figures because the machine is shared.

Run: PYTHONPATH=build/python python3 bench/graph_run.py [--quick]
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from retrieval import QUERY, make_docs  # noqa: E402

import quennal  # noqa: E402

QUICK = "--quick" in sys.argv
CHAIN = 200 if QUICK else 1_000
ROUNDS = 3 if QUICK else 7
DOCS = 1_000 if QUICK else 10_000


def median_cpu(work, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return statistics.median(times)


def chain_definition(length):
    ids = [f"n{i}" for i in range(length)]
    return {
        "id": "chain", "version": "1", "name": "chain", "recursionLimit": length + 1,
        "channels": {"count": {"type": "int", "reducer": "replace", "default": 0},
                     "text": {"type": "text", "reducer": "replace"}},
        "nodes": [{"id": i, "type": "action", "label": i} for i in ids],
        "edges": [{"id": f"e{n}", "from": a, "to": b, "type": "default"}
                  for n, (a, b) in enumerate(zip(ids, ids[1:]))],
        "entryNodeId": ids[0],
    }


def count(channels):
    return {"count": channels["count"] + 1}


def python_steps():
    definition = chain_definition(CHAIN)
    graph = quennal.Graph(definition, {node["id"]: count for node in definition["nodes"]})
    assert graph.run({})["channels"]["count"] == CHAIN
    per_step = median_cpu(lambda: graph.run({"text": "x"})) / CHAIN
    channels = {"count": 0, "text": "x"}
    per_call = median_cpu(lambda: [count(channels) for _ in range(CHAIN)]) / CHAIN
    return per_step, per_call


def component_steps():
    definition = chain_definition(CHAIN)
    params = {"from": "text", "into": "text", "lowercase": True}
    cleaner = {"component": "textCleaner", "params": params}
    graph = quennal.Graph(definition, {node["id"]: cleaner for node in definition["nodes"]})
    text = "  Some <b>Text</b> to Clean  "
    per_step = median_cpu(lambda: graph.run({"text": text})) / CHAIN
    params_json, channels_json = json.dumps(params), json.dumps({"text": text})
    per_call = median_cpu(
        lambda: [quennal.run_component("textCleaner", params_json, channels_json)
                 for _ in range(CHAIN)]) / CHAIN
    return per_step, per_call


def warm_bm25():
    docs = make_docs(DOCS)
    params = {"query": "question", "into": "hits", "k": 10, "docs": docs}
    retriever = quennal.Component("bm25Retriever", params)
    queries = 200
    warm = median_cpu(lambda: [retriever.run({"question": QUERY}) for _ in range(queries)]) / queries
    params_json, channels_json = json.dumps(params), json.dumps({"question": QUERY})
    one_shot = median_cpu(
        lambda: quennal.run_component("bm25Retriever", params_json, channels_json), rounds=3)
    expected = json.loads(quennal.run_component("bm25Retriever", params_json, channels_json))
    assert retriever.run({"question": QUERY}) == expected
    return warm, one_shot


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    step, call = python_steps()
    print(f"Python-function node, {CHAIN}-node chain: {step * 1e6:.2f} µs per step "
          f"(goal < 10 µs); a plain call of the function: {call * 1e6:.3f} µs "
          f"-> a step costs {step / call:.0f}x the call")
    step, call = component_steps()
    print(f"textCleaner node, {CHAIN}-node chain: {step * 1e6:.2f} µs per step; "
          f"run_component of the same: {call * 1e6:.2f} µs -> a step costs {step / call:.1f}x "
          f"the call (a step also merges, checkpoints and records events)")
    warm, one_shot = warm_bm25()
    print(f"bm25Retriever at {DOCS} documents: warm Component query {warm * 1e3:.3f} ms "
          f"(goal < 0.5 ms); one-shot run_component {one_shot * 1e3:.1f} ms "
          f"-> {one_shot / warm:.0f}x faster warm")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
