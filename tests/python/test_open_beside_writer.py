"""Databases opened beside a writer of the same directory, by another thread
or by another process, in a loop while the writer adds documents one add at
a time (so that its flushes, checkpoints and compactions run all the while).
An open that finds the directory open elsewhere repairs nothing, so none of
the writer's files is removed or rewritten under it: no add fails, and a
reopen holds exactly the acknowledged documents."""

import json
import subprocess
import sys
import threading
import time

import _quivra_sdk

MIN_ADDS = 300
MIN_OPENS = 150
# Ends the loop on a machine too slow to reach the counts; the assertions
# below still hold then (nothing asserts a time).
CAP_SECONDS = 120

OPENER = r"""
import json, os, sys
import _quivra_sdk
path, progress, stop = sys.argv[1:4]
opens, errors = 0, []
while not os.path.exists(stop):
    try:
        _quivra_sdk.Database(path)
    except Exception as error:
        errors.append(f"{type(error).__name__}: {error}")
    opens += 1
    with open(progress + ".tmp", "w") as f:
        f.write(str(opens))
    os.replace(progress + ".tmp", progress)
print(json.dumps({"opens": opens, "errors": errors[:10]}))
"""


def add_while(table, opens_so_far):
    """Adds one document at a time until both counts are reached (opens
    that failed count too) or an add fails; answers the texts acknowledged
    and the errors raised."""
    acknowledged, errors = [], []
    started = time.monotonic()
    i = 0
    while len(acknowledged) < MIN_ADDS or opens_so_far() < MIN_OPENS:
        if time.monotonic() - started > CAP_SECONDS:
            break
        text = f"entry{i} beside an opener"
        try:
            assert table.add([{"text": text, "n": i}]) == 1
            acknowledged.append(text)
        except Exception as error:
            errors.append(f"{type(error).__name__}: {error}")
            break
        i += 1
    return acknowledged, errors


def assert_holds_exactly(path, acknowledged):
    db = _quivra_sdk.Database(path)
    rows = db.sql(f"SELECT id, text FROM docs LIMIT {len(acknowledged) * 2 + 10}").to_pandas()
    assert sorted(rows["text"]) == sorted(acknowledged)
    assert len(set(rows["id"])) == len(acknowledged)
    assert db.sql("SELECT COUNT(*) FROM docs").to_pandas()["count"][0] == len(acknowledged)
    found = db.table("docs").search(acknowledged[-1].split()[0], top_k=1).to_pandas()["id"]
    assert len(found) == 1


def test_an_open_in_another_thread_leaves_the_writer_alone(tmp_path):
    path = str(tmp_path / "db")
    writer = _quivra_sdk.Database(path)
    table = writer.create_table("docs")
    stop = threading.Event()
    opened, open_errors = [0], []

    def open_in_a_loop():
        while not stop.is_set():
            try:
                _quivra_sdk.Database(path)
            except Exception as error:
                open_errors.append(f"{type(error).__name__}: {error}")
            opened[0] += 1

    opener = threading.Thread(target=open_in_a_loop)
    opener.start()
    try:
        acknowledged, add_errors = add_while(table, lambda: opened[0])
    finally:
        stop.set()
        opener.join()
    assert add_errors == []
    assert open_errors == []
    assert opened[0] > 0 and acknowledged
    del table, writer
    assert_holds_exactly(path, acknowledged)


def test_an_open_in_another_process_leaves_the_writer_alone(tmp_path):
    path = str(tmp_path / "db")
    progress, stop = str(tmp_path / "opens"), str(tmp_path / "stop")
    writer = _quivra_sdk.Database(path)
    table = writer.create_table("docs")

    def opens_so_far():
        try:
            with open(progress) as f:
                return int(f.read() or 0)
        except FileNotFoundError:
            return 0

    child = subprocess.Popen([sys.executable, "-c", OPENER, path, progress, stop], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        acknowledged, add_errors = add_while(table, opens_so_far)
    finally:
        with open(stop, "w"):
            pass
        out, err = child.communicate()
    assert child.returncode == 0, err
    report = json.loads(out)
    assert add_errors == []
    assert report["errors"] == []
    assert report["opens"] > 0 and acknowledged
    del table, writer
    assert_holds_exactly(path, acknowledged)
