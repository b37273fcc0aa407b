"""SQL tests kept as data: every file in sql/ runs against one fresh database.

A file is a list of records separated by blank lines; lines starting with "#"
are comments. A record starts with a directive line:

    reply                 the statement returns a str, exactly the expected text
    error ValueError      the statement raises exactly that exception class
                          (ValueError, OSError, ...) with exactly the message
    rows                  the statement returns SearchResults; expected is the
                          header (the to_pandas() keys joined with " | ")
                          followed by one line per row, then one line
                          "facets FIELD: VALUE=COUNT, ..." per facet field
    table                 the statement returns AnalyticsResults; expected as
                          for rows
    explain               the statement returns SearchResults without rows
                          whose explain() is the expected text
    add TABLE             the lines are documents (JSON: a string or an
                          object) given to Database.table(TABLE).add in one
                          call; it must report every one of them added
    reopen                the Database object is dropped and the directory
                          opened again
    exists PATH           PATH (relative to the database directory) exists
    missing PATH          PATH does not exist
    write PATH            the lines are written to PATH (one line feed after
                          each but the last)

For reply, error, rows, table and explain the SQL text follows the directive
(one or more lines), then a line "----", then the expected text. In rows and
tables, floats are shown rounded to 4 decimals with Python's repr (3.0, 0.25),
ints in decimal and texts as they are.

Records run in order and build on each other; every mismatch of a file is
reported with its line number.

tests/query/sql_files_test.cpp runs the same files through the engine's SQL
entry without Python, so that they also run under the sanitizers; a change
of the format is made in both runners.
"""

import gc
import json
import pathlib

import pytest

import _quivra_sdk

SQL_DIR = pathlib.Path(__file__).parent / "sql"
FILES = sorted(SQL_DIR.glob("*.test"))
SEPARATOR = "----"


class Record:
    def __init__(self, line, directive, argument, body, expected):
        self.line = line            # 1-based line of the directive
        self.directive = directive
        self.argument = argument    # the rest of the directive line
        self.body = body            # lines before "----" (all lines when there is none)
        self.expected = expected    # lines after "----", or None


def parse_file(path):
    records = []
    block = []  # (line number, text)

    def flush():
        if not block:
            return
        number, head = block[0]
        directive, _, argument = head.partition(" ")
        lines = [text for _, text in block[1:]]
        if SEPARATOR in lines:
            cut = lines.index(SEPARATOR)
            body, expected = lines[:cut], lines[cut + 1:]
        else:
            body, expected = lines, None
        records.append(Record(number, directive, argument.strip(), body, expected))
        block.clear()

    for number, raw in enumerate(path.read_text(encoding="utf-8").split("\n"), start=1):
        text = raw.rstrip("\r")
        if text.startswith("#"):
            continue
        if text.strip() == "":
            flush()
        else:
            block.append((number, text))
    flush()
    return records


def render_cell(value):
    if isinstance(value, float):
        return repr(round(value, 4))
    return str(value)


def render_columns(columns):
    """The to_pandas() dict as lines: the keys, then one line per row."""
    names = list(columns)
    lengths = {len(values) for values in columns.values()}
    assert len(lengths) <= 1, f"columns of different lengths: {columns}"
    count = lengths.pop() if lengths else 0
    lines = [" | ".join(names)]
    for row in range(count):
        lines.append(" | ".join(render_cell(columns[name][row]) for name in names))
    return lines


class Runner:
    def __init__(self, path, directory):
        self.path = path
        self.directory = directory
        self.db = _quivra_sdk.Database(str(directory))
        self.failures = []

    def fail(self, record, message):
        self.failures.append(f"{self.path.name}:{record.line}: {message}")

    def sql(self, record):
        return "\n".join(record.body)

    def run(self, record):
        handler = getattr(self, "do_" + record.directive, None)
        if handler is None:
            raise ValueError(f"{self.path.name}:{record.line}: unknown directive {record.directive!r}")
        needs_expected = record.directive in ("reply", "error", "rows", "table", "explain")
        if needs_expected and (record.expected is None or not record.body):
            raise ValueError(f"{self.path.name}:{record.line}: {record.directive} needs SQL, '----' and a result")
        handler(record)

    def answer(self, record):
        try:
            return self.db.sql(self.sql(record))
        except Exception as error:  # noqa: BLE001 - reported as a mismatch
            self.fail(record, f"{self.sql(record)!r} raised {type(error).__name__}: {error}")
            return None

    def do_reply(self, record):
        got = self.answer(record)
        if got is None:
            return
        expected = "\n".join(record.expected)
        if not isinstance(got, str):
            self.fail(record, f"{self.sql(record)!r} answered {type(got).__name__}, expected the text {expected!r}")
        elif got != expected:
            self.fail(record, f"{self.sql(record)!r}\n  expected {expected!r}\n  got      {got!r}")

    def do_error(self, record):
        expected = "\n".join(record.expected)
        try:
            got = self.db.sql(self.sql(record))
        except Exception as error:  # noqa: BLE001 - compared below
            if type(error).__name__ != record.argument or str(error) != expected:
                self.fail(
                    record,
                    f"{self.sql(record)!r}\n  expected {record.argument}: {expected!r}\n"
                    f"  got      {type(error).__name__}: {str(error)!r}",
                )
            return
        self.fail(record, f"{self.sql(record)!r} answered {got!r}, expected {record.argument}: {expected!r}")

    def check_columns(self, record, kind):
        got = self.answer(record)
        if got is None:
            return
        if not isinstance(got, kind):
            self.fail(record, f"{self.sql(record)!r} answered {got!r}, expected {kind.__name__}")
            return
        columns = got.to_pandas()
        if columns != got.to_polars():
            self.fail(record, "to_pandas and to_polars differ")
        lines = render_columns(columns)
        if kind is _quivra_sdk.SearchResults:
            for field, counts in got.facets.items():
                lines.append(f"facets {field}: " + ", ".join(f"{v}={c}" for v, c in counts.items()))
        if lines != record.expected:
            shown = "\n    ".join(lines)
            wanted = "\n    ".join(record.expected)
            self.fail(record, f"{self.sql(record)!r}\n  expected\n    {wanted}\n  got\n    {shown}")

    def do_rows(self, record):
        self.check_columns(record, _quivra_sdk.SearchResults)

    def do_table(self, record):
        self.check_columns(record, _quivra_sdk.AnalyticsResults)

    def do_explain(self, record):
        got = self.answer(record)
        if got is None:
            return
        expected = "\n".join(record.expected)
        if not isinstance(got, _quivra_sdk.SearchResults):
            self.fail(record, f"{self.sql(record)!r} answered {got!r}, expected SearchResults")
        elif got.explain() != expected or got.to_pandas() != {"id": [], "score": []}:
            self.fail(
                record,
                f"{self.sql(record)!r}\n  expected {expected!r} and no rows\n"
                f"  got      {got.explain()!r} with {got.to_pandas()}",
            )

    def do_add(self, record):
        documents = [json.loads(line) for line in record.body]
        added = self.db.table(record.argument).add(documents)
        if added != len(documents):
            self.fail(record, f"add to {record.argument} reported {added} of {len(documents)} documents")

    def do_reopen(self, record):
        self.db = None
        gc.collect()
        self.db = _quivra_sdk.Database(str(self.directory))

    def do_exists(self, record):
        if not (self.directory / record.argument).exists():
            self.fail(record, f"{record.argument} does not exist")

    def do_missing(self, record):
        if (self.directory / record.argument).exists():
            self.fail(record, f"{record.argument} exists")

    def do_write(self, record):
        (self.directory / record.argument).write_text("\n".join(record.body), encoding="utf-8")


def test_the_format_reads_records_and_renders_cells(tmp_path):
    path = tmp_path / "sample.test"
    path.write_text(
        "# a comment\nreply\nSHOW INDEXES\nFROM docs\n----\nindexes on docs: (none)\n\n"
        "reopen\n\nadd docs\n\"a\"\n{\"text\": \"b\"}\n",
        encoding="utf-8",
    )
    records = parse_file(path)
    assert [(r.line, r.directive, r.argument) for r in records] == [(2, "reply", ""), (8, "reopen", ""), (10, "add", "docs")]
    assert records[0].body == ["SHOW INDEXES", "FROM docs"]
    assert records[0].expected == ["indexes on docs: (none)"]
    assert records[2].body == ['"a"', '{"text": "b"}'] and records[2].expected is None
    assert render_columns({"k": ["a", "b"], "n": [3.0, 1 / 3]}) == ["k | n", "a | 3.0", "b | 0.3333"]


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_sql_file(path, tmp_path):
    runner = Runner(path, tmp_path / "db")
    for record in parse_file(path):
        runner.run(record)
    assert not runner.failures, "\n".join(runner.failures)
