"""State growth: what a step costs as a run's state grows, and a model reply's
memory, each beside a plain Python loop doing the same work in the same run.

Rows (CPU time is the process's, so engine threads count):
  chat        a node appends one 1 KB message per step, 1,000 steps on one
              thread (ten runs of 100 steps, each the thread's next turn);
              per-step CPU of steps 901-1,000 over steps 1-100 (goal <= 1.5x)
  document    per-step CPU with an unchanged 1 MB document beside a small
              changing channel, over the same graph without it (goal <= 2x)
  chat RSS    peak resident memory of the 1,000-step chat, in a fresh process
  reply       peak resident memory growth over reply size for a 60 MiB model
              reply through an agent node (goal <= 4x), in a fresh process

The plain loop calls the same node function, applies the update to a dict and
keeps, per step, a shallow copy of it as its checkpoint.

Run with the built module on the path, e.g.
    PYTHONPATH=build/python python3 bench/state_growth.py [--store memory]
`--store` takes what `Graph(checkpointer=...)` takes; each store's rows come
from `store_rows(store)`.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time

import quennal

HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGE = {"role": "user", "text": "x" * 1000}
STEPS_PER_RUN = 100
RUNS = 10
DOCUMENT = "d" * 1_000_000
REPLY_BYTES = 60 * 1024 * 1024


def looping_graph(channels):
    """One node that runs again until its turn count reaches a multiple of
    STEPS_PER_RUN."""
    return {"id": "g", "version": "1", "name": "growth", "recursionLimit": 10 * STEPS_PER_RUN,
            "channels": channels,
            "nodes": [{"id": "step", "type": "action", "label": "Step"}],
            "edges": [{"id": "again", "from": "step", "to": "step", "type": "conditional",
                       "condition": "more"}],
            "entryNodeId": "step"}


def more(channels):
    return channels["turn"] % STEPS_PER_RUN != 0


def chat_step(channels):
    return {"messages": [MESSAGE], "turn": channels["turn"] + 1}


def count_step(channels):
    return {"turn": channels["turn"] + 1}


CHAT_CHANNELS = {"messages": {"type": "list", "reducer": "append", "default": []},
                 "turn": {"type": "int", "reducer": "replace", "default": 0}}
COUNT_CHANNELS = {"turn": {"type": "int", "reducer": "replace", "default": 0}}


def graph_runs(channels, step, store, first_input, runs):
    """CPU seconds of each run of STEPS_PER_RUN steps on one thread."""
    graph = quennal.Graph(looping_graph(channels), {"step": step}, conditions={"more": more},
                          checkpointer=store)
    seconds = []
    for index in range(runs):
        start = time.process_time()
        outcome = graph.run(first_input if index == 0 else {}, thread_id="growth")
        seconds.append(time.process_time() - start)
        assert outcome["status"] == "completed", outcome
    return seconds


def plain_runs(channels, step, first_input, runs):
    """The same steps as a plain Python loop: the node function, its update
    applied (lists appended in place), a shallow copy kept per step."""
    state = {name: json.loads(json.dumps(spec.get("default"))) for name, spec in channels.items()}
    state.update(first_input)
    appended = {name for name, spec in channels.items() if spec.get("reducer") == "append"}
    checkpoints = []
    seconds = []
    for _ in range(runs):
        start = time.process_time()
        while True:
            update = step(state)
            for name, value in update.items():
                if name in appended:
                    state[name].extend(value)
                else:
                    state[name] = value
            checkpoints.append(dict(state))
            if not more(state):
                break
        seconds.append(time.process_time() - start)
    return seconds


def per_step_us(seconds):
    return seconds * 1e6 / STEPS_PER_RUN


def chat_row(store):
    engine = graph_runs(CHAT_CHANNELS, chat_step, store, {}, RUNS)
    plain = plain_runs(CHAT_CHANNELS, chat_step, {}, RUNS)
    print(f"chat, 1 KB per step ({store}): quennal {per_step_us(engine[0]):.1f} -> "
          f"{per_step_us(engine[-1]):.1f} us/step (steps 1-100 -> 901-1,000): "
          f"{engine[-1] / engine[0]:.2f}x (goal <= 1.5x); plain Python "
          f"{per_step_us(plain[0]):.1f} -> {per_step_us(plain[-1]):.1f} us/step")


def document_row(store):
    doc_channels = {**COUNT_CHANNELS, "document": {"type": "text", "reducer": "replace"}}
    small, large, plain_small, plain_large = [], [], [], []
    for _ in range(3):  # in turns, so both see the same load
        small.append(min(graph_runs(COUNT_CHANNELS, count_step, store, {}, 2)))
        large.append(min(graph_runs(doc_channels, count_step, store, {"document": DOCUMENT}, 2)))
        plain_small.append(min(plain_runs(COUNT_CHANNELS, count_step, {}, 2)))
        plain_large.append(min(plain_runs(doc_channels, count_step, {"document": DOCUMENT}, 2)))
    engine_ratio = min(large) / min(small)
    plain_ratio = min(plain_large) / min(plain_small)
    print(f"unchanged 1 MB document ({store}): quennal {per_step_us(min(small)):.1f} -> "
          f"{per_step_us(min(large)):.1f} us/step: {engine_ratio:.2f}x (goal <= 2x); "
          f"plain Python {per_step_us(min(plain_small)):.1f} -> "
          f"{per_step_us(min(plain_large)):.1f} us/step: {plain_ratio:.2f}x")


def peak_rss_mib():
    """This process's peak resident memory (VmHWM: unlike ru_maxrss, not
    inherited from the parent that started it)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def in_child(mode, store):
    """Runs this script as a fresh process in mode; returns its last line."""
    result = subprocess.run([sys.executable, __file__, "--child", mode, "--store", store],
                            capture_output=True, text=True, check=True)
    return result.stdout.strip().splitlines()[-1]


def chat_rss_child(store, plain):
    before = peak_rss_mib()
    if plain:
        plain_runs(CHAT_CHANNELS, chat_step, {}, RUNS)
    else:
        graph_runs(CHAT_CHANNELS, chat_step, store, {}, RUNS)
    print(f"{before:.1f} {peak_rss_mib():.1f}")


def chat_rss_row(store):
    engine = [float(x) for x in in_child("chat-rss", store).split()]
    plain = [float(x) for x in in_child("chat-rss-plain", store).split()]
    print(f"peak RSS after 1,000 chat steps ({store}): quennal {engine[1]:.0f} MiB "
          f"({engine[1] - engine[0]:.0f} MiB over the process after import; messages "
          f"{RUNS * STEPS_PER_RUN * len(MESSAGE['text']) / 2**20:.1f} MiB); plain Python "
          f"{plain[1]:.0f} MiB ({plain[1] - plain[0]:.0f} MiB over)")


def reply_child(store, plain):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from support import SpawnedServer  # noqa: E402

    server = SpawnedServer("llm_server.py")
    try:
        body = {"choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": "PLACEHOLDER"}}]}
        head, tail = json.dumps(body).split("PLACEHOLDER")
        server.write_line(json.dumps({"status": 200, "pieces": [[head, 1], ["r", REPLY_BYTES],
                                                                 [tail, 1]]}))
        url = f"http://127.0.0.1:{server.first_line}/v1"
        before = peak_rss_mib()
        if plain:
            plain_reply(url)
        else:
            engine_reply(url, store)
        print(f"{before:.1f} {peak_rss_mib():.1f}")
    finally:
        server.stop()


def engine_reply(url, store):
    os.environ.update(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    definition = {"id": "g", "version": "1", "name": "reply", "channels": {},
                  "nodes": [{"id": "a", "type": "agent", "label": "A"}], "edges": [],
                  "entryNodeId": "a"}
    graph = quennal.Graph(definition, {"a": {"agent": {"outputChannel": "out", "model": "m",
                                                       "endpoint": {"baseUrl": url}}}},
                          checkpointer=store)
    outcome = graph.run({"messages": [{"role": "user", "text": "write"}]})
    assert len(outcome["channels"]["out"]["answer"]) == REPLY_BYTES, outcome["status"]


def plain_reply(url):
    """The same reply through the standard library: request, read, decode, a
    conversation message."""
    import urllib.request

    request = urllib.request.Request(url + "/chat/completions", method="POST",
                                     data=json.dumps({"model": "m", "messages": []}).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as response:
        reply = json.loads(response.read())
    messages = [{"role": "assistant", "text": reply["choices"][0]["message"]["content"]}]
    assert len(messages[0]["text"]) == REPLY_BYTES


def reply_row(store):
    engine = [float(x) for x in in_child("reply", store).split()]
    plain = [float(x) for x in in_child("reply-plain", store).split()]
    size = REPLY_BYTES / 2**20
    print(f"60 MiB reply ({store}): peak RSS grows {engine[1] - engine[0]:.0f} MiB: "
          f"{(engine[1] - engine[0]) / size:.2f}x the reply (goal <= 4x); plain Python "
          f"{plain[1] - plain[0]:.0f} MiB: {(plain[1] - plain[0]) / size:.2f}x")


def store_rows(store):
    chat_row(store)
    document_row(store)
    chat_rss_row(store)
    reply_row(store)


CHILDREN = {
    "chat-rss": lambda store: chat_rss_child(store, plain=False),
    "chat-rss-plain": lambda store: chat_rss_child(store, plain=True),
    "reply": lambda store: reply_child(store, plain=False),
    "reply-plain": lambda store: reply_child(store, plain=True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", default="memory")
    parser.add_argument("--child", choices=sorted(CHILDREN))
    args = parser.parse_args()
    if args.child:
        CHILDREN[args.child](args.store)
        return
    print(f"Python {platform.python_version()} ({sys.executable}), "
          f"load {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    store_rows(args.store)
    print(f"load at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
