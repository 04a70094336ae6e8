"""A support desk as a graph you run yourself.

The graph comes from YAML. A router component sends each question down its route, a
declarative condition sends refunds to a person, BM25 finds the policy lines that
matter, and an agent (on the scripted mock, so it runs offline) looks the order up
through a Python tool before it answers. Events print as they happen.

Run: PYTHONPATH=build/python python3 examples/support_desk.py
"""

import pathlib

import quennal

GRAPH = """\
id: support-desk
version: "1.0.0"
name: Support desk
entryNodeId: route
channels:
  question: {type: text, reducer: replace}
  route: {type: text, reducer: replace}
  policies: {type: list, reducer: replace, default: []}
  reply: {type: object, reducer: replace}
nodes:
  - {id: route, type: action, label: Route the question}
  - {id: retrieve, type: tool, label: Find the policies}
  - {id: answer, type: agent, label: Answer}
  - {id: approve_refund, type: human-gate, label: A person approves the refund}
edges:
  - {id: e1, from: route, to: retrieve}
  - {id: e2, from: retrieve, to: approve_refund, type: conditional, condition: is_refund}
  - {id: e3, from: retrieve, to: answer}
"""

policies = (pathlib.Path(__file__).parent / "data" / "support_policies.txt").read_text("utf-8")
documents = [{"id": f"policy-{number}", "content": line}
             for number, line in enumerate(policies.splitlines(), 1)]

ORDERS = {42: {"order": 42, "status": "shipped", "carrier": "Post", "days": 1}}


def lookup_order(arguments):
    """The Python tool the agent calls: one order by its number."""
    return ORDERS.get(arguments.get("order"), {"error": "no such order"})


NODES = {
    "route": {"component": "router", "params": {
        "from": "question", "into": "route", "defaultRoute": "general",
        "rules": [{"route": "refund", "contains": "refund"},
                  {"route": "order", "contains": "order"}]}},
    "retrieve": {"component": "bm25Retriever", "params": {
        "query": "question", "into": "policies", "k": 2, "docs": documents}},
    "answer": {"agent": {
        "systemPrompt": "Answer support questions from the policies and the order data.",
        # The question opens the agent's turn; the policies found go into its prompt.
        "inputChannel": "question",
        "contextChannels": ["policies"],
        "provider": "mock",
        "replies": ['ACTION: lookup_order {"order": 42}',
                    "FINAL: Order 42 shipped yesterday with Post; the tracking link is in "
                    "your confirmation email."],
        "tools": ["lookup_order"],
        "outputChannel": "reply"}},
}
TOOLS = {"lookup_order": {"function": lookup_order, "description": "Look an order up by number.",
                          "parameters": {"type": "object",
                                         "properties": {"order": {"type": "integer"}}}}}
CONDITIONS = {"is_refund": {"channel": "route", "equals": "refund"}}

desk = quennal.Graph.from_yaml(GRAPH, NODES, CONDITIONS, TOOLS)


def show(event):
    detail = {"node-completed": lambda: sorted(event["update"]),
              "run-suspended": lambda: event["reason"]}.get(event["type"], lambda: "")()
    print(f"  {event['type']:<15} {event.get('node', ''):<15} {detail}")


for question in ("Where is my order 42?", "I would like a refund for my order 42."):
    print(f"question: {question}")
    outcome = desk.run({"question": question}, on_event=show)
    print(f"  -> {outcome['status']} at {outcome['currentNode']}")
    if outcome["status"] == "completed":
        print(f"  answer: {outcome['channels']['reply']['answer']}")
    else:
        print(f"  waiting for: {outcome['reason']} (thread {outcome['threadId']})")
    print(f"  best policy: {outcome['channels']['policies'][0]['content']}")
