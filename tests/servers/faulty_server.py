"""An HTTP server on 127.0.0.1 that misbehaves, for network fault tests of
the model ports.

    python3 faulty_server.py MODE

prints its port on the first line of stdout, then for each connection reads
one request and, by MODE:
  "silent"      never answers; holds the connection until the client leaves,
  "reset-head"  resets the connection before any reply,
  "reset-body"  sends a 200 head announcing more body than follows, part of
                the body, then resets the connection,
  "drip"        sends a 200 head, then the body one byte a second,
  "endless"     sends a 200 head and a chunked body that never ends.
It stops when it is terminated or after 30 seconds without a connection.
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llm_server  # noqa: E402

PARTIAL_BODY = b'{"choices":[{"message":{"content":"par'


def reset(conn):
    # A zero linger time makes close() send RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def answer(conn, mode):
    if mode == "silent":
        while conn.recv(65536):
            pass
    elif mode == "reset-head":
        reset(conn)
    elif mode == "reset-body":
        head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(PARTIAL_BODY) + 1000}\r\n\r\n")
        conn.sendall(head.encode("latin-1") + PARTIAL_BODY)
        time.sleep(0.2)  # let the client read the head first
        reset(conn)
    elif mode == "drip":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 1000\r\n\r\n")
        for byte in b" " * 1000:
            conn.sendall(bytes([byte]))
            time.sleep(1)
    elif mode == "endless":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b" " * 65536
        framed = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
        while True:
            conn.sendall(framed)
    else:
        raise ValueError(f"unknown mode {mode}")


def main():
    mode = sys.argv[1]
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        print(listener.getsockname()[1], flush=True)
        try:
            while True:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(30)
                    llm_server.read_request(conn)
                    try:
                        answer(conn, mode)
                    except OSError:
                        pass  # the client left, as it should
        except socket.timeout:
            pass


if __name__ == "__main__":
    main()
