"""An agent that answers with a JSON value of a given schema.

First on the built-in mock, which makes a value of the schema by itself; then the same
agent against a scripted OpenAI-compatible server on 127.0.0.1 (tests/servers/llm_server.py),
which shows the request the service gets: the schema as a json_schema response_format, and an
answer that does not fit sent back until one does.
"""

import json
import os
import subprocess
import sys

import quennal

DEFINITION = {
    "id": "triage", "version": "1", "name": "ticket triage",
    "channels": {}, "edges": [], "entryNodeId": "triage",
    "nodes": [{"id": "triage", "type": "agent", "label": "Triage"}],
}
SCHEMA = {"type": "object", "required": ["team", "urgent"], "additionalProperties": False,
          "properties": {"team": {"enum": ["billing", "shipping", "other"]},
                         "urgent": {"type": "boolean"}}}
AGENT = {"systemPrompt": "Route the ticket to a team.", "outputChannel": "route",
         "outputSchema": SCHEMA}
TICKET = {"messages": [{"role": "user", "text": "My parcel never arrived and I leave tomorrow."}]}


def triage(agent):
    return quennal.Graph(DEFINITION, {"triage": {"agent": agent}}).run(TICKET)


# 1. The mock, offline.
outcome = triage({**AGENT, "provider": "mock"})
print("mock:", outcome["channels"]["route"]["answer"])

# 2. A scripted OpenAI-compatible server: a first answer that misfits, then one that fits.
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers",
                      "llm_server.py")
server = subprocess.Popen([sys.executable, SERVER], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
try:
    port = server.stdout.readline().strip()
    for answer in ('{"team": "parcels", "urgent": true}', '{"team": "shipping", "urgent": true}'):
        body = {"choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": answer}}]}
        server.stdin.write(json.dumps({"status": 200, "body": json.dumps(body)}) + "\n")
    server.stdin.flush()
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
    outcome = triage({**AGENT, "endpoint": {"baseUrl": f"http://127.0.0.1:{port}/v1"},
                      "model": "local"})
    print("server:", outcome["channels"]["route"]["answer"])
    first = json.loads(json.loads(server.stdout.readline())["body"])
    print("response_format:", json.dumps(first["response_format"]))
    second = json.loads(json.loads(server.stdout.readline())["body"])
    print("sent back:", second["messages"][-1]["content"])
finally:
    server.stdin.close()
    server.terminate()
    server.wait()
    server.stdout.close()
