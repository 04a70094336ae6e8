"""Crafted input against the paths that used to grow quadratically: time against input size.

Two families, each timed at growing sizes beside an ordinary input of the same size, so a
quadratic path shows as a ratio that grows with the size (a linear one keeps it flat):

- ids that all collide under the standard library's string hash (a seed-independent multicollision
  of its MurmurHash-based _Hash_bytes: 16-byte units whose hashed words differ only in the top bit
  cancel in pairs), through validate_graph_json, compile_graph_yaml and mergeRanker;
- literal search with a long pattern that almost matches everywhere ('aaa…ab' in 'aaa…a'),
  through regexExtractor, the router's "contains" and metadataFilter's "contains".

Times are process CPU time (best of a few runs). Run:
    PYTHONPATH=build/python python3 bench/hostile.py [--quick]
"""

import json
import os
import random
import sys
import time

import quennal

MASK = (1 << 64) - 1
MUL = (0xC6A4A793 << 32) + 0x5BD1E995
MUL_INVERSE = pow(MUL, -1, 1 << 64)
TOP = 1 << 63


def shift_mix(v):
    return v ^ (v >> 47)


def hashed_word(k):
    return shift_mix(k * MUL & MASK) * MUL & MASK


def word_for(hashed):
    return shift_mix(hashed * MUL_INVERSE & MASK) * MUL_INVERSE & MASK


# Bytes an id may hold: printable ASCII that a YAML plain scalar and a JSON string take as they
# stand, and the bytes of multi-byte UTF-8 characters (leads without narrowed ranges, and none
# that start a white-space or byte-order character).
SAFE_ASCII = [c for c in range(0x21, 0x7F) if chr(c) not in ",{}[]:#&*!|>'\"%@`\\-?"]
SAFE_ASCII_SET = frozenset(SAFE_ASCII)
LEADS = {c: 1 for c in range(0xC3, 0xE0)} | {c: 2 for c in range(0xE4, 0xED)} | {0xEE: 2} | {c: 3 for c in range(0xF1, 0xF4)}
CANDIDATES = SAFE_ASCII + list(range(0x80, 0xC0)) + list(LEADS)


def next_state(state, byte):
    """Continuation bytes still due after byte, or None when byte breaks UTF-8 here."""
    if state > 0:
        return state - 1 if 0x80 <= byte < 0xC0 else None
    if byte in LEADS:
        return LEADS[byte]
    return 0 if byte in SAFE_ASCII_SET else None


def twin_unit(rng):
    """Two sixteen-byte units of valid UTF-8 whose two words each hash (before the state update)
    to values that differ only in the top bit, so the differences cancel within the unit. The
    top-bit flip turns into adding one of two constants to the word; the first unit is built byte
    by byte with the carry of that sum, keeping both units valid UTF-8."""
    steps = [(sign * (1 << 16) * MUL_INVERSE + TOP) & MASK for sign in (1, -1)]
    while True:
        adds = [rng.choice(steps), rng.choice(steps)]
        chosen, dead_ends = [], set()

        def search(pos, carry, state_a, state_b):
            if pos == 16:
                return state_a == 0 and state_b == 0
            if pos == 8:
                carry = 0
            if (pos, carry, state_a, state_b) in dead_ends:
                return False
            d = (adds[pos // 8] >> (8 * (pos % 8))) & 0xFF
            for c in rng.sample(CANDIDATES, len(CANDIDATES)):
                total = c + d + carry
                a, b = next_state(state_a, c), next_state(state_b, total & 0xFF)
                if a is None or b is None:
                    continue
                chosen.append(c)
                if search(pos + 1, total >> 8, a, b):
                    return True
                chosen.pop()
            dead_ends.add((pos, carry, state_a, state_b))
            return False

        if not search(0, 0, 0, 0):
            continue
        words_a = [int.from_bytes(bytes(chosen[i:i + 8]), "little") for i in (0, 8)]
        words_b = [(w + add) & MASK for w, add in zip(words_a, adds)]
        if all(hashed_word(b) == hashed_word(a) ^ TOP for a, b in zip(words_a, words_b)):
            unit = lambda words: b"".join(w.to_bytes(8, "little") for w in words).decode()
            return unit(words_a), unit(words_b)


def colliding_ids(count, rng):
    """count distinct ids of one length with the same std::hash: each 16-byte unit is one of two
    pairs of words, and the top-bit differences cancel within a pair."""
    bits = max(1, (count - 1).bit_length())
    units = [twin_unit(rng) for _ in range(bits)]
    return ["".join(units[u][(i >> u) & 1] for u in range(bits)) for i in range(count)]


def plain_ids(count, length, rng):
    return [f"{i:0{length}d}" for i in range(count)]


def cpu(function, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        function()
        best = min(best, time.process_time() - start)
    return best


def graph_json(ids):
    return json.dumps({"id": "g", "version": "1", "name": "n", "channels": {},
                       "nodes": [{"id": i, "type": "tool", "label": "L"} for i in ids],
                       "edges": [], "entryNodeId": ids[0]})


def graph_yaml(ids):
    quoted = [json.dumps(i, ensure_ascii=False) for i in ids]
    lines = ["id: g", f"entryNodeId: {quoted[0]}", "nodes:"]
    lines += [f"  - {{id: {i}, type: tool, label: L}}" for i in quoted]
    return "\n".join(lines) + "\n"


def merge(ids):
    params = json.dumps({"into": "out", "fromChannels": ["a", "b"]})
    half = len(ids) // 2
    channels = json.dumps({"a": [{"id": i} for i in ids[:half]], "b": [{"id": i} for i in ids[half:]]})
    return lambda: quennal.run_component("mergeRanker", params, channels)


def collision_rows(sizes, rng):
    print("ids colliding under std::hash vs ordinary ids of the same length (CPU s)")
    print(f"{'ids':>7} {'function':<20} {'colliding':>10} {'ordinary':>10} {'ratio':>7}")
    for count in sizes:
        bad = colliding_ids(count, rng)
        good = plain_ids(count, len(bad[0]), rng)
        cases = {
            "validate_graph_json": lambda ids: (lambda: quennal.validate_graph_json(graph_json(ids))),
            "compile_graph_yaml": lambda ids: (lambda: quennal.compile_graph_yaml(graph_yaml(ids))),
            "mergeRanker": merge,
        }
        for name, make in cases.items():
            slow, fast = cpu(make(bad)), cpu(make(good))
            print(f"{count:>7} {name:<20} {slow:>10.4f} {fast:>10.4f} {slow / max(fast, 1e-9):>7.2f}")


def pattern_rows(sizes):
    print("\nliteral search: pattern 'a'*(m-1)+'b' in 'a'*n vs pattern 'b'*m (CPU s)")
    print(f"{'text':>9} {'pattern':>8} {'kind':<15} {'near miss':>10} {'plain':>10} {'ratio':>7}")
    for n in sizes:
        m = n // 16
        text = "a" * n
        near, plain = "a" * (m - 1) + "b", "b" * m

        def extractor(p):
            params = json.dumps({"from": "in", "into": "out", "pattern": p})
            return lambda: quennal.run_component("regexExtractor", params, json.dumps({"in": text}))

        def router(p):
            params = json.dumps({"from": "in", "into": "r", "defaultRoute": "d",
                                 "rules": [{"route": "a", "contains": p}]})
            return lambda: quennal.run_component("router", params, json.dumps({"in": text}))

        def metadata(p):
            params = json.dumps({"from": "in", "into": "out", "field": "t", "op": "contains", "value": p})
            return lambda: quennal.run_component("metadataFilter", params, json.dumps({"in": [{"t": text}]}))

        for name, make in (("regexExtractor", extractor), ("router", router), ("metadataFilter", metadata)):
            slow, fast = cpu(make(near)), cpu(make(plain))
            print(f"{n:>9} {m:>8} {name:<15} {slow:>10.4f} {fast:>10.4f} {slow / max(fast, 1e-9):>7.2f}")


def main():
    quick = "--quick" in sys.argv
    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    rng = random.Random(5)
    collision_rows((1_000, 4_000) if quick else (1_000, 4_000, 16_000), rng)
    pattern_rows((1 << 18, 1 << 20) if quick else (1 << 18, 1 << 20, 1 << 22))
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
