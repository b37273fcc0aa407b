"""Pages of a BM25 search answered from segment files (a table loaded by bulk
ingest, or one filled by adds and reopened without loading it): every route
ranks the segments' rows together before it cuts, so the page of top_k=k is
the first k rows of any larger page, and Table.search, SQL LIMIT/OFFSET and
sql_stream give the same rows.

Each table holds batches whose documents score alike within a batch; the
batch of densest "apple" documents comes after weaker ones, so a cut that
keeps the rows in segment order shows at once."""

import pytest

import _quivra_sdk

QUERY = "apple"


def weak(i):
    return f"apple filler{i} more words here"


def strong(i):
    return f"apple apple apple x{i}"


def middle(i):
    return f"apple apple y{i} more"


WEAK_THEN_STRONG = [[weak(i) for i in range(10)], [strong(i) for i in range(10)]]
# Batches larger than the rows one segment is asked for at small top_k, every
# row of a batch tied: each segment's answer is itself a cut.
THREE_TIED = [[weak(i) for i in range(25)], [middle(i) for i in range(25)], [strong(i) for i in range(25)]]

# (name, batches, bulk): each batch one segment, ids from 0 in batch order.
TABLES = [
    ("bulk weak then strong", WEAK_THEN_STRONG, True),
    ("bulk three tied batches", THREE_TIED, True),
    ("added weak then strong, not reloaded", WEAK_THEN_STRONG, False),
]


def segment_table(path, batches, bulk):
    db = _quivra_sdk.Database(str(path))
    table = db.create_table("t")
    if bulk:
        db.begin_bulk_ingest("t")
    for texts in batches:
        table.add(texts)
    if bulk:
        db.finish_bulk_ingest("t")
        return db, table
    del table, db
    db = _quivra_sdk.connect(str(path), reload=False)
    return db, db.table("t")


def rows(results):
    frame = results.to_pandas()
    return list(zip(frame["id"], frame["score"]))


def ids(results):
    return list(results.to_pandas()["id"])


# Searches leave the tables as they are: each is built once for the module.
@pytest.fixture(scope="module", params=TABLES, ids=[name for name, _, _ in TABLES])
def loaded(tmp_path_factory, request):
    _, batches, bulk = request.param
    db, table = segment_table(tmp_path_factory.mktemp("db") / "db", batches, bulk)
    total = sum(len(b) for b in batches)
    whole = rows(table.search(QUERY, top_k=total))
    assert len(whole) == total
    return db, table, batches, whole


def test_the_whole_page_is_ranked_and_the_densest_batch_leads(loaded):
    _, _, batches, whole = loaded
    # Score descending, equal scores by smaller id.
    assert whole == sorted(whole, key=lambda row: (-row[1], row[0]))
    # Every "apple apple apple" document outscores every other one.
    first = sum(len(b) for b in batches[:-1])
    strong_ids = set(range(first, first + len(batches[-1])))
    assert {id_ for id_, _ in whole[: len(strong_ids)]} == strong_ids


def test_every_top_k_is_a_prefix_of_the_whole_page(loaded):
    _, table, _, whole = loaded
    for k in range(1, len(whole) + 1):
        assert rows(table.search(QUERY, top_k=k)) == whole[:k], k


@pytest.mark.parametrize("top_k, offset", [(1, 0), (5, 3), (10, 5), (7, 20), (10, 70)])
def test_offset_pages_are_slices_of_the_whole_page(loaded, top_k, offset):
    _, table, _, whole = loaded
    assert rows(table.search(QUERY, top_k=top_k, offset=offset)) == whole[offset:offset + top_k]


@pytest.mark.parametrize("limit, offset", [(1, 0), (5, 0), (10, 0), (10, 5), (3, 18), (20, 0)])
def test_sql_windows_are_slices_of_the_whole_page(loaded, limit, offset):
    db, _, _, whole = loaded
    got = db.sql(f"SELECT id FROM t SPARSE SEARCH text BM25('{QUERY}') LIMIT {limit} OFFSET {offset}")
    assert ids(got) == [id_ for id_, _ in whole[offset:offset + limit]]


@pytest.mark.parametrize("batch_size", [1, 4, 10, 128])
def test_sql_stream_batches_are_the_whole_page_in_order(loaded, batch_size):
    db, _, _, whole = loaded
    pages = db.sql_stream(f"SELECT id FROM t SPARSE SEARCH text BM25('{QUERY}') LIMIT 10", batch_size)
    ranked = [id_ for id_, _ in whole]
    assert [ids(p) for p in pages] == [ranked[i:i + batch_size] for i in range(0, len(ranked), batch_size)]
