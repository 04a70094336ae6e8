"""Four worker processes racing to resume the same threads, through quennal.Graph.

Each of 100 threads waits at a human gate, then runs a `work` node (5 ms) that
appends the worker's name to the thread's log. Four processes start together
and each resumes every thread, in its own order; a worker refused because
another holds the thread (quennal.ThreadBusy) tries it again until the thread
is done. Counted from the stores afterwards, for PostgreSQL (a throwaway
server from tests/support) and SQLite:
  duplicated updates  threads whose work ran more than once (log longer than 1)
  lost threads        threads that did not end completed with one update
and, per worker, how often it was refused (busy), found the thread already
completed, or lost a checkpoint conflict. Goal: 0 duplicated, 0 lost.

Run: PYTHONPATH=build/python python3 bench/leases.py [--quick]
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import time

import quennal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from postgres_server import PostgresServer  # noqa: E402

QUICK = "--quick" in sys.argv
THREADS = 30 if QUICK else 100
WORKERS = 4
WORK_SECONDS = 0.005

DEFINITION = {
    "id": "race", "version": "1", "name": "race", "entryNodeId": "gate",
    "channels": {"log": {"type": "list", "reducer": "append", "default": []}},
    "nodes": [{"id": "gate", "type": "human-gate", "label": "gate"},
              {"id": "work", "type": "action", "label": "work"}],
    "edges": [{"id": "1", "from": "gate", "to": "work", "type": "default"}],
}


def graph(target, name):
    def work(channels):
        time.sleep(WORK_SECONDS)
        return {"log": [name]}
    return quennal.Graph(DEFINITION, {"work": work}, checkpointer=target)


def worker(target, name, threads, start_at):
    """Resumes every thread; prints its counts as JSON."""
    g = graph(target, name)
    order = threads[:]
    random.Random(name).shuffle(order)
    counts = {"ran": 0, "busy": 0, "completed": 0, "conflict": 0}
    time.sleep(max(0.0, start_at - time.time()))
    pending = order
    while pending:
        retry = []
        for thread in pending:
            try:
                g.resume(thread, {})
                counts["ran"] += 1
            except quennal.ThreadBusy:
                counts["busy"] += 1
                retry.append(thread)
            except quennal.CheckpointConflict:
                counts["conflict"] += 1
            except quennal.Error as error:
                if "is completed" not in str(error):
                    raise
                counts["completed"] += 1
        pending = retry
    print(json.dumps(counts))


def race(target, tag):
    threads = [f"{tag}-{i}" for i in range(THREADS)]
    setup = graph(target, "setup")
    for thread in threads:
        setup.run({}, thread_id=thread)  # waits at the gate
    start_at = time.time() + 1.0
    processes = [subprocess.Popen([sys.executable, __file__, "--worker", target, f"w{p}",
                                   str(start_at)] + threads, stdout=subprocess.PIPE, text=True)
                 for p in range(WORKERS)]
    counts = [json.loads(process.communicate(timeout=600)[0]) for process in processes]
    duplicated = lost = 0
    for thread in threads:
        state = setup.state(thread)
        log = state["channels"]["log"]
        duplicated += len(log) > 1
        lost += state["status"] != "completed" or len(log) != 1
    return duplicated, lost, counts


def main():
    if sys.argv[1:2] == ["--worker"]:
        target, name, start_at = sys.argv[2], sys.argv[3], float(sys.argv[4])
        worker(target, name, sys.argv[5:], start_at)
        return
    tag = f"race-{os.getpid()}-{int(time.time())}"
    rows = []
    with PostgresServer() as server:
        rows.append(("postgres", race(server.url, tag)))
    with tempfile.TemporaryDirectory() as folder:
        rows.append(("sqlite", race(os.path.join(folder, "race.db"), tag)))
    load = os.getloadavg()
    print(f"{WORKERS} processes resuming the same {THREADS} threads (work node {WORK_SECONDS * 1e3:.0f}"
          f" ms); Python {sys.version.split()[0]}; load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'store':<9} {'duplicated':>10} {'lost':>5}   per worker: ran / busy / completed / "
          f"conflict")
    for name, (duplicated, lost, counts) in rows:
        per = "  ".join(f"{c['ran']}/{c['busy']}/{c['completed']}/{c['conflict']}" for c in counts)
        print(f"{name:<9} {duplicated:>10} {lost:>5}   {per}")
    print("goal: 0 duplicated updates, 0 lost threads")


if __name__ == "__main__":
    main()
