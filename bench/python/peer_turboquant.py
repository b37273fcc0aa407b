"""faiss's 4-bit scalar quantiser on the vectors of the TurboQuant scan
benchmark: queries per second, one query per search call, top 10, one
thread, CPU time.

Run the C++ benchmark first so that its vectors exist:
  build/release/bench/bench_vector_turboquant --benchmark_filter=TurboQuantScan
  /work/benchvenv2/bin/python bench/python/peer_turboquant.py
"""

import os
import sys

import faiss
import numpy as np

from peer_common import bench_dir, cpu_times, load_text, summary

DIM = 384
TOP_K = 10


def load(name, rows):
    path = os.path.join(bench_dir(), name)
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: run bench_vector_turboquant --benchmark_filter=TurboQuantScan first")
    return np.fromfile(path, dtype="<f4").reshape(rows, DIM)


def main():
    faiss.omp_set_num_threads(1)
    vectors = load("tq_vectors_100000x384.f32", 100000)
    queries = load("tq_queries_100x384.f32", 100)
    index = faiss.IndexScalarQuantizer(DIM, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    index.train(vectors)
    index.add(vectors)

    def one_pass():
        for i in range(len(queries)):
            index.search(queries[i : i + 1], TOP_K)

    passes = int(os.environ.get("PEER_PASSES", "5"))
    per_pass = summary(cpu_times(one_pass, passes))
    qps_best = len(queries) / (per_pass["min_ms"] / 1e3)
    qps_median = len(queries) / (per_pass["median_ms"] / 1e3)
    print(f"faiss {faiss.__version__} IndexScalarQuantizer QT_4bit inner product, "
          f"{len(vectors)} x {DIM}, top {TOP_K}, 1 thread")
    print(f"queries/second (CPU time): best {qps_best:.1f}, median {qps_median:.1f} over {passes} passes of {len(queries)}")
    print(load_text())


if __name__ == "__main__":
    main()
