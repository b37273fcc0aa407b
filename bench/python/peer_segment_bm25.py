#!/usr/bin/env python3
"""BM25 of a table loaded by bulk ingest, answered from its segment side files
alone, beside tantivy: the Zipf corpus (bench/gen_zipf_corpus.py) in
`--batch`-row `add_arrow` calls between begin_bulk_ingest and
finish_bulk_ingest, then reopened without reloading (connect(path,
reload=False)), so that every query reads the segments' block-max postings
files through the storage cache.

The table is searched twice, each time in a fresh child process: with the
default index budget (which the side files of 1,000,000 documents exceed)
and with `--big-budget` bytes (QUIVRA_CACHE_INDEX_BYTES), where every side
file stays cached. Per term count: the median wall and process CPU time of a
top-10 search over each query (one warm-up pass, then `--rounds` passes),
and the cache's hit and miss counts over the timed passes. tantivy indexes
the same texts (one thread, RAM index) and runs the same queries. Printed:
each median and the ratios default/cached and default/tantivy.

Usage: peer_segment_bm25.py [--docs N] [--batch B] [--rounds R] [--keep DIR]
                            [--quivra-python PY] [--no-tantivy]
Run with the python of a venv that has tantivy, numpy and pyarrow; the
module is imported by --quivra-python (default: the same python), which
builds the table and searches it; under `flock /work/bench.lock` on a shared
machine.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peer_common import TOP_K, bench_dir, load_text, load_zipf, say, zipf_prefix  # noqa: E402

TABLE = "zipf_bulk"


def zipf_queries(docs):
    """The queries of the corpus load_zipf(docs) reads, without its texts."""
    prefix = zipf_prefix()
    if docs != 1_000_000 and "QUIVRA_BENCH_CORPUS" not in os.environ:
        prefix += "_%d" % docs
    if not os.path.exists(prefix + ".queries"):
        load_zipf(docs)  # writes the corpus
    out = {}
    with open(prefix + ".queries", encoding="utf-8") as f:
        for line in f:
            n, _, text = line.rstrip("\n").partition("\t")
            out.setdefault(int(n), []).append(text)
    return out


def median_times(search, queries, rounds):
    for q in queries:
        search(q)
    wall, cpu = [], []
    for _ in range(rounds):
        for q in queries:
            w0 = time.perf_counter_ns()
            c0 = time.process_time_ns()
            search(q)
            cpu.append((time.process_time_ns() - c0) / 1000.0)
            wall.append((time.perf_counter_ns() - w0) / 1000.0)
    return statistics.median(wall), statistics.median(cpu)


def build_table(path, docs, batch):
    """Loads the table at `path` in this process (the one that imports the
    module)."""
    import pyarrow as pa
    import _quivra_sdk

    corpus = load_zipf(docs)
    db = _quivra_sdk.Database(path)
    table = db.create_table(TABLE)
    texts = pa.array(corpus.texts, type=pa.string())
    db.begin_bulk_ingest(TABLE)
    for at in range(0, len(corpus.texts), batch):
        table.add_arrow(pa.table({"text": texts.slice(at, batch)}))
    db.finish_bulk_ingest(TABLE)


def child(args):
    """Searches the table at args.child (a fresh process: the cache budget is
    read when the database opens) and prints one JSON line."""
    import _quivra_sdk

    queries = json.loads(sys.stdin.read())
    db = _quivra_sdk.connect(args.child, reload=False)
    table = db.open_table(TABLE) if hasattr(db, "open_table") else db.table(TABLE)
    out = {}
    for terms, texts in queries.items():
        search = lambda q: table.search(q, top_k=TOP_K, strategy="bm25")  # noqa: E731
        for q in texts:
            search(q)
        before = db.cache_stats()
        wall, cpu = median_times(search, texts, args.rounds)
        after = db.cache_stats()
        out[terms] = {"wall_us": wall, "cpu_us": cpu, "stats_before": before, "stats_after": after,
                      "answers": [list(table.search(q, top_k=TOP_K, strategy="bm25").to_pandas()["id"])
                                  for q in texts[:20]]}
    print(json.dumps(out, default=str))


def run_child(python, path, queries, env_extra, rounds):
    env = dict(os.environ)
    env.pop("QUIVRA_CACHE_INDEX_BYTES", None)
    env.pop("QUIVRA_CACHE_AUTO", None)
    env.update(env_extra)
    done = subprocess.run([python, os.path.abspath(__file__), "--child", path, "--rounds", str(rounds)],
                          input=json.dumps(queries), capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def tantivy_times(corpus, rounds):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, index_option="freq")
    index = tantivy.Index(builder.build())
    writer = index.writer(heap_size=1_000_000_000, num_threads=1)
    for text in corpus.texts:
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()
    out = {}
    for terms, texts in corpus.queries.items():
        search = lambda q: searcher.search(index.parse_query(q, ["body"]), TOP_K, count=False)  # noqa: E731
        out[str(terms)] = median_times(search, texts, rounds)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big-budget", type=int, default=2 << 30)
    parser.add_argument("--keep", help="build the table here (or reuse it) and keep it")
    parser.add_argument("--no-tantivy", action="store_true")
    parser.add_argument("--quivra-python", default=sys.executable,
                        help="the python that imports the module (the searches run in it)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--build-into", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    if args.build_into:
        build_table(args.build_into, args.docs, args.batch)
        return

    corpus = None if args.no_tantivy else load_zipf(args.docs)
    queries = {str(t): list(q) for t, q in (corpus.queries if corpus else zipf_queries(args.docs)).items()}
    say(f"== Zipf {args.docs} documents, bulk ingest in {args.batch}-row add_arrow calls; {load_text()}")
    path = args.keep or tempfile.mkdtemp(prefix="quivra_segment_bm25_", dir=bench_dir())
    try:
        if not os.path.exists(os.path.join(path, ".built")):
            t0 = time.perf_counter()
            subprocess.run([args.quivra_python, os.path.abspath(__file__), "--build-into", path, "--docs",
                            str(args.docs), "--batch", str(args.batch)], check=True)
            open(os.path.join(path, ".built"), "w").close()
            say(f"  built in {time.perf_counter() - t0:.1f} s")
        sizes = [os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs
                 if f.endswith(".bm25.bin")]
        say(f"  {len(sizes)} side files, {sum(sizes) / 2**20:.0f} MiB")
        default = run_child(args.quivra_python, path, queries, {}, args.rounds)
        cached = run_child(args.quivra_python, path, queries, {"QUIVRA_CACHE_INDEX_BYTES": str(args.big_budget)},
                           args.rounds)
    finally:
        if not args.keep:
            shutil.rmtree(path, ignore_errors=True)
    peer = None if args.no_tantivy else tantivy_times(corpus, args.rounds)
    for terms in sorted(queries, key=int):
        d, c = default[terms], cached[terms]
        same = d["answers"] == c["answers"]
        line = (f"  {terms}-term: default budget {d['cpu_us']:.0f} us CPU ({d['wall_us']:.0f} wall), "
                f"cached {c['cpu_us']:.0f} us CPU ({c['wall_us']:.0f} wall), default/cached "
                f"{d['cpu_us'] / c['cpu_us']:.2f}x")
        if peer is not None:
            pw, pc = peer[terms]
            line += f"; tantivy {pc:.0f} us CPU, default/tantivy {d['cpu_us'] / pc:.2f}x"
        say(line + ("" if same else "  ANSWERS DIFFER"))
        say(f"     cache_stats default {d['stats_before']} -> {d['stats_after']}")
    say(f"  ({load_text()})")


if __name__ == "__main__":
    main()
