"""Quivra in a few minutes: a dictionary of English word senses, searched.

Opens a database in a temporary directory, loads WordNet's synsets (their
glosses, part of speech, category and word lists) when the shared data
directory is there, or a small built-in sample of the same shape, and then:

  1. searches the glosses with BM25, with category facets, highlighted
     snippets and the explain line of the tiered search;
  2. runs a SQL GROUP BY over the whole table;
  3. runs a SQL retrieval SELECT with a WHERE filter and a highlighted
     snippet column.

The data file is wordnet-synsets.jsonl.gz in $QUIVRA_SHARED_DATA, else in
../shared/data beside the repository. `--sample` uses the built-in sample
even when the file is there; `--limit N` loads only the first N synsets.
"""

import argparse
import gzip
import json
import os
import pathlib
import sys
import tempfile
import time

import _quivra_sdk

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA_FILE = "wordnet-synsets.jsonl.gz"
TABLE = "synsets"
BATCH = 20_000  # documents per add: one segment each

# A few word senses in WordNet's own shape, written for this example.
SAMPLE = [
    ("n", "noun.plant", "apple tree; Malus domestica", "native Eurasian tree widely cultivated for its edible fruit", 2, 9),
    ("n", "noun.food", "apple", "fruit with red or yellow or green skin and sweet to tart crisp whitish flesh", 1, 12),
    ("n", "noun.food", "cider; cyder", "a beverage made from juice pressed from apples", 2, 6),
    ("n", "noun.plant", "pear tree; Pyrus communis", "Old World tree having sweet gritty-textured juicy fruit", 2, 7),
    ("n", "noun.food", "pear", "sweet juicy gritty-textured fruit available in many varieties", 1, 8),
    ("n", "noun.plant", "orange tree", "any citrus tree bearing oranges", 1, 5),
    ("n", "noun.food", "orange", "round yellow to orange fruit of any of several citrus trees", 1, 11),
    ("n", "noun.food", "lemon", "yellow oval fruit with juicy acidic flesh", 1, 6),
    ("n", "noun.animal", "robin; redbreast", "small Old World songbird with a reddish breast", 2, 5),
    ("n", "noun.animal", "sparrow; true sparrow", "any of several small dull-colored singing birds feeding on seeds or insects", 2, 9),
    ("n", "noun.animal", "owl; bird of Minerva", "nocturnal bird of prey with hawk-like beak and claws and large head with front-facing eyes", 2, 14),
    ("n", "noun.animal", "salmon", "any of various large food and game fishes of northern waters; usually migrate from salt to fresh water to spawn", 1, 10),
    ("n", "noun.artifact", "guitar", "a stringed instrument usually having six strings; played by strumming or plucking", 1, 9),
    ("n", "noun.artifact", "violin; fiddle", "bowed stringed instrument that is the highest member of the violin family", 2, 11),
    ("n", "noun.artifact", "piano; pianoforte", "a keyboard instrument that is played by depressing keys that cause hammers to strike tuned strings", 2, 13),
    ("n", "noun.artifact", "drum; membranophone", "a musical percussion instrument; usually consists of a hollow cylinder with a membrane stretched across each end", 2, 12),
    ("n", "noun.artifact", "bicycle; bike; wheel; cycle", "a wheeled vehicle that has two wheels and is moved by foot pedals", 4, 10),
    ("n", "noun.artifact", "lighthouse; beacon", "a tower with a light that gives warning of shoals to passing ships", 2, 6),
    ("n", "noun.object", "river", "a large natural stream of water (larger than a creek)", 1, 40),
    ("n", "noun.object", "mountain; mount", "a land mass that projects well above its surroundings; higher than a hill", 2, 30),
    ("v", "verb.motion", "run", "move fast by using one's feet, with one foot off the ground at any given time", 1, 20),
    ("v", "verb.motion", "swim", "travel through water", 1, 6),
    ("v", "verb.consumption", "eat", "take in solid food", 1, 8),
    ("v", "verb.creation", "bake", "cook and make edible by putting in a hot oven", 1, 7),
    ("a", "adj.all", "sweet", "having or denoting the characteristic taste of sugar", 1, 9),
    ("a", "adj.all", "juicy", "full of juice", 1, 3),
    ("r", "adv.all", "quickly; rapidly; speedily", "with rapid movements", 3, 4),
]


def data_path():
    base = os.environ.get("QUIVRA_SHARED_DATA")
    directory = pathlib.Path(base) if base else REPO.parent / "shared" / "data"
    return directory / DATA_FILE


def load_wordnet(path, limit):
    """The synsets of the data file as documents: the gloss is the text, every
    other field is metadata."""
    documents = []
    with gzip.open(path, "rt", encoding="utf-8") as lines:
        for line in lines:
            if limit is not None and len(documents) >= limit:
                break
            documents.append(json.loads(line))
    return documents


def load_sample():
    names = {"n": "noun", "v": "verb", "a": "adjective", "r": "adverb"}
    documents = []
    for number, (pos, lexname, lemmas, gloss, lemma_count, pointer_count) in enumerate(SAMPLE):
        documents.append(
            {
                "text": gloss,
                "key": f"{pos}{number:08d}",
                "pos": names[pos],
                "lexname": lexname,
                "lemmas": lemmas,
                "lemma_count": lemma_count,
                "pointer_count": pointer_count,
            }
        )
    return documents


def heading(text):
    print()
    print(text)
    print("-" * len(text))


def print_columns(columns, widths=None):
    """A dict of equal-length column lists (to_pandas()) as an aligned table."""
    names = list(columns)
    rows = [[format_cell(value) for value in row] for row in zip(*(columns[name] for name in names))]
    widths = widths or {}
    sizes = [max([len(name)] + [len(row[i]) for row in rows]) for i, name in enumerate(names)]
    sizes = [min(size, widths.get(name, size)) for size, name in zip(sizes, names)]
    print(("  " + "  ".join(name.ljust(size) for name, size in zip(names, sizes))).rstrip())
    for row in rows:
        print(("  " + "  ".join(clip(cell, size).ljust(size) for cell, size in zip(row, sizes))).rstrip())


def format_cell(value):
    if isinstance(value, float):
        return f"{value:.0f}" if value.is_integer() else f"{value:.2f}"
    return str(value)


def clip(text, size):
    return text if len(text) <= size else text[: size - 1] + "…"


def lemmas_of(db, ids):
    """id -> the synset's words, read back through SQL."""
    if not ids:
        return {}
    found = db.sql(f"SELECT id, lemmas FROM {TABLE} WHERE id IN ({', '.join(str(i) for i in ids)})").to_pandas()
    return dict(zip(found["id"], found["lemmas"]))


def show_search(db, table, query):
    started = time.perf_counter()
    results = table.search(query, top_k=5, facets=["lexname"], facet_top_n=4, highlight=True, snippet_len=90, explain=True)
    elapsed_ms = (time.perf_counter() - started) * 1000
    heading(f"search {query!r}  ({elapsed_ms:.1f} ms)")
    hits = results.to_pandas()
    words = lemmas_of(db, hits["id"])
    for rank, (doc_id, score, snippet) in enumerate(zip(hits["id"], hits["score"], results.snippets), start=1):
        print(f"  {rank}. [{score:.4f}] {clip(words.get(doc_id, ''), 40)}")
        print(f"       {snippet}")
    for field, counts in results.facets.items():
        print(f"  facets {field}: " + ", ".join(f"{value} {count}" for value, count in counts.items()))
    print(f"  explain: {results.explain()}")
    trace = results.provenance_dict
    if trace is not None:
        print(
            f"  trace: tiers {len(trace['tier1'])} -> {len(trace['tier2'])} -> {len(trace['tier3'])} candidates, "
            f"{trace['total_latency_ms']:.2f} ms in the engine"
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sample", action="store_true", help="use the built-in sample even when the data file is there")
    parser.add_argument("--limit", type=int, default=None, help="load at most this many synsets")
    args = parser.parse_args(argv)

    path = data_path()
    if not args.sample and path.is_file():
        # Relative to where it was started, so the line reads the same on every machine.
        source = f"WordNet 3.0 synsets from {os.path.relpath(path)}"
        documents = load_wordnet(path, args.limit)
    else:
        source = "the built-in sample (no data file at " + str(path) + ")" if not args.sample else "the built-in sample"
        documents = load_sample()[: args.limit]

    with tempfile.TemporaryDirectory(prefix="quivra-quickstart-") as directory:
        db = _quivra_sdk.Database(directory)
        print(f"{db!r}: loading {len(documents):,} documents from {source}")
        table = db.create_table(TABLE, schema={"lemma_count": "int", "pointer_count": "int"})
        started = time.perf_counter()
        added = 0
        for start in range(0, len(documents), BATCH):
            added += table.add(documents[start:start + BATCH])
        elapsed = time.perf_counter() - started
        print(f"added {added:,} documents in {elapsed:.1f} s ({added / max(elapsed, 1e-9):,.0f} documents/s)")
        print(f"tables: {db.list_tables()}")

        for query in ("sweet juicy fruit", "stringed musical instrument", "nocturnal bird of prey"):
            show_search(db, table, query)

        heading("SQL: SELECT pos, COUNT(*), AVG(lemma_count), MAX(pointer_count) ... GROUP BY pos")
        by_pos = db.sql(
            f"SELECT pos, COUNT(*), AVG(lemma_count), MAX(pointer_count) FROM {TABLE} GROUP BY pos"
        )
        print_columns(by_pos.to_pandas())

        query = (
            f"SELECT id, lemmas, lexname FROM {TABLE} SPARSE SEARCH text BM25('water') "
            "WHERE pos = 'noun' LIMIT 5 HIGHLIGHT(70)"
        )
        heading(f"SQL: {query}")
        rows = db.sql(query)
        print_columns(rows.to_pandas(), widths={"lemmas": 28, "snippet": 80})

        # With a retrieval clause, GROUP BY counts the retrieved page (here
        # the 50 best matches), and LIMIT then cuts the groups.
        query = f"SELECT lexname, COUNT(*) FROM {TABLE} SPARSE SEARCH text BM25('fruit') GROUP BY lexname LIMIT 50"
        heading(f"SQL: {query}")
        print_columns(db.sql(query).to_pandas())

        heading(f"SQL: EXPLAIN SELECT ... SPARSE SEARCH text BM25('fruit') FACETS(pos)")
        print("  " + db.sql(f"EXPLAIN SELECT id FROM {TABLE} SPARSE SEARCH text BM25('fruit') FACETS(pos)").explain())
        del table, db
    return 0


if __name__ == "__main__":
    sys.exit(main())
