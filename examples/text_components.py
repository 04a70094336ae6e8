"""A chain of text components: each step's output feeds the next."""

import json

import quennal

SAMPLE = """<h1>Release notes</h1>
<p>The   engine is FAST.   It splits, cleans and detects text!</p>
<p>Is it ready? Yes &amp; it ships today.</p>"""


def run(kind, params, channels):
    update = json.loads(quennal.run_component(kind, json.dumps(params), json.dumps(channels)))
    print(f"{kind}: {json.dumps(update, ensure_ascii=False)}")
    return update


text = run("htmlToText", {"from": "html", "into": "text"}, {"html": SAMPLE})["text"]
clean = run("textCleaner", {"from": "text", "into": "clean", "lowercase": True,
                            "collapseWhitespace": True, "trim": True}, {"text": text})["clean"]
run("documentSplitter", {"from": "clean", "into": "chunks", "by": "sentences", "size": 2,
                         "overlap": 1}, {"clean": clean})
run("sentenceWindowSplitter", {"from": "clean", "into": "windows", "windowSize": 2, "stride": 2},
    {"clean": clean})
run("truncator", {"from": "clean", "into": "short", "maxChars": 24}, {"clean": clean})
run("regexExtractor", {"from": "clean", "into": "found", "pattern": "it", "all": True},
    {"clean": clean})
run("languageDetector", {"from": "clean", "into": "lang", "confidenceInto": "confidence"},
    {"clean": clean})
run("csvParser", {"from": "csv", "into": "rows"}, {"csv": "kind,steps\ntext,8\nretrieval,5"})
