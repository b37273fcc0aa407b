"""BM25 top-10 search and ingest: Quivra (through the module) beside tantivy,
bm25s and SQLite FTS5, on one corpus in one process.

Ingest: every document of the corpus, timed from the first add to the point
where the index answers searches (tantivy: add_document for every document,
commit and merges, one indexing thread, RAM index; bm25s: tokenize and
index; FTS5: the inserts of one transaction into an in-memory database;
Quivra: `Table.add_arrow` of 100,000-row Arrow tables built beforehand, each
persisted as a segment file, with the BM25 index in memory). Figures: documents
per second of wall time and of process CPU time.

Search: each query text searched for its top 10 (the default OR of its terms
everywhere), once as a warm-up, then `rounds` times (bm25s and FTS5, whose
figures carry no aim and which score every match, run the first 30 queries of
each length once); median and 99th
percentile of the wall time and median process CPU time per query. The text
is parsed on every call by every system (Quivra's search starts from the
text too). As a check that the systems answer the same question, the mean
share of Quivra's top 10 that bm25s and FTS5 also return is printed.
"""

import gc
import sqlite3

from peer_common import TOP_K, Clock, Figure, latency_summary, say

QUIVRA_BATCH = 100_000


def ingest_figures(corpus, system, clock, note=""):
    n = len(corpus.texts)
    say(f"  {system:8s} ingest {n} documents: {clock.wall:.1f} s wall, {clock.cpu:.1f} s CPU {note}")
    return [Figure(corpus.name, system, "ingest_docs_per_s", n / clock.wall, note),
            Figure(corpus.name, system, "ingest_docs_per_cpu_s", n / clock.cpu, note)]


def latency_figures(corpus, system, terms, stats):
    say(f"  {system:8s} {terms}-word: median {stats['median_us']:.1f} us, p99 {stats['p99_us']:.1f} us, "
        f"CPU {stats['cpu_us']:.1f} us")
    return [Figure(corpus.name, system, f"latency_median_us:{terms}", stats["median_us"]),
            Figure(corpus.name, system, f"latency_p99_us:{terms}", stats["p99_us"]),
            Figure(corpus.name, system, f"latency_cpu_us:{terms}", stats["cpu_us"])]


# ---- the peers ---------------------------------------------------------------


class Tantivy:
    name = "tantivy"

    def build(self, texts):
        import tantivy

        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", stored=False, index_option="freq")
        self.index = tantivy.Index(builder.build())
        writer = self.index.writer(heap_size=1_000_000_000, num_threads=1)
        for text in texts:
            writer.add_document(tantivy.Document(body=text))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.searcher = self.index.searcher()

    def search(self, text):
        hits = self.searcher.search(self.index.parse_query(text, ["body"]), TOP_K, count=False).hits
        return [address.doc for _score, address in hits]  # segment-local numbers: not compared

    def close(self):
        self.index = self.searcher = None


class Bm25s:
    name = "bm25s"
    # Scores every matching document of a query: the first 30 queries of each
    # length, one timed pass without a warm-up (its figures carry no aim).
    rounds, warm_up, max_queries = 1, False, 30

    def build(self, texts):
        import bm25s

        self.bm25s = bm25s
        self.retriever = bm25s.BM25(k1=1.2, b=0.75)
        tokens = bm25s.tokenize(texts, stopwords=None, show_progress=False)
        self.retriever.index(tokens, show_progress=False)

    def search(self, text):
        tokens = self.bm25s.tokenize([text], stopwords=None, show_progress=False, return_ids=False)
        docs, _scores = self.retriever.retrieve(tokens, k=TOP_K, show_progress=False, n_threads=1)
        return [int(d) for d in docs[0]]

    def close(self):
        self.retriever = None


class Fts5:
    name = "fts5"
    # Ranks every match of a frequent word: as bm25s.
    rounds, warm_up, max_queries = 1, False, 30

    def build(self, texts):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
        with self.db:
            self.db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", enumerate(texts))

    def search(self, text):
        match = " OR ".join('"%s"' % word for word in text.split())
        rows = self.db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT ?", (match, TOP_K))
        return [r[0] for r in rows]

    def close(self):
        self.db.close()


class Quivra:
    """The table the other sections query too: created with the corpus's
    metadata columns declared, so that its segment files hold them as typed
    Parquet columns."""

    name = "quivra"

    def __init__(self, db, table):
        self.db = db
        self.table_name = table

    def build_batches(self, corpus):
        """The corpus in 100,000-document pieces made ahead of the timing:
        Arrow tables for `add_arrow`, or lists of dicts for `add` on a module
        that has no `add_arrow` yet."""
        import pyarrow as pa

        columns = {"text": pa.array(corpus.texts, type=pa.string())}
        for name, values in corpus.metadata.items():
            columns[name] = pa.array(values, type=pa.int64() if corpus.column_types[name] == "int" else pa.string())
        whole = pa.table(columns)
        pieces = [whole.slice(at, QUIVRA_BATCH) for at in range(0, whole.num_rows, QUIVRA_BATCH)]
        if self.arrow:
            return pieces
        return [piece.to_pylist() for piece in pieces]

    def create(self, corpus):
        self.table = self.db.create_table(self.table_name, schema=dict(corpus.column_types))
        self.arrow = hasattr(self.table, "add_arrow")

    def build(self, batches):
        add = self.table.add_arrow if self.arrow else self.table.add
        added = sum(add(batch) for batch in batches)
        if added != sum(len(b) for b in batches):
            raise RuntimeError(f"quivra added {added} of {sum(len(b) for b in batches)} documents")

    def first_id(self, corpus):
        """The id the engine gave the first document (ids run in add order)."""
        for candidate in (0, 1):
            found = self.db.fetch_documents(self.table_name, [candidate])
            if candidate in found and found[candidate]["text"] == corpus.texts[0]:
                return candidate
        return None

    def search(self, text):
        return list(self.table.search(text, top_k=TOP_K, strategy="bm25").to_pandas()["id"])

    def close(self):
        pass


# ---- the section -------------------------------------------------------------


def run(corpus, quivra_db, rounds=3):
    """Answers the figures of every system that ran; a system that fails is
    reported and left out."""
    figures = []
    answers = {}
    quivra = None
    if quivra_db is not None:
        quivra = Quivra(quivra_db, "bench_" + corpus.name)
        try:
            quivra.create(corpus)
            batches = quivra.build_batches(corpus)
            gc.collect()
            with Clock() as clock:
                quivra.build(batches)
            how = "add_arrow" if quivra.arrow else "add"
            figures += ingest_figures(corpus, "quivra", clock, f"({len(batches)} {how} calls)")
            del batches
        except Exception as e:  # the module may lack a method: the peers still run
            say(f"  quivra ingest failed: {type(e).__name__}: {e}")
            quivra = None
    systems = [Tantivy(), Bm25s(), Fts5()]
    if quivra is not None:
        systems.insert(0, quivra)
    for system in systems:
        if system is not quivra:
            gc.collect()
            try:
                with Clock() as clock:
                    system.build(corpus.texts)
            except Exception as e:
                say(f"  {system.name} ingest failed: {type(e).__name__}: {e}")
                continue
            figures += ingest_figures(corpus, system.name, clock)
        try:
            for terms in sorted(corpus.queries):
                queries = corpus.queries[terms][:getattr(system, "max_queries", None)]
                stats = latency_summary(system.search, queries, getattr(system, "rounds", rounds),
                                        getattr(system, "warm_up", True))
                figures += latency_figures(corpus, system.name, terms, stats)
                answers.setdefault(system.name, {})[terms] = stats["answers"]
        except Exception as e:
            say(f"  {system.name} search failed: {type(e).__name__}: {e}")
        if system is not quivra:
            system.close()
    if quivra is not None and "quivra" in answers:
        base = quivra.first_id(corpus)
        for peer, offset in (("bm25s", 0), ("fts5", 0)):
            if peer not in answers or base is None:
                continue
            shares = []
            for terms, lists in answers["quivra"].items():
                for ours, theirs in zip(lists, answers[peer][terms]):
                    if ours:
                        shares.append(len({i - base for i in ours} & {i - offset for i in theirs}) / len(ours))
            if shares:
                say(f"  top-10 agreement quivra/{peer}: {sum(shares) / len(shares):.2f} "
                    "(tokenizers and IDF forms differ a little)")
    return figures
