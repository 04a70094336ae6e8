"""An HTTP server on 127.0.0.1 that answers from a script, for tests of the
model ports.

The server prints its port on the first line of stdout. For each connection
it takes the next line of stdin as the reply to give, a JSON object
{"status": 200, "body": "text", "mode": "..."}, where "pieces", a list of
[text, count], may stand for a long body ("body" is then each text repeated
count times, in order), and mode is one of
  "reply"  (default) a whole reply with the status and body,
  "close"  close the connection without replying,
  "cut"    announce the body plus 100 bytes, send the body, then close,
  "stream" send server-sent events with no length: "groups" is a list of
           texts, sent one by one; before each group but the first the
           server waits for one more line on stdin (the client's word that
           it has seen what came so far), then closes. With "pauses", a
           list of seconds, one per group, it waits that long before each
           group instead; with "hold" true, it keeps the connection open
           after the last group until one more line comes on stdin.
A line {"choose": [[text, reply], ...]} answers with the first reply whose
text occurs in the request's body, for clients that call at once in no set
order (a status 500 when none does).
It reads one request, prints it as one JSON line (method, path, headers with
lower-case names, body) and replies. It stops when it is terminated, when a
connection finds stdin ended, or after 30 seconds without a connection.
"""

import json
import socket
import sys
import time

REASONS = {200: "OK", 401: "Unauthorized", 404: "Not Found", 429: "Too Many Requests",
           500: "Internal Server Error"}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("client closed before the headers ended")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return {"method": method, "path": path, "headers": headers,
            "body": body.decode("utf-8", "replace")}


def send_reply(conn, reply):
    mode = reply.get("mode", "reply")
    if mode == "close":
        return
    if mode == "stream":
        send_stream(conn, reply)
        return
    status = reply.get("status", 200)
    if "pieces" in reply:
        body = "".join(text * count for text, count in reply["pieces"]).encode("utf-8")
    else:
        body = reply.get("body", "").encode("utf-8")
    announced = len(body) + 100 if mode == "cut" else len(body)
    head = (f"HTTP/1.1 {status} {REASONS.get(status, 'Whatever')}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {announced}\r\n"
            "Connection: close\r\n\r\n")
    conn.sendall(head.encode("latin-1") + body)


def send_stream(conn, reply):
    status = reply.get("status", 200)
    conn.sendall((f"HTTP/1.1 {status} {REASONS.get(status, 'Whatever')}\r\n"
                  "Content-Type: text/event-stream\r\nConnection: close\r\n\r\n")
                 .encode("latin-1"))
    pauses = reply.get("pauses")
    for index, group in enumerate(reply["groups"]):
        if pauses is not None:
            time.sleep(pauses[index])
        elif index > 0 and not sys.stdin.readline():
            return
        try:
            conn.sendall(group.encode("utf-8"))
        except OSError:  # the client gave up on the stream
            return
    if reply.get("hold"):
        sys.stdin.readline()


def chosen(reply, body):
    if "choose" not in reply:
        return reply
    for text, option in reply["choose"]:
        if text in body:
            return option
    return {"status": 500, "body": "no scripted reply matches the request"}


def serve(listener):
    while True:
        conn, _ = listener.accept()
        with conn:
            line = sys.stdin.readline()
            if not line:
                return
            conn.settimeout(30)
            request = read_request(conn)
            print(json.dumps(request, sort_keys=True), flush=True)
            send_reply(conn, chosen(json.loads(line), request["body"]))
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:  # the client is gone already
                pass


def main():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)  # clients that call at once wait their turn
        listener.settimeout(30)
        print(listener.getsockname()[1], flush=True)
        try:
            serve(listener)
        except socket.timeout:
            pass


if __name__ == "__main__":
    main()
