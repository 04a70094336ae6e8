"""A stand-in for a model that wants to call a tool: a chat-completions server
on the local Ollama address (127.0.0.1:11434) that answers every request with
a call to the `refund` tool. examples/prebuilt_agent.py starts it to show a run
that stops for a person's approval without a real model.

Prints "ready" once it listens, or "busy" when the address is taken, and then
serves until it is terminated.
"""

import http.server
import json

REPLY = {
    "choices": [{
        "finish_reason": "tool_calls",
        "message": {
            "role": "assistant",
            "content": "The order arrived broken, so a refund is warranted.",
            "tool_calls": [{"id": "call-1", "type": "function", "function": {
                "name": "refund", "arguments": json.dumps({"orderId": "A-17", "amount": 20})}}],
        },
    }],
    "usage": {"prompt_tokens": 0, "completion_tokens": 0},
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.dumps(REPLY).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass  # quiet: the example prints what matters


def main():
    try:
        server = http.server.HTTPServer(("127.0.0.1", 11434), Handler)
    except OSError:
        print("busy", flush=True)
        return
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
