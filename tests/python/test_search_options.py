"""The arguments of Table.search as the engine receives them.

The probe converts them with the binding's code and answers the engine's
search options record as a dict.
"""

import math

import numpy as np
import pytest

EMPTY = {
    "table": "probe",
    "query": "q",
    "top_k": None,
    "offset": None,
    "strategy": None,
    "explain": False,
    "graph_expand": None,
    "depth": None,
    "query_vector": None,
    "facets": [],
    "facet_top_n": None,
    "sparse": None,
    "bm25_params": None,
    "boosts": [],
    "decay": None,
    "highlight": False,
    "snippet_len": 0,
}

ARGUMENTS = (
    "top_k offset strategy explain graph_expand depth query_vector facets facet_top_n sparse k1 b boosts decay "
    "highlight snippet_len"
).split()


def test_only_a_query_leaves_every_option_unset(probe):
    assert probe.search("q") == EMPTY
    # None means "not given" for every optional argument.
    assert probe.search("q", **dict.fromkeys(ARGUMENTS)) == EMPTY


class FloatList(list):
    """A list subclass: its items are read through the sequence protocol."""


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"top_k": 0, "offset": 4294967295}, {"top_k": 0, "offset": 4294967295}),
        ({"depth": np.int64(3), "snippet_len": np.uint32(80)}, {"depth": 3, "snippet_len": 80}),
        ({"facet_top_n": 2**64 - 1}, {"facet_top_n": 2**64 - 1}),
        ({"explain": True, "highlight": np.bool_(True)}, {"explain": True, "highlight": True}),
        ({"graph_expand": False}, {"graph_expand": False}),
        ({"strategy": "dense"}, {"strategy": "dense"}),
        ({"query_vector": (1, 2.5, np.float32(-0.25))}, {"query_vector": [1.0, 2.5, -0.25]}),
        # Lists and tuples of exact floats are read in place; others item by item.
        ({"query_vector": [0.5, -1.25, 3.0]}, {"query_vector": [0.5, -1.25, 3.0]}),
        ({"query_vector": (0.1, 2.0)}, {"query_vector": [pytest.approx(0.1), 2.0]}),
        ({"query_vector": FloatList([0.5, 1.5])}, {"query_vector": [0.5, 1.5]}),
        ({"query_vector": np.array([0.5, 1.5])}, {"query_vector": [0.5, 1.5]}),
        ({"query_vector": np.array([0.5, 1.5], dtype=np.float32)}, {"query_vector": [0.5, 1.5]}),
        ({"facets": ["genre", "year"]}, {"facets": ["genre", "year"]}),
        ({"sparse": {"cat": 2, "dog": 0.5}}, {"sparse": [("cat", 2.0), ("dog", 0.5)]}),
        ({"boosts": {"b": 1.5, "a": 2}}, {"boosts": [("b", 1.5), ("a", 2.0)]}),
        ({"boosts": {"a": -3.4028234663852886e38, "b": 0}}, {"boosts": [("a", -3.4028234663852886e38), ("b", 0.0)]}),
        ({"decay": ("published", 30)}, {"decay": ("published", 30.0)}),
        ({"k1": 1.5}, {"bm25_params": (1.5, 0.75)}),
        ({"b": 0.25}, {"bm25_params": (pytest.approx(1.2), 0.25)}),
        ({"k1": 2, "b": 0.5}, {"bm25_params": (2.0, 0.5)}),
    ],
)
def test_conversions(probe, kwargs, expected):
    assert probe.search("q", **kwargs) == {**EMPTY, **expected}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"explain": 1}, TypeError, "argument 'explain': 'int' object is not an instance of 'bool'"),
        ({"highlight": "yes"}, TypeError, "argument 'highlight': 'str' object is not an instance of 'bool'"),
        ({"top_k": -1}, OverflowError, None),
        ({"top_k": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"snippet_len": 2**40}, OverflowError, "out of range integral type conversion attempted"),
        ({"facet_top_n": 2**64}, OverflowError, None),
        ({"depth": 1.5}, TypeError, "argument 'depth': 'float' object cannot be interpreted as an integer"),
        ({"strategy": 3}, TypeError, "argument 'strategy': 'int' object is not an instance of 'str'"),
        ({"query_vector": "1,2"}, TypeError, "argument 'query_vector': a str is not taken as a list of numbers"),
        ({"query_vector": 3}, TypeError, "argument 'query_vector': 'int' object is not an instance of 'Sequence'"),
        ({"query_vector": [1, "x"]}, TypeError, "argument 'query_vector': must be real number, not str"),
        ({"query_vector": [1, math.nan]}, ValueError, "query_vector item 1 is not a finite 32-bit float"),
        ({"query_vector": [0.5, math.nan]}, ValueError, "query_vector item 1 is not a finite 32-bit float"),
        ({"query_vector": (2.0, 0.5, 1e39)}, ValueError, "query_vector item 2 is not a finite 32-bit float"),
        ({"query_vector": [math.inf]}, ValueError, "query_vector item 0 is not a finite 32-bit float"),
        ({"query_vector": [1e39]}, ValueError, "query_vector item 0 is not a finite 32-bit float"),
        ({"query_vector": np.array([0.0, np.nan])}, ValueError, "query_vector item 1 is not a finite 32-bit float"),
        ({"facets": "genre"}, TypeError, "argument 'facets': a str is not taken as a list of str"),
        ({"facets": ["genre", 1]}, TypeError, "argument 'facets': 'int' object is not an instance of 'str'"),
        ({"sparse": [("a", 1.0)]}, TypeError, "argument 'sparse': 'list' object is not an instance of 'dict'"),
        ({"boosts": {1: 2.0}}, TypeError, "argument 'boosts': 'int' object is not an instance of 'str'"),
        ({"boosts": {"a": "high"}}, TypeError, "argument 'boosts': must be real number, not str"),
        ({"boosts": {"a": 2.0, "b": math.nan}}, ValueError, "boosts factor of b is not a finite 32-bit float"),
        ({"boosts": {"a": math.inf}}, ValueError, "boosts factor of a is not a finite 32-bit float"),
        ({"boosts": {"a": -math.inf}}, ValueError, "boosts factor of a is not a finite 32-bit float"),
        ({"boosts": {"a": 1e300}}, ValueError, "boosts factor of a is not a finite 32-bit float"),
        ({"boosts": {"a": np.float64(-3.5e38)}}, ValueError, "boosts factor of a is not a finite 32-bit float"),
        ({"decay": ["published", 30]}, TypeError, "argument 'decay': 'list' object is not an instance of 'tuple'"),
        ({"decay": ("a", 1, 2)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({"decay": (1, 2)}, TypeError, "argument 'decay': 'int' object is not an instance of 'str'"),
        ({"k1": "1.2"}, TypeError, "argument 'k1': must be real number, not str"),
        ({"k1": -0.5}, ValueError, "BM25 k1 must be a finite number >= 0"),
        ({"k1": float("inf"), "b": 0.5}, ValueError, "BM25 k1 must be a finite number >= 0"),
        ({"k1": 1e39}, ValueError, "BM25 k1 must be a finite number >= 0"),
        ({"b": 1.5}, ValueError, "BM25 b must be between 0 and 1"),
        ({"b": float("nan")}, ValueError, "BM25 b must be between 0 and 1"),
    ],
)
def test_refused_arguments(probe, kwargs, error, message):
    with pytest.raises(error) as caught:
        probe.search("q", **kwargs)
    if message is not None:
        assert str(caught.value) == message


def test_query_must_be_a_str(probe):
    with pytest.raises(TypeError) as caught:
        probe.search(None)
    assert str(caught.value) == "argument 'query': 'None' is not an instance of 'str'"


def test_user_conversion_errors_pass_unchanged(probe):
    class Broken:
        def __index__(self):
            raise KeyError("from __index__")

    with pytest.raises(KeyError, match="from __index__"):
        probe.search("q", top_k=Broken())

    class Index:
        def __index__(self):
            return 7

    assert probe.search("q", top_k=Index())["top_k"] == 7
