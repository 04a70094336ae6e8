"""Compile a graph written in the YAML graph DSL and print its JSON definition."""

import json

import quennal

DOCUMENT = """\
id: support-desk
version: "1.0.0"
name: Support desk
entryNodeId: triage
recursionLimit: 10
channels:
  messages: {type: list, reducer: append, default: []}
  ticket: {type: object, reducer: merge}
nodes:
  - {id: triage, type: agent, label: Triage the request}
  - {id: lookup, type: tool, label: Look up the account}
  - {id: approve, type: human-gate, label: Approve a refund}
  - {id: billing, type: subgraph, label: Billing flow, graph: billing@1.2.0}
edges:
  - {id: e1, from: triage, to: lookup}
  - {id: e2, from: lookup, to: approve, type: conditional, condition: refund_requested}
  - {id: e3, from: approve, to: billing}
  - {id: e4, from: billing, to: triage}
"""

definition = quennal.compile_graph_yaml(DOCUMENT)
print(json.dumps(json.loads(definition), indent=2))

# Each compilation stage reports faults in its own words.
try:
    quennal.compile_graph_yaml(DOCUMENT.replace("entryNodeId: triage", "entryNodeId: start"))
except ValueError as error:
    print(error)
