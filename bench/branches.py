"""A fan-out to five agent branches whose model calls each take 50 ms, against
a scripted server on 127.0.0.1: the run's wall time over its slowest
branch's (goal <= 1.3x), median of the runs.

    python3 bench/branches.py [--runs N] [--delay SECONDS] [--branches N]

A branch's time runs from its node-started event to its node-completed event,
seen by on_event on the calling thread as they happen.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import quennal

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "servers", "slow_server.py")


def fan_out_graph(port, branches):
    names = [f"ask{i}" for i in range(branches)]
    definition = {
        "id": "fan-out", "version": "1", "name": "fan-out", "entryNodeId": "start",
        "channels": {},
        "nodes": [{"id": "start", "type": "action", "label": "start",
                   "fanOut": {"parallelTo": names, "joinAt": "done"}},
                  *({"id": name, "type": "agent", "label": name} for name in names),
                  {"id": "done", "type": "action", "label": "done"}],
        "edges": [],
    }
    agent = {"endpoint": {"baseUrl": f"http://127.0.0.1:{port}/v1"}, "model": "m",
             "inputChannel": "question"}
    nodes = {"start": lambda channels: None, "done": lambda channels: None}
    nodes.update({name: {"agent": {**agent, "outputChannel": name}} for name in names})
    return quennal.Graph(definition, nodes)


# Each branch's agent opens its turn with this question.
QUESTION = {"question": "Summarise the ticket."}


def one_run(graph):
    started, branch_times = {}, []

    def on_event(event):
        node = event.get("node", "")
        if not node.startswith("ask"):
            return
        if event["type"] == "node-started":
            started[node] = time.perf_counter()
        elif event["type"] == "node-completed":
            branch_times.append(time.perf_counter() - started[node])

    begin = time.perf_counter()
    outcome = graph.run(QUESTION, on_event=on_event)
    wall = time.perf_counter() - begin
    assert outcome["status"] == "completed", outcome
    return wall, max(branch_times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--delay", type=float, default=0.05)
    parser.add_argument("--branches", type=int, default=5)
    args = parser.parse_args()
    server = subprocess.Popen([sys.executable, SERVER, str(args.delay)], stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        graph = fan_out_graph(port, args.branches)
        one_run(graph)  # warm-up: connections, the module's first calls
        runs = [one_run(graph) for _ in range(args.runs)]
    finally:
        server.terminate()
        server.wait()
    walls = [wall for wall, _ in runs]
    slowest = [branch for _, branch in runs]
    ratios = [wall / branch for wall, branch in runs]
    print(f"python {sys.version.split()[0]}, {args.branches} branches, server delay "
          f"{args.delay * 1000:.0f} ms, {args.runs} runs")
    print(f"run wall time     median {statistics.median(walls) * 1000:7.1f} ms")
    print(f"slowest branch    median {statistics.median(slowest) * 1000:7.1f} ms")
    print(f"branches in turn  would take about {args.branches * args.delay * 1000:.0f} ms")
    print(f"wall / slowest    median {statistics.median(ratios):.2f}x "
          f"(min {min(ratios):.2f}x, max {max(ratios):.2f}x; goal <= 1.3x)")
    print("load", os.getloadavg())


if __name__ == "__main__":
    main()
