"""Shared parts of the peer benchmark: the corpora and their queries, where
the C++ benchmarks leave their data, clocks, resident memory, the machine
load and the C++ benchmark programs' JSON output.

Every figure a section measures is a `Figure`: which corpus, which system,
what was measured, the value and its unit. The driver (bench_peers.py) turns
the figures of all sections into its table of ratios.
"""

import collections
import dataclasses
import gzip
import json
import math
import os
import random
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOP_K = 10
QUERY_TERMS = (1, 2, 4)


@dataclasses.dataclass
class Figure:
    corpus: str  # "wordnet", "zipf", or "" for data of the section's own
    system: str  # "quivra", "tantivy", ...
    metric: str  # "latency_median_us:2", "ingest_docs_per_s", ...
    value: float
    note: str = ""


def bench_dir():
    """QUIVRA_BENCH_DIR, or quivra_bench_storage in the temporary directory
    (the place the C++ benchmarks write to)."""
    path = os.environ.get("QUIVRA_BENCH_DIR") or os.path.join(tempfile.gettempdir(), "quivra_bench_storage")
    os.makedirs(path, exist_ok=True)
    return path


def shared_data_dir():
    """QUIVRA_SHARED_DATA, else shared/data beside the clone; a git worktree
    also looks beside the main checkout it belongs to."""
    if "QUIVRA_SHARED_DATA" in os.environ:
        return os.environ["QUIVRA_SHARED_DATA"]
    here = os.path.join(REPO, "..", "shared", "data")
    if os.path.isdir(here):
        return here
    try:
        common = subprocess.run(["git", "-C", REPO, "rev-parse", "--path-format=absolute", "--git-common-dir"],
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return here
    return os.path.join(os.path.dirname(common), "..", "shared", "data")


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} CPUs"


def say(text):
    print(text, flush=True)


# ---- clocks ------------------------------------------------------------------


class Clock:
    """Wall and process CPU time of one stretch of work (the CPU time counts
    every thread of the process, so a library that works on threads of its
    own pays for them)."""

    def __enter__(self):
        self.wall0 = time.perf_counter()
        self.cpu0 = time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall0
        self.cpu = time.process_time() - self.cpu0
        return False


def timings(fn, repeats, clock, before=None):
    """Seconds of `clock` for each of `repeats` calls of fn(); before() runs
    untimed ahead of each call."""
    times = []
    for _ in range(repeats):
        if before is not None:
            before()
        start = clock()
        fn()
        times.append(clock() - start)
    return times


def cpu_times(fn, repeats, before=None):
    """Process CPU seconds of each call (every thread of the process counts)."""
    return timings(fn, repeats, time.process_time, before)


def wall_times(fn, repeats, before=None):
    return timings(fn, repeats, time.perf_counter, before)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(int(q * (len(ordered) - 1) + 0.5), len(ordered) - 1)]


def latency_summary(run_query, queries, rounds, warm_up=True):
    """Runs every query once as a warm-up (unless told not to), then `rounds`
    times; answers the median and 99th percentile of the wall time and the
    median CPU time per query, in microseconds, and the first answers."""
    answers = [run_query(q) for q in queries] if warm_up else []
    wall, cpu = [], []
    for round_number in range(rounds):
        for q in queries:
            w0 = time.perf_counter_ns()
            c0 = time.process_time_ns()
            found = run_query(q)
            cpu.append((time.process_time_ns() - c0) / 1000.0)
            wall.append((time.perf_counter_ns() - w0) / 1000.0)
            if round_number == 0 and not warm_up:
                answers.append(found)
    return {"median_us": statistics.median(wall), "p99_us": percentile(wall, 0.99),
            "cpu_us": statistics.median(cpu), "answers": answers}


# ---- memory ------------------------------------------------------------------


def rss_mb():
    """(current, peak) resident set of this process in MiB, from /proc."""
    found = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0]) / 1024.0
    return found.get("VmRSS", 0.0), found.get("VmHWM", 0.0)


# ---- corpora -----------------------------------------------------------------
#
# A corpus is prepared once under <out>/corpus and read by every job process
# from there: an Arrow IPC file (column "text" and the metadata columns),
# mapped rather than loaded, so that a job's resident memory is the engine's,
# not the corpus's; a Parquet file of the same rows (duckdb's input); and a
# JSON file describing it (column types, the SQL of the analytics, queries).

WORD = re.compile(r"[a-z]{2,}")


@dataclasses.dataclass
class Corpus:
    name: str
    column_types: dict  # metadata column -> SQL type word ("text", "int", "float")
    group_column: str  # the GROUP BY key
    avg_column: str  # the AVG argument
    filter_sql: str  # a WHERE condition both SQL engines understand
    queries: dict  # term count -> list of query texts
    arrow_path: str
    parquet_path: str
    rows: int

    def data(self):
        """The rows as a pyarrow Table mapped from the IPC file."""
        import pyarrow as pa

        return pa.ipc.open_file(pa.memory_map(self.arrow_path, "r")).read_all()

    def texts(self, start=0, stop=None):
        return self.data().column("text").slice(start, (stop or self.rows) - start).to_pylist()


def ranked_queries(ranked_terms, count, seed):
    """For each term count, `count` queries of distinct terms drawn
    log-uniformly over the frequency ranks, so that frequent, middle and rare
    terms all appear (drawing by frequency would give almost only the top few)."""
    rng = random.Random(seed)
    out = {}
    for terms in QUERY_TERMS:
        out[terms] = []
        for _ in range(count):
            chosen = []
            while len(chosen) < terms:
                rank = min(int(math.exp(rng.uniform(0.0, math.log(len(ranked_terms))))) - 1, len(ranked_terms) - 1)
                if ranked_terms[rank] not in chosen:
                    chosen.append(ranked_terms[rank])
            out[terms].append(" ".join(chosen))
    return out


def corpus_paths(cache, name):
    base = os.path.join(cache, name)
    return base + ".arrow", base + ".parquet", base + ".json"


def open_corpus(cache, name):
    """The prepared corpus `name` under `cache`, or None when it is not there."""
    arrow_path, parquet_path, meta_path = corpus_paths(cache, name)
    if not all(os.path.exists(p) for p in (arrow_path, parquet_path, meta_path)):
        return None
    with open(meta_path) as f:
        meta = json.load(f)
    meta["queries"] = {int(k): v for k, v in meta["queries"].items()}
    return Corpus(arrow_path=arrow_path, parquet_path=parquet_path, **meta)


def write_corpus(cache, name, table, column_types, group_column, avg_column, filter_sql, queries):
    import pyarrow as pa
    import pyarrow.parquet as pq

    os.makedirs(cache, exist_ok=True)
    arrow_path, parquet_path, meta_path = corpus_paths(cache, name)
    with pa.OSFile(arrow_path + ".tmp", "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=100_000)
    pq.write_table(table, parquet_path + ".tmp", row_group_size=100_000)
    with open(meta_path + ".tmp", "w") as f:
        json.dump({"name": name.split("_")[0], "column_types": column_types, "group_column": group_column,
                   "avg_column": avg_column, "filter_sql": filter_sql, "queries": queries,
                   "rows": table.num_rows}, f)
    for path in (arrow_path, parquet_path, meta_path):  # the JSON last: it marks the corpus complete
        os.replace(path + ".tmp", path)


def prepare_wordnet(cache, queries=100, seed=20240602):
    """The WordNet synsets of the shared data, prepared under `cache`; False
    when the shared data is absent."""
    if open_corpus(cache, "wordnet") is not None:
        return True
    path = os.path.join(shared_data_dir(), "wordnet-synsets.jsonl.gz")
    if not os.path.exists(path):
        return False
    import pyarrow as pa

    rows = {"text": [], "lexname": [], "pos": [], "lemma_count": [], "pointer_count": []}
    counts = collections.Counter()
    with gzip.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            for key in rows:
                rows[key].append(int(row[key]) if key.endswith("_count") else row[key])
            counts.update(WORD.findall(row["text"].lower()))
    ranked = [term for term, _ in counts.most_common()]
    types = {"lexname": "text", "pos": "text", "lemma_count": "int", "pointer_count": "int"}
    table = pa.table({k: pa.array(v, type=pa.int64() if types.get(k) == "int" else pa.string())
                      for k, v in rows.items()})
    write_corpus(cache, "wordnet", table, types, "lexname", "pointer_count", "pos = 'verb' AND lemma_count >= 3",
                 ranked_queries(ranked, queries, seed))
    return True


ZIPF_TYPES = {"category": "text", "score": "int", "year": "int", "price": "float", "lang": "text",
              "author": "text", "status": "text"}


def prepare_zipf(cache, docs):
    """The corpus of bench/gen_zipf_corpus.py at `docs` documents, prepared
    under `cache` with seven generated metadata columns: category (100
    values of Zipf-like frequency), score (0..999), year (1990..2025), price
    (a float), lang (12 values), author (10,000 values), status (3 values).
    Answers the corpus name ("zipf_<docs>")."""
    name = "zipf_%d" % docs
    if open_corpus(cache, name) is not None:
        return name
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    os.makedirs(cache, exist_ok=True)
    prefix = os.path.join(cache, name)
    if not (os.path.exists(prefix + ".bin") and os.path.exists(prefix + ".queries")):
        subprocess.run([sys.executable, os.path.join(REPO, "bench", "gen_zipf_corpus.py"), "--out", prefix,
                        "--docs", str(docs)], check=True)
    with open(prefix + ".bin", "rb") as f:
        if f.read(4) != b"QZC1":
            raise SystemExit("%s.bin: not a Zipf corpus file" % prefix)
        count, vocab = struct.unpack("<II", f.read(8))
        lengths = np.frombuffer(f.read(4 * count), dtype="<u4")
        ranks = np.frombuffer(f.read(4 * int(lengths.sum())), dtype="<u4")
    words = pa.array(np.char.add("t", np.arange(vocab).astype(str)).tolist(), type=pa.string())
    offsets = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    tokens = pa.LargeListArray.from_arrays(pa.array(offsets), words.take(pa.array(ranks)))
    texts = pc.binary_join(tokens, " ")
    queries = {t: [] for t in QUERY_TERMS}
    with open(prefix + ".queries", encoding="utf-8") as f:
        for line in f:
            n, _, text = line.rstrip("\n").partition("\t")
            if int(n) in queries:
                queries[int(n)].append(text)
    rng = np.random.default_rng(7)
    weights = 1.0 / np.arange(1, 101)
    category = rng.choice(100, size=count, p=weights / weights.sum())
    columns = {
        "text": texts,
        "category": pa.array(np.char.add("c", category.astype(str)).tolist(), type=pa.string()),
        "score": pa.array(rng.integers(0, 1000, size=count), type=pa.int64()),
        "year": pa.array(rng.integers(1990, 2026, size=count), type=pa.int64()),
        "price": pa.array(np.round(rng.lognormal(3.0, 1.0, size=count), 2), type=pa.float64()),
        "lang": pa.array(np.char.add("l", rng.integers(0, 12, size=count).astype(str)).tolist(), type=pa.string()),
        "author": pa.array(np.char.add("a", rng.integers(0, 10_000, size=count).astype(str)).tolist(),
                           type=pa.string()),
        "status": pa.array(np.array(["draft", "live", "gone"])[rng.integers(0, 3, size=count)].tolist(),
                           type=pa.string()),
    }
    write_corpus(cache, name, pa.table(columns), ZIPF_TYPES, "category", "score",
                 "category = 'c3' AND score >= 500", queries)
    for suffix in (".bin", ".queries"):
        os.remove(prefix + suffix)
    return name


# ---- C++ benchmark programs --------------------------------------------------


def bench_binary(name):
    build = os.environ.get("QUIVRA_BENCH_BUILD", os.path.join(REPO, "build", "bench"))
    path = os.path.join(build, "bench", name)
    return path if os.access(path, os.X_OK) else None


def run_cpp_bench(name, pattern, min_time=None):
    """Runs one Google Benchmark program with a filter and answers its
    benchmarks (the JSON records), or None with a message when the program is
    missing or fails."""
    path = bench_binary(name)
    if path is None:
        say(f"  {name}: not built (make bench-peers builds it under build/bench)")
        return None
    args = [path, "--benchmark_filter=" + pattern, "--benchmark_format=json"]
    if min_time is not None:
        args.append("--benchmark_min_time=%s" % min_time)
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        say(f"  {name} failed ({done.returncode}): {done.stderr.strip()[-400:]}")
        return None
    records = json.loads(done.stdout).get("benchmarks", [])
    for r in records:
        if r.get("error_occurred"):
            say(f"  {name} {r['name']}: {r.get('error_message')}")
    return [r for r in records if not r.get("error_occurred")]


def seconds_of(record, key="real_time"):
    """A Google Benchmark time field in seconds."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[record.get("time_unit", "ns")]
    return record[key] * scale
