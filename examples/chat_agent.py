"""A support chat whose history lives in the thread: each run is one turn, a
refund waits for a person who sees the exact arguments and decides on each
call, and a resumed turn goes on where it stopped (no model call made twice,
no tool run twice).

The agent runs on the scripted mock, one reply per model call, so the example
works offline; bind it to a real provider by dropping "provider" and "replies"
and setting one of ANTHROPIC_API_KEY, MISTRAL_API_KEY or QUENNAL_USE_OLLAMA=1.
"""

import os
import tempfile

import quennal

DEFINITION = {
    "id": "chat", "version": "1", "name": "support chat",
    "channels": {}, "edges": [], "entryNodeId": "desk",
    "nodes": [{"id": "desk", "type": "agent", "label": "Support desk"}],
}

PAID = []
AGENT = {"agent": {
    "systemPrompt": "You are the support desk of a shop. Refunds need a person's approval.",
    "outputChannel": "reply",
    "tools": ["lookup_order", "issue_refund"],
    "provider": "mock",
    "replies": [
        # Turn 1: look the order up, then answer.
        {"toolCalls": [{"name": "lookup_order", "arguments": {"order": 42}}]},
        "FINAL: Order 42 (a kettle, 25 EUR) arrived on Monday.",
        # Turn 2: two refunds at once; a person decides on each.
        {"toolCalls": [
            {"id": "r1", "name": "issue_refund", "arguments": {"order": 42, "amount": 25}},
            {"id": "r2", "name": "issue_refund", "arguments": {"order": 42, "amount": 2500}}]},
        "FINAL: I refunded 25 EUR; the second refund was declined.",
    ],
}}
TOOLS = {
    "lookup_order": {"function": lambda arguments: {"order": 42, "item": "kettle", "price": 25},
                     "description": "Look an order up by number.",
                     "parameters": {"type": "object",
                                    "properties": {"order": {"type": "integer"}}}},
    "issue_refund": {"function": lambda arguments: PAID.append(arguments) or {"refunded": True},
                     "description": "Refund an amount on an order.",
                     "parameters": {"type": "object", "required": ["order", "amount"]},
                     "requiresApproval": True},
}


def say(graph, text):
    print("user:", text)
    return graph.run({"messages": [{"role": "user", "text": text}]}, thread_id="chat-7",
                     on_event=show)


def show(event):
    if event["type"] == "tool-call-completed":
        print(f"  (tool {event['tool']} {event['arguments']} -> {event['result']})")


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "chats.db")
    desk = quennal.Graph(DEFINITION, {"desk": AGENT}, tools=TOOLS, checkpointer=store)

    outcome = say(desk, "Where is my order 42?")
    print("desk:", outcome["channels"]["reply"]["answer"])

    # The next turn goes on in the same thread, here from a fresh graph over the store.
    desk = quennal.Graph(DEFINITION, {"desk": AGENT}, tools=TOOLS, checkpointer=store)
    outcome = say(desk, "It is broken, please refund it.")
    print("status:", outcome["status"], "-", outcome["reason"])
    for request in outcome["waitingFor"]["reply"]["approvalRequests"]:
        print(f"  waiting: {request['callId']} {request['tool']} {request['arguments']}")

    outcome = desk.resume("chat-7", decisions={"r1": "approve",
                                               "r2": {"reject": "more than the price"}})
    print("desk:", outcome["channels"]["reply"]["answer"])
    print("paid:", PAID)
    for message in outcome["channels"]["messages"]:
        decision = message.get("decision", {}).get("action", "")
        print(f"  {message['role']:<9} {message['text'][:60]!r} {decision}")
