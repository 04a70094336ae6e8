"""A step of Sends: a Python node sends one Send per item to a component node (textCleaner),
whose outputs gather in an append channel; process CPU time of the whole run per Send at
10k, 20k, 40k and 80k items, and the ratio of the largest size's per-Send cost to the
smallest's (goal: about 1, a step whose cost grows linearly with its Sends).

    PYTHONPATH=build/python python3 bench/sends.py [--sizes 10000,20000,40000,80000] [--runs N]

Each size runs --runs times (default 3) and the median is shown. The one-minute load average
is printed beside the figures, as the machine is shared.
"""

import argparse
import os
import statistics
import time

import quennal

DEFINITION = {
    "id": "sends", "version": "1", "name": "sends", "entryNodeId": "split",
    "channels": {"cleaned": {"type": "list", "reducer": "append", "default": []}},
    "nodes": [{"id": n, "type": "action", "label": n} for n in ("split", "clean", "count")],
    "edges": [{"id": "e1", "from": "clean", "to": "count", "type": "default"}],
}


def make_graph():
    return quennal.Graph(DEFINITION, {
        "split": lambda ch: [quennal.Send("clean", {"text": t}) for t in ch["texts"]],
        "clean": {"component": "textCleaner",
                  "params": {"from": "text", "into": "cleaned", "lowercase": True}},
        "count": lambda ch: {"count": len(ch["cleaned"])},
    })


def per_send(graph, size, runs):
    texts = [f"  Item <b>{i}</b>  " for i in range(size)]
    times = []
    for _ in range(runs):
        start = time.process_time()
        outcome = graph.run({"texts": texts})
        times.append(time.process_time() - start)
        assert outcome["status"] == "completed", outcome["status"]
        assert outcome["channels"]["count"] == size
    return statistics.median(times) / size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000,20000,40000,80000")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    graph = make_graph()
    per_send(graph, 100, 1)  # warm-up: the module's first calls
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    costs = {}
    for size in sizes:
        costs[size] = per_send(graph, size, args.runs)
        print(f"{size:>7} Sends: {costs[size] * 1e6:8.2f} µs per Send "
              f"({costs[size] * size:.2f} s CPU per run)")
    smallest, largest = sizes[0], sizes[-1]
    print(f"per-Send cost at {largest} over {smallest}: {costs[largest] / costs[smallest]:.2f}x "
          f"(goal: about 1; quadratic would be {largest / smallest:.0f}x)")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
