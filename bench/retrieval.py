"""bm25Retriever through run_component against a pure-Python BM25 of the same formula.

Each engine figure is one whole call: the parameter text in (documents included), one pass
over the documents that counts the query's terms, the scoring and the result text out. The Python reference starts from the documents
already parsed and does the same work: tokenise, document frequencies, score, top k.
keywordRetriever and retriever are timed at the largest size, beside json.loads of the same
parameter text for scale. Times are process CPU time (medians), which a busy shared machine
disturbs less than wall time; everything runs on the calling thread.

Run: PYTHONPATH=build/python python3 bench/retrieval.py [--quick]
"""

import json
import math
import os
import random
import re
import statistics
import sys
import time
from collections import Counter

import quennal

SIZES = (1_000, 10_000, 50_000)
WORDS_PER_DOC = 150
TOP_K = 10
QUERY = "Which river valley grew wheat before the northern harbour opened"
TOKEN = re.compile(r"[^\W_]+")


def make_vocabulary(rng, size=20_000):
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set(QUERY.lower().split())
    while len(words) < size:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(2, 10))))
    return sorted(words)


def make_docs(count, seed=11):
    """Documents of about 150 words, drawn with Zipf-like frequencies, in sentences."""
    rng = random.Random(seed)
    vocabulary = make_vocabulary(rng)
    weights = [1.0 / rank for rank in range(1, len(vocabulary) + 1)]
    rng.shuffle(vocabulary)
    docs = []
    for number in range(count):
        words = rng.choices(vocabulary, weights, k=WORDS_PER_DOC)
        sentences = [" ".join(words[i:i + 12]).capitalize() for i in range(0, len(words), 12)]
        docs.append({"id": f"doc-{number}", "content": ". ".join(sentences) + "."})
    return docs


def tokenize(text):
    return [token.lower() for token in TOKEN.findall(text)]


def python_bm25(docs, query, k, k1=1.2, b=0.75):
    doc_tokens = [tokenize(doc["content"]) for doc in docs]
    df = Counter()
    for tokens in doc_tokens:
        df.update(set(tokens))
    n = max(len(docs), 1)
    avgdl = sum(len(tokens) for tokens in doc_tokens) / len(docs) if docs else 0.0
    terms = tokenize(query)
    scores = []
    for tokens in doc_tokens:
        tf = Counter(tokens)
        norm = 1 - b + b * (len(tokens) / max(avgdl, 1.0))
        score = 0.0
        for term in terms:
            if tf[term]:
                idf = math.log((n - df[term] + 0.5) / (df[term] + 0.5) + 1)
                score += ((k1 + 1) * tf[term]) * idf / (k1 * norm + tf[term])
        scores.append(score)
    order = sorted(range(len(docs)), key=lambda i: -scores[i])[:k]
    return [{"id": docs[i]["id"], "content": docs[i]["content"], "score": scores[i]} for i in order]


def median_seconds(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.process_time()
        function()
        times.append(time.process_time() - start)
    return statistics.median(times)


def params_text(docs, **extra):
    return json.dumps({"query": QUERY, "into": "hits", "k": TOP_K, "docs": docs, **extra})


def check_same_ranking(engine_text, reference):
    engine = json.loads(engine_text)["hits"]
    assert [hit["id"] for hit in engine] == [hit["id"] for hit in reference], "rankings differ"
    for ours, theirs in zip(engine, reference):
        assert math.isclose(ours["score"], theirs["score"], rel_tol=1e-12), (ours, theirs)


def main():
    quick = "--quick" in sys.argv
    sizes = SIZES[:2] if quick else SIZES
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print(f"bm25Retriever, k={TOP_K}, {WORDS_PER_DOC} words per document")
    print(f"{'docs':>8} {'engine ms':>10} {'python ms':>10} {'speed-up':>9} {'engine us/doc':>14}")
    params = None
    for size in sizes:
        docs = make_docs(size)
        params = params_text(docs)
        call = lambda: quennal.run_component("bm25Retriever", params, "{}")
        check_same_ranking(call(), python_bm25(docs, QUERY, TOP_K))
        repeats = 3 if size >= 50_000 else 7
        engine = median_seconds(call, repeats)
        reference = median_seconds(lambda: python_bm25(docs, QUERY, TOP_K), max(1, repeats // 2))
        print(f"{size:>8} {engine * 1e3:>10.1f} {reference * 1e3:>10.1f} {reference / engine:>8.1f}x"
              f" {engine / size * 1e6:>14.2f}")
    print("goal: >= 30x at 10,000 documents; us/doc roughly flat (linear growth)")
    print()
    size = sizes[-1]
    print(f"other retrievers at {size} documents (whole call, median)")
    load = median_seconds(lambda: json.loads(params), 3)
    for kind in ("bm25Retriever", "keywordRetriever", "retriever"):
        seconds = median_seconds(lambda: quennal.run_component(kind, params, "{}"), 3)
        print(f"  {kind:<17} {seconds * 1e3:8.1f} ms  ({seconds / load:4.2f}x json.loads of the same text)")
    print(f"  {'json.loads':<17} {load * 1e3:8.1f} ms")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
