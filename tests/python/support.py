"""Shared support for the module tests: a provider environment saved before
each test and restored after it, and the test servers of tests/servers run
as child processes."""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest
from unittest import mock

SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")
PROVIDER_VARIABLES = ("ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA")


class ProviderEnvironmentCase(unittest.TestCase):
    """Runs each test with no provider variable set; the whole process
    environment comes back as it was when the test ends."""

    def setUp(self):
        super().setUp()
        patch = mock.patch.dict(os.environ)
        patch.start()
        self.addCleanup(patch.stop)
        self.use_providers({})

    def use_providers(self, variables):
        """Sets exactly these provider variables, clearing the others."""
        for name in PROVIDER_VARIABLES:
            os.environ.pop(name, None)
        os.environ.update(variables)


class SpawnedServer:
    """A server script of tests/servers in a child process: lines written go
    to its stdin, the lines it prints are queued as they come."""

    def __init__(self, script, *arguments):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SERVERS, script), *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.first_line = self.process.stdout.readline().strip()
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def write_line(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def read_line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def pending(self):
        """Whether the server printed a line nobody has read."""
        return not self.lines.empty()

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)


class ScriptedServer(SpawnedServer):
    """The scripted server on the local Ollama address: replies go in ahead of
    the calls, the requests it received come out parsed."""

    @classmethod
    def start(cls, patience=30.0):
        """A running server, or None with the reason when the port stays taken."""
        deadline = time.monotonic() + patience
        while True:
            server = cls("ollama_address_server.py")
            if server.first_line == "ready":
                return server, None
            server.stop()
            # Another test run may hold the port for a moment: wait for it.
            if time.monotonic() > deadline:
                return None, server.first_line or "the server did not start"
            time.sleep(0.5)

    def script(self, *replies):
        for reply in replies:
            self.write_line(json.dumps(reply))

    def requests(self, count):
        return [json.loads(self.read_line()) for _ in range(count)]
