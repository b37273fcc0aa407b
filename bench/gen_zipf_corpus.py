#!/usr/bin/env python3
"""Writes the synthetic corpus and queries of the sparse BM25 benchmark.

Corpus: 1,000,000 documents (by default) whose lengths follow a Poisson law of
mean 50 (at least one token), each token drawn from a 100,000-term vocabulary
by a Zipf law of exponent 1 over ranks (term "t<r>" has weight 1/(r+1)).

Queries: for each of 1, 2 and 4 terms, 100 queries of distinct terms drawn
log-uniformly over the ranks, so that frequent, middle and rare terms all
appear (drawing by the corpus law would give almost only the top few terms).

Output (little-endian):
  <out>.bin      "QZC1", u32 documents, u32 vocabulary, u32 lengths[documents],
                 u32 term ranks of all documents, one after another
  <out>.queries  one line per query: "<term count>\\t<query text>"

Usage: gen_zipf_corpus.py [--out /tmp/quivra_zipf] [--docs N] [--vocab V]
                          [--mean-len L] [--seed S]
The benchmark bench_sparse_bm25 reads the files named by QUIVRA_BENCH_CORPUS
(the <out> prefix; default /tmp/quivra_zipf).
"""
import argparse
import struct

import numpy as np


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="/tmp/quivra_zipf")
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--vocab", type=int, default=100_000)
    parser.add_argument("--mean-len", type=float, default=50.0)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    lengths = np.maximum(rng.poisson(args.mean_len, args.docs), 1).astype("<u4")
    weights = 1.0 / np.arange(1, args.vocab + 1, dtype=np.float64)
    cdf = np.cumsum(weights)
    cdf /= cdf[-1]
    with open(args.out + ".bin", "wb") as f:
        f.write(b"QZC1")
        f.write(struct.pack("<II", args.docs, args.vocab))
        f.write(lengths.tobytes())
        total = int(lengths.sum())
        chunk = 10_000_000
        for start in range(0, total, chunk):
            n = min(chunk, total - start)
            ranks = np.searchsorted(cdf, rng.random(n), side="right")
            ranks = np.minimum(ranks, args.vocab - 1).astype("<u4")
            f.write(ranks.tobytes())

    with open(args.out + ".queries", "w") as f:
        for terms in (1, 2, 4):
            for _ in range(args.queries):
                chosen = []
                while len(chosen) < terms:
                    rank = int(np.exp(rng.uniform(0.0, np.log(args.vocab)))) - 1
                    rank = min(max(rank, 0), args.vocab - 1)
                    if rank not in chosen:
                        chosen.append(rank)
                f.write("%d\t%s\n" % (terms, " ".join("t%d" % r for r in chosen)))
    print("wrote %s.bin (%d documents, %d tokens) and %s.queries" % (args.out, args.docs, total, args.out))


if __name__ == "__main__":
    main()
