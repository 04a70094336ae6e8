"""Many runs in flight from asyncio: two hundred `Graph.arun` at once, each an agent node
whose model server on 127.0.0.1 answers after 100 ms, against one such run alone.

The ratio is the wall time of all of them over the median wall time of one (goal: <= 3x):
runs that waited on the server one after another would take 200x. The server answers each
connection on a thread of its own. The CPU time both processes spent on the runs is printed
beside the ratio, with the interpreter, the load average and the cores, because the machine is
shared: on two idle cores the runs take about 100 ms plus half that CPU time.

Run: PYTHONPATH=build/python python3 bench/async_runs.py [--quick]
"""

import asyncio
import os
import platform
import statistics
import subprocess
import sys
import time

import quennal

QUICK = "--quick" in sys.argv
RUNS = 50 if QUICK else 200
# The agent opens its turn with this question.
QUESTION = {"question": "Where is my order?"}
DELAY = 0.1
SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers")

GRAPH = {"id": "g", "version": "1", "name": "g", "channels": {},
         "nodes": [{"id": "ask", "type": "agent", "label": "ask"}], "edges": [],
         "entryNodeId": "ask"}


async def one_alone(graph, rounds=7):
    times = []
    for _ in range(rounds):
        began = time.monotonic()
        outcome = await graph.arun(QUESTION)
        times.append(time.monotonic() - began)
        assert outcome["channels"]["out"]["answer"] == "slow hello", outcome
    return statistics.median(times)


def cpu_seconds(pid):
    """User and system CPU time of a process so far (Linux)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def all_at_once(graph, server):
    """Wall time of RUNS runs at once, and the CPU time this process and the
    server spent on them."""
    began, cpu, server_cpu = time.monotonic(), time.process_time(), cpu_seconds(server)
    outcomes = await asyncio.gather(*(graph.arun(QUESTION) for _ in range(RUNS)))
    elapsed = time.monotonic() - began
    answers = [outcome["channels"]["out"]["answer"] for outcome in outcomes]
    assert answers == ["slow hello"] * RUNS, set(answers)
    return elapsed, time.process_time() - cpu, cpu_seconds(server) - server_cpu


async def measure(graph, server):
    # Warm up as a service is after its first burst: the engine's threads are started.
    await all_at_once(graph, server)
    one = await one_alone(graph)
    load = os.getloadavg()[0]
    many, cpu, server_cpu = await all_at_once(graph, server)
    print(f"{RUNS} arun at once against a {DELAY * 1000:.0f} ms server: {many * 1000:.0f} ms; "
          f"one alone: {one * 1000:.1f} ms (median of 7) -> {many / one:.2f}x (goal <= 3x)")
    print(f"CPU time of the {RUNS} runs: {cpu * 1000:.0f} ms here, {server_cpu * 1000:.0f} ms "
          f"in the server; {platform.python_implementation()} {platform.python_version()}; "
          f"load average {load:.2f} before the runs; {os.cpu_count()} cores")


def main():
    server = subprocess.Popen([sys.executable, os.path.join(SERVERS, "slow_server.py"),
                               str(DELAY)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
        graph = quennal.Graph(GRAPH, {"ask": {"agent": {
            "endpoint": {"baseUrl": f"http://127.0.0.1:{port}/v1"}, "model": "local",
            "inputChannel": "question", "outputChannel": "out"}}})
        asyncio.run(measure(graph, server.pid))
    finally:
        server.terminate()
        server.wait()
        server.stdout.close()


if __name__ == "__main__":
    main()
