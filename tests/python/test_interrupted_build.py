"""Index builds and bulk ingests cut short while another process holds the
database open.

A writer's `COMPACT TABLE t FULL` is cut short in its index build: the merged
segment is published, its side files not yet written, and the build status
reads "building" (the state a SIGKILL at that moment leaves; here made
deterministically from a finished run). Another process has held the
database open all along, so no open has the directory to itself and none
repairs it. Then:
- the searches of the restarted writer and of the other process answer (no
  "index build in progress" for a build whose builder is gone), with every
  row;
- the restarted writer's next write completes the build: the status reads
  "ready" and the merged segment has its side files again.

A bulk ingest whose process is SIGKILLed between two add_arrow batches, while
another process holds the database open: its segments are listed, their
side files never written (the index builds it asked for between batches
were refused: they wait for the finish). Every search of the table, by a fresh object and
by the holder, in every form, raises rather than answering no rows ("bulk
ingest in progress" while the ingesting process lives, the interrupted
build's text once it is gone), the rows are counted, and the next write
completes the build."""

import glob
import json
import os
import re
import selectors
import signal
import subprocess
import sys

import _quivra_sdk
import pytest

# Generous: the searches answer at once; this only bounds a hang.
ANSWER_TIMEOUT = 120

HOLDER = r"""
import json, sys
import _quivra_sdk
db = _quivra_sdk.Database(sys.argv[1])
t = db.table("t")
print("ready", flush=True)
for line in sys.stdin:
    word = line.strip()
    if word == "quit":
        break
    try:
        found = [int(i) for i in t.search(word, strategy="bm25", top_k=10).to_pandas()["id"]]
        print(json.dumps({"ids": found}), flush=True)
    except Exception as error:
        print(json.dumps({"error": f"{type(error).__name__}: {error}"}), flush=True)
"""

ROWS = 60


def word(n):
    return f"row{n}x"


class Holder:
    """Another process that holds the database open and searches on demand."""

    def __init__(self, path):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.read() == "ready"

    def read(self):
        # The answer comes at once; the timeout only ends a hang.
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            assert selector.select(ANSWER_TIMEOUT), "the holder did not answer"
        return self.process.stdout.readline().strip()

    def search(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return json.loads(self.read())

    def close(self):
        try:
            self.process.communicate("quit\n", timeout=ANSWER_TIMEOUT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.communicate()


def test_a_build_cut_short_beside_a_reader_refuses_no_search_and_the_next_write_completes_it(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    t = db.create_table("t")
    for first in range(0, ROWS, 20):
        t.add([{"text": f"{word(n)} shared"} for n in range(first, first + 20)])
    del t, db

    holder = Holder(path)
    try:
        assert holder.search(word(7)) == {"ids": [7]}
        # The writer's full compaction, cut short in its index build.
        writer = _quivra_sdk.Database(path)
        assert writer.sql("COMPACT TABLE t FULL").startswith("ok: compacted t merges=1")
        del writer
        indexes = os.path.join(path, "t", "indexes")
        with open(os.path.join(path, "t", "manifest.json")) as f:
            merged = json.load(f)["segments"]
        assert len(merged) == 1
        stem = merged[0][: -len(".parquet")]
        side_files = glob.glob(os.path.join(indexes, stem + ".*"))
        assert side_files
        for side in side_files:
            os.remove(side)
        with open(os.path.join(indexes, "build_status.json"), "w") as f:
            json.dump({"state": "building", "phase": "segment_bm25", "segments_done": 0, "segments_total": 1,
                       "updated_unix_secs": 1, "segment_phase_only": True}, f, indent=2)

        restarted = _quivra_sdk.Database(path)
        t = restarted.table("t")
        assert restarted.index_build_status("t").state == "building"
        for n in (0, 33, ROWS - 1):
            assert list(t.search(word(n), strategy="bm25", top_k=10).to_pandas()["id"]) == [n]
            assert holder.search(word(n)) == {"ids": [n]}
        assert restarted.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == ROWS

        # The next write completes the build.
        assert t.add([{"text": f"{word(ROWS)} shared"}]) == 1
        assert restarted.index_build_status("t").state == "ready"
        assert sorted(os.path.basename(p) for p in glob.glob(os.path.join(indexes, stem + ".*"))) == \
            sorted(os.path.basename(p) for p in side_files)
        assert list(t.search(word(ROWS), strategy="bm25", top_k=10).to_pandas()["id"]) == [ROWS]
        assert holder.search(word(5)) == {"ids": [5]}
        del t, restarted
    finally:
        holder.close()


BULK_INGEST = r"""
import sys
import pyarrow as pa
import _quivra_sdk
db = _quivra_sdk.Database(sys.argv[1])
t = db.table("t")
db.begin_bulk_ingest("t")
builds = (("resume_index_build", lambda: db.resume_index_build("t", False)),
          ("reindex", lambda: db.reindex("t")),
          ("CREATE INDEX", lambda: db.sql("CREATE INDEX i ON t (text) USING bm25")))
for b in range(int(sys.argv[2])):
    t.add_arrow(pa.table({"text": [f"bulk{b}x{i}x shared" for i in range(int(sys.argv[3]))]}))
    if b == 0:
        for name, build in builds:
            try:
                build()
                print(f"{name}: taken", flush=True)
            except (OSError, ValueError) as error:
                print(f"{name}: {type(error).__name__}: {error}", flush=True)
    print(f"batch {b}", flush=True)
    sys.stdin.readline()  # the next batch waits for the parent, which kills this process instead
"""

BATCHES = 3
BATCH_ROWS = 1000


def test_a_bulk_ingest_killed_between_batches_beside_a_reader_raises_until_the_next_write(tmp_path):
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t").add([{"text": "before shared"}])
    del db

    holder = Holder(path)
    ingest = None
    try:
        assert holder.search("before") == {"ids": [0]}
        ingest = subprocess.Popen([sys.executable, "-c", BULK_INGEST, path, str(BATCHES), str(BATCH_ROWS)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for b in range(BATCHES):
            if b > 0:
                ingest.stdin.write("next\n")
                ingest.stdin.flush()
            else:
                # A build in the middle would mark the table ready while the
                # batches after it are in no index: each waits for the finish.
                for name, kind in (("resume_index_build", "OSError"), ("reindex", "ValueError"),
                                   ("CREATE INDEX", "ValueError")):
                    assert ingest.stdout.readline().strip() == f"{name}: {kind}: bulk ingest in progress for table t"
            assert ingest.stdout.readline().strip() == f"batch {b}"

        def searches(db):
            t = db.table("t")
            yield "search", lambda: t.search("bulk1x7x", strategy="bm25", top_k=10)
            yield "dense search", lambda: t.search("bulk1x7x", strategy="dense", query_vector=[1.0, 0.0])
            yield "sql", lambda: db.sql("SELECT id FROM t SPARSE SEARCH text BM25('bulk1x7x')")
            yield "sql_stream", lambda: list(db.sql_stream("SELECT id FROM t SPARSE SEARCH text BM25('shared')",
                                                            batch_size=5))

        def expect_refused(db, text):
            for name, run in searches(db):
                with pytest.raises((RuntimeError, ValueError)) as refused:
                    run()
                assert re.fullmatch(text, str(refused.value)), (name, str(refused.value))
            assert re.fullmatch(text, holder.search("bulk1x7x")["error"].split(": ", 1)[1])

        # While the ingest runs (between two batches), a search of any object
        # is refused as the ingesting object's own are.
        beside = _quivra_sdk.Database(path)
        expect_refused(beside, "bulk ingest in progress for table t")
        del beside

        ingest.send_signal(signal.SIGKILL)
        ingest.wait()
        interrupted = (r"index build of table t was interrupted: (seg_\d+\.parquet, ){2}seg_\d+\.parquet have "
                       r"no BM25 index files until the next write completes the build")
        fresh = _quivra_sdk.Database(path)
        assert fresh.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 1 + BATCHES * BATCH_ROWS
        expect_refused(fresh, interrupted)

        # The next write, of any table, completes the build.
        fresh.create_table("other").add([{"text": "other"}])
        t = fresh.table("t")
        found = list(t.search("bulk1x7x", strategy="bm25", top_k=10).to_pandas()["id"])
        assert len(found) == 1
        assert list(fresh.sql("SELECT id FROM t SPARSE SEARCH text BM25('bulk1x7x')").to_pandas()["id"]) == found
        assert holder.search("bulk1x7x") == {"ids": found}
        assert holder.search("before") == {"ids": [0]}
        del t, fresh
    finally:
        if ingest is not None:
            if ingest.poll() is None:
                ingest.kill()
            ingest.wait()
            ingest.stdin.close()
            ingest.stdout.close()
        holder.close()
