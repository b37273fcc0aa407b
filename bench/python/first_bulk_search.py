"""The first search of a bulk-loaded table after an open, in CPU time.

A segment-only table of a Zipf corpus (100,000-term vocabulary, mean 50
tokens per document) is bulk-loaded once; then each measurement is a fresh
process that opens the database (`connect`) and runs one BM25 search, which
maps the segments' side files and reads their dictionaries for the first
time. CPU times are time.process_time around the open and around the
search. Several builds of the module can be compared on the same files,
runs alternated:

  python bench/python/first_bulk_search.py build DIR [--docs 1000000] [--segments 100]
  python bench/python/first_bulk_search.py compare DIR MODULE_DIR [MODULE_DIR ...] [--rounds 10]

MODULE_DIR holds a built _quivra_sdk (for example a copy of the one `make
install-python` puts in .venv); the pyarrow of this interpreter serves
every build.
"""

import argparse
import collections
import os
import statistics
import subprocess
import sys
import time

QUERIES = ["t50", "t15000", "t33333"]  # a frequent, a middle and a rare term


def build(path, docs, segments):
    import numpy as np
    import pyarrow as pa
    import _quivra_sdk

    rng = np.random.default_rng(20240601)
    vocab = 100_000
    cdf = np.cumsum(1.0 / np.arange(1, vocab + 1, dtype=np.float64))
    cdf /= cdf[-1]
    words = np.array([f"t{r}" for r in range(vocab)], dtype=object)
    db = _quivra_sdk.Database(path)
    table = db.create_table("t")
    db.begin_bulk_ingest("t")
    per = docs // segments
    for _ in range(segments):
        lengths = np.maximum(rng.poisson(50, per), 1)
        ranks = np.minimum(np.searchsorted(cdf, rng.random(int(lengths.sum())), side="right"), vocab - 1)
        tokens = words[ranks]
        ends = np.cumsum(lengths)
        table.add_arrow(pa.table({"text": [" ".join(tokens[a:b]) for a, b in zip(ends - lengths, ends)]}))
    db.finish_bulk_ingest("t")


def measure(path, query):
    import pyarrow  # noqa: F401  (loads the Arrow libraries the module links)
    import _quivra_sdk

    start = time.process_time()
    db = _quivra_sdk.connect(path)
    table = db.table("t")
    opened = time.process_time()
    found = table.search(query, top_k=10)
    searched = time.process_time()
    assert len(found.to_pandas()["id"]) == 10
    print(f"{(opened - start) * 1000:.3f} {(searched - opened) * 1000:.3f}")


def compare(path, module_dirs, rounds):
    import pyarrow

    first = collections.defaultdict(list)
    opens = collections.defaultdict(list)
    for _ in range(rounds):
        for module_dir in module_dirs:
            env = dict(os.environ, PYTHONPATH=module_dir, LD_LIBRARY_PATH=os.path.dirname(pyarrow.__file__),
                       OPENBLAS_NUM_THREADS="1")
            for query in QUERIES:
                out = subprocess.run([sys.executable, __file__, "measure", path, query], env=env, check=True,
                                     capture_output=True, text=True).stdout.split()
                opens[module_dir].append(float(out[0]))
                first[(module_dir, query)].append(float(out[1]))
    for module_dir in module_dirs:
        every = [t for q in QUERIES for t in first[(module_dir, q)]]
        per_query = ", ".join(f"{q} {statistics.median(first[(module_dir, q)]):.1f}" for q in QUERIES)
        print(f"{module_dir}: first search median {statistics.median(every):.1f} ms CPU ({per_query}); "
              f"open {statistics.median(opens[module_dir]):.1f} ms; {len(every)} runs")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    b = sub.add_parser("build")
    b.add_argument("dir")
    b.add_argument("--docs", type=int, default=1_000_000)
    b.add_argument("--segments", type=int, default=100)
    m = sub.add_parser("measure")
    m.add_argument("dir")
    m.add_argument("query")
    c = sub.add_parser("compare")
    c.add_argument("dir")
    c.add_argument("modules", nargs="+")
    c.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    if args.mode == "build":
        build(args.dir, args.docs, args.segments)
    elif args.mode == "measure":
        measure(args.dir, args.query)
    else:
        compare(args.dir, args.modules, args.rounds)


if __name__ == "__main__":
    main()
