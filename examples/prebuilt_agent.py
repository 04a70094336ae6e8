"""Run a prebuilt micro-agent.

With no provider configured, the built-in mock answers "FINAL: done", so this
runs anywhere. To talk to a real model instead, configure one provider in the
environment before running it:

    # a local Ollama server on its default address (127.0.0.1:11434)
    QUENNAL_USE_OLLAMA=1 python3 examples/prebuilt_agent.py

    # a hosted provider, with its API key
    ANTHROPIC_API_KEY=... python3 examples/prebuilt_agent.py
    MISTRAL_API_KEY=... python3 examples/prebuilt_agent.py

Keys are read from the environment during the call and never printed.
"""

import json

import quennal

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

# An agent whose tool needs a human's approval stops and says so.
refund = json.loads(quennal.run_prebuilt(
    "refundApprover", json.dumps({"orderId": "A-17", "amount": 20, "reason": "arrived broken"})))
decision = refund["channels"]["refundDecision"]
print("refund:", refund["status"], "- needs review:", decision.get("requiresHumanReview"))
