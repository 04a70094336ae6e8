"""The text kinds on 5.9 MB of mixed-script text, against plain Python.

Each side does the whole call, JSON text in and JSON text out, timed in CPU
time of the process: the engine through run_component, the reference as a
Python function that reads the same parameter and channel texts and writes
its update as JSON. Prints, per kind, the best time of each side and the
ratio (reference / engine) beside its goal, and the time Python's own UTF-8
decoder takes to make the engine's result into a str. Then the throughput of
a component that passes the text through unchanged (textCleaner with every
step off). The load average is printed first and last: on a shared machine
the ratios move with it. Names of rows given as arguments run only those.
"""

import json
import os
import random
import sys
import time

import quennal

SIZE = 5 * 1024 * 1024
WORDS = ["The", "quick", "BROWN", "fox", "jumps", "over", "lazy", "dogs", "été", "Über",
         "naïve", "ΟΔΟΣ", "東京", "data", "engine", "graph", "42", "x1"]
RATIO_GOAL = 20.0
PASS_THROUGH_GOAL_MB_S = 1000.0


def sample_text(size):
    rng = random.Random(5)
    parts, length = [], 0
    while length < size:
        words = [rng.choice(WORDS) for _ in range(rng.randint(4, 14))]
        if rng.random() < 0.3:
            words[rng.randrange(len(words))] = "<b>" + rng.choice(WORDS) + "</b>"
        sentence = "  ".join(words) if rng.random() < 0.2 else " ".join(words)
        sentence += rng.choice([". ", "! ", "? ", ".\n", " \t"])
        parts.append(sentence)
        length += len(sentence)
    return "".join(parts)


# The reference: the same behaviour, written plainly in Python.

def strip_html_tags(text):
    out, in_tag = [], False
    for ch in text:
        if ch == "<":
            in_tag = True
        elif ch == ">":
            in_tag = False
        elif not in_tag:
            out.append(ch)
    return "".join(out)


def clean_text(text):
    text = strip_html_tags(text)
    text = text.lower()
    text = " ".join(text.split())
    return text.strip()


def html_to_text(text):
    text = strip_html_tags(text)
    for entity, character in (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&amp;", "&")):
        text = text.replace(entity, character)
    return text


def segment_sentences(text):
    sentences, start = [], 0
    for i, ch in enumerate(text):
        if ch in ".!?":
            piece = text[start:i + 1].strip()
            if piece:
                sentences.append(piece)
            start = i + 1
    rest = text[start:].strip()
    if rest:
        sentences.append(rest)
    return sentences


def windows(items, size, step):
    chunks, start = [], 0
    while items:
        chunks.append(items[start:start + size])
        if start + size >= len(items):
            break
        start += step
    return chunks


def split_sentences(text, p):
    size = p["size"]
    return [" ".join(w) for w in windows(segment_sentences(text), size, size - p.get("overlap", 0))]


def split_chars(text, p):
    size = p["size"]
    return windows(text, size, size - p.get("overlap", 0))


def sentence_windows(text, p):
    return [" ".join(w) for w in windows(segment_sentences(text), p["windowSize"], p["stride"])]


def python_component(function):
    def run(params_json, channels_json):
        params, channels = json.loads(params_json), json.loads(channels_json)
        update = {params["into"]: function(channels.get(params["from"], ""), params)}
        return json.dumps(update, ensure_ascii=False, separators=(",", ":"))
    return run


IO = {"from": "text", "into": "out"}
CASES = [
    ("textCleaner", "textCleaner",
     {**IO, "lowercase": True, "stripHtml": True, "collapseWhitespace": True, "trim": True},
     lambda text, _: clean_text(text)),
    ("htmlToText", "htmlToText", IO, lambda text, _: html_to_text(text)),
    ("sentence splitting", "documentSplitter", {**IO, "by": "sentences", "size": 4, "overlap": 1},
     split_sentences),
    ("character splitting", "documentSplitter", {**IO, "by": "chars", "size": 500, "overlap": 50},
     split_chars),
    ("sentence windows", "sentenceWindowSplitter", {**IO, "windowSize": 3, "stride": 1},
     sentence_windows),
]


def best_time(call, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.process_time()
        result = call()
        best = min(best, time.process_time() - start)
    return best, result


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def main():
    only = set(sys.argv[1:])
    text = sample_text(SIZE)
    size = len(text.encode())
    print(f"text: {size} bytes, {len(text)} characters; {load()}")
    channels_json = json.dumps({"text": text}, ensure_ascii=False)
    for row, kind, params, function in CASES:
        if only and row not in only:
            continue
        params_json = json.dumps(params)
        engine_time, engine_result = best_time(
            lambda: quennal.run_component(kind, params_json, channels_json), 5)
        reference_time, reference_result = best_time(
            lambda: python_component(function)(params_json, channels_json), 3)
        if json.loads(engine_result) != json.loads(reference_result):
            sys.exit(f"{row}: engine and reference disagree")
        decode_time, _ = best_time(engine_result.encode().decode, 5)
        print(f"{row:20} engine {engine_time * 1000:7.1f} ms   "
              f"python {reference_time * 1000:7.1f} ms   "
              f"ratio {reference_time / engine_time:5.1f}x (goal >= {RATIO_GOAL:.0f}x)   "
              f"[Python's UTF-8 decoder on the result: {decode_time * 1000:5.1f} ms]")
    params_json = json.dumps(IO)
    engine_time, engine_result = best_time(
        lambda: quennal.run_component("textCleaner", params_json, channels_json), 7)
    if json.loads(engine_result) != {"out": text}:
        sys.exit("pass-through: the text came back changed")
    print(f"{'pass-through':20} textCleaner, every step off: {engine_time * 1000:.1f} ms, "
          f"{size / engine_time / 1e6:.0f} MB/s (goal >= {PASS_THROUGH_GOAL_MB_S:.0f} MB/s)")
    print(load())


if __name__ == "__main__":
    main()
