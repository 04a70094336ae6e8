"""Retrieval-augmented answering with quennal components, one run_component call per step.

Split a small text into documents, retrieve with BM25 and keywords, fuse the two rankings,
build a prompt and an answer with its sources, and score the answer against an expected one.

Run: PYTHONPATH=build/python python3 examples/rag_pipeline.py
"""

import json
import pathlib

import quennal


def run(kind, params, channels):
    """One component call: parameters and channels in, the channel updates out."""
    return json.loads(quennal.run_component(kind, json.dumps(params), json.dumps(channels)))


text = (pathlib.Path(__file__).parent / "data" / "rivers.txt").read_text(encoding="utf-8")
question = "How does the valley's wheat leave the harbour?"

# 1. Split the text into documents of two sentences each.
pieces = run("documentSplitter", {"from": "text", "into": "pieces", "by": "sentences", "size": 2},
             {"text": text})["pieces"]
docs = [{"id": f"doc-{number}", "content": piece} for number, piece in enumerate(pieces, 1)]

# 2. Retrieve with two rankers; the query comes from the "question" channel.
channels = {"question": question}
bm25 = run("bm25Retriever", {"query": "question", "into": "bm25", "k": 3, "docs": docs}, channels)
keyword = run("keywordRetriever", {"query": "question", "into": "keyword", "k": 3, "docs": docs}, channels)

# 3. Fuse the two rankings by reciprocal rank.
fused = run("mergeRanker", {"into": "context", "k": 2, "fromChannels": ["bm25", "keyword"]},
            {**bm25, **keyword})["context"]
for hit in fused:
    print(f"{hit['id']}  fused score {hit['score']:.4f}  {hit['content']}")

# 4. The prompt a model would receive.
prompt = run("promptBuilder",
             {"template": "Answer from the context.\nContext: {{context}}\nQuestion: {{question}}", "into": "prompt"},
             {"context": [hit["content"] for hit in fused], "question": question})["prompt"]
print("\n" + prompt)

# 5. No model here: the best passage's last sentence stands in for its reply.
reply = fused[0]["content"].split(". ")[-1]
answer = run("answerBuilder", {"from": "reply", "into": "answer", "contextFrom": "context"},
             {"reply": reply, "context": fused})["answer"]
print("\n" + answer)

# 6. Score the answer against the expected one.
score = run("evaluator", {"expectedFrom": "expected", "actualFrom": "actual", "into": "f1", "passInto": "pass"},
            {"expected": "Most of the valley's wheat leaves by ship from the harbour.", "actual": reply})
print(f"\ntoken F1 {score['f1']:.2f}, pass: {score['pass']}")
