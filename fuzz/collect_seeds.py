"""Rebuilds the seed corpora of the fuzz targets from the Python tests.

Runs every test of tests/python with the module's entry functions wrapped,
and writes the arguments of each call as one seed file of the matching
target under fuzz/corpus/<target>/, named by its SHA-1. Arguments are joined
by NUL bytes; an absent optional argument is an empty field. Seeds past
MAX_SEED bytes (the tests' large inputs) would only slow the fuzzers down.
Tests that look at the functions themselves fail under the wrappers; their
report is not shown.

    PYTHONPATH=<build>/python python3 fuzz/collect_seeds.py
"""

import hashlib
import io
import os
import pathlib
import unittest

import quennal

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
MAX_SEED = 16 * 1024
# Function name -> (target name, number of arguments).
TARGETS = {
    "validate_graph_json": ("validate_graph_json", 1),
    "compile_graph_yaml": ("compile_graph_yaml", 1),
    "resolve_model": ("resolve_model", 3),
    "run_component": ("run_component", 3),
    "run_prebuilt": ("run_prebuilt", 3),
}


def seed_of(function, args, kwargs):
    parameters = function.__text_signature__.strip("()").split(", ")
    names = [p.split("=")[0] for p in parameters]
    bound = dict(zip(names, args), **kwargs)
    fields = [bound.get(name) for name in names]
    if not all(isinstance(f, (str, type(None))) for f in fields):
        return None
    try:
        return b"\0".join((f or "").encode("utf-8") for f in fields)
    except UnicodeEncodeError:
        return None


def recording(name, function, seeds):
    def call(*args, **kwargs):
        seed = seed_of(function, args, kwargs)
        if seed is not None and len(seed) <= MAX_SEED:
            seeds.setdefault(TARGETS[name][0], set()).add(seed)
        return function(*args, **kwargs)
    return call


def main():
    seeds = {}
    for name in TARGETS:
        setattr(quennal, name, recording(name, getattr(quennal, name), seeds))
    os.environ.setdefault("QUENNAL_SOURCE_DIR", str(ROOT))
    suite = unittest.defaultTestLoader.discover(str(ROOT / "tests" / "python"))
    unittest.TextTestRunner(stream=io.StringIO()).run(suite)
    for target, found in sorted(seeds.items()):
        directory = CORPUS / target
        directory.mkdir(parents=True, exist_ok=True)
        for seed in found:
            (directory / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
        print(f"{target}: {len(found)} seeds")


if __name__ == "__main__":
    main()
