"""How the durable checkpoint stores grow with a run, through quennal.Graph.

A chat: one Python node appends a 1 KB message to an appended list per step,
1,000 steps in one run. Per store (SQLite, and PostgreSQL on a throwaway
server from tests/support): the mean per-step wall and process CPU time of
steps 900-1,000 over that of steps 1-100 (goal <= 1.5x), and the store's
bytes after the run over the bytes of the messages (goal <= 3x). Then 100
steps of a small changing channel beside an unchanged 1 MB document: the
store's bytes (goal <= 3 MB). Then a 60 MiB reply saved in one step, in a
fresh process per store: peak RSS over the reply's size (goal <= 4x).

Beside them, the same work as a plain Python loop writing each
step's message (or the document once and the small value per step) with
sqlite3, one transaction per step, in the same journal mode (WAL, synchronous
NORMAL) as the engine's SQLite store.

SQLite bytes are the database's pages (WAL frames included); PostgreSQL
bytes are the checkpoint tables' total relation sizes (indexes and TOAST
included; the document run's, what it added to them).

Run: PYTHONPATH=build/python python3 bench/store_growth.py [--quick]
"""

import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import quennal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from postgres_server import PostgresServer  # noqa: E402

QUICK = "--quick" in sys.argv
STEPS = 300 if QUICK else 1000
WINDOW = 30 if QUICK else 100
MESSAGE = 1024
DOC = 1 << 20
DOC_STEPS = 100
REPLY = 60 << 20


def loop_graph(store, steps, node):
    definition = {
        "id": "bench", "version": "1", "name": "growth", "recursionLimit": steps + 10,
        "channels": {"messages": {"type": "list", "reducer": "append"}}, "entryNodeId": "say",
        "nodes": [{"id": "say", "type": "action", "label": "say"}], "edges": [],
    }
    return quennal.Graph(definition, {"say": node}, checkpointer=store)


def message(i):
    return f"{i:08d}".ljust(MESSAGE, "m")


def timed_chat(store, thread):
    """Per-step (wall, cpu) seconds of a chat of STEPS steps, taken by the node itself."""
    marks = []

    def say(channels):
        marks.append((time.perf_counter(), time.process_time()))
        i = len(marks) - 1
        if i + 1 < STEPS:
            return quennal.Command(update={"messages": [message(i)]}, goto="say")
        return {"messages": [message(i)]}

    loop_graph(store, STEPS, say).run({}, thread_id=thread)
    return [(b[0] - a[0], b[1] - a[1]) for a, b in zip(marks, marks[1:])]


def document():
    """1 MB of hex digits from a fixed seed: text no store's compression shrinks much."""
    return random.Random(7).randbytes(DOC // 2).hex()


def doc_run(store, thread):
    def step(channels):
        count = channels.get("count") or 0
        if count + 1 < DOC_STEPS:
            return quennal.Command(update={"count": count + 1}, goto="say")
        return {"count": count + 1}

    loop_graph(store, DOC_STEPS, step).run({"doc": document()}, thread_id=thread)


def windows(steps):
    """The mean per-step (wall, cpu) in us of the first window and of the last."""
    def mean(rows):
        return tuple(sum(r[k] for r in rows) / len(rows) * 1e6 for k in (0, 1))
    return mean(steps[:WINDOW]), mean(steps[-WINDOW:])


def sqlite_bytes(path):
    with sqlite3.connect(path) as db:
        pages = db.execute("PRAGMA page_count").fetchone()[0]
        size = db.execute("PRAGMA page_size").fetchone()[0]
    return pages * size


def plain_db(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    return db


def plain_chat(path):
    """The chat's messages written by a plain loop, one transaction a step."""
    db = plain_db(path)
    db.execute("CREATE TABLE messages (thread TEXT, step INTEGER, message TEXT,"
               " PRIMARY KEY (thread, step))")
    steps = []
    mark = (time.perf_counter(), time.process_time())
    for i in range(STEPS):
        with db:
            db.execute("INSERT INTO messages VALUES (?, ?, ?)", ("t", i, message(i)))
        now = (time.perf_counter(), time.process_time())
        steps.append((now[0] - mark[0], now[1] - mark[1]))
        mark = now
    db.close()
    return steps


def plain_doc(path):
    db = plain_db(path)
    db.execute("CREATE TABLE doc (thread TEXT PRIMARY KEY, doc TEXT)")
    db.execute("CREATE TABLE counts (thread TEXT, step INTEGER, count INTEGER)")
    with db:
        db.execute("INSERT INTO doc VALUES (?, ?)", ("t", document()))
    for i in range(DOC_STEPS):
        with db:
            db.execute("INSERT INTO counts VALUES (?, ?, ?)", ("t", i, i + 1))
    db.close()


def postgres_bytes(server):
    env = dict(os.environ, PGPASSWORD=server.password)
    query = ("SELECT pg_total_relation_size('quennal_checkpoints')"
             " + pg_total_relation_size('quennal_channel_values')")
    command = [os.path.join(server.bin, "psql"), "-h", "127.0.0.1", "-p", str(server.port),
               "-U", "quennal", "-d", "postgres", "-tAc", query]
    if os.geteuid() == 0:
        command = ["runuser", "-u", "nobody", "--"] + command
    return int(subprocess.run(command, capture_output=True, text=True, env=env,
                              check=True).stdout.strip())


REPLY_SCRIPT = """
import resource, sys, quennal
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
definition = {"id": "r", "version": "1", "name": "reply", "channels": {},
              "entryNodeId": "say", "nodes": [{"id": "say", "type": "action", "label": "say"}],
              "edges": []}
graph = quennal.Graph(definition, {"say": lambda channels: {"reply": "r" * %d}},
                      checkpointer=sys.argv[1])
before = peak()
graph.run({}, thread_id="reply")
print(peak() - before)
"""


def reply_peak(store):
    """Peak RSS a run adds while a node's 60 MiB reply is saved, over the reply's size."""
    done = subprocess.run([sys.executable, "-c", REPLY_SCRIPT % REPLY, store],
                          capture_output=True, text=True, check=True)
    return int(done.stdout.strip()) / REPLY


def main():
    tag = f"growth-{os.getpid()}"
    rows = []  # name, chat windows, chat bytes, doc run bytes, reply peak
    with tempfile.TemporaryDirectory() as folder:
        chat_db = os.path.join(folder, "chat.db")
        doc_db = os.path.join(folder, "doc.db")
        chat = windows(timed_chat(chat_db, tag))
        doc_run(doc_db, tag)
        rows.append(("sqlite", chat, sqlite_bytes(chat_db), sqlite_bytes(doc_db),
                     reply_peak(os.path.join(folder, "reply.db"))))
        with PostgresServer() as server:
            chat = windows(timed_chat(server.url, tag))
            chat_bytes = postgres_bytes(server)
            doc_run(server.url, tag + "-doc")
            rows.append(("postgres", chat, chat_bytes, postgres_bytes(server) - chat_bytes,
                         reply_peak(server.url)))
        plain_steps = plain_chat(os.path.join(folder, "plain.db"))
        plain_doc(os.path.join(folder, "plain-doc.db"))
        rows.append(("plain sqlite3 loop", windows(plain_steps),
                     sqlite_bytes(os.path.join(folder, "plain.db")),
                     sqlite_bytes(os.path.join(folder, "plain-doc.db")), None))
    load = os.getloadavg()
    messages = STEPS * MESSAGE
    print(f"store growth: {STEPS}-step chat of {MESSAGE}-byte messages (windows: steps 1-{WINDOW}"
          f" and the last {WINDOW}); {DOC_STEPS} steps beside a {DOC >> 20} MB document; a "
          f"{REPLY >> 20} MiB reply")
    print(f"python {sys.version.split()[0]} ({sys.executable}); "
          f"load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'store':<19} {'first us wall/cpu':>18} {'last us wall/cpu':>17} "
          f"{'last/first wall/cpu':>20} {'bytes/msgs':>10} {'doc run':>9} {'reply peak':>10}")
    for name, (first, last), chat_bytes, doc_bytes, reply in rows:
        reply_text = f"{reply:9.2f}x" if reply is not None else f"{'-':>10}"
        print(f"{name:<19} {first[0]:8.0f} / {first[1]:6.0f} {last[0]:8.0f} / {last[1]:6.0f} "
              f"{last[0] / first[0]:10.2f}x / {last[1] / first[1]:4.2f}x "
              f"{chat_bytes / messages:9.2f}x {doc_bytes / 1e6:6.2f} MB {reply_text}")
    print("goals: last/first <= 1.5x; bytes/messages <= 3x; doc run <= 3 MB; reply peak <= 4x"
          " (what a run adds to the process's peak RSS over the reply's size)")


if __name__ == "__main__":
    main()
