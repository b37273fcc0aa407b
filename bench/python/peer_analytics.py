"""GROUP BY COUNT/AVG and a filtered scan: Quivra's SQL beside duckdb reading
the very segment Parquet files Quivra wrote for the BM25 section's table.

Queries (the corpus chooses the columns):
  group     SELECT COUNT(*), AVG(<avg>) FROM <table> GROUP BY <group> LIMIT 100000
  filtered  SELECT COUNT(*) FROM <table> WHERE <condition>
duckdb runs the same over read_parquet(<the table's segment files>), once
with one thread and once with its default thread count. Quivra runs them
twice: on the database that ingested the table (documents held in memory)
and on a second `Database` opened with reload off, which answers from the
segment files. Each query runs once as a warm-up, then `repeats` times;
figures are the median wall time and median process CPU time.
"""

import glob
import os
import statistics
import time

from peer_common import Figure, say


def timed(fn, repeats):
    fn()
    wall, cpu = [], []
    result = None
    for _ in range(repeats):
        w0, c0 = time.perf_counter(), time.process_time()
        result = fn()
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return statistics.median(wall), statistics.median(cpu), result


def queries(corpus, source, keyed=False):
    """keyed: the group key as the first output column (duckdb's output has
    no key otherwise; Quivra's always has it)."""
    # The LIMIT lifts the engine's default page of 20 groups above any corpus's
    # group count; the filtered scan counts, the one aggregate Quivra takes
    # without GROUP BY.
    key = corpus.group_column + ", " if keyed else ""
    group = (f"SELECT {key}COUNT(*), AVG({corpus.avg_column}) FROM {source} GROUP BY {corpus.group_column} "
             "LIMIT 100000")
    filtered = f"SELECT COUNT(*) FROM {source} WHERE {corpus.filter_sql}"
    return {"group": group, "filtered": filtered}


def quivra_groups(result, corpus):
    """{key: (count, average)} of a Quivra GROUP BY answer."""
    columns = result.to_pandas()
    keys = columns.get(corpus.group_column, [])
    counts = columns.get("count", [])
    averages = columns.get("avg_" + corpus.avg_column, [])
    return {k: (c, a) for k, c, a in zip(keys, counts, averages)}


def same_groups(ours, theirs):
    if ours.keys() != theirs.keys():
        return False
    return all(ours[k][0] == theirs[k][0] and abs(ours[k][1] - theirs[k][1]) <= 1e-9 * max(1.0, abs(theirs[k][1]))
               for k in ours)


def run(corpus, database, db_path, table, repeats=5):
    """`database` is the open Database that ingested `table` under db_path."""
    import duckdb

    files = sorted(glob.glob(os.path.join(db_path, table, "segments", "*.parquet")))
    if not files:
        say(f"  no segment files under {os.path.join(db_path, table)}: analytics skipped")
        return []
    figures = []
    source = "read_parquet([%s])" % ", ".join("'%s'" % f for f in files)
    peer_groups = {}
    for threads, label in ((1, "duckdb-1t"), (os.cpu_count() or 1, "duckdb")):
        con = duckdb.connect()
        con.execute(f"SET threads = {threads}")
        for kind, sql in queries(corpus, source, keyed=True).items():
            wall, cpu, rows = timed(lambda: con.execute(sql).fetchall(), repeats)
            if kind == "group":
                peer_groups = {str(k): (float(c), float(a)) for k, c, a in rows}
            say(f"  {label:9s} {kind:8s}: {1e3 * wall:.1f} ms wall, {1e3 * cpu:.1f} ms CPU ({len(rows)} rows)")
            figures += [Figure(corpus.name, label, f"sql_{kind}_ms", 1e3 * wall, f"{threads} threads"),
                        Figure(corpus.name, label, f"sql_{kind}_cpu_ms", 1e3 * cpu, f"{threads} threads")]
        con.close()

    import _quivra_sdk

    for label, reopen in (("quivra", False), ("quivra-seg", True)):
        try:
            db = _quivra_sdk.connect(db_path, reload=False) if reopen else database
            for kind, sql in queries(corpus, table).items():
                wall, cpu, result = timed(lambda: db.sql(sql), repeats)
                rows = len(next(iter(result.to_pandas().values()), []))
                check = ""
                if kind == "group":
                    same = same_groups(quivra_groups(result, corpus), peer_groups)
                    check = ", same groups, counts and averages as duckdb" if same else ", DIFFERS from duckdb"
                say(f"  {label:9s} {kind:8s}: {1e3 * wall:.1f} ms wall, {1e3 * cpu:.1f} ms CPU ({rows} rows{check})")
                figures += [Figure(corpus.name, label, f"sql_{kind}_ms", 1e3 * wall),
                            Figure(corpus.name, label, f"sql_{kind}_cpu_ms", 1e3 * cpu)]
        except Exception as e:
            say(f"  {label} SQL failed: {type(e).__name__}: {e}")
    return figures
