"""An OpenAI-compatible chat server on 127.0.0.1 that takes its time.

    python3 slow_server.py SECONDS

prints its port on the first line of stdout, then serves each connection on
a thread of its own: reads one request, waits SECONDS and answers with the
chat reply "FINAL: slow hello". It stops when it is terminated or after 30
seconds without a connection.
"""

import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llm_server  # noqa: E402

BODY = json.dumps({"choices": [{"message": {"role": "assistant", "content": "FINAL: slow hello"},
                                "finish_reason": "stop"}]})


def answer(conn, delay):
    with conn:
        conn.settimeout(30)
        llm_server.read_request(conn)
        time.sleep(delay)
        llm_server.send_reply(conn, {"status": 200, "body": BODY})
        conn.shutdown(socket.SHUT_WR)


def main():
    delay = float(sys.argv[1])
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(512)  # room for hundreds of clients connecting at once
        listener.settimeout(30)
        print(listener.getsockname()[1], flush=True)
        try:
            while True:
                conn, _ = listener.accept()
                threading.Thread(target=answer, args=(conn, delay), daemon=True).start()
        except socket.timeout:
            pass


if __name__ == "__main__":
    main()
