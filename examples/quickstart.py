"""A first tour of quennal: graphs, components, models and a prebuilt agent.

Runs anywhere: with no provider configured, agents talk to the built-in mock,
which answers "FINAL: done". To use a real model, configure one provider in the
environment first:

    QUENNAL_USE_OLLAMA=1 make run        # a local Ollama server at 127.0.0.1:11434
    ANTHROPIC_API_KEY=... make run       # Anthropic
    MISTRAL_API_KEY=... make run         # Mistral

The other files in examples/ go deeper into each area.
"""

import json

import quennal


def show(title, text):
    print(f"--- {title}")
    print(text)


print("quennal", quennal.engine_version())

# 1. Graph definitions: validation returns every structural fault, [] when sound.
graph = {
    "id": "hello", "version": "1.0.0", "name": "Hello graph",
    "channels": {"messages": {"type": "list", "reducer": "append"}},
    "nodes": [{"id": "greet", "type": "action", "label": "Greet"},
              {"id": "answer", "type": "agent", "label": "Answer"}],
    "edges": [{"id": "e1", "from": "greet", "to": "answer", "type": "default"}],
    "entryNodeId": "greet",
}
show("validate a sound graph: no findings", quennal.validate_graph_json(json.dumps(graph)))
# A faulty graph is not an error of the call: its findings come back as data.
findings = json.loads(quennal.validate_graph_json(json.dumps(dict(graph, entryNodeId="start"))))
show("validate a draft that names an entry node it lacks",
     "\n".join(f"finding: {finding['message']}" for finding in findings))

# 2. The graph DSL: a shorter YAML form compiled into a validated definition.
dsl = """\
id: support-desk
version: "1.0.0"
name: Support desk
entryNodeId: triage
channels:
  messages: {type: list, reducer: append, default: []}
nodes:
  - {id: triage, type: agent, label: Triage the request}
  - {id: answer, type: tool, label: Answer}
edges:
  - {id: e1, from: triage, to: answer}
"""
show("compile a DSL graph", quennal.compile_graph_yaml(dsl))

# 3. Components: one built-in step at a time, channels in, channel updates out.
def run(kind, params, channels):
    update = quennal.run_component(kind, json.dumps(params), json.dumps(channels))
    show(kind, update)
    return json.loads(update)


text = run("htmlToText", {"from": "html", "into": "text"},
           {"html": "<p>The   engine is FAST.</p>\n<p>It splits and cleans text!</p>"})["text"]
clean = run("textCleaner", {"from": "text", "into": "clean", "lowercase": True,
                            "collapseWhitespace": True, "trim": True}, {"text": text})["clean"]
run("documentSplitter", {"from": "clean", "into": "chunks", "by": "sentences", "size": 1},
    {"clean": clean})

# 4. Models: capability tiers resolve to a provider and a model.
providers = json.loads(quennal.available_providers())
show("usable providers", ", ".join(providers) or "none configured: the built-in mock answers")
show("resolve the balanced tier", quennal.resolve_model("balanced"))

# 5. A prebuilt micro-agent, run as a one-node graph.
result = json.loads(quennal.run_prebuilt("summarizer", json.dumps({"text": clean})))
show("summarizer", json.dumps(result, indent=2))
