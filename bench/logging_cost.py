"""What logging costs a graph run, per step, by how the `quennal` logger is set.

The chains of bench/graph_run.py (1,000 Python-function nodes; 1,000 textCleaner
component nodes, which never take the interpreter lock on their own) run with:

- off: `quennal` at CRITICAL, no level the engine writes is enabled;
- filtered: the default WARNING, so DEBUG records are filtered by level (the engine
  still times each node, for the warning a failure would write);
- dropped: `quennal` at DEBUG with only a handler at WARNING: every record is made
  and handed to Python, then dropped;
- recorded: `quennal` at DEBUG with a handler that keeps every record.

The configurations take turns round after round; each figure is the median of
process CPU time, and "off" is the reference the others are compared with. The load
average is printed beside the figures because the machine is shared.

Run: PYTHONPATH=build/python python3 bench/logging_cost.py [--quick]
"""

import logging
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_run import CHAIN, chain_definition, count  # noqa: E402

import quennal  # noqa: E402

ROUNDS = 5 if "--quick" in sys.argv else 15


class Keep(logging.Handler):
    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.kept = 0

    def emit(self, record):
        self.kept += 1


SETTINGS = {
    "off": (logging.CRITICAL, None),
    "filtered": (logging.WARNING, None),
    "dropped": (logging.DEBUG, Keep(logging.WARNING)),
    "recorded": (logging.DEBUG, Keep()),
}


def configured(name):
    level, handler = SETTINGS[name]
    logger = logging.getLogger("quennal")
    logger.setLevel(level)
    for old in [h for h in logger.handlers if isinstance(h, Keep)]:
        logger.removeHandler(old)
    if handler is not None:
        logger.addHandler(handler)
    logger.propagate = False


def per_step(graphs):
    """Median CPU seconds per step of each graph under each setting, taking turns."""
    times = {(kind, name): [] for kind in graphs for name in SETTINGS}
    for _ in range(ROUNDS):
        for kind, (graph, channels) in graphs.items():
            for name in SETTINGS:
                configured(name)
                start = time.process_time()
                graph.run(channels)
                times[kind, name].append((time.process_time() - start) / CHAIN)
    return {key: statistics.median(values) for key, values in times.items()}


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    definition = chain_definition(CHAIN)
    cleaner = {"component": "textCleaner",
               "params": {"from": "text", "into": "text", "lowercase": True}}
    graphs = {
        "Python-function node": (
            quennal.Graph(definition, {node["id"]: count for node in definition["nodes"]}),
            {"text": "x"}),
        "textCleaner node": (
            quennal.Graph(definition, {node["id"]: cleaner for node in definition["nodes"]}),
            {"text": "  Some <b>Text</b> to Clean  "}),
    }
    figures = per_step(graphs)
    for kind in graphs:
        off = figures[kind, "off"]
        row = ", ".join(f"{name} {figures[kind, name] * 1e6:.2f} µs ({figures[kind, name] / off:.2f}x)"
                        for name in SETTINGS)
        print(f"{kind}, {CHAIN}-node chain, per step: {row}")
    kept = SETTINGS["recorded"][1].kept
    print(f"records kept while recorded: {kept} ({kept / (ROUNDS * CHAIN * len(graphs)):.0f} per step)")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
