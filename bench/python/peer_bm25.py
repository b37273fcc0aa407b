"""BM25 top-10 search, ingest and resident memory: Quivra (through the module)
in several table layouts beside tantivy, bm25s and SQLite FTS5. Each function
`job_<name>` is one process of the driver (bench_peers.py) and answers its
figures; the system name of a figure says which table or peer it is.

Quivra tables (the corpus's metadata columns declared, so that the segment
files hold them as typed columns):
  quivra             one `add_arrow` call of the whole corpus
  quivra-add         `Table.add` of lists of dicts, 10,000 documents a call
                     (the lists are made outside the timing)
  quivra-bulk        begin_bulk_ingest, `add_arrow` of 10,000-row slices,
                     finish_bulk_ingest: a segment-only table
  quivra-seg         the bulk table opened again in a new process with the
                     default index cache budget: the open and the first
                     search (which reads the segments' dictionaries) timed
                     apart, then the searches; also the analytics from
                     segment files (peer_analytics.py)
  quivra-seg-cached  the same with a budget that holds every index file
                     (QUIVRA_CACHE_INDEX_BYTES, set by the driver)
  quivra-reopen      the quivra-add database opened again: time of the open
                     and of the first search, memory after it
  quivra-pair-add,   a quivra-add and a quivra table side by side in one
  quivra-pair-arrow  process, their searches interleaved (job_quivra_pair)
Peers: tantivy (an index directory on disk, one indexing thread, 1 GB writer
heap, commit and merges), bm25s (tokenize and index), FTS5 (the inserts of
one transaction into an in-memory database).

Ingest figures: documents per second of process CPU time (and of wall time),
from the first add to the point where the index answers searches. Memory:
the process's resident set once ingest is done and the corpus and any
Python copies of it are released (rss_*_mb), beside the peak of the whole
process, which the driver takes from the kernel per process.

Search: each query text searched for its top 10 (the default OR of its
terms), once as a warm-up, then `rounds` times (bm25s and FTS5, which score
every match, run the first 30 queries of each length once); median process
CPU time per query, with the wall median and 99th percentile beside it. The
text is parsed on every call by every system.
"""

import gc
import os
import sqlite3
import statistics
import time

from peer_common import TOP_K, Clock, Figure, latency_summary, rss_mb, say

BATCH = 10_000
TABLE = "bench"


def ingest_figures(corpus, system, rows, clock, metric="ingest"):
    say(f"  {system:17s} {metric} {rows} documents: {clock.cpu:.1f} s CPU, {clock.wall:.1f} s wall "
        f"({rows / clock.cpu:,.0f} docs per CPU second)")
    return [Figure(corpus.name, system, f"{metric}_docs_per_cpu_s", rows / clock.cpu),
            Figure(corpus.name, system, f"{metric}_docs_per_s", rows / clock.wall)]


def memory_figure(corpus, system, what):
    gc.collect()
    now, peak = rss_mb()
    say(f"  {system:17s} resident {what}: {now:,.0f} MiB (peak so far {peak:,.0f} MiB)")
    return [Figure(corpus.name, system, f"rss_{what}_mb", now)]


def search_figures(corpus, system, search, rounds, max_queries=None, warm_up=True):
    out = []
    for terms in sorted(corpus.queries):
        stats = latency_summary(search, corpus.queries[terms][:max_queries], rounds, warm_up)
        say(f"  {system:17s} {terms}-term: CPU median {stats['cpu_us']:.1f} us, wall median "
            f"{stats['median_us']:.1f} us, p99 {stats['p99_us']:.1f} us")
        out += [Figure(corpus.name, system, f"latency_cpu_us:{terms}", stats["cpu_us"]),
                Figure(corpus.name, system, f"latency_median_us:{terms}", stats["median_us"]),
                Figure(corpus.name, system, f"latency_p99_us:{terms}", stats["p99_us"])]
    return out


# ---- Quivra ------------------------------------------------------------------


def quivra_search(table):
    return lambda text: table.search(text, top_k=TOP_K, strategy="bm25").to_pandas()["id"]


def cache_note(db, system):
    hits, misses = db.cache_stats()
    say(f"  {system:17s} cache_stats after the searches: {hits} hits, {misses} misses")


def create(module, path, corpus):
    db = module.Database(path)
    return db, db.create_table(TABLE, schema=dict(corpus.column_types))


def slices(data):
    return [data.slice(at, BATCH) for at in range(0, data.num_rows, BATCH)]


def add_in_batches(table, data):
    """Table.add of `data` in lists of BATCH dicts, each list made outside
    the timing; answers a Clock holding the adds' summed CPU and wall time."""
    clock = Clock()
    clock.cpu = clock.wall = 0.0
    for piece in slices(data):
        batch = piece.to_pylist()
        with Clock() as one:
            added = table.add(batch)
        assert added == len(batch), f"added {added} of {len(batch)}"
        clock.cpu += one.cpu
        clock.wall += one.wall
        del batch
    return clock


def job_quivra(module, corpus, ctx):
    """One add_arrow call; the searches; the analytics from memory."""
    import peer_analytics

    db, table = create(module, ctx.db_path("arrow"), corpus)
    data = corpus.data()
    with Clock() as clock:
        added = table.add_arrow(data)
    assert added == corpus.rows, f"added {added} of {corpus.rows}"
    expected = peer_analytics.expected_groups(corpus, data)
    del data
    figures = ingest_figures(corpus, "quivra", corpus.rows, clock, "ingest")
    figures += memory_figure(corpus, "quivra", "after_add_arrow")
    figures += search_figures(corpus, "quivra", quivra_search(table), ctx.rounds)
    figures += peer_analytics.quivra_sql(db, corpus, "quivra", TABLE, expected)
    return figures


def job_quivra_add(module, corpus, ctx):
    """Table.add in batches of 10,000 dicts; memory after; the searches."""
    db, table = create(module, ctx.db_path("add"), corpus)
    data = corpus.data()
    clock = add_in_batches(table, data)
    del data
    figures = ingest_figures(corpus, "quivra-add", corpus.rows, clock, "add")
    figures += memory_figure(corpus, "quivra-add", "after_add")
    figures += search_figures(corpus, "quivra-add", quivra_search(table), ctx.rounds)
    return figures


def job_quivra_pair(module, corpus, ctx):
    """The table Table.add fills in batches of 10,000 beside the same rows
    loaded by one add_arrow call, both in this process, their searches
    interleaved: each query set runs once on each table as a warm-up, then
    `rounds` rounds, each a pass on both tables (the order alternating), and
    each table's figure is the median per query. Their ratio then weighs the
    tables alone: timed in processes of their own, minutes apart, it moved
    with the machine's state as much as with the tables."""
    add_db, add_table = create(module, ctx.db_path("pair_add"), corpus)
    data = corpus.data()
    add_in_batches(add_table, data)
    arrow_db, arrow_table = create(module, ctx.db_path("pair_arrow"), corpus)
    added = arrow_table.add_arrow(data)
    assert added == corpus.rows, f"added {added} of {corpus.rows}"
    del data
    tables = (("quivra-pair-add", quivra_search(add_table)), ("quivra-pair-arrow", quivra_search(arrow_table)))
    figures = []
    for terms in sorted(corpus.queries):
        queries = corpus.queries[terms]
        cpu = {system: [] for system, _ in tables}
        for round_number in range(max(ctx.rounds, 1) + 1):
            for system, search in tables if round_number % 2 == 0 else tables[::-1]:
                for q in queries:
                    c0 = time.process_time_ns()
                    search(q)
                    if round_number > 0:  # the first round warms up
                        cpu[system].append((time.process_time_ns() - c0) / 1000.0)
        for system, _ in tables:
            median = statistics.median(cpu[system])
            say(f"  {system:17s} {terms}-term: CPU median {median:.1f} us (interleaved)")
            figures.append(Figure(corpus.name, system, f"latency_cpu_us:{terms}", median))
    return figures


def job_quivra_bulk(module, corpus, ctx):
    """Bulk ingest of 10,000-row slices into a segment-only table."""
    db, table = create(module, ctx.db_path("bulk"), corpus)
    data = corpus.data()
    pieces = slices(data)
    with Clock() as clock:
        db.begin_bulk_ingest(TABLE)
        added = sum(table.add_arrow(piece) for piece in pieces)
        db.finish_bulk_ingest(TABLE)
    assert added == corpus.rows, f"added {added} of {corpus.rows}"
    del data, pieces
    figures = ingest_figures(corpus, "quivra-bulk", corpus.rows, clock, "bulk")
    side = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(ctx.db_path("bulk"))
               for f in files if not f.endswith(".parquet"))
    say(f"  quivra-bulk       files beside the segments' Parquet: {side / 2**20:,.0f} MiB")
    return figures + memory_figure(corpus, "quivra-bulk", "after_bulk")


def job_quivra_seg(module, corpus, ctx, system="quivra-seg"):
    """The bulk table in a new process: segment searches, then (default
    budget only) the analytics from the segment files."""
    import peer_analytics

    budget = os.environ.get("QUIVRA_CACHE_INDEX_BYTES", "the default")
    say(f"  {system:17s} index cache budget: {budget}")
    # The open and the first search of the fresh process, apart: the first
    # search maps the segments' side files and reads their dictionaries.
    first = corpus.queries[1][0]
    with Clock() as opening:
        db = module.connect(ctx.db_path("bulk"))
    with Clock() as searching:
        found = quivra_search(db.table(TABLE))(first)
    say(f"  {system:17s} open {opening.cpu * 1000:.1f} ms CPU, first search {searching.cpu * 1000:.1f} ms CPU "
        f"({len(found)} hits)")
    figures = [Figure(corpus.name, system, "open_cpu_ms", opening.cpu * 1000),
               Figure(corpus.name, system, "first_search_cpu_ms", searching.cpu * 1000)]
    figures += search_figures(corpus, system, quivra_search(db.table(TABLE)), ctx.rounds)
    cache_note(db, system)
    if system == "quivra-seg":
        expected = peer_analytics.expected_groups(corpus, corpus.data())
        figures += peer_analytics.quivra_sql(db, corpus, system, TABLE, expected)
    return figures


def job_quivra_seg_cached(module, corpus, ctx):
    return job_quivra_seg(module, corpus, ctx, "quivra-seg-cached")


def job_quivra_reopen(module, corpus, ctx):
    """The quivra-add database opened again, up to its first answer."""
    first = corpus.queries[1][0]
    with Clock() as clock:
        db = module.connect(ctx.db_path("add"))
        found = quivra_search(db.table(TABLE))(first)
    say(f"  quivra-reopen     open and first search: {clock.cpu:.2f} s CPU, {clock.wall:.2f} s wall "
        f"({len(found)} hits)")
    figures = [Figure(corpus.name, "quivra-reopen", "reopen_cpu_s", clock.cpu),
               Figure(corpus.name, "quivra-reopen", "reopen_s", clock.wall)]
    return figures + memory_figure(corpus, "quivra-reopen", "after_reopen")


# ---- the peers ---------------------------------------------------------------


def job_tantivy(module, corpus, ctx):
    import tantivy

    texts = corpus.texts()
    path = ctx.db_path("tantivy")
    os.makedirs(path, exist_ok=True)
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, index_option="freq")
    with Clock() as clock:
        index = tantivy.Index(builder.build(), path=path)
        writer = index.writer(heap_size=1_000_000_000, num_threads=1)
        for text in texts:
            writer.add_document(tantivy.Document(body=text))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
    del texts, writer
    figures = ingest_figures(corpus, "tantivy", corpus.rows, clock)
    figures += memory_figure(corpus, "tantivy", "after_add")
    searcher = index.searcher()

    def search(text):
        return searcher.search(index.parse_query(text, ["body"]), TOP_K, count=False).hits

    return figures + search_figures(corpus, "tantivy", search, ctx.rounds)


def job_bm25s(module, corpus, ctx):
    import bm25s

    texts = corpus.texts()
    with Clock() as clock:
        retriever = bm25s.BM25(k1=1.2, b=0.75)
        tokens = bm25s.tokenize(texts, stopwords=None, show_progress=False)
        retriever.index(tokens, show_progress=False)
    del texts, tokens
    figures = ingest_figures(corpus, "bm25s", corpus.rows, clock)
    figures += memory_figure(corpus, "bm25s", "after_add")

    def search(text):
        query = bm25s.tokenize([text], stopwords=None, show_progress=False, return_ids=False)
        return retriever.retrieve(query, k=TOP_K, show_progress=False, n_threads=1)[0]

    return figures + search_figures(corpus, "bm25s", search, 1, max_queries=30, warm_up=False)


def job_fts5(module, corpus, ctx):
    texts = corpus.texts()
    with Clock() as clock:
        db = sqlite3.connect(":memory:")
        db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        with db:
            db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(texts))
    del texts
    figures = ingest_figures(corpus, "fts5", corpus.rows, clock)
    figures += memory_figure(corpus, "fts5", "after_add")

    def search(text):
        match = " OR ".join('"%s"' % word for word in text.split())
        return db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?",
                          (match, TOP_K)).fetchall()

    return figures + search_figures(corpus, "fts5", search, 1, max_queries=30, warm_up=False)
