"""Calls per second from one thread against two, now that every function lets go of the
interpreter lock while the engine works.

Measured for run_component (bm25Retriever over 10,000 documents, index built on each call)
and validate_graph_json (a graph of 2,000 nodes). Goal: two threads reach at least 1.8x the
rate of one when the machine is otherwise idle; the load average is printed beside each
figure, because on a shared machine the second core is often busy.

Run: PYTHONPATH=build/python python3 bench/threads.py [--quick]
"""

import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from retrieval import QUERY, make_docs  # noqa: E402

import quennal  # noqa: E402

QUICK = "--quick" in sys.argv
SECONDS = 1.0 if QUICK else 4.0


def graph_text(nodes):
    ids = [f"n{i}" for i in range(nodes)]
    return json.dumps({
        "id": "g", "version": "1", "name": "g", "channels": {},
        "nodes": [{"id": i, "type": "action", "label": i} for i in ids],
        "edges": [{"id": f"e{n}", "from": a, "to": b, "type": "default"}
                  for n, (a, b) in enumerate(zip(ids, ids[1:]))],
        "entryNodeId": ids[0],
    })


def rate(call, threads):
    """Calls per second over SECONDS of wall time from this many threads, and the cores the
    process kept busy meanwhile (CPU time over wall time)."""
    counts = [0] * threads
    stop = time.monotonic() + SECONDS
    start = threading.Barrier(threads)

    def worker(slot):
        start.wait()
        while time.monotonic() < stop:
            call()
            counts[slot] += 1

    workers = [threading.Thread(target=worker, args=(slot,)) for slot in range(threads)]
    began, cpu_began = time.monotonic(), time.process_time()
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    wall = time.monotonic() - began
    return sum(counts) / wall, (time.process_time() - cpu_began) / wall


def compare(name, call):
    call()  # warm up
    load = os.getloadavg()[0]
    one, one_cores = rate(call, 1)
    two, two_cores = rate(call, 2)
    print(f"{name}: one thread {one:.1f} calls/s, two threads {two:.1f} calls/s -> "
          f"{two / one:.2f}x (goal >= 1.8x on an idle machine); cores kept busy "
          f"{one_cores:.2f} and {two_cores:.2f}; load average {load:.2f}, {os.cpu_count()} cores")


def main():
    docs = make_docs(1_000 if QUICK else 10_000)
    params = json.dumps({"query": "question", "into": "hits", "k": 10, "docs": docs})
    channels = json.dumps({"question": QUERY})
    compare("run_component bm25Retriever", lambda: quennal.run_component("bm25Retriever", params,
                                                                          channels))
    text = graph_text(2_000)
    compare("validate_graph_json", lambda: quennal.validate_graph_json(text))


if __name__ == "__main__":
    main()
