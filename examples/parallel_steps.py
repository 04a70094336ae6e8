"""Several things at once in one graph: a router picks the way, a fan-out asks
two helpers at the same time, Sends summarise every document at once, and a
flaky node retries after growing waits.

    PYTHONPATH=build/python python3 examples/parallel_steps.py
"""

import time

import quennal

def node(id_, type_="action", **more):
    return {"id": id_, "type": type_, "label": id_, **more}


def edge(id_, from_, to, condition=None):
    return {"id": id_, "from": from_, "to": to, "type": "conditional" if condition else "default",
            **({"condition": condition} if condition else {})}


DEFINITION = {
    "id": "research", "version": "1.0.0", "name": "Research desk", "entryNodeId": "triage",
    "channels": {"notes": {"type": "list", "reducer": "append", "default": []},
                 "summaries": {"type": "list", "reducer": "append", "default": []}},
    "nodes": [
        node("triage"),
        node("look_up", fanOut={"parallelTo": ["web", "archive"], "joinAt": "split"}),
        node("web", "tool"), node("archive", "tool"),
        node("split"), node("summarise"),
        node("report", retryPolicy={"maxAttempts": 3, "backoffMs": 50}),
        node("small_talk"),
    ],
    "edges": [
        # Two conditional edges naming one router: it returns the node to go to.
        edge("e1", "triage", "look_up", "route"),
        edge("e2", "triage", "small_talk", "route"),
        edge("e3", "summarise", "report"),
    ],
}


def slow_lookup(source):
    def look(channels):
        time.sleep(0.2)  # a network call: both sources wait at the same time
        return {"notes": [f"{source}: 2 documents on {channels['question']}"]}
    return look


def split(channels):
    # One summarise per document, all at once; their updates are merged in
    # this order, whichever finishes first.
    return [quennal.Send("summarise", {"document": note}) for note in channels["notes"]]


attempts = []


def report(channels):
    attempts.append(time.monotonic())
    if len(attempts) < 2:
        raise ConnectionError("report service busy")  # retried after about 50 ms
    return {"report": " | ".join(channels["summaries"])}


graph = quennal.Graph(DEFINITION, {
    "triage": lambda channels: None,
    "look_up": lambda channels: None,
    "web": slow_lookup("web"),
    "archive": slow_lookup("archive"),
    "split": split,
    "summarise": lambda channels: {"summaries": [channels["document"].upper()]},
    "report": report,
    "small_talk": lambda channels: {"report": "hello!"},
}, conditions={
    # A router: returns the node to go to ("end" stops here).
    "route": lambda channels: "look_up" if channels["question"].endswith("?") else "small_talk",
})

started = time.monotonic()
outcome = graph.run({"question": "tides?"})
print(outcome["status"], f"in {time.monotonic() - started:.2f} s")
print(outcome["channels"]["report"])
print(repr(outcome))
assert outcome["status"] == "completed"
assert outcome["channels"]["summaries"] == ["WEB: 2 DOCUMENTS ON TIDES?",
                                            "ARCHIVE: 2 DOCUMENTS ON TIDES?"]
assert graph.run({"question": "hi"})["channels"]["report"] == "hello!"
