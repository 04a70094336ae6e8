"""The engine's threads for asyncio runs under a steady load: the pool that lets idle threads
go (quennal._aio._EngineThreads) against the standard ThreadPoolExecutor of the same size,
which keeps every thread it ever started, measured in the same run.

Two loads: RUNS `Graph.arun` of a one-node graph one after another (a thread is reused each
time), and BURSTS bursts of WIDE runs at once, each burst after the last has ended. The ratio
is the pool's wall time over the executor's (goal: about 1x); the threads each leaves behind
idle are printed beside it.

Run: PYTHONPATH=build/python python3 bench/engine_threads.py [--quick]
"""

import asyncio
import concurrent.futures
import os
import platform
import sys
import time

import quennal
import quennal._aio as aio

QUICK = "--quick" in sys.argv
RUNS = 500 if QUICK else 3000
BURSTS, WIDE = (5, 50) if QUICK else (20, 100)
ROUNDS = 5

GRAPH = {"id": "g", "version": "1", "name": "g", "channels": {},
         "nodes": [{"id": "a", "type": "action", "label": "a"}], "edges": [],
         "entryNodeId": "a"}


async def one_after_another(graph):
    for _ in range(RUNS):
        await graph.arun({})


async def bursts(graph):
    for _ in range(BURSTS):
        await asyncio.gather(*(graph.arun({}) for _ in range(WIDE)))


def idle_threads(pool):
    if isinstance(pool, aio._EngineThreads):
        return pool.threads()
    return len(pool._threads)  # the executor's own count of its threads


def best_times(pools, load, graph):
    """The best of ROUNDS wall times of load with each pool as the engine's threads, the
    pools taken in turns so that a change in the machine's load touches both."""
    best = [float("inf")] * len(pools)
    for _ in range(ROUNDS):
        for i, pool in enumerate(pools):
            aio._engine_threads = pool
            began = time.perf_counter()
            asyncio.run(load(graph))
            best[i] = min(best[i], time.perf_counter() - began)
    return best


def main():
    graph = quennal.Graph(GRAPH, {"a": lambda channels: None})
    kept = aio._engine_threads
    try:
        for name, load in [(f"{RUNS} arun one after another", one_after_another),
                           (f"{BURSTS} bursts of {WIDE} arun", bursts)]:
            pool = aio._EngineThreads(aio.RUNS_AT_ONCE, lambda: aio.IDLE_SECONDS, "quennal-run")
            executor = concurrent.futures.ThreadPoolExecutor(aio.RUNS_AT_ONCE)
            reference, measured = best_times([executor, pool], load, graph)
            print(f"{name}: {measured * 1000:.0f} ms with the engine's pool, "
                  f"{reference * 1000:.0f} ms with ThreadPoolExecutor -> "
                  f"{measured / reference:.2f}x (goal about 1x); threads left: "
                  f"{idle_threads(pool)} now, 0 after {aio.IDLE_SECONDS:g} s idle, against "
                  f"{idle_threads(executor)} for good")
            executor.shutdown()
    finally:
        aio._engine_threads = kept
    print(f"{platform.python_implementation()} {platform.python_version()}; load average "
          f"{os.getloadavg()[0]:.2f}; {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
