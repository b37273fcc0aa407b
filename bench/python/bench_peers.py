#!/usr/bin/env python3
"""Quivra beside peer libraries, ending in one table: each figure, the peer's
figure, their ratio, the aim and whether it is met.

Every engine and every peer runs in a process of its own (a "job"), so that
its CPU time, its resident memory and its threads are its own; the driver
takes each job's peak resident set from the kernel (wait4). Times are
process CPU time (every thread of the process counts); wall time is printed
beside them.

Corpora (prepared once and cached under <out>/corpus, see peer_common.py):
  wordnet  the WordNet synsets of the shared data (skipped with a message
           when ../shared/data is absent)
  zipf     --docs generated documents (bench/gen_zipf_corpus.py) with seven
           metadata columns
  dense    --dense-rows clustered 384-dimensional vectors
  files    TurboQuant scans and segment files (C++ benchmark programs beside
           faiss and pyarrow)
  dense-adds  the same kind of vectors filling a table by adds: --adds-rows
           by 10,000 and --adds1k-rows by 1,000 (peer_dense_adds.py), and the
           exact scans beside numpy (peer_exact_scan.py)
Jobs (the docstrings of peer_bm25.py, peer_analytics.py, peer_dense.py say
exactly what each times):
  wordnet  quivra (one add_arrow call), tantivy, bm25s, fts5, duckdb
  zipf     quivra-add (Table.add, 10,000 a call), quivra-reopen, quivra (one
           add_arrow call), quivra-pair (the add and the add_arrow table in
           one process, searched in turn), quivra-bulk (bulk ingest),
           quivra-seg (the bulk table, default index cache budget),
           quivra-seg-cached (a budget holding every index file), tantivy,
           bm25s, fts5, duckdb
  dense    quivra, hnswlib at equal recall (0.99 and 1.0)
  dense-adds  quivra-adds10k (Table.add of 10,000 a call, searched after
           every add), quivra-adds10k-reopen, quivra-arrow (the same rows by
           one add_arrow), quivra-arrow-reopen, the same four for adds of
           1,000 (quivra-adds1k, ...), hnswlib (same rows, equal recall),
           exact-scan (bench_runtime_exact_scan beside numpy, one thread),
           quivra-deleted (40,000 x 64 filled by adds, then 95% to 99.9% of
           it deleted without compaction: dense recall, rows and p50 CPU;
           peer_deleted.py), quivra-sessions (20,000 x 32 filled by adds,
           then 24 sessions of open, add and delete: the open after them
           beside the open of an untouched copy)

Scale: --scale small (the default: 100,000 Zipf documents, 20,000 vectors,
tables filled by adds to 200,000 (10,000 a call) and 50,000 (1,000 a call))
or --scale 1m (1,000,000 documents, 100,000 vectors, adds to 1,000,000 and
100,000: the figures the aims are set at); --docs, --dense-rows,
--adds-rows and --adds1k-rows override either.
`make bench-peers PEERS_ARGS="--scale 1m"` runs the full set. Databases go
under <out>/work and are removed at the end (--keep-data keeps them);
the corpora stay cached for the next run. --jobs runs only the named jobs
of the corpora (e.g. --jobs quivra-adds10k,quivra-adds10k-reopen).
--one-doc-adds sets how many one-document adds follow the add that takes
the dense-adds table to 100,000 and to 500,000 rows (--adds-rows 500000
reaches the second).

Beside an older build: --base-module DIR names a folder holding another
build of the module (`make bench-peers PEERS_BASE=<commit>` builds one from
that commit and passes it). Every Quivra job then runs twice, first with
this tree's module and then with DIR first on the import path (in a work
folder of its own, its systems named "<job>@base"), and the end prints the
table of checks for each build and every Quivra figure beside the base's.

The peers live in a virtual environment of their own (`make bench-peers`
makes .venv-bench from requirements-bench.txt and installs the module's
wheel there). Without a usable module the peers still run and the Quivra
cells stay empty.

Usage: bench_peers.py [--scale small|1m] [--corpus all|wordnet|zipf|dense|files|dense-adds]
                      [--docs N] [--dense-rows N] [--adds-rows N] [--adds1k-rows N]
                      [--one-doc-adds N] [--rounds R] [--out DIR] [--jobs JOB,...]
                      [--base-module DIR] [--no-quivra] [--keep-data] [--table-only]
"""

import argparse
import dataclasses
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from peer_common import Figure, bench_dir, load_text, open_corpus, prepare_wordnet, prepare_zipf, say  # noqa: E402

SCALES = {"small": (100_000, 20_000), "1m": (1_000_000, 100_000)}
# The tables filled by adds: rows by 10,000 a call, rows by 1,000 a call.
ADD_SCALES = {"small": (200_000, 50_000), "1m": (1_000_000, 100_000)}
ONE_THREAD_BLAS = {"OPENBLAS_NUM_THREADS": "1"}
BIG_BUDGET = str(64 << 30)  # index cache budget of quivra-seg-cached: more than any index here

# corpus -> (job, module, function, extra environment); in running order
# (quivra-reopen and quivra-seg* open databases that earlier jobs wrote).
JOBS = {
    "wordnet": [("quivra", "peer_bm25", "job_quivra", {}), ("tantivy", "peer_bm25", "job_tantivy", {}),
                ("bm25s", "peer_bm25", "job_bm25s", {}), ("fts5", "peer_bm25", "job_fts5", {}),
                ("duckdb", "peer_analytics", "job_duckdb", {})],
    "zipf": [("quivra-add", "peer_bm25", "job_quivra_add", {}),
             ("quivra-reopen", "peer_bm25", "job_quivra_reopen", {}),
             ("quivra", "peer_bm25", "job_quivra", {}),
             ("quivra-pair", "peer_bm25", "job_quivra_pair", {}),
             ("quivra-bulk", "peer_bm25", "job_quivra_bulk", {}),
             ("quivra-seg", "peer_bm25", "job_quivra_seg", {}),
             ("quivra-seg-cached", "peer_bm25", "job_quivra_seg_cached", {"QUIVRA_CACHE_INDEX_BYTES": BIG_BUDGET}),
             ("tantivy", "peer_bm25", "job_tantivy", {}), ("bm25s", "peer_bm25", "job_bm25s", {}),
             ("fts5", "peer_bm25", "job_fts5", {}), ("duckdb", "peer_analytics", "job_duckdb", {})],
    "dense": [("quivra", "peer_dense", "job_quivra_dense", {}), ("hnswlib", "peer_dense", "job_hnswlib", {})],
    "files": [("files", None, None, {})],
    "dense-adds": [(job, "peer_dense_adds", function, ONE_THREAD_BLAS) for job, function in (
        ("quivra-adds10k", "job_adds10k"), ("quivra-adds10k-reopen", "job_adds10k_reopen"),
        ("quivra-arrow", "job_arrow"), ("quivra-arrow-reopen", "job_arrow_reopen"),
        ("quivra-adds1k", "job_adds1k"), ("quivra-adds1k-reopen", "job_adds1k_reopen"),
        ("quivra-arrow1k", "job_arrow1k"), ("quivra-arrow1k-reopen", "job_arrow1k_reopen"),
        ("hnswlib", "job_hnswlib"))] + [("exact-scan", "peer_exact_scan", "job_exact_scan", ONE_THREAD_BLAS),
                                        ("quivra-deleted", "peer_deleted", "job_deleted", ONE_THREAD_BLAS),
                                        ("quivra-sessions", "peer_dense_adds", "job_sessions", ONE_THREAD_BLAS)],
}
RUNS = tuple(JOBS)
BASE = "@base"  # the suffix of the systems of the jobs run with --base-module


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


@dataclasses.dataclass
class Context:
    corpus: str
    work: str
    rounds: int
    dense_rows: int
    adds_rows: int = 0
    adds1k_rows: int = 0
    jobs: str = ""  # the folder of this run's job figures
    one_doc_adds: int = 0

    def db_path(self, name):
        return os.path.join(self.work, f"{self.corpus}_{name}")


def run_job(args):
    """The child side: one job, its figures written as JSON to --json."""
    corpus_key, _, job = args.job.partition(":")
    if job == "prepare":
        found = prepare_wordnet(args.cache) if corpus_key == "wordnet" else prepare_zipf(args.cache, args.docs)
        return 0 if found else 3
    if corpus_key == "files":
        import peer_segments
        import peer_turboquant

        figures = peer_turboquant.run() + peer_segments.run()
    else:
        _, module_name, function, _ = next(j for j in JOBS[corpus_key] if j[0] == job)
        module = quivra_module() if job.startswith("quivra") else None
        if job.startswith("quivra") and module is None:
            return 0
        corpus = None
        if corpus_key in ("wordnet", "zipf"):
            corpus = open_corpus(args.cache, "wordnet" if corpus_key == "wordnet" else "zipf_%d" % args.docs)
        ctx = Context(corpus_key, args.work, args.rounds, args.dense_rows, args.adds_rows, args.adds1k_rows,
                      os.path.dirname(os.path.abspath(args.json)), args.one_doc_adds)
        figures = getattr(__import__(module_name), function)(module, corpus, ctx)
    with open(args.json, "w") as f:
        json.dump([dataclasses.asdict(x) for x in figures], f, indent=1)
    return 0


def spawn(args, job, extra_env, json_path, base=False):
    """Runs one job in a child process (with `base`, with the module of
    --base-module and in a work folder of its own); answers its figures and
    its peak resident set (MiB), or None when it failed."""
    work = os.path.join(args.work, "base") if base else args.work
    os.makedirs(work, exist_ok=True)
    command = [sys.executable, os.path.abspath(__file__), "--job", job, "--cache", args.cache, "--work", work,
               "--docs", str(args.docs), "--dense-rows", str(args.dense_rows), "--adds-rows", str(args.adds_rows),
               "--adds1k-rows", str(args.adds1k_rows), "--one-doc-adds", str(args.one_doc_adds),
               "--rounds", str(args.rounds), "--json", json_path]
    env = dict(os.environ, **extra_env)
    if base:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (args.base_module, env.get("PYTHONPATH")) if p)
    child = subprocess.Popen(command, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        say(f"{job}: the job failed with status {child.returncode}; its figures are missing")
        return None
    if not os.path.exists(json_path):
        return None
    with open(json_path) as f:
        figures = [Figure(**x) for x in json.load(f)]
    return figures, usage.ru_maxrss / 1024.0


def run_corpus(name, args):
    figures = []
    if name in ("wordnet", "zipf"):
        status = subprocess.run([sys.executable, os.path.abspath(__file__), "--job", name + ":prepare", "--cache",
                                 args.cache, "--docs", str(args.docs)]).returncode
        if status == 3:
            say("== wordnet: no WordNet data in the shared data folder (../shared/data): skipped")
            return []
        if status != 0:
            say(f"== {name}: the corpus could not be prepared ({status}): skipped")
            return []
    size = {"zipf": f"{args.docs:,} documents", "dense": f"{args.dense_rows:,} vectors",
            "dense-adds": f"{args.adds_rows:,} vectors by 10,000, {args.adds1k_rows:,} by 1,000"}.get(name, "")
    say(f"== {name} {size}; {load_text()}")
    for job, _, _, env in JOBS[name]:
        if args.no_quivra and job.startswith("quivra"):
            continue
        if args.jobs and job not in args.jobs:
            continue
        # With a base module, each Quivra job runs with it right after this
        # tree's, so that both meet the same machine.
        for base in (False, True) if args.base_module and job.startswith("quivra") else (False,):
            suffix = BASE if base else ""
            say(f"-- {name}: {job}{suffix}")
            json_path = os.path.join(args.out, "jobs", f"{name}_{job}{suffix}.json")
            done = spawn(args, f"{name}:{job}", env, json_path, base)
            if done is None:
                continue
            found, peak = done
            say(f"   peak resident set of the process: {peak:,.0f} MiB")
            found = [dataclasses.replace(x, system=x.system + suffix) for x in found]
            found.append(Figure(name, job + suffix, "peak_rss_mb", peak))
            figures += found
            with open(json_path, "w") as f:
                json.dump([dataclasses.asdict(x) for x in found], f, indent=1)
    say(f"   ({load_text()})")
    return figures


# ---- the table -------------------------------------------------------------------


@dataclasses.dataclass
class Check:
    label: str
    issue: str
    corpus: str
    ours: str  # system
    metric: str
    unit: str
    peer: str = ""  # "" for a figure judged on its own
    peer_metric: str = ""  # the peer's metric when it differs
    aim: str = ""  # "<=2", ">=0.5", or "" for a figure without an aim


def checks():
    out = []
    add = out.append
    # Search at a million documents.
    for t in (1, 2, 4):
        m = f"latency_cpu_us:{t}"
        add(Check(f"segment-only BM25 {t}-term, default budget / whole index cached", "33", "zipf", "quivra-seg",
                  m, "us", "quivra-seg-cached", aim="<=3"))
        add(Check(f"segment-only BM25 {t}-term, default budget / tantivy", "33", "zipf", "quivra-seg", m, "us",
                  "tantivy", aim="<=2"))
        add(Check(f"BM25 {t}-term, 100 adds / one add_arrow, one process", "33", "zipf", "quivra-pair-add", m, "us",
                  "quivra-pair-arrow", aim="<=1.2"))
        add(Check(f"BM25 {t}-term, 100 adds / one add_arrow, two processes", "", "zipf", "quivra-add", m, "us",
                  "quivra"))
        add(Check(f"BM25 {t}-term, 100 adds / tantivy", "33" if t == 1 else "", "zipf", "quivra-add", m, "us",
                  "tantivy", aim="<=1" if t == 1 else ""))
    for corpus in ("wordnet", "zipf"):
        for t in (1, 2, 4):
            m = f"latency_cpu_us:{t}"
            aim = ("<=1.5" if t == 1 else "<=1") if corpus == "wordnet" else "<=0.7"
            add(Check(f"BM25 {t}-term, one add_arrow / tantivy", "33" if corpus == "wordnet" else "23,24", corpus,
                      "quivra", m, "us", "tantivy", aim=aim))
            for peer in ("bm25s", "fts5"):
                add(Check(f"BM25 {t}-term, one add_arrow / {peer}", "", corpus, "quivra", m, "us", peer))
    for level in ("0.99", "1"):
        add(Check(f"dense queries per CPU s at recall >= {level} / hnswlib", "33", "dense", "quivra",
                  f"dense_qps_cpu@{level}", "q/s", "hnswlib", aim=">=0.35"))
    add(Check("dense recall@10 at the default breadth", "", "dense", "quivra", "dense_recall", ""))
    add(Check("dense queries per CPU s at the default breadth", "", "dense", "quivra", "dense_qps_cpu", "q/s"))
    # A million documents in memory.
    for corpus in ("zipf", "wordnet"):
        issue = "34" if corpus == "zipf" else ""
        for kind, what in (("group", "GROUP BY COUNT, AVG"), ("filtered", "filtered COUNT")):
            for system, where, aim in (("quivra", "memory", "<=3"), ("quivra-seg", "segment files", "<=6"))[
                    :2 if issue else 1]:
                add(Check(f"{what} from {where} / duckdb 1 thread (Parquet)", issue, corpus, system,
                          f"sql_{kind}_cpu_ms", "ms", "duckdb-1t", aim=aim if issue else ""))
    add(Check("resident after Table.add", "34", "zipf", "quivra-add", "rss_after_add_mb", "MiB", aim="<=1536"))
    add(Check("resident after reopen", "34", "zipf", "quivra-reopen", "rss_after_reopen_mb", "MiB", aim="<=1536"))
    add(Check("reopen and first search, CPU", "34", "zipf", "quivra-reopen", "reopen_cpu_s", "s", aim="<=3"))
    add(Check("reopen and first search, wall", "", "zipf", "quivra-reopen", "reopen_s", "s"))
    add(Check("resident after bulk ingest", "", "zipf", "quivra-bulk", "rss_after_bulk_mb", "MiB"))
    add(Check("segment-only table: open in a fresh process, CPU", "", "zipf", "quivra-seg", "open_cpu_ms", "ms"))
    add(Check("segment-only table: first search after the open, CPU", "", "zipf", "quivra-seg",
              "first_search_cpu_ms", "ms"))
    add(Check("resident after one add_arrow", "", "zipf", "quivra", "rss_after_add_arrow_mb", "MiB"))
    for peer in ("tantivy", "bm25s", "fts5", "duckdb"):
        add(Check(f"resident after Table.add / {peer} after its ingest", "", "zipf", "quivra-add",
                  "rss_after_add_mb", "MiB", peer))
    for peer in ("tantivy", "bm25s"):
        add(Check(f"peak resident, Table.add process / {peer} process", "", "zipf", "quivra-add", "peak_rss_mb",
                  "MiB", peer))
    for system in ("quivra-reopen", "quivra", "quivra-bulk", "quivra-seg"):
        add(Check(f"peak resident of the {system} process", "", "zipf", system, "peak_rss_mb", "MiB"))
    add(Check("Table.add docs per CPU s (10,000 a call) / tantivy", "34", "zipf", "quivra-add",
              "add_docs_per_cpu_s", "docs/s", "tantivy", "ingest_docs_per_cpu_s", ">=0.5"))
    add(Check("bulk ingest docs per CPU s / tantivy", "", "zipf", "quivra-bulk", "bulk_docs_per_cpu_s", "docs/s",
              "tantivy", "ingest_docs_per_cpu_s"))
    for corpus in ("wordnet", "zipf"):
        add(Check("one add_arrow docs per CPU s / tantivy", "23,24", corpus, "quivra", "ingest_docs_per_cpu_s",
                  "docs/s", "tantivy", aim=">=1.5"))
    # A table filled by adds, beside the same rows loaded by one add_arrow.
    for system, twin, per_call in (("quivra-adds10k", "quivra-arrow", "10,000"),
                                   ("quivra-adds1k", "quivra-arrow1k", "1,000")):
        adds = f"adds of {per_call}"
        add(Check(f"dense p50 after every add, worst / the table reopened ({adds})", "55", "dense-adds", system,
                  "worst_p50_ms", "ms", f"{system}-reopen", "p50_ms", "<=2"))
        add(Check(f"dense recall@10 after every add, lowest ({adds})", "55", "dense-adds", system, "min_recall", "",
                  aim=">=0.99"))
        add(Check(f"largest add that does not compact / median add ({adds})", "55", "dense-adds", system,
                  "plain_add_max_over_median", "x", aim="<=5"))
        add(Check(f"add CPU in all ({adds}) / one add_arrow", "", "dense-adds", system, "add_cpu_total_s", "s", twin))
        add(Check(f"reopen and first dense search CPU / the add_arrow table's ({adds})", "55", "dense-adds",
                  f"{system}-reopen", "reopen_cpu_s", "s", f"{twin}-reopen", aim="<=1.5"))
    for rows in (100_000, 500_000):
        add(Check(f"one-document add CPU at {rows:,} rows, median of those that do not compact", "", "dense-adds",
                  "quivra-adds10k", f"one_doc_add_ms:{rows}", "ms", aim="<=20"))
    add(Check("one-document add CPU after the open, median of those that do not compact", "", "dense-adds",
              "quivra-adds10k-reopen", "one_doc_add_ms", "ms"))
    add(Check("open after a one-row DELETE and COMPACT TABLE / the open before it", "", "dense-adds",
              "quivra-adds10k-reopen", "open_after_compaction_cpu_s", "s", "quivra-adds10k-reopen",
              "clean_open_cpu_s", "<=1.5"))
    # Live writes: one-document adds, the searches after them, opens.
    for rows in (100_000, 500_000):
        at = f"at {rows:,} rows"
        add(Check(f"one-document adds {at}: the largest", "", "dense-adds", "quivra-adds10k",
                  f"one_doc_add_max_ms:{rows}", "ms", aim="<=1000" if rows == 500_000 else ""))
        add(Check(f"one-document adds {at}: mean / median", "", "dense-adds", "quivra-adds10k",
                  f"one_doc_add_mean_ms:{rows}", "ms", "quivra-adds10k", f"one_doc_add_median_all_ms:{rows}",
                  "<=2" if rows == 500_000 else ""))
        add(Check(f"one-document adds {at}: share of the three largest in their CPU", "", "dense-adds",
                  "quivra-adds10k", f"one_doc_add_top3_share:{rows}", ""))
        add(Check(f"dense search right after a one-document add / the next search, {at}", "", "dense-adds",
                  "quivra-adds10k", f"search_after_add_ms:{rows}", "ms", "quivra-adds10k",
                  f"steady_search_ms:{rows}", "<=1.3" if rows == 500_000 else ""))
    add(Check("open and first dense search / open and a later search (table filled by adds)", "", "dense-adds",
              "quivra-adds10k-reopen", "reopen_cpu_s", "s", "quivra-adds10k-reopen", "open_and_later_search_cpu_s",
              "<=1.1"))
    add(Check("open after 24 sessions of adds and deletes / open of an untouched copy", "", "dense-adds",
              "quivra-sessions", "open_after_sessions_cpu_s", "s", "quivra-sessions", "clean_open_cpu_s", "<=1.2"))
    add(Check("open in the first of those sessions", "", "dense-adds", "quivra-sessions", "first_session_open_cpu_s",
              "s"))
    add(Check("dense queries per CPU s after the last add / hnswlib at equal recall", "", "dense-adds",
              "quivra-adds10k", "final_qps_cpu", "q/s", "hnswlib"))
    add(Check("add CPU in all (adds of 10,000) / hnswlib build", "", "dense-adds", "quivra-adds10k",
              "add_cpu_total_s", "s", "hnswlib", "build_cpu_s"))
    for share, what in ((0.95, "95%"), (0.99, "99%"), (0.999, "99.9%")):
        add(Check(f"dense recall@10 of 40,000 x 64, {what} deleted, no compaction", "", "dense-adds",
                  "quivra-deleted", f"recall:{share:g}", "", aim=">=0.95"))
        add(Check(f"rows of a dense top 10, {what} of 40,000 deleted", "", "dense-adds", "quivra-deleted",
                  f"rows:{share:g}", "", aim=">=10"))
        add(Check(f"dense p50 CPU, {what} of 40,000 deleted", "", "dense-adds", "quivra-deleted",
                  f"p50_ms:{share:g}", "ms"))
    for rows in (20_000, 60_000, 100_000):
        add(Check(f"exact scan of {rows:,} rows, top 10 / numpy one thread", "55", "dense-adds", "quivra",
                  f"exact_scan_cpu_ms:{rows}", "ms", "numpy", aim="<=1"))
    for rows in (60_000, 100_000):
        add(Check(f"4 partitions without graphs, {rows:,} rows / numpy top 10", "55", "dense-adds", "quivra",
                  f"partition_scan_cpu_ms:{rows}", "ms", "numpy", aim="<=1"))
        add(Check(f"one partition of 4 alone, {rows // 4:,} of {rows:,} rows / numpy top 10", "55", "dense-adds",
                  "quivra", f"one_partition_scan_cpu_ms:{rows}", "ms", "numpy", aim="<=1"))
    # Files.
    add(Check("TurboQuant 4-bit queries/s / faiss QT_4bit", "24", "", "quivra", "tq4_qps", "q/s", "faiss",
              aim=">=0.5"))
    add(Check("segment write CPU time / pyarrow", "24", "", "quivra", "segment_write_cpu_ms", "ms", "pyarrow",
              aim="<=1.5"))
    add(Check("read_segment_docs CPU time / pyarrow read_table", "24", "", "quivra", "segment_read_cpu_ms", "ms",
              "pyarrow", aim="<=2"))
    return out


def number(value):
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.3g}" if value < 10 else f"{value:.1f}"


def print_table(figures, suffix=""):
    """The table of checks; with `suffix`, of the Quivra systems so named
    (the jobs run with --base-module)."""
    found = {(f.corpus, f.system, f.metric): f.value for f in figures}
    lines = [("check", "issue", "corpus", "quivra" + suffix, "peer", "ratio", "aim", "met")]
    for c in checks():
        peer = c.peer + suffix if c.peer.startswith("quivra") else c.peer
        ours = found.get((c.corpus, c.ours + suffix, c.metric))
        theirs = found.get((c.corpus, peer, c.peer_metric or c.metric)) if c.peer else None
        if ours is None and theirs is None:
            continue
        judged = ours if not c.peer else (ours / theirs if ours is not None and theirs else None)
        aim, met = "-", "-"
        if c.aim:
            bound = float(c.aim[2:])
            aim = f"{c.aim[:2]} {number(bound)}" + (f"x {c.peer}" if c.peer else f" {c.unit}")
            if judged is not None:
                met = "yes" if (judged <= bound if c.aim.startswith("<=") else judged >= bound) else "NO"
        lines.append((c.label, c.issue or "-", c.corpus or "-",
                      "-" if ours is None else f"{number(ours)} {c.unit}".strip(),
                      "-" if not c.peer else "-" if theirs is None else f"{peer} {number(theirs)} {c.unit}".strip(),
                      "-" if not c.peer or judged is None else f"{judged:.3g}x", aim, met))
    widths = [max(len(row[i]) for row in lines) for i in range(len(lines[0]))]
    say("")
    for n, row in enumerate(lines):
        say("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
        if n == 0:
            say("  ".join("-" * w for w in widths))
    say("Times are process CPU time (per query, per document, per statement); ratio is Quivra / peer. Times and "
        "memory: lower is better; docs/s and q/s: higher is better. " + load_text())


def print_beside_base(figures):
    """Every figure of a Quivra job beside the same job's with the base
    module (the per-add figures, metrics ending in a small add number, left
    out)."""
    base = {(f.corpus, f.system[:-len(BASE)], f.metric): f.value for f in figures if f.system.endswith(BASE)}
    lines = [("corpus", "system", "metric", "base", "this tree", "this / base")]
    for f in figures:
        key = (f.corpus, f.system, f.metric)
        if key not in base or (f.metric.rpartition(":")[2].isdigit() and int(f.metric.rpartition(":")[2]) < 1000):
            continue
        ratio = f"{f.value / base[key]:.3g}x" if base[key] else "-"
        lines.append((f.corpus or "-", f.system, f.metric, number(base[key]), number(f.value), ratio))
    if len(lines) == 1:
        return
    widths = [max(len(row[i]) for row in lines) for i in range(len(lines[0]))]
    say("")
    say("Quivra figures beside the base module's (the same jobs, run in turn with each):")
    for n, row in enumerate(lines):
        say("  ".join(cell.ljust(w) if i < 3 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
        if n == 0:
            say("  ".join("-" * w for w in widths))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", choices=tuple(SCALES), default="small")
    parser.add_argument("--corpus", choices=("all",) + RUNS, default="all")
    parser.add_argument("--docs", type=int, help="documents of the generated corpus (default: by --scale)")
    parser.add_argument("--dense-rows", type=int, help="vectors of the dense section (0: skip it)")
    parser.add_argument("--adds-rows", type=int,
                        help="vectors of the table filled by adds of 10,000 (0: skip the dense-adds section)")
    parser.add_argument("--adds1k-rows", type=int, help="vectors of the table filled by adds of 1,000")
    parser.add_argument("--one-doc-adds", type=int, default=100,
                        help="one-document adds after the add that takes the dense-adds table to 100,000 and to "
                             "500,000 rows")
    parser.add_argument("--jobs", type=lambda text: set(filter(None, text.split(","))), default=set(),
                        help="run only these jobs (comma-separated) of the corpora")
    parser.add_argument("--base-module", help="a folder holding another build of the module: every Quivra job "
                                              "runs with it too, and its figures stand beside this tree's")
    parser.add_argument("--rounds", type=int, default=3, help="timed passes over the queries")
    parser.add_argument("--out", default=os.path.join(bench_dir(), "peers"),
                        help="figures (JSON), the cached corpora and the databases of the run go here")
    parser.add_argument("--no-quivra", action="store_true", help="run the peers only")
    parser.add_argument("--keep-data", action="store_true", help="keep the databases under <out>/work")
    parser.add_argument("--table-only", action="store_true", help="print the table of the figures in --out")
    parser.add_argument("--job", help=argparse.SUPPRESS)
    parser.add_argument("--cache", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--json", help=argparse.SUPPRESS)
    args = parser.parse_args()
    docs, dense_rows = SCALES[args.scale]
    args.docs = docs if args.docs is None else args.docs
    args.dense_rows = dense_rows if args.dense_rows is None else args.dense_rows
    adds_rows, adds1k_rows = ADD_SCALES[args.scale]
    args.adds_rows = adds_rows if args.adds_rows is None else args.adds_rows
    args.adds1k_rows = adds1k_rows if args.adds1k_rows is None else args.adds1k_rows
    if args.job:
        return run_job(args)

    args.out = os.path.abspath(args.out)
    if args.base_module:
        args.base_module = os.path.abspath(args.base_module)
    args.cache = os.path.join(args.out, "corpus")
    args.work = os.path.join(args.out, "work")
    jobs_dir = os.path.join(args.out, "jobs")
    runs = RUNS if args.corpus == "all" else (args.corpus,)
    if args.dense_rows <= 0:
        runs = tuple(r for r in runs if r != "dense")
    if args.adds_rows <= 0:
        runs = tuple(r for r in runs if r != "dense-adds")
    if not args.table_only:
        os.makedirs(jobs_dir, exist_ok=True)
        for name in os.listdir(jobs_dir):  # the figures of the corpora run now are this run's only
            if name.partition("_")[0] in runs:
                os.remove(os.path.join(jobs_dir, name))
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        try:
            for name in runs:
                run_corpus(name, args)
        finally:
            if not args.keep_data:
                shutil.rmtree(args.work, ignore_errors=True)
    figures = []
    for name in sorted(os.listdir(jobs_dir)) if os.path.isdir(jobs_dir) else []:
        with open(os.path.join(jobs_dir, name)) as f:
            figures += [Figure(**x) for x in json.load(f)]
    print_table(figures)
    if any(f.system.endswith(BASE) for f in figures):
        print_table(figures, BASE)
        print_beside_base(figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
