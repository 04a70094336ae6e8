"""Run prebuilt micro-agents: one that answers, and one whose tool needs a
person's approval, so that its run stops and says what it waits for.

With no provider configured, the built-in mock answers "FINAL: done", so this
runs anywhere; as the mock never asks for a tool, the approval run then talks
to a stand-in model (examples/stand_in_model.py) that does. To talk to a real model instead, configure one provider in the
environment before running it:

    # a local Ollama server on its default address (127.0.0.1:11434)
    QUENNAL_USE_OLLAMA=1 python3 examples/prebuilt_agent.py

    # a hosted provider, with its API key
    ANTHROPIC_API_KEY=... python3 examples/prebuilt_agent.py
    MISTRAL_API_KEY=... python3 examples/prebuilt_agent.py

Keys are read from the environment during the call and never printed.
"""

import json
import os
import subprocess
import sys

import quennal

STAND_IN_MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_in_model.py")

print("usable providers:", quennal.available_providers())

agents = json.loads(quennal.list_prebuilt())
print("prebuilt agents:", ", ".join(agent["name"] for agent in agents))

text = ("quennal is a native engine for agent graphs. Python applications call plain "
        "functions, pass JSON text in and get JSON text back.")
result = json.loads(quennal.run_prebuilt("summarizer", json.dumps({"text": text})))
print("model:", result["resolvedModel"])
print("status:", result["status"])
summary = result["channels"]["summary"]
if "error" in summary:
    print("provider failed:", summary["error"])
else:
    print("reasoning:")
    print(summary["reasoning"])


def run_refund_approver():
    order = {"orderId": "A-17", "amount": 20, "reason": "arrived broken"}
    return json.loads(quennal.run_prebuilt("refundApprover", json.dumps(order)))


# An agent whose tool needs a person's approval stops before calling it: the
# run ends "suspended", and the output says which tool waits and why.
if quennal.available_providers() != "[]":
    refund = run_refund_approver()  # a real model decides whether to call the tool
else:
    stand_in = subprocess.Popen([sys.executable, STAND_IN_MODEL], stdout=subprocess.PIPE,
                                text=True)
    try:
        if stand_in.stdout.readline().strip() != "ready":
            sys.exit("127.0.0.1:11434 is taken: set QUENNAL_USE_OLLAMA=1 to use that server")
        os.environ["QUENNAL_USE_OLLAMA"] = "1"
        refund = run_refund_approver()
        del os.environ["QUENNAL_USE_OLLAMA"]
    finally:
        stand_in.terminate()
        stand_in.wait()

decision = refund["channels"]["refundDecision"]
print("refund run:", refund["status"])
print("reasoning:")
print(decision.get("reasoning", decision.get("error")))
for request in decision.get("approvalRequests", []):
    print(f"waiting for approval of {request['subject']}: {request['reason']}")
