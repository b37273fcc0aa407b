"""A database directory that this process may only read: after a session of
adds, a delete and a compaction closed cleanly, a process that may not write
the directory opens it (reload on and off): counts and searches answer, no
file changes (bytes, modification times and the set of files), and a write
raises an error that names the directory.

The reading process runs apart, with write permission taken away from the
directory tree: as an ordinary user that is the permission bits; as root
(whom permission bits do not stop) the child also gives up the capabilities
that let root pass them, or runs as the user nobody. The tests skip only when
neither can be arranged."""

import ctypes
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

import _quivra_sdk

DIM = 8
DOCS = 120
DELETED = [3, 4, 50]

READER = r"""
import json, sys
import _quivra_sdk
path = sys.argv[1]
out = {}
for reload in (True, False):
    db = _quivra_sdk.connect(path, reload=reload)
    t = db.table("t")
    answers = {
        "count": int(db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0]),
        "bm25": [[int(i) for i in t.search(f"unique{n}x", strategy="bm25", top_k=3).to_pandas()["id"]]
                 for n in (7, 3, 100)],
        "scan": sorted(int(i) for i in db.sql("SELECT id FROM t LIMIT 100000").to_pandas()["id"]),
        "fetched": sorted(db.fetch_documents("t", [0, 7, 3]).keys()),
    }
    if reload:
        answers["dense"] = [int(i) for i in t.search("", query_vector=[float(j == 2) for j in range(8)],
                                                      strategy="dense", top_k=1).to_pandas()["id"]]
    writes = {}
    for name, write in (("add", lambda: t.add(["another one"])),
                        ("delete", lambda: db.sql("DELETE FROM t WHERE id = 1")),
                        ("compact", lambda: db.sql("COMPACT TABLE t")),
                        ("create", lambda: db.create_table("u")),
                        ("bulk", lambda: db.begin_bulk_ingest("t"))):
        try:
            write()
            writes[name] = None
        except Exception as error:
            writes[name] = [type(error).__name__, str(error)]
    answers["writes"] = writes
    out["reload" if reload else "no reload"] = answers
    del t, db
print(json.dumps(out))
"""


def embedding(n):
    return [float(j == n % DIM) for j in range(DIM)]


def write_session(path):
    db = _quivra_sdk.Database(path)
    t = db.create_table("t")
    for first in range(0, DOCS, 30):
        t.add([{"text": f"unique{n}x common words", "n": n, "embedding": embedding(n)}
               for n in range(first, first + 30)])
    db.sql(f"DELETE FROM t WHERE id IN ({', '.join(map(str, DELETED))})")
    db.sql("COMPACT TABLE t FULL")
    del t, db


def snapshot(root):
    """Every file and directory below root: its bytes (files) and its
    modification time."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            out[os.path.relpath(p, root)] = (st.st_mtime_ns, data)
    return out


def set_writable(root, writable):
    paths = [root]
    for dirpath, dirnames, filenames in os.walk(root):
        paths += [os.path.join(dirpath, n) for n in dirnames + filenames]
    for p in paths:
        mode = os.lstat(p).st_mode
        mode = (mode | stat.S_IWUSR) if writable else (mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))
        os.chmod(p, stat.S_IMODE(mode))


def drop_file_capabilities():
    """In the child before exec: root gives up passing permission bits
    (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), for the program it
    runs."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop = 24
    for cap in (1, 2, 3):
        if libc.prctl(pr_capbset_drop, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def run_reader(root):
    """Runs READER on root in a process that may only read it; answers its
    output, or None when no such process can be made."""
    env = dict(os.environ)
    command = [sys.executable, "-c", READER, root]
    if os.geteuid() != 0:
        # The permission bits stop an ordinary user.
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    try:
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=300,
                              preexec_fn=drop_file_capabilities)
    except (OSError, subprocess.SubprocessError):
        pass
    try:
        probe = subprocess.run([sys.executable, "-c", "import _quivra_sdk"], user="nobody", group="nogroup",
                               capture_output=True, timeout=60)
        if probe.returncode != 0:
            return None
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=300,
                              user="nobody", group="nogroup")
    except (OSError, KeyError, subprocess.SubprocessError):
        return None


def leave_what_a_killed_writer_leaves(root):
    """Files an open that may write would remove: a temporary file and a
    segment file that nothing names."""
    table = os.path.join(root, "t")
    with open(os.path.join(table, "manifest.json.tmp"), "w") as f:
        f.write('{"schema_version"')
    segments = os.path.join(table, "segments")
    listed = sorted(os.listdir(segments))[0]
    shutil.copyfile(os.path.join(segments, listed), os.path.join(segments, "seg_00077.parquet"))


@pytest.fixture(params=["closed cleanly", "with a killed writer's leftovers"])
def closed_session(request):
    """A database directory after a session, readable by everyone, with write
    permission taken away for the test."""
    base = tempfile.mkdtemp(prefix="quivra_read_only_")
    os.chmod(base, 0o755)
    root = os.path.join(base, "db")
    try:
        write_session(root)
        if request.param != "closed cleanly":
            leave_what_a_killed_writer_leaves(root)
        set_writable(root, False)
        yield root
    finally:
        set_writable(root, True)
        shutil.rmtree(base, ignore_errors=True)


def test_a_directory_that_may_only_be_read_answers_reads_and_changes_nothing(closed_session):
    root = closed_session
    before = snapshot(root)
    done = run_reader(root)
    if done is None:
        pytest.skip("no process that may only read the directory can be made here")
    assert done.returncode == 0, done.stderr[-3000:]
    assert snapshot(root) == before

    answers = json.loads(done.stdout.strip().splitlines()[-1])
    live = sorted(set(range(DOCS)) - set(DELETED))
    for label, got in answers.items():
        assert got["count"] == len(live), label
        assert got["scan"] == live, label
        assert got["bm25"] == [[7], [], [100]], label
        assert got["fetched"] == [0, 7], label
        for name, error in got["writes"].items():
            assert error is not None, (label, name, "a write succeeded")
            kind, text = error
            assert kind == "OSError", (label, name, error)
            assert text.startswith(f"database {root} may not be written by this process: "), (label, name, error)
            assert root in text[len(f"database {root}"):], (label, name, error)
    # The embedding of document 2 is its own nearest neighbour; merged
    # tables answer dense search from memory, so only with reload.
    assert answers["reload"]["dense"][0] % DIM == 2
