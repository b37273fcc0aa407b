"""Searches of a table whose embeddings come from the caller's model.

Words alone rank such a table by their BM25 fusion: a vector hashed from the
words would lie in another space than the documents' embeddings. Only the
dense-only strategies embed the words. With a query vector of the caller's
the words widen the candidates and the page is ordered by the dot product
with the vector, whether or not the partition graphs (derived files) are
there."""

import glob
import os

import numpy as np
import pytest

import _quivra_sdk

DOCS = 300
TOPICS = 10
DIM = 16
TOP = 10


def code_word(i):
    return f"code{1000 + i}"


def topic_docs(seed=7):
    """Document i: topic i mod TOPICS, an embedding around its topic's centre,
    and a code word that no other document holds."""
    rng = np.random.default_rng(seed)
    centres = (3.0 * rng.standard_normal((TOPICS, DIM))).astype(np.float32)
    vectors = (centres[np.arange(DOCS) % TOPICS] + 0.5 * rng.standard_normal((DOCS, DIM))).astype(np.float32)
    docs = [{"text": f"topic{i % TOPICS} note about topic{i % TOPICS} common {code_word(i)}",
             "embedding": vectors[i].tolist()} for i in range(DOCS)]
    return centres, vectors, docs


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("caller") / "db")
    centres, vectors, docs = topic_docs()
    db = _quivra_sdk.Database(path)
    db.create_table("t").add(docs)
    del db
    return path, centres, vectors


def sql_first(db, word):
    return db.sql(f"SELECT id FROM t SPARSE SEARCH text BM25('{word}') LIMIT {TOP}").to_pandas()["id"]


@pytest.mark.parametrize(("strategy", "dense"), [
    (None, "false"), ("hybrid", "false"), ("ivf", "false"), ("bm25", "false"), ("sql", None),
])
def test_words_alone_find_their_document_first(filled, strategy, dense):
    path, _, _ = filled
    db = _quivra_sdk.Database(path)
    table = db.table("t")
    for i in range(0, DOCS, 7):
        if strategy == "sql":
            ids = sql_first(db, code_word(i))
        else:
            found = table.search(code_word(i), strategy=strategy, top_k=TOP, explain=True)
            assert f" dense={dense} " in found.explain()
            ids = found.to_pandas()["id"]
        assert int(list(ids)[0]) == i, (strategy, code_word(i), list(ids))


def test_dense_only_words_embed_the_text(filled):
    path, _, _ = filled
    found = _quivra_sdk.Database(path).table("t").search(code_word(5), strategy="dense", top_k=TOP, explain=True)
    assert " sparse=false dense=true " in found.explain()
    assert len(found.to_pandas()["id"]) == TOP


# (words, topic whose centre is the query vector, strategy)
VECTOR_CASES = [("common", 2, None), ("common", 7, "hybrid"), (code_word(17), 2, None), ("topic4", 2, None),
                ("nothingmatches", 5, "hybrid")]


def vector_pages(path, centres):
    table = _quivra_sdk.Database(path).table("t")
    return [[int(i) for i in table.search(words, query_vector=centres[topic].tolist(), strategy=strategy,
                                          top_k=TOP).to_pandas()["id"]]
            for words, topic, strategy in VECTOR_CASES]


def test_words_with_a_vector_rank_by_dot_product_with_or_without_partition_graphs(tmp_path):
    centres, vectors, docs = topic_docs(seed=11)
    path = str(tmp_path / "db")
    db = _quivra_sdk.Database(path)
    db.create_table("t").add(docs)
    del db
    before = vector_pages(path, centres)
    indexes = os.path.join(path, "t", "indexes")
    derived = glob.glob(os.path.join(indexes, "shard_*")) + glob.glob(os.path.join(indexes, "partition_graphs.json"))
    assert derived
    for f in derived:
        os.remove(f)
    after = vector_pages(path, centres)
    for (words, topic, strategy), page, again in zip(VECTOR_CASES, before, after):
        exact = np.argsort(-(vectors @ centres[topic]), kind="stable")[:TOP].tolist()
        assert page == exact, (words, topic, strategy)
        assert again == page, (words, topic, strategy)


@pytest.fixture(scope="module")
def added_and_bulk_loaded(tmp_path_factory):
    """The same documents twice: table "t" by an add, table "b" by a bulk
    ingest (held in its segment files only), ids from 0 in both."""
    pyarrow = pytest.importorskip("pyarrow")
    path = str(tmp_path_factory.mktemp("twice") / "db")
    centres, vectors, docs = topic_docs(seed=5)
    db = _quivra_sdk.Database(path)
    db.create_table("t").add(docs)
    db.create_table("b")
    db.begin_bulk_ingest("b")
    db.table("b").add_arrow(pyarrow.table({"text": [d["text"] for d in docs],
                                           "embedding": [d["embedding"] for d in docs]}))
    db.finish_bulk_ingest("b")
    del db
    return path, centres, vectors


def page(table, words, vector, strategy=None, explain=False):
    found = table.search(words, query_vector=vector, strategy=strategy, top_k=TOP, explain=explain)
    return [int(i) for i in found.to_pandas()["id"]]


@pytest.mark.parametrize("words", ["", "common", "topic4", code_word(17), "nothingmatches"])
def test_a_vector_ranks_a_bulk_loaded_table_as_the_same_rows_added(added_and_bulk_loaded, words):
    """No strategy: the caller's vector orders the page by dot product on
    the bulk-loaded table as on the added one, the words widening the
    candidates."""
    path, centres, vectors = added_and_bulk_loaded
    db = _quivra_sdk.Database(path)
    for topic in range(TOPICS):
        exact = np.argsort(-(vectors @ centres[topic]), kind="stable")[:TOP].tolist()
        for name in ("t", "b"):
            assert page(db.table(name), words, centres[topic].tolist()) == exact, (name, topic)


@pytest.mark.parametrize("strategy", [None, "bm25", "sparse", "text", "hybrid"])
@pytest.mark.parametrize("name", ["t", "b"])
def test_explain_never_changes_the_page(added_and_bulk_loaded, name, strategy):
    path, centres, _ = added_and_bulk_loaded
    table = _quivra_sdk.Database(path).table(name)
    for words in ("common", "topic4 common", ""):
        for vector in (None, centres[3].tolist()):
            assert page(table, words, vector, strategy, explain=True) == page(table, words, vector, strategy), \
                (words, vector is not None)
