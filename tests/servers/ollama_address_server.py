"""The scripted server of llm_server.py, bound to the local Ollama address
(127.0.0.1:11434), for runs that reach it through QUENNAL_USE_OLLAMA=1.

The first line of stdout is "ready" once the server listens, or "busy: why"
when the port is taken (the process then exits with status 3). After that,
replies are read from stdin and requests printed to stdout exactly as
llm_server.py does.
"""

import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import llm_server  # noqa: E402

OLLAMA_PORT = 11434


def main():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", OLLAMA_PORT))
        except OSError as error:
            print(f"busy: {error}", flush=True)
            sys.exit(3)
        listener.listen(1)
        listener.settimeout(30)
        print("ready", flush=True)
        try:
            llm_server.serve(listener)
        except socket.timeout:
            pass


if __name__ == "__main__":
    main()
