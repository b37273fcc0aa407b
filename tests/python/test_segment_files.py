"""Segment files written by the storage layer are plain Parquet for other tools.

The C++ helper program quivra_write_segment_fixture writes sample segment
files into a directory; this test reads them with pyarrow and polars and checks
schema, row counts and values. The program is found through the environment
variable QUIVRA_SEGMENT_FIXTURE (set by the Makefile); without it, the newest
build under build/ is used, and the test is skipped when there is none.
"""

import datetime
import json
import os
import pathlib
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq
import polars as pl
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PROGRAM = "quivra_write_segment_fixture"


def find_program():
    explicit = os.environ.get("QUIVRA_SEGMENT_FIXTURE")
    if explicit:
        path = pathlib.Path(explicit)
        assert path.is_file(), f"QUIVRA_SEGMENT_FIXTURE names no file: {path}"
        return path
    candidates = sorted(
        REPO.glob(f"build/*/tests/storage/{PROGRAM}"), key=lambda p: p.stat().st_mtime
    )
    if not candidates:
        pytest.skip(f"{PROGRAM} is not built (build the C++ tests first)")
    return candidates[-1]


@pytest.fixture(scope="module")
def segments(tmp_path_factory):
    out = tmp_path_factory.mktemp("segments")
    subprocess.run([str(find_program()), str(out)], check=True)
    return out


def float_list():
    return pa.list_(pa.field("item", pa.float32()))


def test_plain_segment_with_pyarrow(segments):
    path = segments / "plain.parquet"
    schema = pa.schema(
        [
            pa.field("id", pa.uint64(), nullable=False),
            pa.field("text", pa.string(), nullable=False),
            pa.field("metadata_json", pa.string()),
            pa.field("embedding", float_list()),
        ]
    )
    table = pq.read_table(path)
    assert table.schema.equals(schema)
    assert table.num_rows == 3
    rows = table.to_pylist()
    assert [r["id"] for r in rows] == [101, 102, 103]
    assert [r["text"] for r in rows] == ["first document", "second été", "third"]
    assert json.loads(rows[0]["metadata_json"]) == {"Color": "red", "size": "10"}
    assert rows[1]["metadata_json"] is None
    assert json.loads(rows[2]["metadata_json"]) == {"quote": 'a"b'}
    # A document without an embedding beside ones with: an empty list.
    assert [r["embedding"] for r in rows] == [[0.5, -1.0, 2.0], [], []]

    meta = pq.ParquetFile(path).metadata
    assert meta.num_rows == 3
    assert b"ARROW:schema" in meta.metadata
    group = meta.row_group(0)
    assert {group.column(i).compression for i in range(group.num_columns)} == {"ZSTD"}


def test_typed_segment_with_pyarrow(segments):
    path = segments / "typed.parquet"
    table = pq.read_table(path)
    expected = {
        "id": pa.uint64(),
        "text": pa.string(),
        "at": pa.timestamp("ms"),
        "day": pa.date32(),
        "ok": pa.bool_(),
        "price": pa.int64(),
        "score": pa.float64(),
        "tag": pa.string(),
        "vec": float_list(),
        "metadata_json": pa.string(),
        "embedding": float_list(),
    }
    assert table.schema.names == list(expected)
    for name, arrow_type in expected.items():
        assert table.schema.field(name).type == arrow_type, name
    assert table.num_rows == 2
    first, second = table.to_pylist()
    assert first["at"] == datetime.datetime(2024, 1, 15, 10, 20, 30, 500000)
    assert first["day"] == datetime.date(2024, 1, 15)
    assert (first["ok"], first["price"], first["score"], first["tag"]) == (True, 12, 1.5, "x")
    assert first["vec"] == [1.0, 2.0]
    assert json.loads(first["metadata_json"]) == {"Other": "kept"}
    assert first["embedding"] is None
    # Values that do not parse as their type are nulls; vectors are never null.
    assert (second["price"], second["ok"], second["at"], second["day"]) == (None, None, None, None)
    assert second["vec"] == []
    group = pq.ParquetFile(path).metadata.row_group(0)
    assert {group.column(i).compression for i in range(group.num_columns)} == {"UNCOMPRESSED"}


def test_segments_with_polars(segments):
    plain = pl.read_parquet(segments / "plain.parquet")
    assert plain.columns == ["id", "text", "metadata_json", "embedding"]
    assert plain.dtypes == [pl.UInt64, pl.String, pl.String, pl.List(pl.Float32)]
    assert plain["id"].to_list() == [101, 102, 103]
    assert plain["embedding"].to_list() == [[0.5, -1.0, 2.0], [], []]

    typed = pl.read_parquet(segments / "typed.parquet")
    assert typed.schema["at"] == pl.Datetime("ms")
    assert typed.schema["day"] == pl.Date
    assert typed.schema["vec"] == pl.List(pl.Float32)
    assert typed["price"].to_list() == [12, None]
    assert typed["at"].to_list() == [datetime.datetime(2024, 1, 15, 10, 20, 30, 500000), None]

    empty = pl.read_parquet(segments / "empty.parquet")
    assert empty.height == 0
    assert empty.columns == ["id", "text", "metadata_json", "embedding"]
    assert pq.read_table(segments / "empty.parquet").num_rows == 0
