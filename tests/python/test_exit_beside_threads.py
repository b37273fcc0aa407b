"""A program may end while daemon threads are inside the module: the process
exits with the program's own status (never an abort), and the database reads
afterwards as the program left it.

Each case runs a small program in a subprocess many times: a daemon thread
loops one call of the module while the main thread sleeps a moment and
exits; the interpreter then finalises with the thread inside the call."""

import subprocess
import sys

import pytest

import _quivra_sdk

PROGRAM = """
import sys, threading, time
import _quivra_sdk

db = _quivra_sdk.Database(sys.argv[1])
t = db.create_table("t")
t.add([f"apple w{i} banana" for i in range(200)])
calls = {
    "search": lambda: t.search("apple w3"),
    "sql": lambda: db.sql("SELECT COUNT(*) FROM t"),
    "sql_stream": lambda: db.sql_stream("SELECT id FROM t", batch_size=50),
    "fetch_documents": lambda: db.fetch_documents("t", list(range(60))),
}
call = calls[sys.argv[2]]

def loop():
    while True:
        call()

threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""

RUNS = 12  # the abort came in most runs of a case
AT_ONCE = 4


@pytest.mark.parametrize("call", ["search", "sql", "sql_stream", "fetch_documents"])
def test_exit_with_a_daemon_thread_inside_a_call(tmp_path, call):
    statuses = []
    for first in range(0, RUNS, AT_ONCE):
        runs = [
            subprocess.Popen(
                [sys.executable, "-c", PROGRAM, str(tmp_path / f"db{i}"), call],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
            )
            for i in range(first, min(first + AT_ONCE, RUNS))
        ]
        for run in runs:
            _, err = run.communicate(timeout=120)
            statuses.append((run.returncode, err.decode(errors="replace")[-300:]))
    assert [status for status, _ in statuses] == [3] * RUNS, statuses
    for i in range(RUNS):
        db = _quivra_sdk.Database(str(tmp_path / f"db{i}"))
        assert db.sql("SELECT COUNT(*) AS n FROM t").to_pandas()["n"] == [200.0]
        assert db.table("t").search("w3").to_pandas()["id"] == [3]
