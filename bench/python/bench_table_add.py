#!/usr/bin/env python3
"""`Table.add` throughput beside tantivy: documents per CPU second.

Every engine runs in a process of its own (so that neither pays for the
other's memory or threads) over the generated Zipf corpus of
bench/gen_zipf_corpus.py with the metadata columns of peer_common.load_zipf.

Quivra: `Table.add` of lists of dicts in batches of --batch documents (made
ahead of the timing), each add persisted as a segment file with its log line,
manifest and checkpoint, the documents and BM25 postings in memory. tantivy:
add_document for every document, commit and merges, one indexing thread, RAM
index. Figures: documents per second of process CPU time (every thread of the
process counts) and of wall time, and the peak RSS of the process.

Usage: bench_table_add.py [--docs N] [--batch B] [--engine all|quivra|tantivy]
Run it with a Python that has tantivy (e.g. /work/main/.venv-bench/bin/python)
and the module on PYTHONPATH; it holds gigabytes at 1M documents, so on a
shared machine run it under the benchmark lock.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peer_common import bench_dir, load_text, load_zipf, say  # noqa: E402


def peak_rss_gb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6  # kilobytes on Linux


def run_quivra(corpus, batch):
    import _quivra_sdk

    names = list(corpus.metadata)
    columns = [corpus.metadata[n] for n in names]
    batches = []
    for at in range(0, len(corpus.texts), batch):
        rows = []
        for i in range(at, min(at + batch, len(corpus.texts))):
            row = {"text": corpus.texts[i]}
            for n, values in zip(names, columns):
                row[n] = values[i]
            rows.append(row)
        batches.append(rows)
    path = tempfile.mkdtemp(prefix="quivra_add_", dir=bench_dir())
    try:
        db = _quivra_sdk.Database(path)
        table = db.create_table("bench_add", schema=dict(corpus.column_types))
        w0, c0 = time.perf_counter(), time.process_time()
        added = sum(table.add(rows) for rows in batches)
        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
        if added != len(corpus.texts):
            raise RuntimeError(f"added {added} of {len(corpus.texts)} documents")
        hits = len(table.search(corpus.texts[0].split()[0], top_k=10, strategy="bm25").to_pandas())
        if hits == 0:
            raise RuntimeError("the added documents do not answer a search")
        return {"wall": wall, "cpu": cpu, "rss_gb": peak_rss_gb(), "note": f"({len(batches)} add calls of {batch})"}
    finally:
        shutil.rmtree(path, ignore_errors=True)


def run_tantivy(corpus, _batch):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, index_option="freq")
    index = tantivy.Index(builder.build())
    w0, c0 = time.perf_counter(), time.process_time()
    writer = index.writer(heap_size=1_000_000_000, num_threads=1)
    for text in corpus.texts:
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    wall, cpu = time.perf_counter() - w0, time.process_time() - c0
    return {"wall": wall, "cpu": cpu, "rss_gb": peak_rss_gb(), "note": "(one indexing thread, RAM index)"}


ENGINES = {"quivra": run_quivra, "tantivy": run_tantivy}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--engine", default="all", choices=["all", *ENGINES])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        corpus = load_zipf(args.docs)
        figures = ENGINES[args.engine](corpus, args.batch)
        print(json.dumps(figures), flush=True)
        return

    say(f"== Table.add, {args.docs} Zipf documents; {load_text()}")
    per_cpu = {}
    for engine in ENGINES if args.engine == "all" else [args.engine]:
        out = subprocess.run([sys.executable, __file__, "--child", "--engine", engine, "--docs", str(args.docs),
                              "--batch", str(args.batch)], capture_output=True, text=True)
        if out.returncode != 0:
            say(f"  {engine:8s} failed: {out.stderr.strip()[-2000:]}")
            continue
        f = json.loads(out.stdout.strip().splitlines()[-1])
        per_cpu[engine] = args.docs / f["cpu"]
        say(f"  {engine:8s} {args.docs / f['cpu']:9.0f} documents per CPU second, {args.docs / f['wall']:9.0f} per "
            f"second ({f['cpu']:.1f} s CPU, {f['wall']:.1f} s wall, peak RSS {f['rss_gb']:.2f} GB) {f['note']}")
    if "quivra" in per_cpu and "tantivy" in per_cpu:
        say(f"  quivra / tantivy documents per CPU second: {per_cpu['quivra'] / per_cpu['tantivy']:.2f}")
    say(f"   ({load_text()})")


if __name__ == "__main__":
    main()
