"""Rounds of SIGKILL against the table store, driven through the module.

Each round starts a writer child (this file, run with the same interpreter)
on a database directory that lives across rounds. The writer opens the
database (reload on or off), then adds, deletes, compacts (COMPACT TABLE and
COMPACT TABLE FULL) and bulk-ingests (begin, add and add_arrow, finish with
and without compact) on two tables: "merged", filled by ordinary adds, and
"bulk", a segment-only table filled by bulk ingest. Some rows carry an
embedding. Before each call the writer appends a "begin" line to its journal
and after the call returns a "done" line, each written and synced before the
writer goes on, so every line that reaches the journal is durable before the
next call starts.

The parent kills the writer with SIGKILL at a random moment (once a chosen
call has begun, after a random delay), then runs a checker child that reopens
the database twice, reload off and on in a random order, and checks each
opening against what the journal says:
- every acknowledged row is scanned, fetched whole, counted by COUNT(*) and
  SHOW TABLES, found by BM25 through the unique token its text carries, and
  found by dense search (Table.search and SQL VECTOR SEARCH) when it has an
  embedding (a random unit vector, so the row is its own nearest neighbour);
  a merged table opened with reload off is left out of the dense check, as
  its embeddings are searched from memory only;
- no acknowledged delete comes back, through any of those routes;
- a row whose add was in flight may be there or not, but when there it is
  whole, an add leaves all its rows or none, and it stays as the first
  reopen found it;
- ids never change, never repeat, and new rows get ids above every id used
  before, in the order they were added;
- no search is refused for an index build left "building", unless the call
  in flight was the finish of a bulk ingest (whose way back is
  resume_index_build, which the checker then calls);
- once a loading open has settled the tables, no file is left that nothing
  names: no segment file that the manifest does not list and no log names,
  no side file of such a segment, no temporary file.

Everything except the moment of the kill follows from the seed. Temporary
directories are removed and no child outlives a round (nor its parent).

By hand (many rounds; a summary by kind of fault at the end, each fault
counted in the round that first showed it; --keep DIR keeps the database and
journal of each failing round as the kill left them):
    python tests/python/kill_harness.py --rounds 1000 --seed 7

The beside mode (--beside) kills and restarts the writer round after round
on one database while a reader child holds it open and opens and reads it
again and again, so that no open has the directory to itself and nothing
repairs; every opening of the reader is checked against the journals (see
"beside mode" below), and the standard checks run once the rounds of a
database are done and the reader has gone:
    python tests/python/kill_harness.py --beside --rounds 300 --seed 7
CI runs a few rounds of both through tests/python/test_kill_rounds.py
(QUIVRA_KILL_ROUNDS, QUIVRA_KILL_BESIDE_ROUNDS and QUIVRA_KILL_SEED choose
others).
"""

import argparse
import collections
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MERGED = "merged"
BULK = "bulk"
TABLES = (MERGED, BULK)
DIM = 24
FILLER = ["river", "stone", "cloud", "maple", "ember", "harbor", "violet", "lantern"]
# Keys are handed out per round in blocks of this size, so a key names its round.
KEYS_PER_ROUND = 100_000
WRITER_TIMEOUT = 120.0
CHECKER_TIMEOUT = 300.0


# ---- rows -------------------------------------------------------------------------------
# Everything stored for a row follows from its key, so the checker rebuilds it
# from the key alone.


def token_of(key):
    """A letters-only word that no other key and no filler word produces."""
    letters = []
    n = key
    for _ in range(7):
        letters.append(chr(ord("a") + n % 26))
        n //= 26
    assert n == 0, "key too large for its token"
    return "zq" + "".join(letters)


def text_of(key):
    return f"{token_of(key)} {FILLER[key % len(FILLER)]} {FILLER[(key // 7) % len(FILLER)]} shared words"


def metadata_of(key):
    return {"key": str(key), "shade": FILLER[key % 5]}


def has_embedding(key):
    return key % 3 != 1


def embedding_of(key):
    rng = random.Random(key * 7919 + 17)
    values = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(v * v for v in values))
    return [v / norm for v in values]


def row_dict(key):
    row = {"text": text_of(key), **metadata_of(key)}
    if has_embedding(key):
        row["embedding"] = embedding_of(key)
    return row


def arrow_table(keys, float64):
    import pyarrow as pa

    item = pa.float64() if float64 else pa.float32()
    vectors = [embedding_of(k) if has_embedding(k) else None for k in keys]
    return pa.table({
        "text": pa.array([text_of(k) for k in keys], pa.string()),
        "key": pa.array([str(k) for k in keys], pa.string()),
        "shade": pa.array([metadata_of(k)["shade"] for k in keys], pa.string()),
        "embedding": pa.array(vectors, pa.list_(item)),
    })


# ---- writer child -------------------------------------------------------------------------


class Journal:
    """Appends one JSON line per record, synced before the caller goes on."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write(self, record):
        os.write(self.fd, (json.dumps(record, separators=(",", ":")) + "\n").encode())
        os.fsync(self.fd)


def scan_ids(db, table):
    """key -> id of every row a table scan returns."""
    rows = db.sql(f"SELECT id, key FROM {table} LIMIT 10000000").to_pandas()
    return {int(k): int(i) for i, k in zip(rows["id"], rows["key"]) if k is not None}


def writer_main(db_path, journal_path, seed, round_no, max_ops, profile="standard"):
    """Runs the writer's calls. The "beside" profile works on the merged table
    alone, with larger calls (adds of up to 200 rows, deletes of up to 20 ids,
    COMPACT TABLE [FULL]) and no bulk ingest."""
    import _quivra_sdk

    rng = random.Random(f"{seed}/{round_no}/writer")
    journal = Journal(journal_path)
    next_key = [round_no * KEYS_PER_ROUND]
    seq = [0]

    def take_keys(n):
        keys = list(range(next_key[0], next_key[0] + n))
        next_key[0] += n
        return keys

    def call(record, action):
        """Journal the record as begun, run the action, journal it as done."""
        record = dict(record, seq=seq[0])
        seq[0] += 1
        journal.write(dict(record, phase="begin"))
        try:
            result = action()
        except Exception as error:  # journaled; the parent reports it
            journal.write({"seq": record["seq"], "phase": "error", "error": f"{type(error).__name__}: {error}"})
            return False, None
        journal.write({"seq": record["seq"], "phase": "done"})
        return True, result

    def open_db():
        reload = rng.random() < 0.5
        return call({"op": "open", "reload": reload}, lambda: _quivra_sdk.local(db_path, reload=reload))[1]

    db = open_db()
    if db is None:
        return
    for table in (MERGED,) if profile == "beside" else TABLES:
        if table not in db.list_tables():
            call({"op": "create", "table": table}, lambda t=table: db.create_table(t, "hybrid"))
    known = {t: None for t in TABLES}  # key -> id per table, None when stale
    bulk_active = False

    def ids_for(table):
        if known[table] is None:
            known[table] = scan_ids(db, table)
        return known[table]

    beside = profile == "beside"

    def delete_some(table):
        live = ids_for(table)
        if not live:
            return
        keys = rng.sample(sorted(live), min(len(live), rng.randint(1, 20 if beside else 4)))
        ids = [live[k] for k in keys]
        id_list = ", ".join(str(i) for i in ids)
        done, _ = call({"op": "delete", "table": table, "keys": keys, "ids": ids},
                       lambda: db.sql(f"DELETE FROM {table} WHERE id IN ({id_list})"))
        if done:
            for k in keys:
                live.pop(k, None)

    def add_rows(table, how):
        if beside:
            keys = take_keys(200 if rng.random() < 0.5 else rng.randint(1, 200))
        else:
            keys = take_keys(rng.randint(1, 12))
        if how == "arrow":
            float64 = rng.random() < 0.3
            data = arrow_table(keys, float64)
            call({"op": "add", "table": table, "keys": keys, "how": "arrow64" if float64 else "arrow"},
                 lambda: db.table(table).add_arrow(data))
        else:
            docs = [row_dict(k) for k in keys]
            call({"op": "add", "table": table, "keys": keys, "how": how}, lambda: db.table(table).add(docs))
        known[table] = None

    for _ in range(max_ops):
        if beside:
            choice = rng.choices(["add", "delete", "compact", "compact_full", "reopen"], [40, 30, 8, 14, 3])[0]
            if choice == "add":
                add_rows(MERGED, "dicts" if rng.random() < 0.7 else "arrow")
            elif choice == "delete":
                delete_some(MERGED)
            elif choice in ("compact", "compact_full"):
                full = choice == "compact_full"
                call({"op": "compact", "table": MERGED, "full": full},
                     lambda: db.sql(f"COMPACT TABLE {MERGED}{' FULL' if full else ''}"))
            else:
                del db
                db = open_db()
                if db is None:
                    return
                known = {t: None for t in TABLES}
            continue
        if bulk_active:
            choice = rng.choices(["dicts", "arrow", "finish"], [4, 4, 3])[0]
            if choice == "finish":
                compact = rng.random() < 0.5
                call({"op": "finish", "table": BULK, "compact": compact},
                     lambda: db.finish_bulk_ingest(BULK, compact=compact))
                bulk_active = False
                known[BULK] = None
            else:
                add_rows(BULK, choice)
            continue
        choice = rng.choices(
            ["add", "delete", "compact", "compact_full", "begin", "bulk_delete", "bulk_compact",
             "bulk_compact_full", "reopen"],
            [30, 12, 8, 5, 12, 8, 4, 3, 3],
        )[0]
        if choice == "add":
            add_rows(MERGED, "dicts" if rng.random() < 0.7 else "arrow")
        elif choice == "delete":
            delete_some(MERGED)
        elif choice in ("compact", "compact_full", "bulk_compact", "bulk_compact_full"):
            table = BULK if choice.startswith("bulk") else MERGED
            full = choice.endswith("full")
            call({"op": "compact", "table": table, "full": full},
                 lambda: db.sql(f"COMPACT TABLE {table}{' FULL' if full else ''}"))
        elif choice == "begin":
            bulk_active = call({"op": "begin", "table": BULK}, lambda: db.begin_bulk_ingest(BULK))[0]
        elif choice == "bulk_delete":
            delete_some(BULK)
        elif choice == "reopen":
            del db
            db = open_db()
            if db is None:
                return
            known = {t: None for t in TABLES}
    journal.write({"seq": seq[0], "op": "exit", "phase": "done"})


# ---- the model of what was acknowledged ----------------------------------------------------


def new_model():
    return {t: {"rows": {}, "deleted": {}, "ids": {}, "order": {}} for t in TABLES}


def read_journal(path):
    """The records of a journal; a torn last line is left out."""
    records = []
    with open(path, "rb") as f:
        for line in f:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


def apply_journal(model, records, round_no):
    """Folds one round's journal into the model.

    rows: key -> "acked" | "maybe" | "present" | "absent"; deleted: key ->
    "acked" | "maybe" | "done" | "undone"; ids: key -> id, as seen; order: key ->
    [round, seq, position] of its add. A call that returned is acknowledged; one
    in flight at the kill or that raised is "maybe". Answers the call in flight
    at the kill (or None) and the errors the writer reported.
    """
    begun = {}
    ending = {}
    for r in records:
        if r.get("phase") == "begin":
            begun[r["seq"]] = r
        elif r.get("phase") in ("done", "error"):
            ending[r["seq"]] = r
    errors = []
    in_flight = None
    for seq, r in sorted(begun.items()):
        end = ending.get(seq)
        acked = end is not None and end["phase"] == "done"
        if end is None:
            in_flight = {k: v for k, v in r.items() if k not in ("keys", "ids", "phase")}
            if "keys" in r:
                in_flight["rows"] = len(r["keys"])
        elif end["phase"] == "error":
            errors.append(f"{r['op']} {r.get('table', '')}: {end['error']}")
        table = r.get("table")
        if r["op"] == "add":
            tm = model[table]
            for position, key in enumerate(r["keys"]):
                tm["rows"][str(key)] = "acked" if acked else "maybe"
                tm["order"][str(key)] = [round_no, seq, position]
        elif r["op"] == "delete":
            tm = model[table]
            for key, doc_id in zip(r["keys"], r["ids"]):
                k = str(key)
                tm["ids"].setdefault(k, doc_id)
                if tm["deleted"].get(k) not in ("acked", "done"):
                    tm["deleted"][k] = "acked" if acked else "maybe"
    return in_flight, errors


# ---- checker child ------------------------------------------------------------------------


class Check:
    def __init__(self, label, round_no=0):
        self.label = label
        self.round_no = round_no
        self.failures = []

    def fail(self, kind, table, detail, subject=None):
        """subject names what failed (a key, an id; a table's count as a
        whole) so that a fault left on disk is counted in the round that made
        it, not again in every later one; the detail text by default."""
        self.failures.append({"kind": kind, "table": table, "open": self.label, "detail": detail,
                              "subject": str(detail if subject is None else subject)})


def check_table(db, table, tm, check, rng, dense_cap, dense, in_flight):
    """Checks one table of one opening against its model. Answers key -> id
    of the live rows seen."""
    rows, deleted, ids = tm["rows"], tm["deleted"], tm["ids"]

    def must_live(k):
        return rows.get(k) in ("acked", "present") and deleted.get(k) in (None, "undone")

    def must_be_gone(k):
        return rows.get(k) == "absent" or deleted.get(k) in ("acked", "done")

    # A kill inside an index build leaves the status "building", and searches
    # are refused until the build is resumed. That is the way back from a
    # bulk finish cut short; after any other call it is a fault. Either way
    # the build is resumed so that the rest can be checked.
    status = db.index_build_status(table)
    if status is not None and status.state == "building":
        if not (in_flight and in_flight.get("op") == "finish" and in_flight.get("table") == table):
            check.fail("left_building", table, f"status building, phase {status.phase}", check.round_no)
        db.resume_index_build(table, False)

    listed = table in db.list_tables()
    expected_live = [k for k in rows if must_live(k)]
    if not listed:
        if expected_live:
            check.fail("table_missing", table, f"{len(expected_live)} acknowledged rows")
        return {}

    # Scan: the live set, whole rows, ids.
    scan = db.sql(f"SELECT id, key, text FROM {table} LIMIT 10000000").to_pandas()
    seen = {}
    seen_ids = collections.Counter(int(i) for i in scan["id"])
    for doc_id, count in seen_ids.items():
        if count > 1:
            check.fail("duplicate_id", table, f"id {doc_id} scanned {count} times", doc_id)
    for doc_id, key, text in zip(scan["id"], scan["key"], scan["text"]):
        doc_id = int(doc_id)
        if key is None or key not in rows:
            check.fail("unknown_row", table, f"id {doc_id} key {key!r} text {text!r}", doc_id)
            continue
        if key in seen and seen[key] != doc_id:
            check.fail("duplicate_row", table, f"key {key} under ids {seen[key]} and {doc_id}", key)
        seen[key] = doc_id
        if text != text_of(int(key)):
            check.fail("row_not_whole", table, f"key {key} id {doc_id} text {text!r}", key)
    for k in expected_live:
        if k not in seen:
            check.fail("acked_row_lost", table, f"key {k} (id {ids.get(k)}) not scanned", k)
    for k in seen:
        if must_be_gone(k):
            what = "deleted" if deleted.get(k) in ("acked", "done") else "absent at an earlier reopen"
            check.fail("row_came_back", table, f"key {k} id {seen[k]} ({what})", k)

    # An add is one segment: a call in flight at the kill left all its rows
    # or none.
    batches = collections.defaultdict(list)
    for k, state in rows.items():
        if state == "maybe" and deleted.get(k) is None:
            batches[tuple(tm["order"][k][:2])].append(k)
    for batch in batches.values():
        present = [k for k in batch if k in seen]
        if 0 < len(present) < len(batch):
            check.fail("partial_add", table, f"{len(present)} of {len(batch)} rows of one add: {present[:5]}",
                       batch[0])

    # Ids: stable, never shared, and rising in the order of the adds (ids of
    # rows since deleted included, so an id is never handed out again).
    for k, doc_id in seen.items():
        if k in ids and ids[k] != doc_id:
            check.fail("id_changed", table, f"key {k} id {ids[k]} -> {doc_id}", k)
    known = dict(ids)
    known.update(seen)
    highest = None
    for k in sorted(known, key=lambda k: tm["order"].get(k, [-1, 0, 0])):
        if highest is not None and known[k] <= known[highest]:
            check.fail("id_not_rising", table,
                       f"key {k} got id {known[k]}, added after key {highest} with id {known[highest]}", k)
        if highest is None or known[k] > known[highest]:
            highest = k

    # Counts.
    count = db.sql(f"SELECT COUNT(*) FROM {table}").to_pandas()["count"][0]
    if count != len(seen_ids):
        check.fail("count_mismatch", table, f"COUNT(*) {count} against {len(seen_ids)} scanned rows", "count")
    shown = db.sql("SHOW TABLES").to_pandas()
    shown_rows = dict(zip(shown["table"], shown["rows"])).get(table)
    if shown_rows != len(seen_ids):
        check.fail("show_tables_mismatch", table, f"SHOW TABLES rows {shown_rows} against {len(seen_ids)}", "count")

    # Every route below is held to the model, not to the scan: a row that must
    # be gone is a fault wherever it shows, a row the scan sees is found.
    def lives(k):
        return k in seen and not must_be_gone(k)

    # Fetch: every live row whole, nothing of a gone row.
    all_ids = sorted(set(ids.values()) | set(seen.values()))
    fetched = db.fetch_documents(table, all_ids) if all_ids else {}
    by_id = {v: k for k, v in ids.items()}
    by_id.update({v: k for k, v in seen.items()})
    for doc_id in all_ids:
        k = by_id[doc_id]
        doc = fetched.get(doc_id)
        if lives(k) and seen[k] == doc_id:
            if doc is None:
                check.fail("fetch_missing", table, f"key {k} id {doc_id}", k)
            elif doc["text"] != text_of(int(k)) or doc["metadata"] != metadata_of(int(k)):
                check.fail("row_not_whole", table, f"fetch of key {k} id {doc_id}: {doc}", k)
        elif doc is not None:
            check.fail("fetch_of_gone_row", table, f"key {k} id {doc_id}", k)

    # BM25: every token finds its row and only while it lives.
    search = db.table(table)
    keys = sorted(set(rows) | set(deleted), key=int)
    for start in range(0, len(keys), 16):
        chunk = keys[start:start + 16]
        query = " ".join(token_of(int(k)) for k in chunk)
        found = set(search.search(query, strategy="bm25", top_k=64).to_pandas()["id"])
        for k in chunk:
            if lives(k) and seen[k] not in found:
                check.fail("bm25_missing", table, f"key {k} id {seen[k]}", k)
        for doc_id in found:
            k = by_id.get(doc_id)
            if k is None:
                check.fail("bm25_unknown_id", table, f"id {doc_id}", doc_id)
            elif not lives(k) or seen[k] != doc_id:
                check.fail("bm25_found_gone_row", table, f"id {doc_id} key {k}", doc_id)

    # Dense: each embedded live row is its own nearest neighbour; a gone one is
    # found by nobody. Capped per opening: the rows of the last round first.
    embedded = [k for k in keys if has_embedding(int(k)) and (k in seen or k in ids)]
    latest = max((tm["order"].get(k, [0])[0] for k in embedded), default=0)
    recent = [k for k in embedded if tm["order"].get(k, [0])[0] == latest]
    older = [k for k in embedded if tm["order"].get(k, [0])[0] != latest]
    picked = recent[:dense_cap] + rng.sample(older, max(0, min(len(older), dense_cap - len(recent))))
    if not dense:
        picked = []
    for i, k in enumerate(picked):
        vector = embedding_of(int(k))
        hits = search.search("", strategy="dense", query_vector=vector, top_k=10).to_pandas()["id"]
        live = lives(k)
        target = seen[k] if k in seen else ids[k]
        if live and target not in hits:
            check.fail("dense_missing", table, f"key {k} id {target}", k)
        if not live and target in hits:
            check.fail("dense_found_gone_row", table, f"key {k} id {target}", k)
        if i < 4:  # the SQL route, for a few
            literal = ", ".join(f"{v:.9f}" for v in vector)
            sql_hits = db.sql(f"SELECT id FROM {table} VECTOR SEARCH embedding ANN([{literal}]) LIMIT 10")
            sql_hits = sql_hits.to_pandas()["id"]
            if live and target not in sql_hits:
                check.fail("sql_dense_missing", table, f"key {k} id {target}", k)
            if not live and target in sql_hits:
                check.fail("sql_dense_found_gone_row", table, f"key {k} id {target}", k)
    return seen


def resolve(tm, seen):
    """Settles what was in flight by what this opening saw; later openings
    must agree."""
    for k, state in list(tm["rows"].items()):
        if state == "maybe":
            tm["rows"][k] = "present" if (k in seen or tm["deleted"].get(k) is not None) else "absent"
    for k, state in list(tm["deleted"].items()):
        if state == "maybe":
            tm["deleted"][k] = "undone" if k in seen else "done"
    tm["ids"].update(seen)


def checker_main(db_path, model_path, result_path, seed, round_no, dense_cap):
    import _quivra_sdk

    with open(model_path) as f:
        model = json.load(f)
    in_flight = model.pop("in_flight")
    rng = random.Random(f"{seed}/{round_no}/checker")
    order = [False, True] if rng.random() < 0.5 else [True, False]
    failures = []
    for reload in order:
        check = Check(f"reload={'on' if reload else 'off'}", round_no)
        try:
            db = _quivra_sdk.local(db_path, reload=reload)
        except Exception as error:
            check.fail("open_failed", "", f"{type(error).__name__}: {error}")
            failures += check.failures
            break
        for table in TABLES:
            try:
                # A merged table opened with reload off is not in memory, and
                # its embeddings are searched only from memory: no dense check.
                dense = reload or table != MERGED
                seen = check_table(db, table, model[table], check, rng, dense_cap, dense, in_flight)
            except Exception as error:
                check.fail("check_error", table, f"{type(error).__name__}: {error}")
                seen = None
            if seen is not None:
                resolve(model[table], seen)
        del db
        if reload:
            for table in TABLES:
                for name in leftover_files(db_path, table):
                    check.fail("leftover_file", table, name)
        failures += check.failures
    with open(result_path, "w") as f:
        json.dump({"model": model, "failures": failures}, f)


# ---- parent -------------------------------------------------------------------------------


def begun_calls(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b'"phase":"begin"')
    except FileNotFoundError:
        return 0


def segment_files(db_path, table):
    """(listed, unlisted): the manifest's segment files that exist, and the
    segment files on disk that it does not list."""
    tdir = os.path.join(db_path, table)
    try:
        with open(os.path.join(tdir, "manifest.json")) as f:
            listed = json.load(f).get("segments", [])
    except (OSError, ValueError):
        listed = []
    segdir = os.path.join(tdir, "segments")
    on_disk = sorted(n for n in os.listdir(segdir) if n.endswith(".parquet")) if os.path.isdir(segdir) else []
    return [n for n in listed if n in on_disk], [n for n in on_disk if n not in listed]


SIDE_SUFFIXES = (".bm25.bin", ".bm25.lex.bin", ".vectors.bin", ".vectors.q.bin", ".vectors.tq.bin")


def logged_segments(db_path, table):
    """Segment names that the flush log or the compaction log of a table
    still names."""
    names = set()
    wal = os.path.join(db_path, table, "wal")
    for log, keys in (("flush.jsonl", ("segment",)), ("compaction.jsonl", ("removed", "added"))):
        try:
            with open(os.path.join(wal, log)) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            for key in keys:
                value = record.get(key) if isinstance(record, dict) else None
                if isinstance(value, str):
                    names.add(value)
                elif isinstance(value, list):
                    names.update(v for v in value if isinstance(v, str))
    return names


def leftover_files(db_path, table):
    """Files of a table that nothing names (paths relative to the table):
    temporary files anywhere in it, segment files that the manifest does not
    list and no log names, and side files of such segments."""
    tdir = os.path.join(db_path, table)
    if not os.path.isdir(tdir):
        return []
    listed, unlisted = segment_files(db_path, table)
    named = set(listed) | logged_segments(db_path, table)
    left = [os.path.join("segments", n) for n in unlisted if n not in named]
    indexes = os.path.join(tdir, "indexes")
    for n in sorted(os.listdir(indexes)) if os.path.isdir(indexes) else []:
        for suffix in SIDE_SUFFIXES:
            if n.startswith("seg_") and n.endswith(suffix) and n[: -len(suffix)] + ".parquet" not in named:
                left.append(os.path.join("indexes", n))
    for here, _, files in os.walk(tdir):
        left += [os.path.relpath(os.path.join(here, n), tdir) for n in sorted(files) if n.endswith(".tmp")]
    return sorted(set(left))


def disk_facts(db_path):
    """What the kill left on disk, for the summary: per table, listed segments
    without their BM25 side file, segment files no manifest lists, the logs
    still present and the build state."""
    facts = {}
    for table in TABLES:
        tdir = os.path.join(db_path, table)
        listed, unlisted = segment_files(db_path, table)
        no_bm25 = [n for n in listed
                   if not os.path.exists(os.path.join(tdir, "indexes", n[: -len(".parquet")] + ".bm25.bin"))]
        try:
            with open(os.path.join(tdir, "indexes", "build_status.json")) as f:
                state = json.load(f).get("state")
        except (OSError, ValueError):
            state = None
        facts[table] = {
            "segments": len(listed),
            "no_bm25": len(no_bm25),
            "unlisted": len(unlisted),
            "flush_log": os.path.exists(os.path.join(tdir, "wal", "flush.jsonl")),
            "compaction_log": os.path.exists(os.path.join(tdir, "wal", "compaction.jsonl")),
            "tombstones": os.path.exists(os.path.join(tdir, "indexes", "tombstones.bin")),
            "build": state,
        }
    return facts


def tail_of(path, size=2000):
    with open(path, "rb") as f:
        return f.read()[-size:].decode(errors="replace")


def run_child(args, timeout, err_path):
    """Runs a child to its end; answers its exit status ("timeout" when it
    had to be killed) and the tail of its standard error."""
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        status = "timeout"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return status, tail_of(err_path)


def run_writer(db_path, journal_path, seed, round_no, rng, profile="standard"):
    """Runs the writer and kills it at a random moment. Answers whether it was
    killed, its exit status and the tail of its standard error."""
    max_ops = rng.randint(4, 16)
    # Kill once the writer has begun its n-th call (opening and creating the
    # tables count), after a delay drawn on a log scale from 0.1 to 50 ms (to
    # 300 ms for the larger calls of the beside profile), so that kills land
    # early and late in short calls (adds, deletes) and long ones (opening,
    # compaction, finish). One round in ten is not killed.
    kill_at = rng.randint(1, max_ops + 2) if rng.random() < 0.9 else None
    longest = -0.5 if profile == "beside" else -1.3
    delay = 0.0 if rng.random() < 0.15 else 10 ** rng.uniform(-4.0, longest)
    args = [sys.executable, os.path.abspath(__file__), "--writer", db_path, journal_path,
            str(seed), str(round_no), str(max_ops), "--profile", profile]
    err_path = journal_path + ".err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
    killed = False
    status = "timeout"
    try:
        deadline = time.monotonic() + WRITER_TIMEOUT
        if kill_at is not None:
            while proc.poll() is None and begun_calls(journal_path) < kill_at and time.monotonic() < deadline:
                time.sleep(0.0005)
            if proc.poll() is None:
                time.sleep(delay)
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    killed = True
        status = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        pass
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return killed, status, tail_of(err_path)


class Summary:
    def __init__(self):
        self.rounds = 0
        self.killed = 0
        self.failures = []  # dicts with round, kind, table, open, detail, in_flight, disk
        self.carried = 0  # failures seen again in a later round of the same database

    def by_kind(self):
        kinds = collections.defaultdict(set)
        for f in self.failures:
            kinds[(f["kind"], f["table"])].add(f["round"])
        return kinds

    def report(self, limit=3):
        lines = [f"{self.rounds} rounds, {self.killed} killed, "
                 f"{len({f['round'] for f in self.failures})} rounds with new failures "
                 f"({self.carried} failures seen again in later rounds)"]
        for (kind, table), rounds in sorted(self.by_kind().items()):
            lines.append(f"  {kind} [{table}]: {len(rounds)} rounds: {sorted(rounds)[:20]}")
            for f in [f for f in self.failures if f["kind"] == kind and f["table"] == table][:limit]:
                lines.append(f"    round {f['round']} {f['open']}: {f['detail']}  (in flight: {f['in_flight']})")
        return "\n".join(lines)


def run(rounds, seed, rounds_per_db=20, dense_cap=200, keep=None, log=None):
    """Runs the rounds and answers their Summary. With keep, the database and
    journal of every failing round are copied there as the kill left them."""
    summary = Summary()
    rng = random.Random(f"{seed}/parent")
    base = tempfile.mkdtemp(prefix="quivra-kill-")
    try:
        model = None
        db_path = None
        for round_no in range(1, rounds + 1):
            if model is None or (round_no - 1) % rounds_per_db == 0:
                db_path = os.path.join(base, f"db{round_no}")
                model = new_model()
                reported = set()
            journal_path = os.path.join(base, f"journal{round_no}.jsonl")
            killed, status, err = run_writer(db_path, journal_path, seed, round_no, rng)
            summary.rounds += 1
            summary.killed += killed
            in_flight, writer_errors = apply_journal(model, read_journal(journal_path), round_no)
            failures = []
            if not killed and status != 0:
                failures.append({"kind": "writer_crashed", "table": "", "open": "writer",
                                 "detail": f"status {status}: {err.strip()[-300:]}"})
            for e in writer_errors:
                failures.append({"kind": "writer_error", "table": "", "open": "writer", "detail": e})
            facts = disk_facts(db_path) if os.path.isdir(db_path) else {}
            snapshot = None
            if keep:
                snapshot = os.path.join(base, "snapshot")
                shutil.rmtree(snapshot, ignore_errors=True)
                if os.path.isdir(db_path):
                    shutil.copytree(db_path, snapshot)
            model_path = os.path.join(base, "model.json")
            result_path = os.path.join(base, "result.json")
            with open(model_path, "w") as f:
                json.dump(dict(model, in_flight=in_flight), f)
            if os.path.exists(result_path):
                os.remove(result_path)
            status, err = run_child(
                [sys.executable, os.path.abspath(__file__), "--checker", db_path, model_path, result_path,
                 str(seed), str(round_no), str(dense_cap)],
                CHECKER_TIMEOUT, os.path.join(base, "checker.err"))
            if status == 0 and os.path.exists(result_path):
                with open(result_path) as f:
                    result = json.load(f)
                model = result["model"]
                failures += result["failures"]
            else:
                failures.append({"kind": "checker_crashed", "table": "", "open": "checker",
                                 "detail": f"status {status}: {err.strip()[-500:]}"})
            for f in failures:
                f["round"] = round_no
                f["in_flight"] = in_flight
                f["disk"] = facts.get(f["table"])
            # A fault left on disk shows again in every later round of the same
            # database: it is counted in the round that first showed it.
            fresh = []
            for f in failures:
                signature = (f["kind"], f["table"], f.get("subject", f["detail"]))
                if signature in reported:
                    summary.carried += 1
                else:
                    reported.add(signature)
                    fresh.append(f)
            failures = fresh
            summary.failures += failures
            if failures and keep and snapshot and os.path.isdir(snapshot):
                target = os.path.join(keep, f"round{round_no}")
                shutil.rmtree(target, ignore_errors=True)
                shutil.copytree(snapshot, os.path.join(target, "db"))
                shutil.copy(journal_path, os.path.join(target, "journal.jsonl"))
                with open(os.path.join(target, "failures.json"), "w") as f:
                    json.dump(failures, f, indent=1)
            if log:
                kinds = sorted({f["kind"] for f in failures})
                log(f"round {round_no}: {'killed' if killed else 'ran out'}, in flight {in_flight}, "
                    f"{'ok' if not failures else kinds}")
            os.remove(journal_path)
            os.remove(journal_path + ".err")
            if os.path.exists(os.path.join(base, "snapshot")):
                shutil.rmtree(os.path.join(base, "snapshot"))
            if round_no % rounds_per_db == 0 and round_no < rounds:
                shutil.rmtree(db_path, ignore_errors=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return summary


# ---- beside mode: a reader process beside the killed writer -------------------------------
# The writer runs the "beside" profile (the merged table only: adds of up to
# 200 rows, deletes of up to 20 ids, COMPACT TABLE [FULL]) and is killed and
# restarted round after round on one database, while a reader child holds
# the database open the whole time (one object opened with reload at its
# start) and opens it again and again (reload on or off at random). No open
# of either ever has the directory to itself, so none repairs anything. Each
# opening is checked against the writer's journals as they stood when it
# began and when its reads ended:
# - no row whose delete was acknowledged before the opening began is
#   scanned, fetched, counted (COUNT(*) and SHOW TABLES stay within bounds)
#   or found by BM25 or dense search;
# - every row whose add was acknowledged before the opening began, and whose
#   delete had not begun by the end of its reads, is scanned, fetched whole,
#   counted and found.
# The held object is checked the same way at every turn, against the adds
# acknowledged before it was opened and the deletes acknowledged before the
# turn began. A search refused for an index build is counted apart, split by
# whether a writer was running meanwhile (a build left "building" by a
# killed writer is refused until a later write completes it). Once the
# rounds of a database are done, the reader stops and the standard checker
# opens the database alone (repairs made) and checks it against the whole
# model, files that nothing names included.


class JournalState:
    """What the journals of a database say at one moment, for the merged
    table: keys whose add began or was acknowledged, keys whose delete began
    or was acknowledged, and the ids that the deletes named."""

    def __init__(self, journal_dir):
        self.added, self.acked, self.delete_begun, self.deleted = set(), set(), set(), set()
        self.ids = {}
        for name in sorted(os.listdir(journal_dir)):
            if not name.endswith(".jsonl"):
                continue
            records = read_journal(os.path.join(journal_dir, name))
            ending = {r["seq"]: r["phase"] for r in records if r.get("phase") in ("done", "error")}
            for r in records:
                if r.get("phase") != "begin" or r.get("table") != MERGED:
                    continue
                acked = ending.get(r["seq"]) == "done"
                keys = [str(k) for k in r.get("keys", [])]
                if r["op"] == "add":
                    self.added.update(keys)
                    if acked:
                        self.acked.update(keys)
                elif r["op"] == "delete":
                    self.delete_begun.update(keys)
                    self.ids.update(zip(keys, r["ids"]))
                    if acked:
                        self.deleted.update(keys)


def is_refusal(error):
    return "in progress for table" in str(error)


def observe(db, s0, rng, dense):
    """The reads of one turn of one database object on the merged table:
    scan, COUNT(*), SHOW TABLES, a fetch, BM25 searches and (when `dense`)
    dense searches of rows deleted before the turn and of live ones. A
    search refused for an index build ends the searches and is noted."""
    obs = {"listed": MERGED in db.list_tables(), "refused": None}
    if not obs["listed"]:
        return obs
    scan = db.sql(f"SELECT id, key, text FROM {MERGED} LIMIT 10000000").to_pandas()
    obs["scan"] = [(int(i), k, t) for i, k, t in zip(scan["id"], scan["key"], scan["text"])]
    obs["count"] = int(db.sql(f"SELECT COUNT(*) FROM {MERGED}").to_pandas()["count"][0])
    shown = db.sql("SHOW TABLES").to_pandas()
    obs["shown"] = int(dict(zip(shown["table"], shown["rows"])).get(MERGED, -1))

    gone = sorted(k for k in s0.deleted if k in s0.ids)
    scanned = [k for _, k, _ in obs["scan"] if k and k.isdigit()]
    live = sorted(set(rng.sample(scanned, min(len(scanned), 96)))
                  | set(rng.sample(sorted(s0.acked - s0.delete_begun), min(len(s0.acked - s0.delete_begun), 96))),
                  key=int)
    gone_sample = rng.sample(gone, min(len(gone), 160))
    fetch_ids = sorted({s0.ids[k] for k in gone_sample} | {i for i, _, _ in rng.sample(obs["scan"],
                                                                                        min(len(obs["scan"]), 400))})
    obs["fetched"] = {int(i): d["text"] for i, d in (db.fetch_documents(MERGED, fetch_ids) if fetch_ids else {}).items()}
    obs["fetch_asked"] = fetch_ids
    obs["bm25"], obs["dense"] = [], []
    table = db.table(MERGED)
    try:
        keys = sorted(set(gone_sample) | set(live), key=int)
        for start in range(0, len(keys), 16):
            chunk = keys[start:start + 16]
            query = " ".join(token_of(int(k)) for k in chunk)
            found = table.search(query, strategy="bm25", top_k=64).to_pandas()["id"]
            obs["bm25"].append((chunk, [int(i) for i in found]))
        if dense:
            embedded = [k for k in gone_sample if has_embedding(int(k))][:8] + \
                       [k for k in live if has_embedding(int(k))][:8]
            for k in embedded:
                hits = table.search("", strategy="dense", query_vector=embedding_of(int(k)), top_k=10)
                obs["dense"].append((k, [int(i) for i in hits.to_pandas()["id"]]))
    except Exception as error:
        if not is_refusal(error):
            raise
        obs["refused"] = str(error)
    return obs


def judge(obs, s0, s1, base_acked, label):
    """Failures of one turn's observations: `s0` and `s1` are the journals'
    states when the turn began and when its reads ended, `base_acked` the
    adds the object must show (acknowledged before it was opened). A row
    that the scan answered with empty columns is a failure, also when its
    delete ran meanwhile: a row deleted while the scan ran is shown whole or
    left out."""
    check = Check(label)
    gone = s0.deleted
    must_live = base_acked - s1.delete_begun
    deleted_meanwhile = {s1.ids[k] for k in s1.delete_begun - gone if k in s1.ids}

    def report(kind, keys, what):
        keys = sorted(keys, key=int)
        if keys:
            check.fail(kind, MERGED, f"{len(keys)} keys {what}: {keys[:6]}", kind)

    if not obs["listed"]:
        report("table_missing", must_live, "acknowledged")
        return check.failures
    seen, dup, unknown, torn, emptied = {}, [], [], [], []
    for doc_id, key, text in obs["scan"]:
        if not key and not text and doc_id in deleted_meanwhile:
            emptied.append(doc_id)
            continue
        if key is None or key not in s1.added:
            unknown.append((doc_id, key))
            continue
        if key in seen:
            dup.append(key)
        elif text != text_of(int(key)):
            torn.append(key)
        seen[key] = doc_id
    if unknown:
        check.fail("unknown_row", MERGED, f"ids {unknown[:6]}", "unknown_row")
    if emptied:
        check.fail("deleted_row_emptied_scan", MERGED,
                   f"{len(emptied)} ids deleted while the scan ran, scanned with empty columns: {emptied[:6]}",
                   "deleted_row_emptied_scan")
    report("duplicate_row", dup, "scanned twice")
    report("row_not_whole", torn, "scanned with another text")
    report("deleted_shown_scan", gone & seen.keys(), "deleted before the opening, scanned")
    report("acked_row_lost_scan", must_live - seen.keys(), "acknowledged, not scanned")
    low, high = len(must_live), len(s1.added - gone)
    for kind, value in (("count", obs["count"]), ("show_tables", obs["shown"])):
        if not low <= value <= high:
            check.fail(f"{kind}_out_of_bounds", MERGED, f"{value} outside {low}..{high}", kind)

    key_of = {v: k for k, v in s1.ids.items()}
    key_of.update({v: k for k, v in seen.items()})
    report("deleted_shown_fetch", {key_of.get(i) for i in obs["fetched"]} & gone, "deleted, fetched")
    report("fetch_missing", {key_of[i] for i in obs["fetch_asked"]
                             if i not in obs["fetched"] and key_of.get(i) in must_live}, "live, not fetched")
    report("row_not_whole", {key_of[i] for i, text in obs["fetched"].items()
                             if i in key_of and text != text_of(int(key_of[i]))}, "fetched with another text")
    shown_gone, missing = set(), set()
    for chunk, found in obs["bm25"]:
        found_keys = {key_of.get(i) for i in found}
        shown_gone |= found_keys & gone
        missing |= {k for k in chunk if k in must_live and k not in found_keys}
    report("deleted_shown_bm25", shown_gone, "deleted, found by BM25")
    report("bm25_missing", missing, "live, not found by BM25")
    shown_gone, missing = set(), set()
    for k, hits in obs["dense"]:
        hit_keys = {key_of.get(i) for i in hits}
        if k in gone and k in hit_keys:
            shown_gone.add(k)
        if k in must_live and k in seen and k not in hit_keys:
            missing.add(k)
    report("deleted_shown_dense", shown_gone, "deleted, found by dense search")
    report("dense_missing", missing, "live, not found by dense search")
    return check.failures


def where_raised(error):
    """The harness's own line that the error passed through last."""
    import traceback

    frames = [f for f in traceback.extract_tb(error.__traceback__) if f.filename == os.path.abspath(__file__)]
    return f"line {frames[-1].lineno}: {frames[-1].line}" if frames else "?"


def read_error_failures(label, error):
    """The failures of a read under `label` that raised `error`."""
    return [{"kind": "read_error", "table": MERGED, "open": label,
             "detail": f"{type(error).__name__}: {error} at {where_raised(error)}"[:600],
             "subject": "read_error"}]


def reader_main(db_path, journal_dir, result_path, stop_path, seed, db_no):
    """The reader child of the beside mode: one object held open with reload
    from the start, and a fresh object per turn, until the stop file exists.
    One JSON line per object and turn goes to the result file."""
    import _quivra_sdk

    rng = random.Random(f"{seed}/{db_no}/reader")
    out = open(result_path, "a", buffering=1)

    def emit(record):
        out.write(json.dumps(record) + "\n")

    held_state = JournalState(journal_dir)
    held = _quivra_sdk.local(db_path, reload=True)
    emit({"who": "ready", "started": time.time(), "ended": time.time()})
    turn = 0
    while not os.path.exists(stop_path):
        turn += 1
        s0 = JournalState(journal_dir)
        started = time.time()
        reload = rng.random() < 0.5
        label = f"turn {turn} fresh reload={'on' if reload else 'off'}"
        refused = None
        try:
            db = _quivra_sdk.local(db_path, reload=reload)
            obs = observe(db, s0, rng, dense=reload)
            del db
            refused = obs["refused"]
            failures = judge(obs, s0, JournalState(journal_dir), s0.acked, label)
        except Exception as error:
            failures = read_error_failures(label, error)
        emit({"who": "fresh", "reload": reload, "turn": turn, "started": started, "ended": time.time(),
              "failures": failures, "refused": refused})
        started = time.time()
        label = f"turn {turn} held"
        refused = None
        try:
            obs = observe(held, s0, rng, dense=True)
            refused = obs["refused"]
            failures = judge(obs, s0, JournalState(journal_dir), held_state.acked, label)
        except Exception as error:
            failures = read_error_failures(label, error)
        emit({"who": "held", "turn": turn, "started": started, "ended": time.time(), "failures": failures,
              "refused": refused})


def result_lines(path):
    try:
        return read_journal(path)
    except FileNotFoundError:
        return []


class BesideSummary:
    def __init__(self):
        self.rounds = 0
        self.killed = 0
        self.turns = collections.Counter()  # "fresh reload=on", "fresh reload=off", "held"
        self.failing = collections.defaultdict(list)  # kind -> failures (with round)
        self.failing_turns = 0
        self.refused = collections.Counter()  # "writer running", "no writer running"
        self.final_failures = []
        self.other = []  # writer and reader failures outside the turns

    @property
    def failures(self):
        return [f for fs in self.failing.values() for f in fs] + self.final_failures + self.other

    def report(self, limit=3):
        turns = sum(self.turns.values())
        lines = [f"{self.rounds} rounds, {self.killed} killed, {turns} reader turns "
                 f"({', '.join(f'{n} {who}' for who, n in sorted(self.turns.items()))}), "
                 f"{self.failing_turns} turns with failures, {len(self.final_failures)} failures of the "
                 f"final lone opens, {len(self.other)} other failures"]
        if self.refused:
            lines.append("  searches refused for an index build: "
                         + ", ".join(f"{n} turns with {why}" for why, n in sorted(self.refused.items())))
        for kind, fs in sorted(self.failing.items()):
            lines.append(f"  {kind}: {len(fs)} turns")
            for f in fs[:limit]:
                lines.append(f"    round {f['round']} {f['open']}: {f['detail']}")
        for f in (self.final_failures + self.other)[: 4 * limit]:
            lines.append(f"  {f['kind']} [{f['table']}] round {f.get('round')} {f['open']}: {f['detail']}")
        return "\n".join(lines)


def run_beside(rounds, seed, rounds_per_db=20, dense_cap=200, log=None):
    """Runs the rounds of the beside mode and answers their BesideSummary."""
    summary = BesideSummary()
    rng = random.Random(f"{seed}/beside")
    base = tempfile.mkdtemp(prefix="quivra-kill-beside-")
    here = os.path.abspath(__file__)
    reader = None
    try:
        round_no = 0
        while round_no < rounds:
            db_no = round_no + 1
            db_path = os.path.join(base, f"db{db_no}")
            journal_dir = os.path.join(base, f"journals{db_no}")
            os.makedirs(journal_dir)
            result_path = os.path.join(base, f"reader{db_no}.jsonl")
            stop_path = os.path.join(base, f"stop{db_no}")
            reader_err = open(os.path.join(base, f"reader{db_no}.err"), "wb")
            reader = subprocess.Popen([sys.executable, here, "--reader", db_path, journal_dir, result_path,
                                       stop_path, str(seed), str(db_no)],
                                      stdout=subprocess.DEVNULL, stderr=reader_err)
            deadline = time.monotonic() + 60
            while not result_lines(result_path) and reader.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            model = new_model()
            writer_spans = []
            last_ok = True
            for _ in range(min(rounds_per_db, rounds - round_no)):
                round_no += 1
                journal_path = os.path.join(journal_dir, f"journal{round_no:06d}.jsonl")
                began = time.time()
                killed, status, err = run_writer(db_path, journal_path, seed, round_no, rng, "beside")
                ended = time.time()
                writer_spans.append((began, ended))
                summary.rounds += 1
                summary.killed += killed
                in_flight, writer_errors = apply_journal(model, read_journal(journal_path), round_no)
                if not killed and status != 0:
                    summary.other.append({"kind": "writer_crashed", "table": "", "open": "writer", "round": round_no,
                                          "detail": f"status {status}: {err.strip()[-300:]}"})
                for e in writer_errors:
                    summary.other.append({"kind": "writer_error", "table": "", "open": "writer", "round": round_no,
                                          "detail": e})
                # The next writer starts once a fresh opening that began after
                # this one ended is checked, so every state a kill leaves is
                # read by an open beside the held object.
                deadline = time.monotonic() + 120
                while reader.poll() is None and time.monotonic() < deadline and not any(
                        r.get("who") == "fresh" and r["started"] > ended for r in result_lines(result_path)):
                    time.sleep(0.01)
                if reader.poll() is not None:
                    last_ok = False
                    break
                if log:
                    log(f"round {round_no}: {'killed' if killed else 'ran out'}, in flight {in_flight}")
            with open(stop_path, "w"):
                pass
            try:
                reader.wait(timeout=CHECKER_TIMEOUT)
            except subprocess.TimeoutExpired:
                reader.kill()
                reader.wait()
                last_ok = False
            reader_err.close()
            if not last_ok or reader.returncode != 0:
                summary.other.append({"kind": "reader_crashed", "table": "", "open": "reader", "round": round_no,
                                      "detail": tail_of(os.path.join(base, f"reader{db_no}.err"))[-500:]})
            reader = None
            for r in result_lines(result_path):
                if r.get("who") not in ("fresh", "held"):
                    continue
                who = r["who"] if r["who"] == "held" else f"fresh reload={'on' if r['reload'] else 'off'}"
                summary.turns[who] += 1
                overlapping = [s for s in writer_spans if s[0] < r["ended"] and r["started"] < s[1]]
                if r["refused"]:
                    summary.refused["a writer running" if overlapping else "no writer running"] += 1
                if r["failures"]:
                    summary.failing_turns += 1
                for f in r["failures"]:
                    # The round whose writer ran last before the turn ended.
                    f["round"] = db_no + sum(1 for s in writer_spans if s[0] < r["ended"]) - 1
                    summary.failing[f["kind"]].append(f)
            # Alone at last: the standard checks of a loading open.
            model_path = os.path.join(base, "model.json")
            result_path = os.path.join(base, "result.json")
            with open(model_path, "w") as f:
                json.dump(dict(model, in_flight=None), f)
            if os.path.exists(result_path):
                os.remove(result_path)
            status, err = run_child([sys.executable, here, "--checker", db_path, model_path, result_path,
                                     str(seed), str(round_no), str(dense_cap)],
                                    CHECKER_TIMEOUT, os.path.join(base, "checker.err"))
            if status == 0 and os.path.exists(result_path):
                with open(result_path) as f:
                    final = json.load(f)["failures"]
            else:
                final = [{"kind": "checker_crashed", "table": "", "open": "checker",
                          "detail": f"status {status}: {err.strip()[-500:]}"}]
            for f in final:
                f["round"] = round_no
            summary.final_failures += final
            if log:
                log(f"database {db_no}: {len(final)} failures of the final lone opens")
            shutil.rmtree(db_path, ignore_errors=True)
            shutil.rmtree(journal_dir, ignore_errors=True)
    finally:
        if reader is not None and reader.poll() is None:
            reader.kill()
            reader.wait()
        shutil.rmtree(base, ignore_errors=True)
    return summary


def die_with_parent():
    """A child is killed with its parent, so that none outlives a parent that
    was itself killed (Linux; elsewhere the parent's own cleanup must do)."""
    try:
        import ctypes

        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    except (OSError, AttributeError):
        return
    if os.getppid() == 1:  # the parent is gone already
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rounds-per-db", type=int, default=20,
                        help="rounds on one database before a fresh one is started")
    parser.add_argument("--dense-cap", type=int, default=200,
                        help="dense searches per table and opening, rows of the last round first")
    parser.add_argument("--keep", help="directory to keep the database and journal of each failing round in")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--writer", nargs=5, metavar=("DB", "JOURNAL", "SEED", "ROUND", "OPS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--profile", default="standard", help=argparse.SUPPRESS)
    parser.add_argument("--beside", action="store_true",
                        help="the beside mode: a reader process holds the database open and opens it again and "
                             "again while the writer is killed and restarted")
    parser.add_argument("--reader", nargs=6, metavar=("DB", "JOURNALS", "RESULT", "STOP", "SEED", "DB_NO"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--checker", nargs=6, metavar=("DB", "MODEL", "RESULT", "SEED", "ROUND", "CAP"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.writer or args.checker or args.reader:
        die_with_parent()
    if args.reader:
        db, journals, result, stop, seed, db_no = args.reader
        reader_main(db, journals, result, stop, int(seed), int(db_no))
        return 0
    if args.writer:
        db, journal, seed, round_no, ops = args.writer
        writer_main(db, journal, int(seed), int(round_no), int(ops), args.profile)
        return 0
    if args.checker:
        db, model, result, seed, round_no, cap = args.checker
        checker_main(db, model, result, int(seed), int(round_no), int(cap))
        return 0
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    # Stopped by a signal, the parent still kills its child and removes its
    # directories (the finally clauses of run).
    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    started = time.monotonic()
    log = None if args.quiet else lambda line: print(line, flush=True)
    if args.beside:
        summary = run_beside(args.rounds, args.seed, args.rounds_per_db, args.dense_cap, log)
    else:
        summary = run(args.rounds, args.seed, args.rounds_per_db, args.dense_cap, args.keep, log)
    print(summary.report())
    print(f"seed {args.seed}, {time.monotonic() - started:.0f} s")
    return 1 if summary.failures else 0


if __name__ == "__main__":
    sys.exit(main())
