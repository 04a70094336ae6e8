"""Reading a thread back and shaping it: why a run failed, what a suspended run
waits for, the state at any checkpoint, the history as a tree of forks, and an
edit of the state that runs nothing; then the same graph run as a node of
another.

    PYTHONPATH=build/python python3 examples/inspect_thread.py
"""

import quennal

DEFINITION = {
    "id": "refunds", "version": "1", "name": "refunds",
    "channels": {"log": {"type": "list", "reducer": "append", "default": []},
                 "amount": {"type": "number", "reducer": "replace"},
                 "approved": {"type": "boolean", "reducer": "replace"}},
    "nodes": [{"id": "price", "type": "action", "label": "price"},
              {"id": "gate", "type": "human-gate", "label": "a person decides"},
              {"id": "pay", "type": "action", "label": "pay"},
              {"id": "refuse", "type": "action", "label": "refuse"}],
    "edges": [{"id": "e1", "from": "price", "to": "gate", "type": "default"},
              {"id": "e2", "from": "gate", "to": "pay", "type": "conditional",
               "condition": "approved"},
              {"id": "e3", "from": "gate", "to": "refuse", "type": "default"}],
    "entryNodeId": "price",
}


def price(channels):
    return {"amount": {"small": 5, "large": 500}[channels["size"]], "log": ["priced"]}


graph = quennal.Graph(
    DEFINITION,
    {"price": price,
     "pay": lambda channels: {"log": [f"paid {channels['amount']}"]},
     "refuse": lambda channels: {"log": ["refused"]}},
    {"approved": {"channel": "approved", "equals": True}},
)

# A failed run says why: the error text, and the traceback of a Python exception.
failed = graph.run({"size": "huge"}, thread_id="broken")
print(failed["status"], failed["error"])        # failed KeyError: 'huge'
print([line for line in failed["traceback"].splitlines() if "File" in line][-1])
#   File "./examples/inspect_thread.py", line 28, in price

# A suspended thread says what it waits for, now and later.
graph.run({"size": "small"}, thread_id="t")
print(graph.state("t")["reason"])               # human-gate

# Refuse, then go back to the gate and approve instead: a fork.
graph.resume("t", {"approved": False})
graph.resume("t", {"approved": True}, checkpoint_id="t:2")
for line in graph.history("t"):
    values = graph.state("t", line["id"])["channels"]["log"]
    print(line["id"], "<-", line["parent"], line["writers"], values)

# Edit a thread without running anything: the next resume goes on from the edit.
graph.run({"size": "large"}, thread_id="u")
graph.update_state("u", {"amount": 50, "log": ["haggled"]})
print(graph.resume("u", {"approved": True})["channels"]["log"])
# ['priced', 'haggled', 'paid 50']

# The whole graph as a node of another: its thread lives under the parent's
# ("d/refund"), its gate suspends the parent, the parent's resume goes on
# inside it, and the parent's text and picture show its steps under the node.
desk = quennal.Graph(
    {"id": "desk", "version": "1", "name": "desk",
     "channels": {"log": {"type": "list", "reducer": "append", "default": []}},
     "nodes": [{"id": "refund", "type": "subgraph", "label": "refund",
                "inputMapping": {"size": "size", "approved": "approved", "log": "log"}},
               {"id": "close", "type": "action", "label": "close"}],
     "edges": [{"id": "e1", "from": "refund", "to": "close", "type": "default"}],
     "entryNodeId": "refund"},
    {"refund": graph, "close": lambda channels: {"log": ["closed"]}})
print(desk.run({"size": "small"}, thread_id="d")["reason"])   # human-gate
done = desk.resume("d", {"approved": True})
print(done["channels"]["log"])                  # ['priced', 'paid 5', 'closed']
print([line["id"] for line in desk.history("d/refund")])
print(done)
