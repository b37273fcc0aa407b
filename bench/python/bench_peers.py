#!/usr/bin/env python3
"""Quivra beside peer libraries, ending in one table of ratios against the
aims.

Runs, each corpus in a process of its own:
  wordnet  the WordNet glosses of the shared data (skipped with a message
           when ../shared/data is absent)
  zipf     1,000,000 generated documents (bench/gen_zipf_corpus.py)
  files    TurboQuant scans and segment files (C++ benchmark programs beside
           faiss and pyarrow)
and for each corpus the sections
  bm25       top-10 latency of 1-, 2- and 4-word queries and ingest
             throughput, against tantivy, bm25s and SQLite FTS5
  dense      top-10 recall and queries per second against hnswlib at
             matched recall (generated 384-dimensional vectors)
  analytics  GROUP BY COUNT/AVG and a filtered scan against duckdb reading
             the segment Parquet files Quivra wrote in the bm25 section
Each section's own docstring (peer_*.py) says exactly what is timed.

The peers live in a virtual environment of their own (`make bench-peers`
makes .venv-bench from requirements-bench.txt and installs the module's
wheel there). Without a usable module the peers still run and the Quivra
cells stay empty.

Usage: bench_peers.py [--corpus all|wordnet|zipf|files] [--docs N]
                      [--dense-rows N] [--rounds R] [--out DIR]
"""

import argparse
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from peer_common import Figure, bench_dir, load_text, load_wordnet, load_zipf, say  # noqa: E402

RUNS = ("wordnet", "zipf", "files")


def quivra_module():
    """The module when it has its Python API, else None with a message."""
    try:
        import _quivra_sdk
    except ImportError as e:
        say(f"Quivra side skipped: the module does not import ({e})")
        return None
    if not hasattr(_quivra_sdk.Database, "create_table"):
        say("Quivra side skipped: the module has no Database.create_table yet")
        return None
    return _quivra_sdk


def section(title, run):
    """One section's figures; a section that fails is reported and skipped,
    so that the others still count."""
    say("-- " + title)
    try:
        return run()
    except Exception as e:
        say(f"  {title} failed: {type(e).__name__}: {e}")
        return []


def run_corpus(name, args):
    import peer_analytics
    import peer_bm25
    import peer_dense

    corpus = load_wordnet() if name == "wordnet" else load_zipf(args.docs)
    if corpus is None:
        say("wordnet: no WordNet data in the shared data folder (../shared/data): skipped")
        return []
    say(f"== {name}: {len(corpus.texts)} documents; {load_text()}")
    module = None if args.no_quivra else quivra_module()
    db_path = tempfile.mkdtemp(prefix=f"quivra_peers_{name}_", dir=bench_dir())
    figures = []
    try:
        database = module.Database(db_path) if module is not None else None
        figures += section("BM25", lambda: peer_bm25.run(corpus, database, rounds=args.rounds))
        figures += section("dense", lambda: peer_dense.run(database, rows=args.dense_rows, corpus=name))
        if database is not None:
            figures += section("analytics",
                               lambda: peer_analytics.run(corpus, database, db_path, "bench_" + name))
        else:
            say("-- analytics: needs the segment files Quivra writes: skipped")
    finally:
        database = None
        shutil.rmtree(db_path, ignore_errors=True)
    say(f"   ({load_text()})")
    return figures


def run_files(args):
    import peer_segments
    import peer_turboquant

    say(f"== files; {load_text()}")
    return section("TurboQuant 4-bit", peer_turboquant.run) + section("segment files", peer_segments.run)


# ---- the table of ratios -----------------------------------------------------


@dataclasses.dataclass
class Check:
    label: str
    issue: str
    corpus: str
    ours: str  # system
    peer: str
    cpu: str  # metric on CPU time: the ratio the aim is judged on
    wall: str  # the same on wall time, shown beside it ("" when there is none)
    unit: str
    aim: str = ""  # "<=0.7", ">=1", or "" for a figure without an aim


def checks():
    out = []
    for corpus in ("wordnet", "zipf"):
        for terms in (1, 2, 4):
            out.append(Check(f"BM25 median {terms}-word / tantivy", "23,24" if corpus == "zipf" else "23", corpus,
                             "quivra", "tantivy", f"latency_cpu_us:{terms}", f"latency_median_us:{terms}",
                             "us", "<=0.7"))
            out.append(Check(f"BM25 p99 {terms}-word / tantivy (wall)", "", corpus, "quivra", "tantivy",
                             f"latency_p99_us:{terms}", "", "us"))
            for peer in ("bm25s", "fts5"):
                out.append(Check(f"BM25 median {terms}-word / {peer}", "", corpus, "quivra", peer,
                                 f"latency_cpu_us:{terms}", f"latency_median_us:{terms}", "us"))
        out.append(Check("ingest docs/s / tantivy", "23", corpus, "quivra", "tantivy",
                         "ingest_docs_per_cpu_s", "ingest_docs_per_s", "docs/s", ">=1"))
        out.append(Check("BM25 build docs/s / tantivy", "24", corpus, "quivra", "tantivy",
                         "ingest_docs_per_cpu_s", "ingest_docs_per_s", "docs/s", ">=1.5"))
        for peer in ("bm25s", "fts5"):
            out.append(Check(f"ingest docs/s / {peer}", "", corpus, "quivra", peer,
                             "ingest_docs_per_cpu_s", "ingest_docs_per_s", "docs/s"))
        out.append(Check("dense queries/s / hnswlib at matched recall", "33", corpus, "quivra", "hnswlib",
                         "dense_qps_cpu", "dense_qps", "q/s", ">=0.35"))
        out.append(Check("dense recall@10 / hnswlib", "", corpus, "quivra", "hnswlib", "dense_recall", "", ""))
        for quivra, how in (("quivra", "memory"), ("quivra-seg", "segment files")):
            out.append(Check(f"GROUP BY ({how}) / duckdb 1 thread", "23", corpus, quivra, "duckdb-1t",
                             "sql_group_cpu_ms", "sql_group_ms", "ms", "<=3"))
            out.append(Check(f"GROUP BY ({how}) / duckdb all threads", "", corpus, quivra, "duckdb",
                             "sql_group_cpu_ms", "sql_group_ms", "ms"))
            out.append(Check(f"filtered scan ({how}) / duckdb 1 thread", "", corpus, quivra, "duckdb-1t",
                             "sql_filtered_cpu_ms", "sql_filtered_ms", "ms"))
    out.append(Check("TurboQuant 4-bit queries/s / faiss QT_4bit", "24", "", "quivra", "faiss", "tq4_qps", "",
                     "q/s", ">=0.5"))
    out.append(Check("segment write time / pyarrow", "24", "", "quivra", "pyarrow", "segment_write_cpu_ms",
                     "segment_write_ms", "ms", "<=1.5"))
    out.append(Check("read_segment_docs time / pyarrow read_table", "24", "", "quivra", "pyarrow",
                     "segment_read_cpu_ms", "segment_read_ms", "ms", "<=2"))
    return out


def meets(ratio, aim):
    if not aim:
        return "-"
    bound = float(aim[2:])
    return "yes" if (ratio <= bound if aim.startswith("<=") else ratio >= bound) else "NO"


def number(value):
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.3g}" if value < 10 else f"{value:.1f}"


def ratio_of(found, corpus, ours, peer, metric):
    a = found.get((corpus, ours, metric))
    b = found.get((corpus, peer, metric))
    return a, b, (a / b if a is not None and b else None)


def print_table(figures):
    found = {(f.corpus, f.system, f.metric): f.value for f in figures}
    lines = [("check", "issue", "corpus", "quivra", "peer", "ratio", "wall ratio", "aim", "met")]
    for c in checks():
        ours, theirs, ratio = ratio_of(found, c.corpus, c.ours, c.peer, c.cpu)
        if ours is None and theirs is None:
            continue
        wall = ratio_of(found, c.corpus, c.ours, c.peer, c.wall)[2] if c.wall else None
        lines.append((c.label, c.issue or "-", c.corpus or "-",
                      "-" if ours is None else f"{number(ours)} {c.unit}".strip(),
                      "-" if theirs is None else f"{number(theirs)} {c.unit}".strip(),
                      "-" if ratio is None else f"{ratio:.2f}x",
                      "-" if wall is None else f"{wall:.2f}x",
                      c.aim or "-", "-" if ratio is None else meets(ratio, c.aim)))
    widths = [max(len(row[i]) for row in lines) for i in range(len(lines[0]))]
    say("")
    for n, row in enumerate(lines):
        say("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
        if n == 0:
            say("  ".join("-" * w for w in widths))
    say("quivra, peer and ratio (Quivra / peer) are on process CPU time, the clock a loaded machine disturbs "
        "least (per query, per document, per statement); wall ratio is the same on wall time. Times: lower is "
        "better; docs/s, q/s and recall: higher is better. " + load_text())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--corpus", choices=("all",) + RUNS, default="all")
    parser.add_argument("--docs", type=int, default=1_000_000, help="documents of the generated corpus")
    parser.add_argument("--dense-rows", type=int, default=100_000, help="vectors of the dense section (0: skip it)")
    parser.add_argument("--rounds", type=int, default=3, help="timed passes over the queries")
    parser.add_argument("--out", default=os.path.join(bench_dir(), "peers"), help="where the figures go (JSON)")
    parser.add_argument("--no-quivra", action="store_true", help="run the peers only")
    parser.add_argument("--table-only", action="store_true", help="print the table of the figures in --out")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    if args.corpus != "all":
        figures = run_files(args) if args.corpus == "files" else run_corpus(args.corpus, args)
        with open(os.path.join(args.out, args.corpus + ".json"), "w") as f:
            json.dump([dataclasses.asdict(x) for x in figures], f, indent=1)
        return 0

    if not args.table_only:
        passed = ["--docs", str(args.docs), "--dense-rows", str(args.dense_rows), "--rounds", str(args.rounds),
                  "--out", args.out] + (["--no-quivra"] if args.no_quivra else [])
        for name in RUNS:  # one process each, so one run's memory and threads leave no trace in the next
            path = os.path.join(args.out, name + ".json")
            if os.path.exists(path):
                os.remove(path)
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--corpus", name] + passed)
            if done.returncode != 0:
                say(f"{name}: the run failed with status {done.returncode}; its figures are missing")
    figures = []
    for name in RUNS:
        path = os.path.join(args.out, name + ".json")
        if os.path.exists(path):
            with open(path) as f:
                figures += [Figure(**x) for x in json.load(f)]
    print_table(figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
