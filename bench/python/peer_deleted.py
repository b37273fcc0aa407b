"""Dense search of a table mostly deleted and not yet compacted: 40,000
clustered vectors of dimension 64 filled by Table.add of 10,000 a call,
then 95%, 98%, 99% and 99.9% of the rows deleted (DELETE ... WHERE id IN,
each share adding to the one before; no compaction). At each share, QUERIES
dense searches (top 10, strategy "dense", one after another): their
recall@10 against numpy's exact top 10 over the live rows, the mean number
of rows they answer, their p50 CPU, and the explain() route of the first.

Job (the dense-adds scenario of bench_peers.py):
  quivra-deleted

Standalone, for the module on the path:
  python bench/python/peer_deleted.py [--rows N]
"""

import argparse
import statistics
import tempfile
import time

import numpy as np

from peer_common import TOP_K, Figure, say

ROWS = 40_000
DIM = 64
QUERIES = 100
SHARES = (0.95, 0.98, 0.99, 0.999)
CORPUS = "dense-adds"
SYSTEM = "quivra-deleted"
TABLE = "bench_deleted"
ROUTE_KEYS = ("dense_route", "graph_walks", "scanned_rows")


def clustered(rows, seed):
    """Rows around 20 centres (3 per coordinate against 0.5 of noise)."""
    centres = 3.0 * np.random.default_rng(1234).standard_normal((20, DIM))
    rng = np.random.default_rng(seed)
    return (centres[rng.integers(0, 20, rows)] + 0.5 * rng.standard_normal((rows, DIM))).astype(np.float32)


def route_of(line):
    return " ".join(w for w in line.split() if w.partition("=")[0] in ROUTE_KEYS)


def figures_at(table, first_id, vectors, queries, live):
    """(recall@10, mean rows answered, p50 CPU ms, explain route) of the
    dense searches of `queries` over the live rows (row numbers)."""
    scores = queries @ vectors[live].T
    want = min(TOP_K, len(live))
    truth = [set(live[np.argsort(-row, kind="stable")[:want]].tolist()) for row in scores]
    found, cpu = [], []
    for q in queries:
        q = q.tolist()
        start = time.process_time()
        result = table.search("", top_k=TOP_K, strategy="dense", query_vector=q)
        cpu.append(time.process_time() - start)
        found.append([int(i) - first_id for i in result.to_pandas()["id"]])
    recall = sum(len(set(f) & t) for f, t in zip(found, truth)) / (want * len(truth))
    rows = sum(len(f) for f in found) / len(found)
    line = table.search("", top_k=TOP_K, strategy="dense", query_vector=queries[0].tolist(), explain=True).explain()
    return recall, rows, statistics.median(cpu) * 1e3, route_of(line)


def run(module, path, rows):
    vectors, queries = clustered(rows, 1), clustered(QUERIES, 2)
    db = module.Database(path)
    table = db.create_table(TABLE)
    for start in range(0, rows, 10_000):
        stop = min(rows, start + 10_000)
        table.add([{"text": "v%d" % i, "embedding": vectors[i].tolist()} for i in range(start, stop)])
    docs = db.fetch_documents(TABLE, [0, 1])
    first_id = min(docs) if docs else 0
    order = np.random.default_rng(3).permutation(rows)
    say(f"  {SYSTEM}: {rows:,} x {DIM} by adds of 10,000, then deleted (no compaction); {QUERIES} dense searches "
        f"at each share")
    say(f"  {'deleted':>8} {'live':>7} {'recall@10':>9} {'rows':>6} {'p50 ms':>7}  explain()")
    figures, done = [], 0
    for share in SHARES:
        upto = int(round(share * rows))
        for start in range(done, upto, 5_000):
            ids = ", ".join(str(int(i) + first_id) for i in order[start:min(upto, start + 5_000)])
            db.sql(f"DELETE FROM {TABLE} WHERE id IN ({ids})")
        done = upto
        live = np.sort(order[done:])
        recall, answered, p50, route = figures_at(table, first_id, vectors, queries, live)
        say(f"  {share:8.1%} {len(live):7,d} {recall:9.3f} {answered:6.1f} {p50:7.3f}  {route}")
        figures += [Figure(CORPUS, SYSTEM, f"recall:{share:g}", recall, f"{len(live)} live of {rows}"),
                    Figure(CORPUS, SYSTEM, f"rows:{share:g}", answered, f"{len(live)} live of {rows}"),
                    Figure(CORPUS, SYSTEM, f"p50_ms:{share:g}", p50, f"{len(live)} live of {rows}")]
    return figures


def job_deleted(module, corpus, ctx):
    return run(module, ctx.db_path(SYSTEM), ROWS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=ROWS)
    args = parser.parse_args()
    import _quivra_sdk

    with tempfile.TemporaryDirectory() as path:
        run(_quivra_sdk, path, args.rows)


if __name__ == "__main__":
    main()
