"""textCleaner and documentSplitter on a 5 MB text, against plain Python.

Each side does the whole call, JSON text in and JSON text out: the engine
through run_component, the reference as a Python function that reads the same
parameter and channel texts and writes its update as JSON. Prints the best
time of each side and the ratio (reference / engine), and the time Python
takes to turn the engine's result into a str, which bounds the ratio.
"""

import json
import random
import sys
import time

import quennal

SIZE = 5 * 1024 * 1024
WORDS = ["The", "quick", "BROWN", "fox", "jumps", "over", "lazy", "dogs", "été", "Über",
         "naïve", "ΟΔΟΣ", "東京", "data", "engine", "graph", "42", "x1"]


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


def split_sentences(text, size, overlap):
    sentences, chunks, start = segment_sentences(text), [], 0
    while sentences:
        chunks.append(" ".join(sentences[start:start + size]))
        if start + size >= len(sentences):
            break
        start += size - overlap
    return chunks


def python_component(function):
    def run(params_json, channels_json):
        params, channels = json.loads(params_json), json.loads(channels_json)
        update = {params["into"]: function(channels.get(params["from"], ""), params)}
        return json.dumps(update, ensure_ascii=False, separators=(",", ":"))
    return run


REFERENCES = {
    "textCleaner": python_component(lambda text, _: clean_text(text)),
    "documentSplitter": python_component(
        lambda text, p: split_sentences(text, p["size"], p.get("overlap", 0))),
}

CASES = [
    ("textCleaner", {"from": "text", "into": "out", "lowercase": True, "stripHtml": True,
                     "collapseWhitespace": True, "trim": True}),
    ("documentSplitter", {"from": "text", "into": "out", "by": "sentences", "size": 4,
                          "overlap": 1}),
]


def best_time(call, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    text = sample_text(SIZE)
    print(f"text: {len(text.encode())} bytes, {len(text)} characters")
    channels_json = json.dumps({"text": text}, ensure_ascii=False)
    for kind, params in CASES:
        params_json = json.dumps(params)
        engine_time, engine_result = best_time(
            lambda: quennal.run_component(kind, params_json, channels_json), 5)
        reference_time, reference_result = best_time(
            lambda: REFERENCES[kind](params_json, channels_json), 3)
        if json.loads(engine_result) != json.loads(reference_result):
            sys.exit(f"{kind}: engine and reference disagree")
        # The module hands its result back as UTF-8 that Python decodes into
        # a str: a floor for the engine's time that no engine work removes.
        result_bytes = engine_result.encode()
        decode_time, _ = best_time(result_bytes.decode, 5)
        print(f"{kind:17} engine {engine_time * 1000:8.1f} ms   "
              f"python {reference_time * 1000:8.1f} ms   "
              f"ratio {reference_time / engine_time:6.1f}x   "
              f"(result to str {decode_time * 1000:5.1f} ms: "
              f"ratio at most {reference_time / decode_time:6.1f}x)")

if __name__ == "__main__":
    main()
