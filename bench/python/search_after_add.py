"""Dense searches of a large table beside one-document adds, in CPU time.

A table of clustered unit vectors of dimension 384 (peer_dense's) is loaded
once by add_arrow. Then each measurement is a fresh process that opens the
database (`connect`) and runs, every search top 10, strategy "hnsw", with
one of QUERIES query vectors:
  - one dense search (the first after the open), then LATER more with
    queries not searched before (later searches);
  - PASSES passes over the QUERIES queries: the p50 of the first pass (the
    queries met for the first time in the process, bar the LATER ones) and
    of the last (the steady search of a workload that repeats its queries);
  - ROUNDS rounds of a one-document add, a dense search (the search after
    the add) and a second dense search with no add before it (the paired
    steady search), both with queries of the passes.
Automatic compaction is held off (QUIVRA_COMPACT_TIER_THRESHOLD and
QUIVRA_COMPACT_MAX_SEGMENTS), so that no add merges segments. CPU times are
time.process_time (every thread of the process). Several builds of the
module can be compared on the same files, runs alternated:

  python bench/python/search_after_add.py build DIR [--rows 500000]
  python bench/python/search_after_add.py compare DIR MODULE_DIR [MODULE_DIR ...] [--runs 2] [--rounds 30]

MODULE_DIR holds a built _quivra_sdk (for example a copy of the one `make
install-python` puts in .venv); the pyarrow of this interpreter serves
every build. Each run measures a copy of DIR made for it (its large files
linked, not copied: an add replaces or appends to none of them but the
graph logs, which are copied), so that every run starts from the table as
built: each one-document add writes a segment of its own, and the search
after an add reads the manifest that lists them all.
"""

import argparse
import collections
import os
import shutil
import statistics
import subprocess
import sys
import time

TABLE = "t"
QUERIES = 100
LATER = 20
PASSES = 4


def build(path, rows):
    import numpy as np
    import pyarrow as pa
    import _quivra_sdk
    from peer_dense import DIM, clustered_vectors

    vectors = clustered_vectors(rows, seed=1)
    db = _quivra_sdk.Database(path)
    table = db.create_table(TABLE, mode="vector")
    flat = pa.array(vectors.reshape(-1), type=pa.float32())
    embedding = pa.ListArray.from_arrays(pa.array(np.arange(0, len(flat) + 1, DIM, dtype=np.int32)), flat)
    added = table.add_arrow(pa.table({"text": pa.array(["v%d" % i for i in range(rows)]), "embedding": embedding}))
    if added != rows:
        raise RuntimeError(f"added {added} of {rows}")


def measure(path, rounds, seed):
    import pyarrow  # noqa: F401  (loads the Arrow libraries the module links)
    import _quivra_sdk
    from peer_dense import clustered_vectors

    queries = [q.tolist() for q in clustered_vectors(QUERIES, seed=2)]
    docs = [{"text": "a", "embedding": v.tolist()} for v in clustered_vectors(rounds, seed=seed)]

    def search(table, i):
        start = time.process_time()
        found = table.search("v", top_k=10, strategy="hnsw", query_vector=queries[i % QUERIES])
        spent = time.process_time() - start
        if len(found.to_pandas()["id"]) != 10:
            raise RuntimeError("a dense search found fewer than 10 rows")
        return spent * 1e3

    start = time.process_time()
    db = _quivra_sdk.connect(path)
    table = db.table(TABLE)
    opened = (time.process_time() - start) * 1e3
    first = search(table, 0)
    later = [search(table, 1 + i) for i in range(LATER)]
    passes = [[search(table, i) for i in range(QUERIES)] for _ in range(PASSES)]
    after_add, steady = [], []
    for r in range(rounds):
        if table.add([docs[r]]) != 1:
            raise RuntimeError("a one-document add added nothing")
        after_add.append(search(table, 2 * r))
        steady.append(search(table, 2 * r + 1))
    figures = [opened, first, statistics.median(later), statistics.median(passes[0][1 + LATER:]),
               statistics.median(passes[-1])]
    print(" ".join(f"{x:.3f}" for x in figures + after_add + steady))


def fresh_copy(path, copy):
    """`copy` made anew from `path`: large files linked, the rest copied."""
    shutil.rmtree(copy, ignore_errors=True)

    def link_or_copy(src, dst):
        if os.path.getsize(src) >= (8 << 20) and not src.endswith(".log.bin"):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)

    shutil.copytree(path, copy, copy_function=link_or_copy)


def compare(path, module_dirs, runs, rounds):
    import pyarrow

    env_common = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(pyarrow.__file__), OPENBLAS_NUM_THREADS="1",
                      QUIVRA_COMPACT_TIER_THRESHOLD="1000000", QUIVRA_COMPACT_MAX_SEGMENTS="1000000")
    got = collections.defaultdict(lambda: collections.defaultdict(list))
    for run in range(runs):
        for n, module_dir in enumerate(module_dirs):
            env = dict(env_common, PYTHONPATH=module_dir)
            seed = 100 + run * len(module_dirs) + n
            copy = path.rstrip("/") + ".run"
            fresh_copy(path, copy)
            try:
                out = subprocess.run([sys.executable, __file__, "measure", copy, "--rounds", str(rounds), "--seed",
                                      str(seed)], env=env, check=True, capture_output=True, text=True).stdout.split()
            finally:
                shutil.rmtree(copy, ignore_errors=True)
            values = [float(x) for x in out]
            g = got[module_dir]
            for key, value in zip(("open", "first", "later", "first_pass", "last_pass"), values):
                g[key].append(value)
            g["after_add"] += values[5:5 + rounds]
            g["steady"] += values[5 + rounds:5 + 2 * rounds]
    for module_dir in module_dirs:
        g = got[module_dir]
        after, steady = sorted(g["after_add"]), sorted(g["steady"])
        p95 = after[min(len(after) - 1, int(0.95 * len(after)))]
        opened, first, later, first_pass, last_pass = (statistics.median(g[k]) for k in
                                                       ("open", "first", "later", "first_pass", "last_pass"))
        print(f"{module_dir}:")
        print(f"  open {opened:.1f} ms CPU; first dense search {first:.2f} ms; later searches p50 {later:.2f} ms; "
              f"open + first / open + later {(opened + first) / (opened + later):.3f}")
        print(f"  queries met for the first time p50 {first_pass:.2f} ms; steady search (pass {PASSES} of "
              f"{QUERIES} queries) p50 {last_pass:.2f} ms")
        print(f"  search after a one-document add p50 {statistics.median(after):.2f} ms (p95 {p95:.2f}); "
              f"paired steady search p50 {statistics.median(steady):.2f} ms; "
              f"ratio {statistics.median(after) / statistics.median(steady):.2f}x ({len(after)} rounds)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    b = sub.add_parser("build")
    b.add_argument("dir")
    b.add_argument("--rows", type=int, default=500_000)
    m = sub.add_parser("measure")
    m.add_argument("dir")
    m.add_argument("--rounds", type=int, default=30)
    m.add_argument("--seed", type=int, default=3)
    c = sub.add_parser("compare")
    c.add_argument("dir")
    c.add_argument("modules", nargs="+")
    c.add_argument("--runs", type=int, default=2)
    c.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if args.mode == "build":
        build(args.dir, args.rows)
    elif args.mode == "measure":
        measure(args.dir, args.rounds, args.seed)
    else:
        compare(args.dir, args.modules, args.runs, args.rounds)


if __name__ == "__main__":
    main()
