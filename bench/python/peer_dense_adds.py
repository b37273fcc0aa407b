"""Dense search of a table filled by adds, as a new user fills one: Table.add
of 10,000 (and, in a second table, 1,000) clustered unit vectors of dimension
384 at a time (peer_dense.clustered_vectors), searched after every add;
beside the same rows loaded by one add_arrow, and hnswlib.

Jobs (each in a process of its own; the driver takes each one's peak
resident set):
  quivra-adds10k       Table.add of 10,000-dict lists up to `rows`. After
                       every add: the add's CPU and wall time, whether it
                       compacted (the segment files did not grow by exactly
                       one), the CPU of the first dense search after it, the
                       p50 CPU of QUERIES dense searches (top 10, strategy
                       "hnsw", one after another, after the first) and their
                       recall@10 against numpy's exact top 10 over the rows
                       added so far, and the explain() line of a search of
                       the first query (less the keys every search here
                       shares). After the add that takes the table to
                       100,000 and to 500,000 rows, --one-doc-adds rows
                       (ONE_DOC_ADDS by default) go in by one-document
                       adds, beyond the `rows` of the adds of 10,000, before
                       the adds go on: each add timed (CPU; its largest,
                       median and mean, and the share of the three largest
                       in all), each followed by a dense search and a second
                       one (p50 CPU of each: what an add costs the next
                       search).
  quivra-adds10k-reopen  that database opened by a new process: the CPU of
                       the open and the first dense search (and of the open
                       alone, so the first search beside a later one), then
                       p50 CPU and recall as above; then the open again
                       beside the open after a one-row DELETE and a COMPACT
                       TABLE (each after the previous object went), and
                       one-document adds to the table so opened.
  quivra-arrow         the same rows by one add_arrow; quivra-arrow-reopen
                       reopens it like the above.
  quivra-adds1k, quivra-adds1k-reopen, quivra-arrow1k, quivra-arrow1k-reopen
                       the same with 1,000-dict adds up to `rows1k`.
  quivra-sessions      SESSION_ROWS x SESSION_DIM filled by adds of
                       SESSION_BATCH, then SESSIONS sessions, each opening
                       the database, adding 3 rows, deleting one row that
                       the previous session added and letting the object go;
                       the CPU of the open (connect, the table, one dense
                       search) in the first session, and after the last
                       beside the open of an untouched copy of the table
                       as the adds left it (medians of three, in turn).
  hnswlib              M 16, ef_construction 200, inner product, the same
                       rows added in the same 10,000-row pieces (CPU of the
                       whole build, every core), then searched on one thread
                       at growing ef until its recall@10 reaches what
                       quivra-adds10k reached after its last add (read from
                       that job's figures; 0.99 without them): queries per
                       CPU second at that ef, and at recall 0.99 and 1.0.

Every job runs with OPENBLAS_NUM_THREADS=1 (set by the driver), so numpy's
exact answers add no threads of their own to the CPU times. CPU is process
CPU time (every thread of the process).
"""

import json
import os
import shutil
import statistics
import time

import numpy as np

from peer_common import TOP_K, Clock, Figure, rss_mb, say
from peer_dense import EF_STEPS, clustered_vectors

DIM = 384
QUERIES = 100
CORPUS = "dense-adds"
TABLE = "bench_dense_adds"
# Table sizes at which the next rows go in one document an add, and how many
# (the default of --one-doc-adds).
ONE_DOC_AT = (100_000, 500_000)
ONE_DOC_ADDS = 100
# One-document adds to the table reopened after a DELETE and a COMPACT TABLE.
REOPENED_ONE_DOC_ADDS = 5
# The session sequence: rows, dimension and rows per add of its table, and
# the sessions.
SESSION_ROWS = 20_000
SESSION_DIM = 32
SESSION_BATCH = 1_000
SESSIONS = 24


def data(rows):
    return clustered_vectors(rows, seed=1), clustered_vectors(QUERIES, seed=2)


def filled_rows(rows, one_doc):
    """The rows of a table filled by adds to `rows` with `one_doc`
    one-document adds after the add that reaches each size of ONE_DOC_AT up
    to `rows`."""
    return rows + one_doc * sum(1 for at in ONE_DOC_AT if at <= rows)


def exact_top(vectors, queries):
    """numpy's exact top 10 of each query over `vectors` (row numbers)."""
    scores = queries @ vectors.T
    return [set(row.tolist()) for row in np.argpartition(-scores, TOP_K, axis=1)[:, :TOP_K]]


def recall(found, truth):
    return sum(len(set(f) & t) for f, t in zip(found, truth)) / (TOP_K * len(truth))


def segment_count(db_path):
    folder = os.path.join(db_path, TABLE, "segments")
    return sum(1 for name in os.listdir(folder) if name.endswith(".parquet")) if os.path.isdir(folder) else 0


def searcher(table, first_id):
    def search(q):
        result = table.search("v", top_k=TOP_K, strategy="hnsw", query_vector=q)
        return [int(i) - first_id for i in result.to_pandas()["id"]]
    return search


# Keys of the explain() line that are the same for every search here.
SAME_EVERY_SEARCH = {"table", "strategy", "sparse_backend", "sparse", "dense", "graph_expand", "depth", "hyde",
                     "crag", "distributed"}


def route_of(line):
    """The explain() line without the keys every search here shares."""
    return " ".join(w for w in line.split() if w.partition("=")[0] not in SAME_EVERY_SEARCH)


def query_figures(table, first_id, queries, truth):
    """(first search CPU s, p50 CPU ms of the others, recall@10, explain line)."""
    query_lists = [q.tolist() for q in queries]
    search = searcher(table, first_id)
    start = time.process_time()
    first = search(query_lists[0])
    first_cpu = time.process_time() - start
    found = [first]
    cpu = []
    for q in query_lists[1:]:
        start = time.process_time()
        found.append(search(q))
        cpu.append(time.process_time() - start)
    explained = table.search("v", top_k=TOP_K, strategy="hnsw", query_vector=query_lists[0], explain=True)
    line = route_of(explained.explain()) if hasattr(explained, "explain") else ""
    return first_cpu, statistics.median(cpu) * 1e3, recall(found, truth), line


def first_id_of(db):
    docs = db.fetch_documents(TABLE, [0, 1])
    return min(docs) if docs else 0


def row_batch(vectors, start, stop):
    return [{"text": "v%d" % i, "embedding": vectors[i].tolist()} for i in range(start, stop)]


def one_doc_adds(table, path, vectors, start, count, queries=None):
    """Rows start .. start + count - 1 of `vectors` by one-document adds: (CPU
    ms of each, whether each compacted, and with `queries` the CPU ms of a
    dense search right after each add and of a second one after that)."""
    cpu, compacted, after_add, steady = [], [], [], []
    for n, i in enumerate(range(start, start + count)):
        docs = row_batch(vectors, i, i + 1)
        before = segment_count(path)
        with Clock() as clock:
            if table.add(docs) != 1:
                raise RuntimeError("a one-document add added nothing")
        cpu.append(clock.cpu * 1e3)
        compacted.append(segment_count(path) != before + 1)
        if queries is not None:
            for times, q in ((after_add, queries[(2 * n) % len(queries)]),
                             (steady, queries[(2 * n + 1) % len(queries)])):
                with Clock() as clock:
                    table.search("v", top_k=TOP_K, strategy="hnsw", query_vector=q)
                times.append(clock.cpu * 1e3)
    return cpu, compacted, after_add, steady


def one_doc_figures(system, rows, cpu, compacted, suffix="", after_add=(), steady=()):
    """The figures of one_doc_adds at `rows` rows, each metric followed by
    `suffix`: one_doc_add_ms (median of the adds that did not compact),
    first_one_doc_add_ms, the largest, median and mean add and the share of
    the three largest in the adds' CPU, and with searches the p50 (and p95)
    CPU of the search right after an add and the p50 of the one after it."""
    plain = [c for c, merged in zip(cpu, compacted) if not merged] or cpu
    median = statistics.median(plain)
    say(f"  {system}: {len(cpu)} one-document adds at {rows:,} rows, CPU ms: " +
        ", ".join(f"{c:.1f}{' (compacted)' if merged else ''}" for c, merged in zip(cpu, compacted)) +
        f"; median of those that did not compact {median:.1f} ms")
    top3 = sum(sorted(cpu)[-3:]) / sum(cpu) if sum(cpu) > 0 else 0.0
    say(f"  {system}: one-document adds at {rows:,} rows: largest {max(cpu):.1f} ms, median "
        f"{statistics.median(cpu):.1f} ms, mean {statistics.mean(cpu):.1f} ms; the three largest "
        f"{top3:.0%} of their CPU")
    note = f"{rows} rows, {len(cpu)} adds"
    figures = [Figure(CORPUS, system, f"one_doc_add_ms{suffix}", median, f"{rows} rows, median of {len(plain)}"),
               Figure(CORPUS, system, f"first_one_doc_add_ms{suffix}", cpu[0], f"{rows} rows"),
               Figure(CORPUS, system, f"one_doc_add_max_ms{suffix}", max(cpu), note),
               Figure(CORPUS, system, f"one_doc_add_median_all_ms{suffix}", statistics.median(cpu), note),
               Figure(CORPUS, system, f"one_doc_add_mean_ms{suffix}", statistics.mean(cpu), note),
               Figure(CORPUS, system, f"one_doc_add_top3_share{suffix}", top3, note)]
    if after_add:
        after, later = statistics.median(after_add), statistics.median(steady)
        p95 = sorted(after_add)[min(len(after_add) - 1, int(0.95 * len(after_add)))]
        say(f"  {system}: dense search right after a one-document add p50 {after:.2f} ms CPU (p95 {p95:.2f}), "
            f"the search after it p50 {later:.2f} ms ({after / later:.2f}x)")
        figures += [Figure(CORPUS, system, f"search_after_add_ms{suffix}", after, note),
                    Figure(CORPUS, system, f"search_after_add_p95_ms{suffix}", p95, note),
                    Figure(CORPUS, system, f"steady_search_ms{suffix}", later, note)]
    return figures


def filled_by_adds(module, ctx, system, rows, batch, one_doc=0):
    if rows <= 0:
        return []
    vectors, queries = data(filled_rows(rows, one_doc))
    query_lists = [q.tolist() for q in queries]
    path = ctx.db_path(system)
    db = module.Database(path)
    table = db.create_table(TABLE, mode="vector")
    say(f"  {system}: {rows:,} x {DIM} by adds of {batch:,}; after every add: its CPU, then {QUERIES} dense "
        f"searches (p50 CPU, recall@10 against numpy over the rows so far)")
    say(f"  {'add':>4} {'rows':>9} {'add CPU s':>10} {'wall s':>7} {'compacted':>9} {'1st search ms':>13} "
        f"{'p50 ms':>8} {'recall':>7}  explain() of the first search")
    figures, adds, plain, p50s, recalls = [], [], [], [], []
    first_id = None
    start, n, by_adds = 0, 0, 0
    while by_adds < rows:
        n += 1
        stop = start + min(batch, rows - by_adds)
        by_adds += stop - start
        docs = row_batch(vectors, start, stop)
        before = segment_count(path)
        with Clock() as clock:
            added = table.add(docs)
        if added != stop - start:
            raise RuntimeError(f"added {added} of {stop - start}")
        del docs
        compacted = segment_count(path) != before + 1
        if first_id is None:
            first_id = first_id_of(db)
        truth = exact_top(vectors[:stop], queries)
        first_cpu, p50, r, line = query_figures(table, first_id, queries, truth)
        adds.append(clock.cpu)
        if not compacted:
            plain.append(clock.cpu)
        p50s.append(p50)
        recalls.append(r)
        say(f"  {n:4d} {stop:9,d} {clock.cpu:10.2f} {clock.wall:7.2f} {'yes' if compacted else '':>9} "
            f"{first_cpu * 1e3:13.1f} {p50:8.2f} {r:7.4f}  {line}")
        figures += [Figure(CORPUS, system, f"add_cpu_s:{n}", clock.cpu, f"{stop} rows"),
                    Figure(CORPUS, system, f"p50_ms:{n}", p50, f"{stop} rows"),
                    Figure(CORPUS, system, f"recall:{n}", r, f"{stop} rows")]
        # The one-document adds follow the add that reaches a size of
        # ONE_DOC_AT (earlier one-document adds move later adds' ends off
        # the round numbers).
        reached = [at for at in ONE_DOC_AT if start < at <= stop]
        start = stop
        if reached and one_doc > 0:
            cpu, compacted, after_add, steady = one_doc_adds(table, path, vectors, stop, one_doc, query_lists)
            figures += one_doc_figures(system, stop, cpu, compacted, f":{reached[-1]}", after_add, steady)
            start = stop + one_doc
    median_add = statistics.median(adds)
    now, peak = rss_mb()
    say(f"  {system}: adds {sum(adds):.1f} s CPU in all, median {median_add:.2f} s, largest not compacting "
        f"{max(plain, default=0.0):.2f} s; dense p50 {min(p50s):.2f} to {max(p50s):.2f} ms; recall@10 "
        f"{min(recalls):.4f} to {max(recalls):.4f}; resident {now:,.0f} MiB")
    figures += [Figure(CORPUS, system, "add_cpu_total_s", sum(adds)),
                Figure(CORPUS, system, "add_cpu_median_s", median_add),
                Figure(CORPUS, system, "plain_add_max_over_median", max(plain, default=0.0) / median_add),
                Figure(CORPUS, system, "worst_p50_ms", max(p50s)),
                Figure(CORPUS, system, "final_p50_ms", p50s[-1]),
                Figure(CORPUS, system, "final_qps_cpu", 1e3 / p50s[-1]),
                Figure(CORPUS, system, "min_recall", min(recalls)),
                Figure(CORPUS, system, "final_recall", recalls[-1]),
                Figure(CORPUS, system, "rss_mb", now)]
    return figures


def loaded_by_arrow(module, ctx, system, rows):
    import pyarrow as pa

    if rows <= 0:
        return []
    vectors, queries = data(rows)
    db = module.Database(ctx.db_path(system))
    table = db.create_table(TABLE, mode="vector")
    flat = pa.array(vectors.reshape(-1), type=pa.float32())
    embedding = pa.ListArray.from_arrays(pa.array(np.arange(0, len(flat) + 1, DIM, dtype=np.int32)), flat)
    arrow_rows = pa.table({"text": pa.array(["v%d" % i for i in range(rows)]), "embedding": embedding})
    with Clock() as clock:
        added = table.add_arrow(arrow_rows)
    if added != rows:
        raise RuntimeError(f"added {added} of {rows}")
    first_cpu, p50, r, line = query_figures(table, first_id_of(db), queries, exact_top(vectors, queries))
    say(f"  {system}: one add_arrow of {rows:,} x {DIM}: {clock.cpu:.1f} s CPU, {clock.wall:.1f} s wall; first "
        f"search {first_cpu * 1e3:.1f} ms, dense p50 {p50:.2f} ms CPU, recall@10 {r:.4f}")
    say(f"  {system}: explain: {line}")
    return [Figure(CORPUS, system, "add_cpu_total_s", clock.cpu), Figure(CORPUS, system, "p50_ms", p50),
            Figure(CORPUS, system, "recall", r)]


def opened(module, path, q):
    """Opens the database at `path` and runs one dense search: (the database,
    its table, the Clock of both, the Clock of the open alone)."""
    with Clock() as clock:
        with Clock() as open_clock:
            db = module.connect(path)
            table = db.table(TABLE)
        table.search("v", top_k=TOP_K, strategy="hnsw", query_vector=q)
    return db, table, clock, open_clock


def reopened(module, ctx, system, written, rows, after_compaction=False):
    if rows <= 0:
        return []
    vectors, queries = data(rows)
    truth = exact_top(vectors, queries)
    q = queries[0].tolist()
    path = ctx.db_path(written)
    db, table, clock, open_clock = opened(module, path, q)
    first_cpu, p50, r, line = query_figures(table, first_id_of(db), queries, truth)
    now, _ = rss_mb()
    first_search = clock.cpu - open_clock.cpu
    later = open_clock.cpu + p50 / 1e3
    say(f"  {system}: open and first dense search {clock.cpu:.2f} s CPU, {clock.wall:.2f} s wall; then dense p50 "
        f"{p50:.2f} ms CPU, recall@10 {r:.4f}; resident {now:,.0f} MiB")
    say(f"  {system}: the open alone {open_clock.cpu:.2f} s CPU, the first dense search after it "
        f"{first_search * 1e3:.1f} ms; open and first search / open and a later search {clock.cpu / later:.3f}x")
    say(f"  {system}: explain: {line}")
    figures = [Figure(CORPUS, system, "reopen_cpu_s", clock.cpu), Figure(CORPUS, system, "reopen_s", clock.wall),
               Figure(CORPUS, system, "open_cpu_s", open_clock.cpu),
               Figure(CORPUS, system, "first_search_after_open_ms", first_search * 1e3),
               Figure(CORPUS, system, "open_and_later_search_cpu_s", later),
               Figure(CORPUS, system, "p50_ms", p50), Figure(CORPUS, system, "recall", r),
               Figure(CORPUS, system, "rss_mb", now)]
    if not after_compaction:
        return figures
    # The same files opened again (warm, as the open after the compaction
    # is), then one row deleted and COMPACT TABLE run, and the files that
    # session left opened: an open of files that hold the table builds
    # nothing, whatever wrote them last. Then one-document adds to it.
    deleted = first_id_of(db) + rows // 2
    del table, db
    db, table, clean, _ = opened(module, path, q)
    db.sql(f"DELETE FROM {TABLE} WHERE id = {deleted}")
    db.sql(f"COMPACT TABLE {TABLE}")
    del table, db
    db, table, after, _ = opened(module, path, q)
    say(f"  {system}: open after a one-row DELETE and COMPACT TABLE {after.cpu:.2f} s CPU "
        f"({after.wall:.2f} s wall) beside the clean open {clean.cpu:.2f} s CPU ({clean.wall:.2f} s wall)")
    figures += [Figure(CORPUS, system, "clean_open_cpu_s", clean.cpu),
                Figure(CORPUS, system, "open_after_compaction_cpu_s", after.cpu)]
    cpu, compacted, _, _ = one_doc_adds(table, path, clustered_vectors(REOPENED_ONE_DOC_ADDS, seed=3), 0,
                                        REOPENED_ONE_DOC_ADDS)
    return figures + one_doc_figures(system, rows, cpu, compacted)


def job_adds10k(module, corpus, ctx):
    return filled_by_adds(module, ctx, "quivra-adds10k", ctx.adds_rows, 10_000, ctx.one_doc_adds)


def job_adds10k_reopen(module, corpus, ctx):
    return reopened(module, ctx, "quivra-adds10k-reopen", "quivra-adds10k",
                    filled_rows(ctx.adds_rows, ctx.one_doc_adds), after_compaction=True)


def job_arrow(module, corpus, ctx):
    return loaded_by_arrow(module, ctx, "quivra-arrow", ctx.adds_rows)


def job_arrow_reopen(module, corpus, ctx):
    return reopened(module, ctx, "quivra-arrow-reopen", "quivra-arrow", ctx.adds_rows)


def job_adds1k(module, corpus, ctx):
    return filled_by_adds(module, ctx, "quivra-adds1k", ctx.adds1k_rows, 1_000)


def job_adds1k_reopen(module, corpus, ctx):
    return reopened(module, ctx, "quivra-adds1k-reopen", "quivra-adds1k", ctx.adds1k_rows)


def job_arrow1k(module, corpus, ctx):
    return loaded_by_arrow(module, ctx, "quivra-arrow1k", ctx.adds1k_rows)


def job_arrow1k_reopen(module, corpus, ctx):
    return reopened(module, ctx, "quivra-arrow1k-reopen", "quivra-arrow1k", ctx.adds1k_rows)


def session_vectors(rows, seed):
    rng = np.random.default_rng(seed)
    out = rng.standard_normal((rows, SESSION_DIM)).astype(np.float32)
    return out / np.linalg.norm(out, axis=1, keepdims=True)


def job_sessions(module, corpus, ctx):
    """See quivra-sessions in the file comment."""
    path = ctx.db_path("quivra-sessions")
    start_copy = path + "-start"
    for folder in (path, start_copy):
        shutil.rmtree(folder, ignore_errors=True)
    vectors = session_vectors(SESSION_ROWS + 3 * SESSIONS, seed=4)
    q = session_vectors(1, seed=5)[0].tolist()
    db = module.Database(path)
    table = db.create_table(TABLE, mode="vector")
    for start in range(0, SESSION_ROWS, SESSION_BATCH):
        table.add(row_batch(vectors, start, min(SESSION_ROWS, start + SESSION_BATCH)))
    first_id = first_id_of(db)
    del table, db
    shutil.copytree(path, start_copy)
    say(f"  quivra-sessions: {SESSION_ROWS:,} x {SESSION_DIM} by adds of {SESSION_BATCH:,}; {SESSIONS} sessions of "
        f"open, 3 added rows, one row of the session before deleted")
    opens, rows = [], SESSION_ROWS
    for session in range(SESSIONS):
        db, table, clock, _ = opened(module, path, q)
        opens.append(clock.cpu)
        table.add(row_batch(vectors, rows, rows + 3))
        if session > 0:
            db.sql(f"DELETE FROM {TABLE} WHERE id = {first_id + rows - 2}")
        rows += 3
        del table, db
    after, clean = [], []
    for _ in range(3):
        for where, times in ((start_copy, clean), (path, after)):
            db, table, clock, _ = opened(module, where, q)
            times.append(clock.cpu)
            del table, db
    after_cpu, clean_cpu = statistics.median(after), statistics.median(clean)
    say(f"  quivra-sessions: open CPU by session (s): " + ", ".join(f"{c:.2f}" for c in opens))
    say(f"  quivra-sessions: open after the last session {after_cpu:.3f} s CPU beside the untouched copy's "
        f"{clean_cpu:.3f} s ({after_cpu / clean_cpu:.2f}x)")
    for folder in (path, start_copy):
        shutil.rmtree(folder, ignore_errors=True)
    note = f"{SESSION_ROWS} x {SESSION_DIM}, {SESSIONS} sessions"
    return [Figure(CORPUS, "quivra-sessions", "first_session_open_cpu_s", opens[0], note),
            Figure(CORPUS, "quivra-sessions", "open_after_sessions_cpu_s", after_cpu, note),
            Figure(CORPUS, "quivra-sessions", "clean_open_cpu_s", clean_cpu, note)]


def quivra_final_recall(ctx):
    """The recall quivra-adds10k reached after its last add, from its figures
    in the jobs folder of this run, or None."""
    path = os.path.join(ctx.jobs, f"{CORPUS}_quivra-adds10k.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        found = [x["value"] for x in json.load(f) if x["metric"] == "final_recall"]
    return found[0] if found else None


def job_hnswlib(module, corpus, ctx):
    import hnswlib

    if ctx.adds_rows <= 0:
        return []
    vectors, queries = data(filled_rows(ctx.adds_rows, ctx.one_doc_adds))
    truth = exact_top(vectors, queries)
    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=len(vectors), M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(os.cpu_count() or 1)
    with Clock() as build:
        for start in range(0, len(vectors), 10_000):
            stop = min(len(vectors), start + 10_000)
            index.add_items(vectors[start:stop], np.arange(start, stop))
    index.set_num_threads(1)
    say(f"  hnswlib  build of {len(vectors):,} in pieces of 10,000: {build.cpu:.1f} s CPU, {build.wall:.1f} s wall")
    target = quivra_final_recall(ctx)
    levels = sorted({0.99, 1.0} | ({target} if target is not None else set()))
    figures = [Figure(CORPUS, "hnswlib", "build_cpu_s", build.cpu)]
    for ef in EF_STEPS:
        index.set_ef(max(ef, TOP_K))
        found = [index.knn_query(q, k=TOP_K)[0][0].tolist() for q in queries]
        cpu = []
        for q in queries:
            start = time.process_time()
            index.knn_query(q, k=TOP_K)
            cpu.append(time.process_time() - start)
        r = recall(found, truth)
        p50 = statistics.median(cpu) * 1e3
        say(f"  hnswlib  ef {ef:4d}: recall@10 {r:.4f}, p50 {p50:.3f} ms CPU")
        while levels and r >= levels[0]:
            level = levels.pop(0)
            if target is not None and level == target:
                figures.append(Figure(CORPUS, "hnswlib", "final_qps_cpu", 1e3 / p50, f"ef {ef}, recall {r:.4f}"))
            if level in (0.99, 1.0):
                figures.append(Figure(CORPUS, "hnswlib", f"qps_cpu@{level:g}", 1e3 / p50, f"ef {ef}"))
        if not levels:
            break
    for level in levels:
        say(f"  hnswlib  recall {level:g} not reached at the highest ef tried")
    return figures
