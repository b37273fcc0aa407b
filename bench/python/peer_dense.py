"""Dense top-10 search: Quivra (through the module, strategy "hnsw") beside
hnswlib at equal recall, on generated vectors of dimension 384, each system
in a process of its own (job_quivra_dense, job_hnswlib).

Data: `rows` unit vectors with a low intrinsic dimension (1,000 cluster
centres in a 32-dimensional space, points scattered around them, mapped
into 384 dimensions with a little isotropic noise) and 200 queries drawn the
same way; exact top 10 by inner product (= cosine) from a brute-force scan.

Quivra: one table of `rows` documents with embeddings, added through
`add_arrow`. hnswlib: M 16, ef_construction 200, inner product; built on
every core, searched on one thread. Both are searched with a growing search
breadth (Quivra's QUIVRA_HNSW_EF_SEARCH, read at every search; hnswlib's ef)
until the recall reaches 1.0. The figures are the queries per second of
process CPU time (single queries, one after another) at the first breadth
whose recall reaches 0.99 and 1.0 (dense_qps_cpu@0.99, @1.0), and at
Quivra's default breadth: at each breadth the queries run once as a warm-up,
then `rounds` timed passes, and the figure is the median pass's (a pass of
200 queries takes tens of milliseconds, so one pass alone would measure the
machine's state as much as the search).
"""

import os
import statistics
import time

import numpy as np

from peer_common import TOP_K, Clock, Figure, say

DIM = 384
LATENT = 32
CLUSTERS = 1000
QUERIES = 200
EF_STEPS = (10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 320, 384, 512, 768, 1024)


def clustered_vectors(rows, seed):
    rng = np.random.default_rng(1234)  # the space is the same for data and queries
    centres = rng.standard_normal((CLUSTERS, LATENT)).astype(np.float32)
    lift = rng.standard_normal((LATENT, DIM)).astype(np.float32) / np.sqrt(LATENT)
    rng = np.random.default_rng(seed)
    latent = centres[rng.integers(0, CLUSTERS, rows)] + 0.35 * rng.standard_normal((rows, LATENT)).astype(np.float32)
    out = latent @ lift + 0.05 * rng.standard_normal((rows, DIM)).astype(np.float32)
    out /= np.linalg.norm(out, axis=1, keepdims=True)
    return out.astype(np.float32)


def exact_top_k(vectors, queries):
    scores = queries @ vectors.T
    part = np.argpartition(-scores, TOP_K, axis=1)[:, :TOP_K]
    return [set(row.tolist()) for row in part]


def recall(found, truth):
    return sum(len(set(f) & t) for f, t in zip(found, truth)) / (TOP_K * len(truth))


def timed_queries(search, queries, rounds):
    """The warm-up's answers, and the queries per wall and per CPU second of
    the median of `rounds` timed passes."""
    found = [search(q) for q in queries]
    wall, cpu = [], []
    for _ in range(max(rounds, 1)):
        w0, c0 = time.perf_counter(), time.process_time()
        for q in queries:
            search(q)
        wall.append(time.perf_counter() - w0)
        cpu.append(time.process_time() - c0)
    return found, len(queries) / statistics.median(wall), len(queries) / statistics.median(cpu)


def sweep(corpus, system, search, queries, truth, set_breadth, rounds, default=None):
    """Figures at the first breadth reaching each recall level (and at the
    default breadth)."""
    figures, levels = [], [0.99, 1.0]
    for ef in EF_STEPS:
        set_breadth(max(ef, TOP_K))
        found, qps, qps_cpu = timed_queries(search, queries, rounds)
        r = recall(found, truth)
        say(f"  {system:8s} breadth {ef:4d}: recall@10 {r:.4f}, {qps_cpu:,.0f} queries per CPU second "
            f"({qps:,.0f} per wall second)")
        if ef == default:
            figures += [Figure(corpus, system, "dense_recall", r, f"breadth {ef}"),
                        Figure(corpus, system, "dense_qps_cpu", qps_cpu, f"breadth {ef}")]
        while levels and r >= levels[0]:
            figures.append(Figure(corpus, system, f"dense_qps_cpu@{levels[0]:g}", qps_cpu, f"breadth {ef}"))
            levels.pop(0)
        if not levels and (default is None or ef >= default):
            break
    for level in levels:
        say(f"  {system:8s} recall {level:g} not reached at the highest breadth tried")
    return figures


def data(rows):
    vectors = clustered_vectors(rows, seed=1)
    queries = clustered_vectors(QUERIES, seed=2)
    return vectors, queries, exact_top_k(vectors, queries)


def job_quivra_dense(module, corpus, ctx):
    import pyarrow as pa

    vectors, queries, truth = data(ctx.dense_rows)
    db = module.Database(ctx.db_path("dense"))
    table = db.create_table("bench_dense", mode="vector")
    flat = pa.array(vectors.reshape(-1), type=pa.float32())
    embedding = pa.ListArray.from_arrays(pa.array(np.arange(0, len(flat) + 1, DIM, dtype=np.int32)), flat)
    rows = pa.table({"text": pa.array(["v%d" % i for i in range(len(vectors))]), "embedding": embedding})
    with Clock() as build:
        added = table.add_arrow(rows)
    if added != len(vectors):
        raise RuntimeError(f"added {added} of {len(vectors)} vectors")
    say(f"  quivra   {len(vectors)} x {DIM}: build {build.cpu:.1f} s CPU, {build.wall:.1f} s wall")
    first = min(db.fetch_documents("bench_dense", [0, 1]) or {1: None})
    query_lists = [q.tolist() for q in queries]

    def search(q):
        result = table.search("v", top_k=TOP_K, strategy="hnsw", query_vector=q)
        return [i - first for i in result.to_pandas()["id"]]

    def set_breadth(ef):
        os.environ["QUIVRA_HNSW_EF_SEARCH"] = str(ef)

    return sweep("dense", "quivra", search, query_lists, truth, set_breadth, ctx.rounds, default=64)


def job_hnswlib(module, corpus, ctx):
    import hnswlib

    vectors, queries, truth = data(ctx.dense_rows)
    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=len(vectors), M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(os.cpu_count() or 1)  # the build is not compared; the searches run on one thread
    with Clock() as build:
        index.add_items(vectors, np.arange(len(vectors)))
    index.set_num_threads(1)
    say(f"  hnswlib  build {build.cpu:.1f} s CPU, {build.wall:.1f} s wall")

    def search(q):
        return index.knn_query(q, k=TOP_K)[0][0].tolist()

    return sweep("dense", "hnswlib", search, queries, truth, index.set_ef, ctx.rounds)
