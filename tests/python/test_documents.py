"""Python documents (the items of Table.add) as the engine receives them.

The probe's `add` converts a list with the binding's code and answers the
documents: text, embedding (or None), metadata and sparse weights (or None).
"""

import array
import decimal
import fractions
import math
import random

import numpy as np
import pandas as pd
import pytest


def doc(text, embedding=None, metadata=None, sparse=None):
    return {"text": text, "embedding": embedding, "metadata": metadata or {}, "sparse": sparse}


def test_str_items_and_an_empty_list(probe):
    assert probe.add([]) == []
    assert probe.add(["a", "", "b c"]) == [doc("a"), doc(""), doc("b c")]


@pytest.mark.parametrize(
    "value, text",
    [
        ("x", "x"),
        ("", ""),
        (3, "3"),
        (-7, "-7"),
        (True, "1"),
        (False, "0"),
        (np.int16(-5), "-5"),
        (np.uint64(2**64 - 1), "18446744073709551615"),
        (2**63, "9223372036854775808"),
        (-(2**63) - 1, "-9223372036854775809"),
        (10**400, "1" + "0" * 400),
        (2.0, "2"),
        (0.1, "0.1"),
        (-0.0, "-0"),
        (1e20, "100000000000000000000"),
        (1.5e-7, "0.00000015"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (np.float32(0.1), "0.10000000149011612"),
        (decimal.Decimal("2.5"), "2.5"),
        (fractions.Fraction(1, 4), "0.25"),
    ],
)
def test_metadata_text_of_each_value_kind(probe, value, text):
    (converted,) = probe.add([{"text": "t", "field": value}])
    assert converted["metadata"] == {"field": text}


@pytest.mark.parametrize("value", [None, [1, 2], {"a": 1}, b"bytes", (1,), object()])
def test_metadata_values_of_other_kinds_are_left_out(probe, value):
    (converted,) = probe.add([{"text": "t", "field": value, "kept": "yes"}])
    assert converted["metadata"] == {"kept": "yes"}


class IndexFailsFloatWorks:
    def __index__(self):
        raise TypeError("no integer form")

    def __float__(self):
        return 0.75


class FloatFails:
    def __float__(self):
        raise ValueError("no float form")


# Values whose integer conversion fails go on to the float conversion, and
# values whose float conversion fails too give no entry: neither raises.
@pytest.mark.parametrize(
    "value, text",
    [
        (np.array(3.5), "3.5"),
        (np.array(3), "3"),
        (np.array(-2, dtype=np.int8), "-2"),
        (np.array(0.1, dtype=np.float32), "0.10000000149011612"),
        (np.float64(2.5), "2.5"),
        (np.float64("nan"), "NaN"),
        (np.int64(-4), "-4"),
        (np.True_, "1"),
        (np.longdouble("1e4000"), "inf"),
        (pd.array([5], dtype="Int64")[0], "5"),
        (pd.array([0.5], dtype="Float64")[0], "0.5"),
        (pd.Series([1.5, 2.5]).iloc[1], "2.5"),
        (decimal.Decimal("NaN"), "NaN"),
        (decimal.Decimal("-1e400"), "-inf"),
        (fractions.Fraction(-3, 8), "-0.375"),
        (IndexFailsFloatWorks(), "0.75"),
        (np.array([1, 2]), None),
        (np.array([7]), None),
        (np.array([[1.5]]), None),
        (np.array([]), None),
        (pd.Series([1.5]), None),
        (pd.NA, None),
        (pd.NaT, None),
        (pd.Timestamp("2024-01-01"), None),
        (np.datetime64("2024-01-01"), None),
        (decimal.Decimal("sNaN"), None),
        (fractions.Fraction(10**400, 3), None),
        (FloatFails(), None),
    ],
)
def test_metadata_from_numpy_pandas_decimal_and_fraction(probe, value, text):
    (converted,) = probe.add([{"text": "t", "field": value, "kept": "yes"}])
    assert converted["metadata"] == ({"field": text, "kept": "yes"} if text is not None else {"kept": "yes"})


def test_dict_document_with_every_kind_of_entry(probe):
    item = {
        "n": 3,
        "f": 2.0,
        "flag": True,
        "none": None,
        "tags": ["a"],
        "id": 12,
        "text": "hello",
        "embedding": [1, 2],
        "vector": [3.5],
        "sparse": {"cat": 2, "dog": 0.5},
    }
    assert probe.add([item]) == [
        doc("hello", [3.5], {"n": "3", "f": "2", "flag": "1", "id": "12"}, [("cat", 2.0), ("dog", 0.5)])
    ]


@pytest.mark.parametrize(
    "entries, embedding",
    [
        ({"embedding": [1, 2.5]}, [1.0, 2.5]),
        ({"vector": (0.5,)}, [0.5]),
        ({"embedding": np.array([0.25, -1.0], dtype=np.float32)}, [0.25, -1.0]),
        ({"embedding": np.array([0.5, 2.0])}, [0.5, 2.0]),
        ({"embedding": np.arange(6, dtype=np.float64)[::2]}, [0.0, 2.0, 4.0]),  # strided: no plain buffer
        ({"embedding": np.array([1, 2], dtype=np.int64)}, [1.0, 2.0]),
        ({"embedding": array.array("d", [1.5, -0.5])}, [1.5, -0.5]),
        ({"embedding": []}, []),
        ({"embedding": [1.0], "vector": "abc"}, [1.0]),  # an unusable later value keeps the earlier one
        ({"vector": [1.0], "embedding": [2.0]}, [2.0]),  # a later usable value replaces it
        ({"vector": "abc"}, None),
        ({"embedding": 5}, None),
        ({"embedding": {"a": 1}}, None),
        ({"embedding": np.ones((1, 2))[0]}, [1.0, 1.0]),  # a row of a 2-d array
    ],
)
def test_embeddings(probe, entries, embedding):
    (converted,) = probe.add([{"text": "t", **entries}])
    assert converted["embedding"] == embedding
    assert converted["metadata"] == {}


@pytest.mark.parametrize(
    "embedding",
    [
        [0.5, math.nan],
        [0.5, math.inf],
        [0.5, -math.inf],
        [0.5, 1e39],
        [0.5, np.float64(-3.5e38)],
        np.array([0.5, np.nan], dtype=np.float32),
        np.array([0.5, 1e300]),
        array.array("f", [0.5, math.inf]),
    ],
)
def test_non_finite_embeddings_are_refused_naming_the_item(probe, embedding):
    docs = ["first", {"text": "second", "embedding": embedding}]
    with pytest.raises(ValueError) as caught:
        probe.add(docs)
    assert str(caught.value) == "document 1: embedding item 1 is not a finite 32-bit float"


# A list of another shape than one row of numbers is refused whole, never
# stored as no embedding.
@pytest.mark.parametrize(
    "embedding, reason",
    [
        (np.ones((1, 8)), "is an array of shape (1, 8), not a list of numbers"),
        (np.ones((2, 4), dtype=np.float32), "is an array of shape (2, 4), not a list of numbers"),
        (np.ones((8, 1)), "is an array of shape (8, 1), not a list of numbers"),
        (np.ones((2, 2), dtype=np.int64), "is an array of shape (2, 2), not a list of numbers"),
        (np.ones((2, 2))[:, ::2], "is an array of shape (2, 1), not a list of numbers"),  # strided
        (np.array(2.0), "is an array of shape (), not a list of numbers"),  # a single value
        ([[1.0, 2.0], [3.0, 4.0]], "item 0 is not a number (list)"),
        ([0.5, [1.0]], "item 1 is not a number (list)"),
        ((1.0, np.ones(2)), "item 1 is not a number (ndarray)"),
        ([1, "x"], "item 1 is not a number (str)"),
        ([1, None], "item 1 is not a number (NoneType)"),
    ],
)
@pytest.mark.parametrize("key", ["embedding", "vector"])
def test_embeddings_of_another_shape_are_refused_naming_the_document(probe, embedding, reason, key):
    docs = ["first", {"text": "second", key: embedding}]
    with pytest.raises(ValueError) as caught:
        probe.add(docs)
    assert str(caught.value) == "document 1: embedding " + reason


def test_largest_finite_f32_is_kept(probe):
    largest = float(np.finfo(np.float32).max)
    (converted,) = probe.add([{"text": "t", "embedding": [largest, -largest]}])
    assert converted["embedding"] == [largest, -largest]


@pytest.mark.parametrize(
    "value, sparse",
    [
        ({"a": 1, "b": 0.5}, [("a", 1.0), ("b", 0.5)]),
        ({}, []),
        ({"a": "x"}, None),
        ({1: 1.0}, None),
        ([("a", 1.0)], None),
        ("a", None),
    ],
)
def test_sparse_weights(probe, value, sparse):
    (converted,) = probe.add([{"text": "t", "sparse": value}])
    assert converted["sparse"] == sparse
    assert converted["metadata"] == {}


@pytest.mark.parametrize(
    "docs, error, message",
    [
        (("a", "b"), TypeError, "argument 'docs': 'tuple' object is not an instance of 'list'"),
        ("a", TypeError, "argument 'docs': 'str' object is not an instance of 'list'"),
        (None, TypeError, "argument 'docs': 'None' is not an instance of 'list'"),
        (["a", 5], TypeError, "document must be str or dict"),
        ([b"a"], TypeError, "document must be str or dict"),
        ([{"body": "x"}], ValueError, "dict document requires a 'text' field"),
        ([{"Text": "x"}], ValueError, "dict document requires a 'text' field"),
        ([{"text": 5}], TypeError, "'int' object is not an instance of 'str'"),
        ([{"text": None}], TypeError, "'None' is not an instance of 'str'"),
        ([{"text": "x", 1: "y"}], TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_refused_documents(probe, docs, error, message):
    with pytest.raises(error) as caught:
        probe.add(docs)
    assert str(caught.value) == message


def test_subclasses_of_list_dict_and_str_are_taken(probe):
    class Docs(list):
        pass

    class Item(dict):
        pass

    class Text(str):
        pass

    assert probe.add(Docs([Text("a"), Item(text=Text("b"), tag=Text("c"))])) == [
        doc("a"),
        doc("b", metadata={"tag": "c"}),
    ]


def test_user_code_that_changes_the_input_does_not_upset_the_conversion(probe):
    docs = []

    class Shrinking:
        def __float__(self):
            docs.clear()
            item.clear()
            return 1.5

    item = {"text": "t", "a": Shrinking(), "b": "kept"}
    docs.extend([item, "second"])
    assert probe.add(docs) == [doc("t", metadata={"a": "1.5", "b": "kept"}), doc("second")]


def test_user_exceptions_other_than_conversion_errors_propagate(probe):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.add([{"text": "t", "embedding": [Interrupting()]}])


@pytest.mark.parametrize("method", ["__index__", "__float__"])
def test_metadata_conversions_pass_interrupts_on(probe, method):
    def interrupt(self):
        raise KeyboardInterrupt

    Interrupting = type("Interrupting", (), {method: interrupt})
    with pytest.raises(KeyboardInterrupt):
        probe.add([{"text": "t", "field": Interrupting()}])


def test_metadata_by_column_equals_one_map_per_document(probe):
    # Table.add carries the metadata by column; the documents it stands for
    # are those of one map per document, over seeded awkward lists: keys
    # that come and go, str items between dicts, Unicode keys and values,
    # numbers of every kind, values that give no entry, and empty texts.
    rng = random.Random(34)
    keys = ["a", "A", "ab", "", "\u00e9t\u00e9", "\u65e5", "z", "quote\"d", "text2"]
    values = ["", " 12 ", "x", 7, -(2**70), 2.5, math.nan, True, None, [1], "caf\u00e9", np.int32(4), 1e400]
    for _ in range(20):
        docs = []
        for i in range(rng.randrange(0, 40)):
            if rng.random() < 0.2:
                docs.append("plain %d" % i)
                continue
            item = {"text": "" if rng.random() < 0.1 else "t%d" % rng.randrange(100)}
            for key in rng.sample(keys, rng.randrange(0, len(keys) + 1)):
                item[key] = rng.choice(values)
            docs.append(item)
        assert probe.add(docs) == probe.add_by_map(docs)
