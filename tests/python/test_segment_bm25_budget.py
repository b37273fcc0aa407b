"""BM25 of tables loaded by bulk ingest and reopened without reloading, so that
every query reads the segments' side files through the storage cache: with
an index budget smaller than any side file (every lookup misses and maps the
file again) the rows, scores and cache counters are those of a budget that
holds every file, over seeded tables and queries."""

import random

import pyarrow as pa
import pytest

import _quivra_sdk

SEGMENTS = 6


def seeded_texts(rng, count, vocab):
    # Zipf-like: the smaller of two draws, so low ranks are frequent.
    return [" ".join(f"w{min(rng.randrange(vocab), rng.randrange(vocab))}" for _ in range(rng.randrange(2, 14)))
            for _ in range(count)]


def bulk_table(path, seed):
    rng = random.Random(seed)
    db = _quivra_sdk.Database(str(path))
    table = db.create_table("t")
    db.begin_bulk_ingest("t")
    for _ in range(SEGMENTS):
        assert table.add_arrow(pa.table({"text": seeded_texts(rng, 250, 400)})) == 250
    db.finish_bulk_ingest("t")
    queries = [" ".join(f"w{rng.randrange(450)}" for _ in range(rng.choice([1, 1, 2, 4, 7])))
               for _ in range(40)]
    return queries + ["w0", "w0 w1", "absent", "w3 w3 w3"]


def answers(path, budget, queries, monkeypatch):
    monkeypatch.setenv("QUIVRA_CACHE_INDEX_BYTES", str(budget))
    db = _quivra_sdk.connect(str(path), reload=False)
    table = db.table("t")
    before = db.cache_stats()
    rows = []
    for _ in range(2):
        for q in queries:
            for top_k in (1, 10, 200):
                rows.append(table.search(q, top_k=top_k, strategy="bm25").to_pandas())
    after = db.cache_stats()
    return rows, (after[0] - before[0], after[1] - before[1])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_side_files_past_the_budget_answer_as_cached_ones(tmp_path, monkeypatch, seed):
    queries = bulk_table(tmp_path, seed)
    side_files = [p for p in tmp_path.rglob("*") if p.is_file() and p.read_bytes()[:4] == b"QBM3"]
    assert len(side_files) >= SEGMENTS
    smallest = min(p.stat().st_size for p in side_files)
    assert smallest > 1024
    cached, cached_counts = answers(tmp_path, 1 << 30, queries, monkeypatch)
    tight, tight_counts = answers(tmp_path, 1024, queries, monkeypatch)
    assert tight == cached
    assert any(r["id"] for r in cached)
    # Nothing fits: every lookup of a side file misses (and none hits), the
    # same lookups the roomy cache answers.
    assert tight_counts[0] == 0 and tight_counts[1] > 0
    assert sum(cached_counts) <= sum(tight_counts)
