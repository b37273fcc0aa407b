"""SearchResults and AnalyticsResults built from engine records.

The probe builds the engine's records from plain values (a table search
answer, the rows of a SELECT, an analytics table) and wraps them in the
module's result classes exactly as Table.search and Database.sql do.
"""

import json

import pandas as pd
import polars as pl
import pytest

U64_MAX = 2**64 - 1


def tier(**lists):
    base = {"bm25_candidates": [], "hnsw_candidates": [], "rrf_merged": [], "drops": [], "latency_us": 0}
    return {**base, **lists}


def provenance_line(**changes):
    record = {
        "query": "cats",
        "strategy": "bm25",
        "tier1": tier(bm25_candidates=[{"id": U64_MAX, "score": 1.5}], latency_us=7),
        "tier2": tier(drops=[{"id": 3, "stage": "crag_filter", "reason": "below median"}]),
        "tier3": tier(latency_us=2),
        "final_ids": [U64_MAX],
        "total_latency_ms": 0.25,
        "facets": [["genre", [["drama", 5]]]],
        "score_breakdown": [],
    }
    record.update(changes)
    return json.dumps(record)


# ---- SearchResults from a table search ------------------------------------------------


def test_columns_of_a_table_search(probe):
    r = probe.table_search_results([5, 1, 9], [2.5, 1.25, 0.5])
    assert r.to_pandas() == {"id": [5, 1, 9], "score": [2.5, 1.25, 0.5]}
    assert r.to_polars() == r.to_pandas()
    assert list(pd.DataFrame(r.to_pandas()).columns) == ["id", "score"]
    assert pl.DataFrame(r.to_polars())["id"].to_list() == [5, 1, 9]
    assert probe.table_search_results([], []).to_pandas() == {"id": [], "score": []}


def test_every_read_builds_new_objects(probe):
    r = probe.table_search_results([1], [0.5], facets=[("genre", [("drama", 1)])], snippets=["<em>a</em>"])
    for read in (lambda: r.to_pandas(), lambda: r.facets, lambda: r.snippets):
        first = read()
        first.clear()
        assert read() is not first
    assert r.to_pandas() == {"id": [1], "score": [0.5]}
    assert r.facets == {"genre": {"drama": 1}}
    assert r.snippets == ["<em>a</em>"]


@pytest.mark.parametrize(
    "facets, expected",
    [
        ([], {}),
        ([("genre", [("drama", 5), ("comedy", 2)])], {"genre": {"drama": 5, "comedy": 2}}),
        ([("a", [("x", 1)]), ("b", [])], {"a": {"x": 1}, "b": {}}),
        ([("a", [("x", 1)]), ("a", [("y", 2)])], {"a": {"y": 2}}),  # a later field replaces an earlier one
        ([("a", [("x", 1), ("x", 4)])], {"a": {"x": 4}}),  # a later value keeps its count
        ([("n", [("v", U64_MAX)])], {"n": {"v": U64_MAX}}),
    ],
)
def test_facets(probe, facets, expected):
    got = probe.table_search_results([], [], facets=facets).facets
    assert got == expected
    assert [list(v) for v in got.values()] == [list(v) for v in expected.values()]  # order kept


@pytest.mark.parametrize(
    "explain, stats, expected",
    [
        (None, None, "tier1=0 tier2=0 tier3=0 decompressions=0"),
        (None, [500, 50, 10, 10, 4, 2], "tier1=500 tier2=50 tier3=10 decompressions=10"),
        ("strategy=bm25 tier1=3", [1, 1, 1, 0, 0, 0], "strategy=bm25 tier1=3"),
        ("", None, ""),
    ],
)
def test_explain(probe, explain, stats, expected):
    assert probe.table_search_results([], [], explain=explain, stats=stats).explain() == expected


def test_provenance_text_and_dict(probe):
    r = probe.table_search_results([U64_MAX], [1.5], provenance=provenance_line())
    text = r.provenance
    assert text.startswith("{\n  \"query\": \"cats\",")
    tree = r.provenance_dict
    assert tree == json.loads(text)
    assert list(tree) == sorted(tree)
    assert list(tree)[:2] == ["facets", "final_ids"]
    assert tree["final_ids"] == [U64_MAX]
    assert tree["tier1"]["bm25_candidates"] == [{"id": U64_MAX, "score": 1.5}]
    assert list(tree["tier1"]) == sorted(tree["tier1"])
    assert tree["tier2"]["drops"] == [{"id": 3, "reason": "below median", "stage": "crag_filter"}]
    assert tree["facets"] == [["genre", [["drama", 5]]]]
    assert tree["total_latency_ms"] == 0.25


def test_without_a_trace_both_provenance_forms_are_none(probe):
    r = probe.table_search_results([1], [0.5])
    assert r.provenance is None
    assert r.provenance_dict is None


def test_unreadable_provenance_text_raises_value_error(probe):
    r = probe.table_search_results([], [], provenance_text="{not json")
    assert r.provenance == "{not json"
    with pytest.raises(ValueError, match=r"^invalid provenance JSON: "):
        r.provenance_dict


def test_attributes_are_read_only(probe):
    r = probe.table_search_results([1], [0.5])
    for name in ("provenance", "provenance_dict", "snippets", "facets"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)


# ---- SearchResults from SELECT rows ---------------------------------------------------------


def test_columns_of_select_rows_in_select_order(probe):
    r = probe.select_results(
        [3, 1],
        [0.5, 0.25],
        columns=[("text", "text", ["b", "a"]), ("score", "f32", [0.5, 0.25]), ("n", "u64", [U64_MAX, 0])],
    )
    assert r.to_pandas() == {"text": ["b", "a"], "score": [0.5, 0.25], "n": [U64_MAX, 0]}
    assert list(r.to_pandas()) == ["text", "score", "n"]
    frame = pd.DataFrame(r.to_pandas())
    assert frame["text"].tolist() == ["b", "a"]
    assert pl.DataFrame(r.to_polars()).columns == ["text", "score", "n"]


def test_select_rows_without_columns_give_id_and_score(probe):
    assert probe.select_results([4], [1.0]).to_pandas() == {"id": [4], "score": [1.0]}


def test_a_later_column_of_the_same_name_replaces_the_earlier(probe):
    r = probe.select_results([1], [0.5], columns=[("x", "text", ["a"]), ("x", "u64", [7])])
    assert r.to_pandas() == {"x": [7]}


@pytest.mark.parametrize(
    "columns, snippets",
    [
        ([("snippet", "text", ["<em>a</em>", "b"])], ["<em>a</em>", "b"]),
        ([("text", "text", ["x", "y"])], []),
        ([("snippet", "u64", [1, 2])], []),
        ([("Snippet", "text", ["x", "y"])], []),
    ],
)
def test_snippets_from_a_snippet_column(probe, columns, snippets):
    assert probe.select_results([1, 2], [0.5, 0.25], columns=columns).snippets == snippets


def test_select_results_keep_explain_and_no_trace(probe):
    r = probe.select_results([], [], explain="plan: scan docs")
    assert r.explain() == "plan: scan docs"
    assert r.provenance is None and r.provenance_dict is None and r.facets == {}


# ---- AnalyticsResults --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "group_by, keys, value_columns, rows, expected",
    [
        ([], ["all"], ["count"], [[3]], {"_all": ["all"], "count": [3.0]}),
        (["genre"], ["drama", "comedy"], ["n", "avg"], [[5, 2.5], [2, 1.0]],
         {"genre": ["drama", "comedy"], "n": [5.0, 2.0], "avg": [2.5, 1.0]}),
        (["a", "b"], ["x|y", "x"], ["n"], [[1], [2]], {"a": ["x", "x"], "b": ["y", "_null"], "n": [1.0, 2.0]}),
        (["a", "b"], ["|y", "p|q|r"], [], [[], []], {"a": ["", "p"], "b": ["y", "q"]}),
        (["g"], ["k"], ["n", "m"], [[4]], {"g": ["k"], "n": [4.0], "m": [0.0]}),
        (["g"], ["k"], ["g"], [[1]], {"g": [1.0]}),
        ([], [], ["count"], [], {"_all": [], "count": []}),
    ],
)
def test_analytics_columns(probe, group_by, keys, value_columns, rows, expected):
    r = probe.analytics_results(group_by, keys, value_columns, rows)
    got = r.to_pandas()
    assert got == expected
    assert list(got) == list(expected)
    assert r.to_polars() == got
    assert all(isinstance(v, float) for name in value_columns if name not in group_by for v in got[name])


def test_analytics_columns_come_from_the_key_parts(probe):
    # Parts holding "|" stay whole: two groups whose joined keys collide keep
    # their own values.
    r = probe.analytics_results(
        ["a", "b"], ["x|y|z", "x|y|z"], ["n"], [[1], [2]], key_parts=[["x|y", "z"], ["x", "y|z"]]
    )
    assert r.to_pandas() == {"a": ["x|y", "x"], "b": ["z", "y|z"], "n": [1.0, 2.0]}


def test_analytics_results_make_data_frames(probe):
    r = probe.analytics_results(["genre"], ["drama", "comedy"], ["count"], [[5], [2]])
    frame = pd.DataFrame(r.to_pandas())
    assert frame.to_dict("list") == {"genre": ["drama", "comedy"], "count": [5.0, 2.0]}
    assert pl.DataFrame(r.to_polars()).sort("count")["genre"].to_list() == ["comedy", "drama"]


# ---- JSON value trees ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, value",
    [
        ("null", None),
        ("true", True),
        ("false", False),
        ("0", 0),
        ("18446744073709551615", U64_MAX),
        ("-9223372036854775808", -(2**63)),
        ("18446744073709551616", float(2**64)),
        ("-9223372036854775809", -float(2**63)),
        ("-0", -0.0),
        ("1.5e3", 1500.0),
        ("2.0", 2.0),
        ('"h\\u00e9"', "h\u00e9"),
        ("[1, [2.5, null]]", [1, [2.5, None]]),
        ('{"b": 1, "a": {"d": 2, "c": 3}}', {"a": {"c": 3, "d": 2}, "b": 1}),
        ('{"\\u00e9": 1, "z": 2, "Z": 3}', {"Z": 3, "z": 2, "\u00e9": 1}),
    ],
)
def test_json_value_to_python(probe, text, value):
    got = probe.json_to_python(text)
    assert got == value
    assert type(got) is type(value)
    if isinstance(value, dict):
        assert list(got) == sorted(value, key=lambda k: k.encode())
        for k in got:
            if isinstance(got[k], dict):
                assert list(got[k]) == sorted(got[k])
