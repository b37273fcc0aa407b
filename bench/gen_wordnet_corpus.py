#!/usr/bin/env python3
"""Writes the WordNet gloss corpus and queries of the sparse BM25 benchmarks.

Corpus: the glosses ("text") of the WordNet synsets in
<data>/wordnet-synsets.jsonl.gz, in file order, one per line (line breaks and
tabs inside a gloss become spaces).

Queries: for each of 1, 2 and 4 terms, 100 queries of distinct ASCII word
terms drawn log-uniformly over the frequency ranks of the glosses' terms, so
that frequent, middle and rare terms all appear.

Output:
  <out>.txt      one gloss per line
  <out>.queries  one line per query: "<term count>\\t<query text>"

Usage: gen_wordnet_corpus.py [--data DIR] [--out /tmp/quivra_wordnet] [--seed S]
DIR defaults to $QUIVRA_SHARED_DATA or ../shared/data beside the repository.
Without the data file it says so and exits with status 0, writing nothing.
"""
import argparse
import collections
import gzip
import json
import math
import os
import random
import re
import sys

TOKEN = re.compile(r"[a-z0-9]+")


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    default_data = os.environ.get("QUIVRA_SHARED_DATA", os.path.join(repo, "..", "shared", "data"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=default_data)
    parser.add_argument("--out", default="/tmp/quivra_wordnet")
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--seed", type=int, default=20240602)
    args = parser.parse_args()

    path = os.path.join(args.data, "wordnet-synsets.jsonl.gz")
    if not os.path.exists(path):
        print("no WordNet data at %s: nothing written" % path)
        return 0
    glosses = []
    counts = collections.Counter()
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            text = json.loads(line)["text"].replace("\n", " ").replace("\r", " ").replace("\t", " ")
            glosses.append(text)
            counts.update(TOKEN.findall(text.lower()))
    with open(args.out + ".txt", "w", encoding="utf-8") as f:
        for text in glosses:
            f.write(text + "\n")

    ranked = [term for term, _ in counts.most_common()]
    rng = random.Random(args.seed)
    with open(args.out + ".queries", "w", encoding="utf-8") as f:
        for terms in (1, 2, 4):
            for _ in range(args.queries):
                chosen = []
                while len(chosen) < terms:
                    rank = min(int(math.exp(rng.uniform(0.0, math.log(len(ranked))))) - 1, len(ranked) - 1)
                    if ranked[rank] not in chosen:
                        chosen.append(ranked[rank])
                f.write("%d\t%s\n" % (terms, " ".join(chosen)))
    print("wrote %s.txt (%d glosses, %d terms) and %s.queries" % (args.out, len(glosses), len(ranked), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
