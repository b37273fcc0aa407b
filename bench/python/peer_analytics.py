"""GROUP BY COUNT/AVG and a filtered scan: Quivra's SQL beside duckdb reading
the very segment Parquet files Quivra wrote for the BM25 section's table.

Queries (the corpus chooses the columns):
  group     SELECT COUNT(*), AVG(<avg>) FROM <table> GROUP BY <group>
  filtered  SELECT COUNT(*), AVG(<avg>) FROM <table> WHERE <condition>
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


def queries(corpus, source):
    group = f"SELECT COUNT(*), AVG({corpus.avg_column}) FROM {source} GROUP BY {corpus.group_column}"
    filtered = f"SELECT COUNT(*), AVG({corpus.avg_column}) FROM {source} WHERE {corpus.filter_sql}"
    return {"group": group, "filtered": filtered}


def row_count(result):
    columns = result.to_pandas()
    return len(next(iter(columns.values()))) if columns else 0


def run(corpus, database, db_path, table, repeats=5):
    """`database` is the open Database that ingested `table` under db_path."""
    import duckdb

    files = sorted(glob.glob(os.path.join(db_path, table, "segments", "*.parquet")))
    if not files:
        say(f"  no segment files under {os.path.join(db_path, table)}: analytics skipped")
        return []
    figures = []
    source = "read_parquet([%s])" % ", ".join("'%s'" % f for f in files)
    peer_groups = None
    for threads, label in ((1, "duckdb-1t"), (os.cpu_count() or 1, "duckdb")):
        con = duckdb.connect()
        con.execute(f"SET threads = {threads}")
        for kind, sql in queries(corpus, source).items():
            wall, cpu, rows = timed(lambda: con.execute(sql).fetchall(), repeats)
            if kind == "group":
                peer_groups = len(rows)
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
                rows = row_count(result)
                check = "" if kind != "group" or rows == peer_groups else f" (duckdb found {peer_groups} groups)"
                say(f"  {label:9s} {kind:8s}: {1e3 * wall:.1f} ms wall, {1e3 * cpu:.1f} ms CPU ({rows} rows){check}")
                figures += [Figure(corpus.name, label, f"sql_{kind}_ms", 1e3 * wall),
                            Figure(corpus.name, label, f"sql_{kind}_cpu_ms", 1e3 * cpu)]
        except Exception as e:
            say(f"  {label} SQL failed: {type(e).__name__}: {e}")
    return figures
