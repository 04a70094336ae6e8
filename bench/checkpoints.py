"""What durable checkpoints cost a run, through quennal.Graph.

Steps per second of a 100-node chain of Python-function nodes whose state is
small or carries 100 KB, on the in-memory, SQLite and PostgreSQL stores, the
cost of a resume past a human gate (leases included), and on PostgreSQL how
much faster eight threads sharing one Graph run eight chains than one thread
runs them one after another (the connection pool lets their statements
overlap). The in-memory store, measured in the
same run, is the reference: what a store adds to a step is its time minus
the in-memory one. Both wall time and process CPU time are shown (medians of
several runs): on a shared, loaded machine wall time mostly counts waiting
for a core, and the PostgreSQL server's own work shows only in wall time.
The PostgreSQL server is a throwaway one from tests/support.

Run: PYTHONPATH=build/python python3 bench/checkpoints.py [--quick]
"""

import os
import statistics
import sys
import tempfile
import threading
import time

import quennal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from postgres_server import PostgresServer  # noqa: E402

QUICK = "--quick" in sys.argv
CHAIN = 100
REPEATS = 3 if QUICK else 7
RESUMES = 20 if QUICK else 100


def chain_graph(store):
    nodes = [f"n{i}" for i in range(CHAIN)]
    definition = {
        "id": "bench", "version": "1", "name": "chain", "channels": {}, "entryNodeId": "n0",
        "nodes": [{"id": n, "type": "action", "label": n} for n in nodes],
        "edges": [{"id": a + b, "from": a, "to": b, "type": "default"}
                  for a, b in zip(nodes, nodes[1:])],
    }
    return quennal.Graph(definition, {n: (lambda channels: {"count": 1}) for n in nodes},
                         checkpointer=store)


def gate_graph(store):
    definition = {
        "id": "bench", "version": "1", "name": "gate", "channels": {}, "entryNodeId": "a",
        "nodes": [{"id": "a", "type": "action", "label": "a"},
                  {"id": "gate", "type": "human-gate", "label": "gate"},
                  {"id": "b", "type": "action", "label": "b"}],
        "edges": [{"id": "1", "from": "a", "to": "gate", "type": "default"},
                  {"id": "2", "from": "gate", "to": "b", "type": "default"}],
    }
    step = lambda channels: {"count": 1}  # noqa: E731
    return quennal.Graph(definition, {"a": step, "b": step}, checkpointer=store)


def timed(work):
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    return time.perf_counter() - wall, time.process_time() - cpu


def median_us(samples, per):
    return (statistics.median(s[0] for s in samples) / per * 1e6,
            statistics.median(s[1] for s in samples) / per * 1e6)


def step_cost(store, payload, tag):
    graph = chain_graph(store)
    channels = {"query": "what is a checkpoint worth"}
    if payload:
        channels["payload"] = "x" * payload
    samples = [timed(lambda i=i: graph.run(channels, thread_id=f"{tag}-{payload}-{i}"))
               for i in range(REPEATS)]
    return median_us(samples, CHAIN)


def resume_cost(store, tag):
    graph = gate_graph(store)
    threads = [f"{tag}-resume-{i}" for i in range(RESUMES)]
    for thread in threads:
        graph.run({}, thread_id=thread)
    samples = [timed(lambda t=t: graph.resume(t)) for t in threads]
    return median_us(samples, 1)


def threads_speedup(store, tag, count=8):
    """Wall time of count chains run one after another over that of count
    threads running one chain each, on one Graph."""
    graph = chain_graph(store)
    one_by_one, _ = timed(lambda: [graph.run({}, thread_id=f"{tag}-seq-{i}")
                                   for i in range(count)])

    def together():
        workers = [threading.Thread(target=graph.run, args=({},),
                                    kwargs={"thread_id": f"{tag}-par-{i}"}) for i in range(count)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    side_by_side, _ = timed(together)
    return one_by_one / side_by_side


def measure(name, store, tag):
    return (name, step_cost(store, 0, tag), step_cost(store, 100 * 1024, tag),
            resume_cost(store, tag))


def main():
    tag = f"bench-{os.getpid()}-{int(time.time())}"
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        rows.append(measure("memory", "memory", tag))
        rows.append(measure("sqlite", "sqlite:///" + os.path.join(folder, "runs.db").lstrip("/"),
                            tag))
        with PostgresServer() as server:
            rows.append(measure("postgres", server.url, tag))
            speedups = [threads_speedup(server.url, f"{tag}-{r}") for r in range(REPEATS)]
    load = os.getloadavg()
    print(f"checkpoint stores: {CHAIN}-node chain of Python nodes, median of {REPEATS} runs; "
          f"resume past a gate, median of {RESUMES} (load {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f})")
    print("per step: wall / CPU us (steps per second of wall time)")
    print(f"{'store':<9} {'small state':>28} {'100 KB state':>30} {'resume':>18} "
          f"{'added to small':>18}")
    memory = rows[0]
    for name, small, large, resume in rows:
        print(f"{name:<9} {small[0]:8.1f} / {small[1]:6.1f} ({1e6 / small[0]:8.0f}/s) "
              f"{large[0]:9.1f} / {large[1]:7.1f} ({1e6 / large[0]:7.0f}/s) "
              f"{resume[0]:8.1f} / {resume[1]:7.1f} "
              f"{small[0] - memory[1][0]:8.1f} / {small[1] - memory[1][1]:7.1f}")
    print("goal: SQLite adds under 50 us to a small-state step")
    print(f"postgres: 8 chains in 8 threads of one Graph, {statistics.median(speedups):.2f}x "
          "as fast as one after another (median)")


if __name__ == "__main__":
    main()
