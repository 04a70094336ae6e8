"""Ctrl-C during a network wait: a prebuilt run against a local model server
that accepts and never answers ends with KeyboardInterrupt within a second."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from unittest import mock

import quennal

OLLAMA_ADDRESS = ("127.0.0.1", 11434)
PROVIDER_VARIABLES = ("ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA")
# Prints the moment it sends (the monotonic clock is the machine's own).
SEND_SIGINT = ("import os, signal, sys, time; time.sleep(0.5); print(time.monotonic(), flush=True); "
               "os.kill(int(sys.argv[1]), signal.SIGINT)")


def silent_listener(patience=30.0):
    """A socket on the local Ollama address; waits while another test holds it."""
    deadline = time.monotonic() + patience
    while True:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(OLLAMA_ADDRESS)
            listener.listen(4)
            return listener
        except OSError:
            listener.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def hold_connections(listener, held):
    """Accepts and reads, never answers, until the listener closes."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        held.append(conn)


class InterruptTest(unittest.TestCase):
    def setUp(self):
        self.listener = silent_listener()
        self.held = []
        thread = threading.Thread(target=hold_connections, args=(self.listener, self.held),
                                  daemon=True)
        thread.start()

        def stop():
            self.listener.shutdown(socket.SHUT_RDWR)
            self.listener.close()
            thread.join()
            for conn in self.held:
                conn.close()

        self.addCleanup(stop)
        env = {name: value for name, value in os.environ.items()
               if name not in PROVIDER_VARIABLES}
        env.update(QUENNAL_USE_OLLAMA="1", NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        patch = mock.patch.dict(os.environ, env, clear=True)
        patch.start()
        self.addCleanup(patch.stop)

    def test_ctrl_c_during_a_model_wait_raises_keyboard_interrupt(self):
        # Another process sends the signal, as a terminal would: a thread of
        # ours could not run while the call holds the interpreter.
        sender = subprocess.Popen([sys.executable, "-c", SEND_SIGINT, str(os.getpid())],
                                  stdout=subprocess.PIPE, text=True)
        with self.assertRaises(KeyboardInterrupt):
            quennal.run_prebuilt("summarizer", '{"text": "Long text."}')
        ended = time.monotonic()
        sent = float(sender.communicate()[0])
        self.assertTrue(self.held, "the run never reached the server")
        elapsed = ended - sent
        self.assertLess(elapsed, 1.0, "the interrupt took longer than a second to arrive")


if __name__ == "__main__":
    unittest.main()
