#!/usr/bin/env python3
"""BM25 top-10 latency of a table filled in batches against the same table
loaded in one call, with tantivy beside them, on one corpus.

Systems, each in a process of its own (so that one 1M-document index is held
at a time): `whole`, a table given every document by one `add_arrow` call;
`batched`, the same documents from `--batches` `add_arrow` calls of equal
size (the last takes the rest); `tantivy`, the same texts (one indexing
thread, RAM index, merged). Both tables keep their BM25 index in memory.

Search: each query text searched for its top 10 with strategy "bm25", once
as a warm-up, then `--rounds` times; per system and term count the median
wall time, 99th percentile and median process CPU time per query (the
figures of peer_bm25.py). The two tables must answer the same ids for every
query; a difference is reported and the run fails.

Usage: bm25_batches.py [--corpus zipf|wordnet] [--docs N] [--batches B]
                       [--rounds R] [--dir DIR]
Run it with a Python that has the module and tantivy (the .venv-bench of
`make bench-peers`), under the shared benchmark lock at 1M documents.
"""

import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from peer_common import TOP_K, latency_summary, load_wordnet, load_zipf, say  # noqa: E402


def load(args):
    corpus = load_wordnet() if args.corpus == "wordnet" else load_zipf(args.docs)
    if corpus is None:
        raise SystemExit("the corpus is not available")
    return corpus


def quivra_table(root, texts, batches):
    import pyarrow as pa
    import _quivra_sdk

    db = _quivra_sdk.Database(os.path.join(root, "db"))
    table = db.create_table("t")
    whole = pa.table({"text": pa.array(texts, type=pa.string())})
    size = -(-whole.num_rows // batches)
    added = 0
    for at in range(0, whole.num_rows, size):
        added += table.add_arrow(whole.slice(at, size))
    if added != whole.num_rows:
        raise SystemExit(f"added {added} of {whole.num_rows} documents")
    return db, table


def run_one(args):
    """One system: answers {terms: (stats without answers)} and the answers."""
    corpus = load(args)
    if args.only == "tantivy":
        from peer_bm25 import Tantivy

        system = Tantivy()
        system.build(corpus.texts)
        search = system.search
    else:
        root = tempfile.mkdtemp(prefix="bm25_batches_", dir=args.dir)
        _db, table = quivra_table(root, corpus.texts, 1 if args.only == "whole" else args.batches)

        def search(text):
            return list(table.search(text, top_k=TOP_K, strategy="bm25").to_pandas()["id"])

    queries = corpus.queries
    corpus.texts = None
    gc.collect()
    out = {}
    try:
        for terms in sorted(queries):
            stats = latency_summary(search, queries[terms], args.rounds)
            out[str(terms)] = stats
    finally:
        if args.only != "tantivy":
            shutil.rmtree(root, ignore_errors=True)
    json.dump(out, sys.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", choices=("zipf", "wordnet"), default="zipf")
    parser.add_argument("--docs", type=int, default=1_000_000, help="documents of the generated corpus")
    parser.add_argument("--batches", type=int, default=100, help="add_arrow calls that fill the batched table")
    parser.add_argument("--rounds", type=int, default=3, help="timed passes over the queries")
    parser.add_argument("--dir", default=None, help="where the databases go (removed afterwards)")
    parser.add_argument("--no-tantivy", action="store_true")
    parser.add_argument("--only", choices=("whole", "batched", "tantivy"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.only:
        run_one(args)
        return

    systems = ["whole", "batched"] + ([] if args.no_tantivy else ["tantivy"])
    say(f"{args.corpus}: batched table from {args.batches} add_arrow calls")
    results = {}
    for name in systems:
        child = [sys.executable, os.path.abspath(__file__), "--only", name] + [
            a for a in sys.argv[1:] if a != "--no-tantivy"]
        done = subprocess.run(child, check=True, stdout=subprocess.PIPE, text=True)
        results[name] = json.loads(done.stdout)
        for terms, stats in sorted(results[name].items()):
            say(f"  {name:8s} {terms}-word: median {stats['median_us']:.1f} us, p99 {stats['p99_us']:.1f} us, "
                f"CPU {stats['cpu_us']:.1f} us")
    for terms in sorted(results["whole"]):
        cpu = {name: results[name][terms]["cpu_us"] for name in results}
        line = f"  {terms}-word CPU median: batched / whole {cpu['batched'] / cpu['whole']:.2f}"
        if "tantivy" in cpu:
            line += (f", whole / tantivy {cpu['whole'] / cpu['tantivy']:.2f}"
                     f", batched / tantivy {cpu['batched'] / cpu['tantivy']:.2f}")
        say(line)
    differ = [terms for terms in sorted(results["whole"])
              if results["whole"][terms]["answers"] != results["batched"][terms]["answers"]]
    if differ:
        raise SystemExit(f"the two tables answered different ids for the {differ}-word queries")


if __name__ == "__main__":
    main()
