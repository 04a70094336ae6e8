"""A first look at quennal: validate a small graph definition."""

import json

import quennal

graph = {
    "id": "hello",
    "version": "1.0.0",
    "name": "Hello graph",
    "channels": {"messages": {"type": "list", "reducer": "append"}},
    "nodes": [
        {"id": "greet", "type": "action", "label": "Greet"},
        {"id": "answer", "type": "agent", "label": "Answer"},
    ],
    "edges": [{"id": "e1", "from": "greet", "to": "answer", "type": "default"}],
    "entryNodeId": "greet",
}

print("engine", quennal.engine_version())
print("valid graph:", quennal.validate_graph_json(json.dumps(graph)))

broken = dict(graph, entryNodeId="missing")
for error in json.loads(quennal.validate_graph_json(json.dumps(broken))):
    print(f"{error['code']}: {error['message']}")
