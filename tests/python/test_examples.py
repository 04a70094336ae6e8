"""Every example in examples/ runs to its end, as the guide says it does."""

import os
import subprocess
import sys
import unittest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
LEFT_OUT = {
    "stand_in_model.py": "a server that runs until it is stopped",
    "prebuilt_agent.py": "serves its stand-in on the fixed Ollama port, which a run of these "
                         "tests under another interpreter may hold at the same time",
}


class ExamplesTest(unittest.TestCase):
    def test_each_example_runs_to_its_end(self):
        environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        for name in ("ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA"):
            environment.pop(name, None)
        for name in sorted(os.listdir(EXAMPLES)):
            if not name.endswith(".py") or name in LEFT_OUT:
                continue
            with self.subTest(name):
                done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name)],
                                      env=environment, capture_output=True, text=True,
                                      timeout=120, cwd=os.path.join(EXAMPLES, ".."))
                self.assertEqual(done.returncode, 0, done.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
