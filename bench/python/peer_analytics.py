"""GROUP BY COUNT/AVG and a filtered COUNT: Quivra's SQL beside duckdb
reading the same rows from the corpus's Parquet file.

Queries (the corpus chooses the columns):
  group     SELECT COUNT(*), AVG(<avg>) FROM <table> GROUP BY <group> LIMIT 100000
  filtered  SELECT COUNT(*) FROM <table> WHERE <condition>
duckdb runs them over read_parquet(<corpus parquet>) with one thread and with
its default thread count, in a process of its own; that process then loads
the rows into an in-memory duckdb table and reports its resident memory.
Quivra runs them in two of the BM25 jobs (peer_bm25.py): on the table loaded
by one add_arrow call (documents in memory, system "quivra") and on the
bulk-ingested segment-only table opened again ("quivra-seg"), which answers
from its segment files. Each query runs once as a warm-up, then `repeats`
times; figures are the median process CPU time and median wall time. Quivra's
groups are checked against pyarrow's over the same rows.
"""

import gc
import os
import statistics
import time

from peer_common import Figure, rss_mb, say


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


def expected_groups(corpus, data):
    """{key: (count, average)} of the corpus rows, by pyarrow."""
    grouped = data.group_by(corpus.group_column).aggregate([(corpus.avg_column, "count"),
                                                           (corpus.avg_column, "mean")])
    columns = grouped.to_pydict()
    return {str(k): (c, a) for k, c, a in zip(columns[corpus.group_column], columns[corpus.avg_column + "_count"],
                                              columns[corpus.avg_column + "_mean"])}


def same_groups(result, corpus, expected):
    columns = result.to_pandas()
    ours = {str(k): (c, a) for k, c, a in zip(columns.get(corpus.group_column, []), columns.get("count", []),
                                              columns.get("avg_" + corpus.avg_column, []))}
    return ours.keys() == expected.keys() and all(
        ours[k][0] == expected[k][0] and abs(ours[k][1] - expected[k][1]) <= 1e-9 * max(1.0, abs(expected[k][1]))
        for k in ours)


def figures_of(corpus, system, kind, wall, cpu, note):
    say(f"  {system:17s} {kind:8s}: {1e3 * cpu:.1f} ms CPU, {1e3 * wall:.1f} ms wall ({note})")
    return [Figure(corpus.name, system, f"sql_{kind}_cpu_ms", 1e3 * cpu),
            Figure(corpus.name, system, f"sql_{kind}_ms", 1e3 * wall)]


def quivra_sql(db, corpus, system, table, expected, repeats=5):
    out = []
    for kind, sql in queries(corpus, table).items():
        wall, cpu, result = timed(lambda: db.sql(sql), repeats)
        rows = len(next(iter(result.to_pandas().values()), []))
        note = f"{rows} rows"
        if kind == "group":
            note += ", groups as pyarrow's" if same_groups(result, corpus, expected) else ", DIFFERS from pyarrow"
        out += figures_of(corpus, system, kind, wall, cpu, note)
    return out


def job_duckdb(module, corpus, ctx, repeats=5):
    import duckdb

    out = []
    source = f"read_parquet('{corpus.parquet_path}')"
    for threads, system in ((1, "duckdb-1t"), (os.cpu_count() or 1, "duckdb")):
        con = duckdb.connect()
        con.execute(f"SET threads = {threads}")
        for kind, sql in queries(corpus, source).items():
            wall, cpu, rows = timed(lambda: con.execute(sql).fetchall(), repeats)
            out += figures_of(corpus, system, kind, wall, cpu, f"{len(rows)} rows, {threads} threads")
        con.close()
    gc.collect()
    con = duckdb.connect()
    con.execute(f"CREATE TABLE docs AS SELECT * FROM {source}")
    now, peak = rss_mb()
    say(f"  duckdb            resident with the rows in an in-memory table: {now:,.0f} MiB (peak {peak:,.0f} MiB)")
    return out + [Figure(corpus.name, "duckdb", "rss_after_add_mb", now)]
