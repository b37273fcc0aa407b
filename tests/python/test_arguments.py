"""The one argument parser: text signatures and the interpreter's error texts.

The callables come from the probe module, which parses with the same
signatures as Table.search, Table.add and Table.add_arrow; the result classes
are the module's own methods.
"""

import inspect

import pytest

import _quivra_sdk

SEARCH_SIGNATURE = (
    "($self, query, top_k=None, offset=None, strategy=None, explain=None, graph_expand=None, depth=None, "
    "query_vector=None, facets=None, facet_top_n=None, sparse=None, k1=None, b=None, boosts=None, decay=None, "
    "highlight=None, snippet_len=None)"
)


@pytest.mark.parametrize(
    "cls, method",
    [
        (_quivra_sdk.SearchResults, "to_pandas"),
        (_quivra_sdk.SearchResults, "to_polars"),
        (_quivra_sdk.SearchResults, "explain"),
        (_quivra_sdk.AnalyticsResults, "to_pandas"),
        (_quivra_sdk.AnalyticsResults, "to_polars"),
    ],
)
def test_result_methods_show_their_text_signature(cls, method):
    function = getattr(cls, method)
    assert function.__text_signature__ == "($self)"
    assert str(inspect.signature(function)) == "(self, /)"


@pytest.mark.parametrize(
    "name, signature",
    [("search", SEARCH_SIGNATURE), ("add", "($self, docs)"), ("add_arrow", "($self, table)")],
)
def test_table_signatures(probe, name, signature):
    assert getattr(probe, name).__text_signature__ == signature


def results(probe):
    return probe.table_search_results([1], [0.5])


CASES = [
    # (callable, args, kwargs, message)
    ("search", (), {}, "Table.search() missing 1 required positional argument: 'query'"),
    ("search", ("q",), {"nope": 1}, "Table.search() got an unexpected keyword argument 'nope'"),
    ("search", ("q",), {"query": "r"}, "Table.search() got multiple values for argument 'query'"),
    ("search", ("q", 1), {"top_k": 2}, "Table.search() got multiple values for argument 'top_k'"),
    (
        "search",
        ("q",) * 18,
        {},
        "Table.search() takes from 1 to 17 positional arguments but 18 were given",
    ),
    ("add", (), {}, "Table.add() missing 1 required positional argument: 'docs'"),
    ("add", ([], []), {}, "Table.add() takes 1 positional arguments but 2 were given"),
    ("add", (), {"docs": [], "table": 1}, "Table.add() got an unexpected keyword argument 'table'"),
    (
        "table_search_results",
        (),
        {},
        "table_search_results() missing 2 required positional arguments: 'ids' and 'scores'",
    ),
    (
        "analytics_results",
        (),
        {"rows": []},
        "analytics_results() missing 3 required positional arguments: 'group_by', 'keys', and 'value_columns'",
    ),
]


@pytest.mark.parametrize("name, args, kwargs, message", CASES)
def test_argument_errors_use_the_interpreter_wording(probe, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(probe, name)(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.to_pandas(1), "SearchResults.to_pandas() takes 0 positional arguments but 1 was given"),
        (lambda r: r.explain(1, 2), "SearchResults.explain() takes 0 positional arguments but 2 were given"),
        (lambda r: r.to_polars(x=1), "SearchResults.to_polars() got an unexpected keyword argument 'x'"),
    ],
)
def test_methods_name_their_class(probe, call, message):
    with pytest.raises(TypeError) as caught:
        call(results(probe))
    assert str(caught.value) == message


def test_arguments_by_keyword_and_position_agree(probe):
    by_position = probe.search("q", 5, 2, "hybrid", True)
    by_keyword = probe.search(explain=True, strategy="hybrid", offset=2, top_k=5, query="q")
    assert by_position == by_keyword
    assert (by_keyword["top_k"], by_keyword["offset"], by_keyword["strategy"], by_keyword["explain"]) == (
        5,
        2,
        "hybrid",
        True,
    )
