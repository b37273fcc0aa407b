"""Dense top-10 search: Quivra (through the module, strategy "hnsw") beside
hnswlib at matched recall, on generated vectors of dimension 384.

Data: `rows` unit vectors with a low intrinsic dimension (1,000 cluster
centres in a 32-dimensional space, points scattered around them, mapped
into 384 dimensions with a little isotropic noise) and 200 queries drawn the
same way; exact top 10 by inner product (= cosine) from a brute-force scan.

Quivra: one table of `rows` documents with embeddings, added through
`add_arrow`; its search is run as the engine configures it (there is no
search-width knob from Python) and its recall is measured. hnswlib (M 16,
ef_construction 200, inner product; built on every core, searched on one
thread) is then searched with a
growing ef until its recall reaches Quivra's; its queries per second at that
ef are the peer's figure. Queries per second are single queries, one after
another, on wall and on CPU time.
"""

import os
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


def timed_queries(search, queries):
    found = []
    w0, c0 = time.perf_counter(), time.process_time()
    for q in queries:
        found.append(search(q))
    return found, len(queries) / (time.perf_counter() - w0), len(queries) / (time.process_time() - c0)


def run_quivra(db, vectors, queries, truth):
    import pyarrow as pa

    table = db.create_table("bench_dense", mode="vector")
    flat = pa.array(vectors.reshape(-1), type=pa.float32())
    embedding = pa.ListArray.from_arrays(pa.array(np.arange(0, len(flat) + 1, DIM, dtype=np.int32)), flat)
    data = pa.table({"text": pa.array(["v%d" % i for i in range(len(vectors))]), "embedding": embedding})
    if not hasattr(table, "add_arrow"):
        data = data.to_pylist()
    with Clock() as build:
        added = table.add_arrow(data) if hasattr(table, "add_arrow") else table.add(data)
    if added != len(vectors):
        raise RuntimeError(f"added {added} of {len(vectors)} vectors")
    first = min(db.fetch_documents("bench_dense", [0, 1]) or {1: None})
    query_lists = [q.tolist() for q in queries]

    def search(q):
        result = table.search("v", top_k=TOP_K, strategy="hnsw", query_vector=q)
        return [i - first for i in result.to_pandas()["id"]]

    search(query_lists[0])
    found, qps, qps_cpu = timed_queries(search, query_lists)
    return recall(found, truth), qps, qps_cpu, build


def run(db, rows=100_000, corpus=""):
    import hnswlib

    figures = []
    if rows <= 0:
        say("  skipped (no rows asked for)")
        return figures
    vectors = clustered_vectors(rows, seed=1)
    queries = clustered_vectors(QUERIES, seed=2)
    truth = exact_top_k(vectors, queries)
    target = None
    if db is not None:
        try:
            target, qps, qps_cpu, build = run_quivra(db, vectors, queries, truth)
            say(f"  quivra   {rows} x {DIM}: build {build.wall:.1f} s wall / {build.cpu:.1f} s CPU; "
                f"recall@10 {target:.3f}, {qps:.0f} queries/s ({qps_cpu:.0f} per CPU second)")
            figures += [Figure(corpus, "quivra", "dense_recall", target),
                        Figure(corpus, "quivra", "dense_qps", qps),
                        Figure(corpus, "quivra", "dense_qps_cpu", qps_cpu),
                        Figure(corpus, "quivra", "dense_build_s", build.wall)]
        except Exception as e:
            say(f"  quivra dense failed: {type(e).__name__}: {e}")
    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=rows, M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(os.cpu_count() or 1)  # the build is not compared; the searches run on one thread
    with Clock() as build:
        index.add_items(vectors, np.arange(rows))
    index.set_num_threads(1)
    say(f"  hnswlib  build {build.wall:.1f} s wall / {build.cpu:.1f} s CPU")

    def search(q):
        labels, _ = index.knn_query(q, k=TOP_K)
        return labels[0].tolist()

    chosen = None
    for ef in EF_STEPS:
        index.set_ef(max(ef, TOP_K))
        search(queries[0])
        found, qps, qps_cpu = timed_queries(search, queries)
        r = recall(found, truth)
        chosen = (ef, r, qps, qps_cpu)
        if target is None or r >= target:
            break
    ef, r, qps, qps_cpu = chosen
    matched = "" if target is None or r >= target else " (highest ef tried; Quivra's recall not reached)"
    say(f"  hnswlib  ef {ef}: recall@10 {r:.3f}, {qps:.0f} queries/s ({qps_cpu:.0f} per CPU second){matched}")
    figures += [Figure(corpus, "hnswlib", "dense_recall", r, f"ef {ef}{matched}"),
                Figure(corpus, "hnswlib", "dense_qps", qps, f"ef {ef}"),
                Figure(corpus, "hnswlib", "dense_qps_cpu", qps_cpu, f"ef {ef}"),
                Figure(corpus, "hnswlib", "dense_build_s", build.wall)]
    return figures
