"""SIGKILL rounds against the table store (kill_harness.py): a writer child is
killed at random moments while it adds, deletes, compacts and bulk-ingests, and
every reopen must hold what was acknowledged.

The beside mode does the same while a reader process holds the database open
and opens and reads it again and again; every read must show what was
acknowledged before it began.

CI runs a few rounds of each; QUIVRA_KILL_ROUNDS, QUIVRA_KILL_BESIDE_ROUNDS and
QUIVRA_KILL_SEED run more or others (or run kill_harness.py by hand for a
summary of many rounds)."""

import json
import os

import pytest

import kill_harness


def test_acknowledged_writes_survive_sigkill():
    rounds = int(os.environ.get("QUIVRA_KILL_ROUNDS", "16"))
    seed = int(os.environ.get("QUIVRA_KILL_SEED", "2024"))
    summary = kill_harness.run(rounds, seed, rounds_per_db=8)
    assert summary.rounds == rounds
    assert not summary.failures, summary.report()


def test_reads_beside_a_killed_writer_show_what_was_acknowledged():
    rounds = int(os.environ.get("QUIVRA_KILL_BESIDE_ROUNDS", "4"))
    seed = int(os.environ.get("QUIVRA_KILL_SEED", "2024"))
    summary = kill_harness.run_beside(rounds, seed, rounds_per_db=rounds)
    assert summary.rounds == rounds
    assert sum(summary.turns.values()) > 0
    assert not summary.failures, summary.report()


def merged_with_rows(tmp_path, keys):
    import _quivra_sdk

    db = _quivra_sdk.local(str(tmp_path / "db"))
    db.create_table(kill_harness.MERGED, "hybrid").add([kill_harness.row_dict(k) for k in keys])
    return db


def model_of(records):
    model = kill_harness.new_model()
    kill_harness.apply_journal(model, records, 1)
    return model[kill_harness.MERGED]


def add_record(seq, keys, done=True):
    begin = {"op": "add", "table": kill_harness.MERGED, "keys": keys, "seq": seq, "phase": "begin"}
    return [begin, {"seq": seq, "phase": "done"}] if done else [begin]


def check(db, tm, in_flight=None):
    import random

    found = kill_harness.Check("test")
    seen = kill_harness.check_table(db, kill_harness.MERGED, tm, found, random.Random(1), 100, True, in_flight)
    return seen, {(f["kind"], f["subject"]) for f in found.failures}


def test_the_checks_pass_a_table_that_holds_what_was_acknowledged(tmp_path):
    db = merged_with_rows(tmp_path, [10, 11, 12, 13])
    db.sql("DELETE FROM merged WHERE id = 1")
    tm = model_of(add_record(0, [10, 11, 12, 13])
                  + [{"op": "delete", "table": "merged", "keys": [11], "ids": [1], "seq": 1, "phase": "begin"},
                     {"seq": 1, "phase": "done"}])
    seen, failures = check(db, tm)
    assert failures == set()
    assert seen == {"10": 0, "12": 2, "13": 3}


def test_the_checks_catch_lost_returned_and_misnumbered_rows(tmp_path):
    db = merged_with_rows(tmp_path, [10, 11, 12])
    # As if key 12 had been added first: the ids 0 and 1 of keys 10 and 11 do
    # not rise above its 2.
    tm = model_of(add_record(0, [12]) + add_record(1, [10, 11]) + add_record(2, [20])
                  + [{"op": "delete", "table": "merged", "keys": [11], "ids": [1], "seq": 3, "phase": "begin"},
                     {"seq": 3, "phase": "done"}])
    tm["ids"]["10"] = 5  # as if an earlier reopen had seen key 10 under id 5
    _, failures = check(db, tm)
    assert ("acked_row_lost", "20") in failures  # acknowledged, never stored
    # Deleted, still there: every route reports it.
    assert {("row_came_back", "11"), ("fetch_of_gone_row", "11"), ("bm25_found_gone_row", "1"),
            ("dense_found_gone_row", "11")} <= failures
    assert ("id_changed", "10") in failures
    assert {("id_not_rising", "10"), ("id_not_rising", "11")} <= failures


def test_an_add_in_flight_may_be_missing_but_not_in_part(tmp_path):
    db = merged_with_rows(tmp_path, [10, 11])
    tm = model_of(add_record(0, [10, 11, 12], done=False))
    seen, failures = check(db, tm)
    assert failures == {("partial_add", "10")}
    kill_harness.resolve(tm, seen)
    assert tm["rows"] == {"10": "present", "11": "present", "12": "absent"}
    db.table(kill_harness.MERGED).add([kill_harness.row_dict(12)])
    _, failures = check(db, tm)
    assert ("row_came_back", "12") in failures


def test_the_beside_checks_catch_deleted_rows_shown_and_acknowledged_rows_lost(tmp_path):
    import random

    db = merged_with_rows(tmp_path, [10, 11, 12, 13])
    journals = tmp_path / "journals"
    journals.mkdir()
    records = add_record(0, [10, 11, 12, 13]) + add_record(1, [20]) + [
        {"op": "delete", "table": "merged", "keys": [11], "ids": [1], "seq": 2, "phase": "begin"},
        {"seq": 2, "phase": "done"}]
    with open(journals / "journal000001.jsonl", "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    state = kill_harness.JournalState(str(journals))
    assert state.acked == {"10", "11", "12", "13", "20"} and state.deleted == {"11"}
    # The delete never reached the table: every route shows key 11; key 20
    # was acknowledged and never stored.
    obs = kill_harness.observe(db, state, random.Random(1), dense=True)
    failures = kill_harness.judge(obs, state, state, state.acked, "test")
    kinds = {f["kind"] for f in failures}
    assert {"deleted_shown_scan", "deleted_shown_fetch", "deleted_shown_bm25", "deleted_shown_dense",
            "acked_row_lost_scan"} <= kinds
    db.sql("DELETE FROM merged WHERE id = 1")
    db.table(kill_harness.MERGED).add([kill_harness.row_dict(20)])
    obs = kill_harness.observe(db, state, random.Random(1), dense=True)
    assert kill_harness.judge(obs, state, state, state.acked, "test") == []

    # A row whose delete began while the reads ran may be scanned whole or
    # not at all, but not with empty columns.
    with open(journals / "journal000002.jsonl", "w") as f:
        f.write(json.dumps({"op": "delete", "table": "merged", "keys": [12], "ids": [2], "seq": 0,
                            "phase": "begin"}) + "\n")
    later = kill_harness.JournalState(str(journals))
    assert kill_harness.judge(obs, state, later, state.acked, "test") == []
    obs["scan"] = [row if row[0] != 2 else (2, "", "") for row in obs["scan"]]
    assert [f["kind"] for f in kill_harness.judge(obs, state, later, state.acked, "test")] == \
        ["deleted_row_emptied_scan"]
    obs["scan"] = [row for row in obs["scan"] if row[0] != 2]
    assert kill_harness.judge(obs, state, later, state.acked, "test") == []
