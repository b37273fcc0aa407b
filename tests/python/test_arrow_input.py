"""Arrow streams (the argument of Table.add_arrow) as the engine receives them.

The probe's `add_arrow` reads the stream through the PyCapsule interface with
the binding's code and converts the batches to documents as Table.add_arrow
does outside bulk ingest; it answers the documents like the probe's `add`.
"""

import ctypes
import math

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest


def doc(text, embedding=None, metadata=None):
    return {"text": text, "embedding": embedding, "metadata": metadata or {}, "sparse": None}


def texts(docs):
    return [d["text"] for d in docs]


class Stream:
    """Any object with __arrow_c_stream__: hands over the capsule of `source`."""

    def __init__(self, source):
        self.source = source

    def __arrow_c_stream__(self, requested_schema=None):
        return self.source.__arrow_c_stream__(requested_schema)


# ---- producers --------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda data: pa.table(data),
        lambda data: pa.table(data).to_batches()[0],
        lambda data: pa.RecordBatchReader.from_batches(pa.table(data).schema, pa.table(data).to_batches()),
        lambda data: pl.DataFrame(data),
        lambda data: Stream(pa.table(data)),
    ],
    ids=["pyarrow table", "pyarrow batch", "pyarrow reader", "polars", "any producer"],
)
def test_every_producer_gives_the_same_documents(probe, make):
    data = {"text": ["alpha", "beta"], "genre": ["drama", None], "year": [1999, 2001]}
    assert probe.add_arrow(make(data)) == [
        doc("alpha", metadata={"genre": "drama", "year": "1999"}),
        doc("beta", metadata={"year": "2001"}),
    ]


def test_polars_strings_and_arrays(probe):
    frame = pl.DataFrame(
        {
            "text": ["a", "b"],
            "tag": ["x", "y"],
            "raw": [b"1", b"2"],
            "embedding": [[1.0, 2.0], [3.0, 4.0]],
        }
    ).with_columns(pl.col("embedding").cast(pl.Array(pl.Float32, 2)))
    assert probe.add_arrow(frame) == [
        doc("a", [1.0, 2.0], {"tag": "x"}),
        doc("b", [3.0, 4.0], {"tag": "y"}),
    ]
    # A list column of polars (a large list of f64) gives embeddings too.
    listed = pl.DataFrame({"body": ["c"], "vector": [[0.5, 1.5]]})
    assert probe.add_arrow(listed) == [doc("c", [0.5, 1.5], {"body": "c"})]


# ---- column roles --------------------------------------------------------------------


def test_text_column_falls_back_to_the_first_string_column(probe):
    table = pa.table({"n": pa.array([1, 2], pa.int64()), "body": ["x", "y"], "other": ["p", "q"]})
    assert probe.add_arrow(table) == [
        doc("x", metadata={"n": "1", "body": "x", "other": "p"}),
        doc("y", metadata={"n": "2", "body": "y", "other": "q"}),
    ]
    large = pa.table({"body": pa.array(["z"], pa.large_string())})
    assert probe.add_arrow(large) == [doc("z", metadata={"body": "z"})]


def test_embedding_wins_over_vector_and_id_is_ignored(probe):
    table = pa.table(
        {
            "id": pa.array([7], pa.uint64()),
            "text": ["t"],
            "vector": [[9.0]],
            "embedding": [[1.0, 2.0]],
        }
    )
    assert probe.add_arrow(table) == [doc("t", [1.0, 2.0])]


def test_empty_texts_are_skipped(probe):
    assert texts(probe.add_arrow(pa.table({"text": ["a", "", "c"]}))) == ["a", "c"]


@pytest.mark.parametrize(
    "table, message",
    [
        (pa.table({"text": pa.array([5], pa.int64())}), "missing text at row 0"),
        (pa.table({"text": ["a", None, "c"]}), "missing text at row 1"),
        (pa.table({"n": [1], "flag": [True]}), "Arrow batch requires a Utf8 text column"),
        (pa.table({"b": pa.array([b"x"], pa.binary())}), "Arrow batch requires a Utf8 text column"),
        (pa.table({"text": ["a"], "embedding": [[1.0, math.nan]]}), "embedding at row 0 has a non-finite value at item 1"),
        (
            pa.table({"text": ["a", "b"], "embedding": pa.array([[1.0], [1e39]], pa.list_(pa.float64()))}),
            "embedding at row 1 has a non-finite value at item 0",
        ),
    ],
)
def test_refused_batches(probe, table, message):
    with pytest.raises(ValueError) as caught:
        probe.add_arrow(table)
    assert str(caught.value) == message


def test_batches_without_rows_are_skipped_unchecked(probe):
    assert probe.add_arrow(pa.table({"n": pa.array([], pa.int64())})) == []
    schema = pa.schema([("text", pa.int64())])
    empty = pa.RecordBatch.from_pylist([], schema=schema)
    assert probe.add_arrow(pa.RecordBatchReader.from_batches(schema, [empty, empty])) == []


def test_rows_are_numbered_within_their_batch(probe):
    schema = pa.schema([("text", pa.string())])
    batches = [pa.record_batch([["a", "b"]], schema=schema), pa.record_batch([["c", None]], schema=schema)]
    with pytest.raises(ValueError, match="^missing text at row 1$"):
        probe.add_arrow(pa.RecordBatchReader.from_batches(schema, batches))
    batches[1] = pa.record_batch([["c", "d"]], schema=schema)
    assert texts(probe.add_arrow(pa.RecordBatchReader.from_batches(schema, batches))) == ["a", "b", "c", "d"]


# ---- metadata and embedding types -------------------------------------------------------


@pytest.mark.parametrize(
    "array, text",
    [
        (pa.array(["v"], pa.string()), "v"),
        (pa.array([""], pa.string()), ""),
        (pa.array(["v"], pa.large_string()), "v"),
        (pa.array(["v"], pa.string_view()), "v"),
        (pa.array([-3], pa.int32()), "-3"),
        (pa.array([-(2**63)], pa.int64()), "-9223372036854775808"),
        (pa.array([2**32 - 1], pa.uint32()), "4294967295"),
        (pa.array([2**64 - 1], pa.uint64()), "18446744073709551615"),
        (pa.array([0.1], pa.float32()), "0.1"),
        (pa.array([2.0], pa.float32()), "2"),
        (pa.array([2.0], pa.float64()), "2"),
        (pa.array([1e21], pa.float64()), "1000000000000000000000"),
        (pa.array([math.nan], pa.float64()), "NaN"),
        (pa.array([None], pa.int64()), None),
        (pa.array([True], pa.bool_()), None),
        (pa.array([1], pa.int16()), None),
        (pa.array([1], pa.int8()), None),
        (pa.array([1], pa.uint16()), None),
        (pa.array([0], pa.timestamp("ms")), None),
        (pa.array([0], pa.date32()), None),
        (pa.array([b"x"], pa.binary()), None),
        (pa.array([b"x"], pa.binary_view()), None),
        (pa.array(["x"]).dictionary_encode(), "x"),
        (pa.array(["x"], pa.large_string()).dictionary_encode(), "x"),
        (pa.array([7], pa.int64()).dictionary_encode(), "7"),
        (pa.array([2.5], pa.float64()).dictionary_encode(), "2.5"),
        (pa.array([None], pa.string()).dictionary_encode(), None),
        (pa.array([True], pa.bool_()).dictionary_encode(), None),
        (pa.array([[1]], pa.list_(pa.int64())), None),
    ],
)
def test_metadata_texts_by_column_type(probe, array, text):
    (converted,) = probe.add_arrow(pa.table({"text": ["t"], "field": array}))
    assert converted["metadata"] == ({} if text is None else {"field": text})


@pytest.mark.parametrize(
    "array, embedding",
    [
        (pa.array([[1.0, 2.0]], pa.list_(pa.float32())), [1.0, 2.0]),
        (pa.array([[0.1]], pa.list_(pa.float64())), [pytest.approx(0.1)]),
        (pa.array([[1, 2, 3]], pa.list_(pa.int32())), [1.0, 2.0, 3.0]),
        (pa.array([[2**40]], pa.list_(pa.int64())), [float(2**40)]),
        (pa.array([[1.5]], pa.large_list(pa.float32())), [1.5]),
        (pa.array([[1.0, 2.0]], pa.list_(pa.float32(), 2)), [1.0, 2.0]),
        (pa.array([[]], pa.list_(pa.float32())), []),
        (pa.array([None], pa.list_(pa.float32())), None),
        (pa.array([1.0], pa.float32()), None),
        (pa.array(["1,2"], pa.string()), None),
    ],
)
def test_embeddings_by_column_type(probe, array, embedding):
    (converted,) = probe.add_arrow(pa.table({"text": ["t"], "embedding": array}))
    assert converted["embedding"] == embedding
    assert converted["metadata"] == {}


# A list that is not a list of numbers is refused, never stored as no
# embedding; a column that holds no lists holds no embeddings.
@pytest.mark.parametrize(
    "array, message",
    [
        (pa.array([[1.0], [1.0, None]], pa.list_(pa.float32())), "embedding at row 1 has a null value at item 1"),
        (pa.array([[1.0], [None]], pa.list_(pa.float64(), 1)), "embedding at row 1 has a null value at item 0"),
        (pa.array([[1], [2, None]], pa.large_list(pa.int64())), "embedding at row 1 has a null value at item 1"),
        (pa.array([["a"], ["b"]], pa.list_(pa.string())),
         "Arrow embedding column `embedding` has unsupported type list<item: string>"),
        (pa.array([[1], [2]], pa.list_(pa.int16())),
         "Arrow embedding column `embedding` has unsupported type list<item: int16>"),
        (pa.array([[[1.0]], [[2.0]]], pa.list_(pa.list_(pa.float32()))),
         "Arrow embedding column `embedding` has unsupported type list<item: list<item: float>>"),
    ],
)
def test_embeddings_that_are_no_lists_of_numbers_are_refused(probe, array, message):
    with pytest.raises(ValueError) as caught:
        probe.add_arrow(pa.table({"text": ["s", "t"], "embedding": array}))
    assert str(caught.value) == message


# Dictionary-encoded columns (pandas' category dtype, polars' Categorical)
# read as their values, in every role.
def test_dictionary_columns_read_as_their_values(probe):
    genre = pa.DictionaryArray.from_arrays(pa.array([1, None, 0, 1], pa.int32()), pa.array(["drama", "comedy"]))
    polars_like = pa.DictionaryArray.from_arrays(pa.array([0, 0, 1, 1], pa.uint32()),
                                                 pa.array(["x", "y"], pa.large_string()))
    body = pa.array(["a b", "c d", "", "e f"]).dictionary_encode()
    table = pa.table({"text": body, "genre": genre, "tag": polars_like, "n": pa.array([5, 5, 6, 7]).dictionary_encode()})
    plain = pa.table({"text": body.cast(pa.string()), "genre": genre.cast(pa.string()),
                      "tag": polars_like.cast(pa.large_string()), "n": pa.array([5, 5, 6, 7])})
    expected = [
        doc("a b", metadata={"genre": "comedy", "tag": "x", "n": "5"}),
        doc("c d", metadata={"tag": "x", "n": "5"}),
        doc("e f", metadata={"genre": "comedy", "tag": "y", "n": "7"}),
    ]
    assert probe.add_arrow(table) == expected
    assert probe.add_arrow(plain) == expected
    # The dictionary of a batch may differ from batch to batch, and a batch
    # may be a slice of a longer one.
    schema = table.schema
    second = pa.table({"text": pa.array(["g h"]).dictionary_encode(),
                       "genre": pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), pa.array(["horror"])),
                       "tag": pa.DictionaryArray.from_arrays(pa.array([0], pa.uint32()), pa.array(["z"], pa.large_string())),
                       "n": pa.array([8]).dictionary_encode()}, schema=schema)
    reader = pa.RecordBatchReader.from_batches(schema, [table.slice(2).to_batches()[0], second.to_batches()[0]])
    assert probe.add_arrow(reader) == [expected[2], doc("g h", metadata={"genre": "horror", "tag": "z", "n": "8"})]
    # A pandas frame with category columns and a polars frame with Categorical ones.
    frame = pd.DataFrame({"text": ["a b", "e f"], "genre": pd.Categorical(["comedy", "drama"])})
    assert probe.add_arrow(pa.Table.from_pandas(frame, preserve_index=False)) == [
        doc("a b", metadata={"genre": "comedy"}), doc("e f", metadata={"genre": "drama"})]
    categorical = pl.DataFrame({"text": ["a b", "e f"], "genre": ["comedy", "drama"]}).with_columns(
        pl.col("genre").cast(pl.Categorical))
    assert probe.add_arrow(categorical) == [
        doc("a b", metadata={"genre": "comedy"}), doc("e f", metadata={"genre": "drama"})]


@pytest.mark.parametrize("bulk", [False, True])
def test_a_category_column_is_stored_as_its_values(tmp_path, bulk):
    import _quivra_sdk

    db = _quivra_sdk.Database(str(tmp_path / "db"))
    table = db.create_table("t")
    if bulk:
        db.begin_bulk_ingest("t")
    frame = pd.DataFrame({"text": ["red apple", "green pear", "red cherry"],
                          "colour": pd.Categorical(["red", "green", "red"]),
                          "id": pd.Categorical([11, 12, 13])})
    assert table.add_arrow(pa.Table.from_pandas(frame, preserve_index=False)) == 3
    if bulk:
        db.finish_bulk_ingest("t")
    found = db.sql("SELECT id, text FROM t WHERE colour = 'red' ORDER BY id").to_pandas()
    assert found["text"] == ["red apple", "red cherry"]
    # The id column is read in bulk ingest only.
    assert found["id"] == ([11, 13] if bulk else [0, 2])


def test_sliced_arrays_are_read_at_their_offsets(probe):
    table = pa.table(
        {
            "text": ["a", "b", "c", "d"],
            "n": pa.array([1, 2, 3, 4], pa.int32()),
            "tag": pa.array(["w", "x", "y", "z"], pa.string_view()),
            "embedding": pa.array([[1.0], [2.0, 2.5], [3.0], [4.0]], pa.list_(pa.float32())),
        }
    )
    fixed = pa.table(
        {"text": ["a", "b", "c"], "embedding": pa.array([[1, 1], [2, 2], [3, 3]], pa.list_(pa.int64(), 2))}
    )
    assert probe.add_arrow(table.slice(1, 2)) == [
        doc("b", [2.0, 2.5], {"n": "2", "tag": "x"}),
        doc("c", [3.0], {"n": "3", "tag": "y"}),
    ]
    assert probe.add_arrow(fixed.slice(2)) == [doc("c", [3.0, 3.0])]
    # A list whose item array is itself a slice of a larger one.
    items = pa.array([9.0, 1.0, 2.0, 3.0, 9.0], pa.float32()).slice(1, 3)
    nested = pa.ListArray.from_arrays(pa.array([0, 2, 3], pa.int32()), items)
    assert probe.add_arrow(pa.table({"text": ["p", "q"], "embedding": nested})) == [
        doc("p", [1.0, 2.0]),
        doc("q", [3.0]),
    ]


# ---- the stream protocol ---------------------------------------------------------------


def make_capsule(name):
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    make_capsule.keep = ctypes.create_string_buffer(64)  # a pointer the capsule may hold
    return new_capsule(ctypes.addressof(make_capsule.keep), name, None)


class Answers:
    def __init__(self, answer):
        self.answer = answer

    def __arrow_c_stream__(self, requested_schema=None):
        return self.answer() if callable(self.answer) else self.answer


class LookupFails:
    @property
    def __arrow_c_stream__(self):
        raise RuntimeError("lookup failed")


def raise_key_error():
    raise KeyError("producer failed")


def released_capsule():
    capsule = pa.table({"text": ["a"]}).__arrow_c_stream__()
    pa.RecordBatchReader._import_from_c_capsule(capsule)  # moves the stream out
    return capsule


def failing_reader():
    schema = pa.schema([("text", pa.string())])

    def batches():
        yield pa.record_batch([["a"]], schema=schema)
        raise OSError("disk went away")

    return pa.RecordBatchReader.from_batches(schema, batches()).__arrow_c_stream__()


@pytest.mark.parametrize(
    "producer, error, pattern",
    [
        ([{"text": "a"}], ValueError, r"^Expected an object with dunder __arrow_c_stream__$"),
        (None, ValueError, r"^Expected an object with dunder __arrow_c_stream__$"),
        (LookupFails(), RuntimeError, r"^lookup failed$"),
        (Answers(raise_key_error), KeyError, r"producer failed"),
        (Answers(("not", "a capsule")), TypeError, r"^argument 'table': 'tuple' object is not an instance of 'PyCapsule'$"),
        (Answers(lambda: make_capsule(b"other_name")), ValueError, r"incorrect name"),
        (Answers(released_capsule), ValueError, r"released"),
        (Answers(failing_reader), TypeError, r"^argument 'table': .*disk went away"),
    ],
    ids=["list", "None", "lookup raises", "dunder raises", "not a capsule", "capsule name", "released", "read fails"],
)
def test_stream_protocol_failures(probe, producer, error, pattern):
    with pytest.raises(error, match=pattern):
        probe.add_arrow(producer)


def test_the_capsule_is_left_empty_and_freed_once(probe):
    capsule = pa.table({"text": ["a", "b"]}).__arrow_c_stream__()
    assert texts(probe.add_arrow(Answers(capsule))) == ["a", "b"]
    # The stream was moved out: a second reader finds it released.
    with pytest.raises(ValueError, match="released"):
        probe.add_arrow(Answers(capsule))
    del capsule
