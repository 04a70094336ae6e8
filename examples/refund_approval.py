"""A refund that waits for a person: the prebuilt refund approver asks for
approval before it calls the `refund` tool, the run suspends, and a second
step (which could be another process, or another machine sharing a
PostgreSQL store) approves and resumes the thread to completion.

The agent runs on the scripted mock so the example works offline; bind it
to a real provider by dropping "provider" and "replies" and setting one of
ANTHROPIC_API_KEY, MISTRAL_API_KEY or QUENNAL_USE_OLLAMA=1.
"""

import os
import tempfile

import quennal

DEFINITION = {
    "id": "refunds", "version": "1", "name": "refund desk",
    "channels": {}, "edges": [], "entryNodeId": "approver",
    "nodes": [{"id": "approver", "type": "agent", "label": "Refund approver"}],
}

REFUNDS = []


def refund(arguments):
    """Issues the refund (here: records it) and reports the outcome."""
    REFUNDS.append(arguments)
    return {"refunded": arguments["amount"], "order": arguments["order"]}


def refund_desk(store):
    # The same graph, built in each worker from the same store target.
    return quennal.Graph(
        DEFINITION,
        # The request opens the agent's turn; the mock plays one reply per model call.
        {"approver": {"agent": "refundApprover", "provider": "mock", "inputChannel": "request",
                      "replies": [
            'ACTION: refund {"order": "A-1042", "amount": 25}',
            "FINAL: Refunded 25 on order A-1042.",
        ]}},
        tools={"refund": {"function": refund, "description": "Refund an order.",
                          "requiresApproval": True}},
        checkpointer=store,
    )


with tempfile.TemporaryDirectory() as folder:
    store = "sqlite:///" + os.path.join(folder, "runs.db").lstrip("/")

    # A customer asks; the agent decides on a refund and stops for approval.
    asked = refund_desk(store).run({"request": "Order A-1042 arrived broken, please refund."},
                                   thread_id="ticket-1042")
    print("status:", asked["status"], "-", asked["reason"])
    requests = asked["waitingFor"]["refundDecision"]["approvalRequests"]
    for request in requests:
        print("waiting for:", request["tool"], request["arguments"], "-", request["reason"])
    print("refunds so far:", REFUNDS)

    # Later, a person approves that call: a fresh graph over the same store resumes the thread.
    desk = refund_desk(store)
    done = desk.resume("ticket-1042", decisions={requests[0]["callId"]: "approve"})
    print("status:", done["status"])
    print("answer:", done["channels"]["refundDecision"]["answer"])
    print("refunds:", REFUNDS)
    for line in desk.history("ticket-1042"):
        print(f"  {line['id']:<16} step {line['step']}  {line['status']:<9} at {line['node']}")
