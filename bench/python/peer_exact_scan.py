"""Exact dense scans beside numpy's exact top 10 over the same rows: 20,000,
60,000 and 100,000 clustered unit vectors of dimension 384, one query per
call, one thread, CPU time per query.

Quivra's figures come from the C++ benchmark bench_runtime_exact_scan
(BM_CorpusScan: the exact scan of a corpus without graphs, the dense route's
last resort; BM_PartitionsScan/parts:4/k:50: the partition stage scanning
all four partitions of a table that has no partition graph, as it does
while the graphs are missing; BM_PartitionScan: partition 0 of 4 scanned
alone, beside numpy over that partition's rows; each timed after one
untimed scan). numpy
reads the rows and queries that program wrote (exact_scan_vectors_<rows>x384.f32,
exact_scan_queries_100x384.f32 in bench_dir()) and answers each query with
`q @ X.T`, `argpartition` and a sort of the ten, on one thread
(OPENBLAS_NUM_THREADS=1, which the driver sets for this job before numpy
is loaded). Each figure is the median of `passes` passes over the 100
queries, after one untimed pass.
"""

import os
import statistics
import time

from peer_common import Figure, bench_dir, run_cpp_bench, say, seconds_of

CORPUS = "dense-adds"  # the corpus of bench_peers.py this job runs under
DIM = 384
ROWS = (20_000, 60_000, 100_000)
PARTITIONED_ROWS = (60_000, 100_000)  # the sizes bench_runtime_exact_scan scans by partition
TOP_K = 10


def quivra_figures():
    records = run_cpp_bench("bench_runtime_exact_scan", "BM_CorpusScan/|BM_PartitionsScan/.*parts:4/|BM_PartitionScan/")
    out = []
    for r in records or []:
        rows = int(r["name"].split("rows:")[1].split("/")[0])
        cpu_ms = seconds_of(r, "cpu_time") * 1e3
        if r["name"].startswith("BM_CorpusScan/"):
            metric, what = f"exact_scan_cpu_ms:{rows}", "corpus exact scan, top 10"
        elif r["name"].startswith("BM_PartitionScan/"):
            metric, what = f"one_partition_scan_cpu_ms:{rows}", "partition 0 of 4 alone, top 10"
        else:
            metric, what = f"partition_scan_cpu_ms:{rows}", "4 partitions without graphs, top 50 each"
        say(f"  quivra   {rows:,} rows, {what}: {cpu_ms:.2f} ms CPU per query")
        out.append(Figure(CORPUS, "quivra", metric, cpu_ms, what))
    return out


def per_query_cpu_ms(one, queries, passes):
    """The median over `passes` timed passes (after one warm-up pass) of the
    CPU milliseconds per query of `one` over every query."""
    def one_pass():
        for q in queries:
            one(q)

    one_pass()
    times = []
    for _ in range(passes):
        start = time.process_time()
        one_pass()
        times.append((time.process_time() - start) / len(queries))
    return statistics.median(times) * 1e3


def numpy_figures(passes=5):
    import numpy as np

    queries_path = os.path.join(bench_dir(), "exact_scan_queries_100x384.f32")
    if not os.path.exists(queries_path):
        say("  numpy: the rows of bench_runtime_exact_scan are missing (the program did not run)")
        return []
    queries = np.fromfile(queries_path, dtype="<f4").reshape(-1, DIM)
    out = []
    for rows in ROWS:
        path = os.path.join(bench_dir(), f"exact_scan_vectors_{rows}x384.f32")
        if not os.path.exists(path) or os.path.getsize(path) != rows * DIM * 4:
            continue
        matrix = np.fromfile(path, dtype="<f4").reshape(rows, DIM)

        def one(q):
            scores = (q[None, :] @ matrix.T)[0]
            best = np.argpartition(-scores, TOP_K)[:TOP_K]
            return best[np.argsort(-scores[best], kind="stable")]

        cpu_ms = per_query_cpu_ms(one, queries, passes)
        say(f"  numpy {np.__version__} {rows:,} rows, q @ X.T and argpartition: {cpu_ms:.2f} ms CPU per query "
            f"(OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')})")
        for metric in (f"exact_scan_cpu_ms:{rows}", f"partition_scan_cpu_ms:{rows}"):
            out.append(Figure(CORPUS, "numpy", metric, cpu_ms, f"numpy {np.__version__}, one thread"))
        if rows not in PARTITIONED_ROWS:
            continue
        # Partition 0 of 4: the rows whose id is a multiple of 4, as one array.
        matrix = np.ascontiguousarray(matrix[0::4])
        cpu_ms = per_query_cpu_ms(one, queries, passes)
        say(f"  numpy {np.__version__} {len(matrix):,} rows (partition 0 of the {rows:,}): {cpu_ms:.2f} ms CPU "
            "per query")
        out.append(Figure(CORPUS, "numpy", f"one_partition_scan_cpu_ms:{rows}", cpu_ms,
                          f"numpy {np.__version__}, one thread"))
    return out


def job_exact_scan(module, corpus, ctx):
    return quivra_figures() + numpy_figures(max(ctx.rounds, 3))


if __name__ == "__main__":
    for f in quivra_figures() + numpy_figures():
        print(f)
