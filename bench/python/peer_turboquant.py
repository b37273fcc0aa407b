"""TurboQuant 4-bit scans beside faiss's 4-bit scalar quantiser
(IndexScalarQuantizer QT_4bit), 100,000 vectors of dimension 384, top 10,
one query per search call, one thread.

Quivra's figure comes from the C++ benchmark bench_vector_turboquant:
BM_TurboQuantScan (prepare the query, score every row with the many-rows
scorer, keep the best 10; queries per CPU second) when the program has it,
else BM_TurboQuantScore at 4 bits (rows scored per CPU second over 20,000
rows, divided by 100,000: the scoring share of a query only). faiss reads the
vectors the C++ benchmark wrote (tq_vectors_100000x384.f32 and
tq_queries_100x384.f32 in bench_dir()) or, without them, seeded
standard-normal vectors of the same shape, which is what the C++ benchmark
draws too.
"""

import os

import numpy as np

from peer_common import Figure, bench_dir, cpu_times, load_text, run_cpp_bench, say

DIM = 384
ROWS = 100_000
QUERIES = 100
TOP_K = 10


def quivra_qps():
    records = run_cpp_bench("bench_vector_turboquant", "BM_TurboQuantScan/ip:0|BM_TurboQuantScore/ip:0/bits:4")
    if not records:
        return None, ""
    for r in records:
        if r["name"].startswith("BM_TurboQuantScan/ip:0"):
            return r["items_per_second"], "BM_TurboQuantScan, Mse 4-bit, whole queries"
    for r in records:
        if r["name"].startswith("BM_TurboQuantScore/ip:0/bits:4"):
            return r["items_per_second"] / ROWS, "BM_TurboQuantScore Mse 4-bit rows/s / 100,000 (scoring only)"
    return None, ""


def load_or_make(name, rows, seed):
    path = os.path.join(bench_dir(), name)
    if os.path.exists(path) and os.path.getsize(path) == rows * DIM * 4:
        return np.fromfile(path, dtype="<f4").reshape(rows, DIM)
    return np.random.default_rng(seed).standard_normal((rows, DIM), dtype=np.float32)


def faiss_qps(passes=5):
    import faiss

    faiss.omp_set_num_threads(1)
    vectors = load_or_make("tq_vectors_100000x384.f32", ROWS, 3)
    queries = load_or_make("tq_queries_100x384.f32", QUERIES, 4)
    index = faiss.IndexScalarQuantizer(DIM, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    index.train(vectors)
    index.add(vectors)

    def one_pass():
        for i in range(len(queries)):
            index.search(queries[i:i + 1], TOP_K)

    one_pass()
    times = cpu_times(one_pass, passes)
    return len(queries) / sorted(times)[len(times) // 2], faiss.__version__


def run():
    figures = []
    qps, how = quivra_qps()
    if qps is not None:
        say(f"  quivra   TurboQuant 4-bit: {qps:.1f} queries per CPU second ({how})")
        figures.append(Figure("", "quivra", "tq4_qps", qps, how))
    peer, version = faiss_qps()
    say(f"  faiss {version} IndexScalarQuantizer QT_4bit: {peer:.1f} queries per CPU second")
    figures.append(Figure("", "faiss", "tq4_qps", peer, f"faiss {version}"))
    return figures


if __name__ == "__main__":
    for f in run():
        print(f)
    print(load_text())
