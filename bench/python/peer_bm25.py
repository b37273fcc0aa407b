#!/usr/bin/env python3
"""In-memory BM25 of a peer library (tantivy) on the corpora and queries of
bench/sparse_bm25_bench.cpp, measured the same way: CPU time, top-10.

Corpora (written by the generators beside the C++ benchmark):
  zipf     <prefix>.bin / <prefix>.queries of bench/gen_zipf_corpus.py
           (QUIVRA_BENCH_CORPUS or /tmp/quivra_zipf)
  wordnet  <prefix>.txt / <prefix>.queries of bench/gen_wordnet_corpus.py
           (QUIVRA_BENCH_WORDNET or /tmp/quivra_wordnet); skipped when absent

Build: one text field, term frequencies without positions (what the engine's
BM25 index keeps), not stored, in a RAM index, one indexing thread; the time
covers add_document for every document, the commit and the merges that
follow. Counted as CPU time of the whole process (the writer works on its own
threads), so documents per CPU second compare with the engine's single
thread.

Queries: each query text parsed once (the default OR of its terms), then
searched for the top 10 without counting all matches, kRounds times after
one warm-up; median and 99th percentile of the process CPU time per search.
"parse_search" also times the parse, as the engine's search starts from the
text.

Usage: peer_bm25.py [--corpus zipf|wordnet|both] [--rounds 5]
Requires the packages of requirements-bench.txt (a virtual environment of its
own; nothing here is a dependency of the module).
"""
import argparse
import os
import statistics
import struct
import sys
import time

import numpy as np
import tantivy


def load_zipf(prefix):
    path = prefix + ".bin"
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        if f.read(4) != b"QZC1":
            raise SystemExit("%s: not a Zipf corpus file" % path)
        docs, _vocab = struct.unpack("<II", f.read(8))
        lengths = np.frombuffer(f.read(4 * docs), dtype="<u4")
        ranks = np.frombuffer(f.read(4 * int(lengths.sum())), dtype="<u4")
    words = np.char.add("t", np.arange(int(ranks.max()) + 1).astype(str)).tolist()
    texts = []
    at = 0
    for n in lengths.tolist():
        texts.append(" ".join([words[r] for r in ranks[at:at + n].tolist()]) + " ")
        at += n
    return texts


def load_lines(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def load_queries(path):
    queries = {1: [], 2: [], 4: []}
    with open(path, encoding="utf-8") as f:
        for line in f:
            count, _, text = line.rstrip("\n").partition("\t")
            if int(count) in queries:
                queries[int(count)].append(text)
    return queries


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(int(q * (len(ordered) - 1) + 0.5), len(ordered) - 1)]


def bench_corpus(name, texts, queries, rounds):
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, index_option="freq")
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer(heap_size=1_000_000_000, num_threads=1)
    start = time.process_time()
    for text in texts:
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()
    build_cpu = time.process_time() - start
    index.reload()
    searcher = index.searcher()
    rows = [(name, "build", "docs_per_cpu_s", len(texts) / build_cpu, "segments", searcher.num_segments)]
    for terms in (1, 2, 4):
        texts_q = queries[terms]
        parsed = [index.parse_query(q, ["body"]) for q in texts_q]
        for query in parsed:
            searcher.search(query, 10, count=False)
        search_us, parse_us = [], []
        for _ in range(rounds):
            for query in parsed:
                t0 = time.process_time_ns()
                searcher.search(query, 10, count=False)
                search_us.append((time.process_time_ns() - t0) / 1000.0)
            for text in texts_q:
                t0 = time.process_time_ns()
                searcher.search(index.parse_query(text, ["body"]), 10, count=False)
                parse_us.append((time.process_time_ns() - t0) / 1000.0)
        rows.append((name, "terms:%d" % terms, "median_us", statistics.median(search_us), "p99_us",
                     percentile(search_us, 0.99), "parse_search_median_us", statistics.median(parse_us)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", choices=["zipf", "wordnet", "both"], default="both")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    zipf = os.environ.get("QUIVRA_BENCH_CORPUS", "/tmp/quivra_zipf")
    wordnet = os.environ.get("QUIVRA_BENCH_WORDNET", "/tmp/quivra_wordnet")
    print("tantivy %s, load average %.1f" % (tantivy.__version__, os.getloadavg()[0]))
    for name, loader, prefix in (("zipf", load_zipf, zipf), ("wordnet", lambda p: load_lines(p + ".txt"), wordnet)):
        if args.corpus not in (name, "both"):
            continue
        texts = loader(prefix)
        if texts is None:
            print("%s: no corpus at %s, skipped" % (name, prefix))
            continue
        for row in bench_corpus(name, texts, load_queries(prefix + ".queries"), args.rounds):
            print("  ".join(str(round(x, 2)) if isinstance(x, float) else str(x) for x in row))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
