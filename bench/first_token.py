"""How soon a streamed token reaches the caller: the time from the moment a
scripted server on 127.0.0.1 sends the first chunk of a streamed reply to
the moment the token event arrives, through Graph.run(on_event=...) and
through Graph.astream(), for an agent alone and for an agent in a branch
that runs beside another (goal: under 5 ms). The reference, taken in turns
in the same run, is a plain socket in this process reading the same first
chunk; the figures are medians, beside their difference from and ratio to
the reference's.

    python3 bench/first_token.py [--runs N]

The server is a separate process; both sides read the system's monotonic
clock, which processes share. After each first chunk the server waits until
the token arrived, then ends the stream.
"""

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time

HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        b"Connection: close\r\n\r\n")
FIRST = b'data: {"choices":[{"index":0,"delta":{"content":"Hel"}}]}\n\n'
REST = (b'data: {"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]}\n\n'
        b"data: [DONE]\n\n")


def serve():
    """The server: for each connection, reads the request, sends the head and
    the first chunk, prints when it sent the chunk, waits for a line on stdin,
    then sends the rest and closes."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        print(listener.getsockname()[1], flush=True)
        while True:
            conn, _ = listener.accept()
            with conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                while len(body) < length:
                    body += conn.recv(65536)
                conn.sendall(HEAD)
                sent = time.monotonic_ns()
                conn.sendall(FIRST)
                print(sent, flush=True)
                if not sys.stdin.readline():
                    return
                conn.sendall(REST)


class Server:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def sent_at(self):
        return int(self.process.stdout.readline())

    def go_on(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()


def graphs(port):
    import quennal
    agent = {"agent": {"endpoint": {"baseUrl": f"http://127.0.0.1:{port}/v1"}, "model": "m",
                       "inputChannel": "question", "outputChannel": "out"}}
    plain = quennal.Graph(
        {"id": "plain", "version": "1", "name": "plain", "channels": {}, "edges": [],
         "nodes": [{"id": "ask", "type": "agent", "label": "ask"}], "entryNodeId": "ask"},
        {"ask": agent})
    branch = quennal.Graph(
        {"id": "branch", "version": "1", "name": "branch", "channels": {}, "edges": [],
         "entryNodeId": "start",
         "nodes": [{"id": "start", "type": "action", "label": "start",
                    "fanOut": {"parallelTo": ["ask", "other"], "joinAt": "done"}},
                   {"id": "ask", "type": "agent", "label": "ask"},
                   {"id": "other", "type": "action", "label": "other"},
                   {"id": "done", "type": "action", "label": "done"}]},
        {"ask": agent, "start": lambda c: None, "other": lambda c: None,
         "done": lambda c: None})
    return {"plain graph": plain, "in a branch": branch}


QUESTION = {"question": "Say hello."}


def by_run(graph, server):
    """Milliseconds from the server's send to the token in on_event."""
    arrived = []

    def on_event(event):
        if event["type"] == "token" and not arrived:
            arrived.append(time.monotonic_ns())
            server.go_on()

    graph.run(QUESTION, on_event=on_event, tokens=True)
    return (arrived[0] - server.sent_at()) / 1e6


def by_astream(graph, server):
    """Milliseconds from the server's send to the token in an async for."""
    async def main():
        arrived = None
        async for event in graph.astream(QUESTION, tokens=True):
            if event["type"] == "token" and arrived is None:
                arrived = time.monotonic_ns()
                server.go_on()
        return arrived

    arrived = asyncio.run(main())
    return (arrived - server.sent_at()) / 1e6


def by_socket(server):
    """The reference: a plain socket reading the first chunk."""
    with socket.create_connection(("127.0.0.1", server.port)) as conn:
        conn.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        data = b""
        while FIRST not in data:
            data += conn.recv(65536)
        arrived = time.monotonic_ns()
        server.go_on()
        while conn.recv(65536):
            pass
    return (arrived - server.sent_at()) / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve:
        serve()
        return
    os.environ.update(NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    server = Server()
    try:
        measures = {"plain socket (reference)": lambda: by_socket(server)}
        for name, graph in graphs(server.port).items():
            measures[f"run(on_event), {name}"] = lambda g=graph: by_run(g, server)
            measures[f"astream, {name}"] = lambda g=graph: by_astream(g, server)
        for measure in measures.values():
            measure()  # warm-up
        times = {name: [] for name in measures}
        for _ in range(options.runs):  # in turns, so load changes touch each alike
            for name, measure in measures.items():
                times[name].append(measure())
    finally:
        server.stop()

    print(f"{sys.executable} (Python {sys.version.split()[0]}), "
          f"load average {os.getloadavg()[0]:.2f}, {options.runs} runs each")
    reference = statistics.median(times["plain socket (reference)"])
    print(f"{'first token, server send to arrival':<40} {'median':>9} {'p90':>9} {'max':>9}"
          f" {'median - ref':>13} {'ratio':>7}")
    for name, values in times.items():
        values.sort()
        p90 = values[int(0.9 * (len(values) - 1))]
        median = statistics.median(values)
        print(f"{name:<40} {median:8.3f}ms {p90:8.3f}ms {values[-1]:8.3f}ms"
              f" {median - reference:11.3f}ms {median / reference:6.1f}x")
    print("goal: under 5 ms")


if __name__ == "__main__":
    main()
