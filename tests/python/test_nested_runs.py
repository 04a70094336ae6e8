"""A node function that runs its own graph again, without end: the nesting
ends in RecursionError, which fails the innermost node, before the thread's
stack runs out, on the main thread with a high recursion limit as on a thread
with a small stack. Each case runs in a child process, which a stack overflow
would kill."""

import subprocess
import sys
import textwrap
import unittest

# argv: "main" or "thread", the recursion limit, the thread's stack in MiB.
CHILD = textwrap.dedent("""
    import sys, threading
    import quennal

    where, limit, stack_mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    G = {"id": "g", "version": "1", "name": "g", "channels": {}, "entryNodeId": "a",
         "nodes": [{"id": "a", "type": "action", "label": "a"}], "edges": []}
    failures = []

    def note(event):
        if event["type"] == "node-failed":
            failures.append(event["error"])

    def nest(channels):
        graph.run({}, on_event=note)

    graph = quennal.Graph(G, {"a": nest})

    def main():
        sys.setrecursionlimit(limit)
        graph.run({}, on_event=note)
        print(failures[0])

    if where == "main":
        main()
    else:
        threading.stack_size(stack_mib << 20)
        thread = threading.Thread(target=main)
        thread.start()
        thread.join()
""")


class NestedRunTest(unittest.TestCase):
    def test_endless_nesting_ends_in_recursion_error(self):
        for where, limit, stack_mib in [("main", 100_000, 0), ("main", 1000, 0),
                                        ("thread", 1000, 2), ("thread", 100_000, 1)]:
            with self.subTest(where=where, limit=limit, stack_mib=stack_mib):
                child = subprocess.run(
                    [sys.executable, "-c", CHILD, where, str(limit), str(stack_mib)],
                    capture_output=True, text=True, timeout=120)
                self.assertEqual(child.returncode, 0, child.stderr[-2000:])
                self.assertTrue(child.stdout.startswith("RecursionError: "), child.stdout)


if __name__ == "__main__":
    unittest.main()
