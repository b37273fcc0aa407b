"""Helpers of the Python tests of dense search: query vectors as SQL
literals, the searches of each dense route, the fields of an explain line and
the files of a table."""

import os


def vector_text(numbers):
    """A vector as the numbers of a SQL ANN([...]) literal."""
    return ",".join(repr(float(x)) for x in numbers)


def search_ids(strategy, top, text=""):
    """A search of table "t" by a query vector with the strategy word (None:
    no strategy), answering the ids of its page."""
    def search(db, query):
        options = {} if strategy is None else {"strategy": strategy}
        found = db.table("t").search(text, query_vector=list(map(float, query)), top_k=top, **options)
        return [int(i) for i in found.to_pandas()["id"]]
    return search


def sql_ids(top):
    """The SQL VECTOR SEARCH of table "t", answering the ids of its rows."""
    def search(db, query):
        found = db.sql(f"SELECT id FROM t VECTOR SEARCH embedding ANN([{vector_text(query)}]) LIMIT {top}")
        return [int(i) for i in found.to_pandas()["id"]]
    return search


def dense_routes(top):
    """Every route by which a search's rows are the dense ones, by name."""
    routes = {word: search_ids(word, top) for word in ("dense", "hnsw", "ivf", "diskann")}
    routes["no strategy"] = search_ids(None, top)
    routes["sql"] = sql_ids(top)
    return routes


def explain_fields(line):
    """The key=value fields of an explain line."""
    return dict(word.split("=", 1) for word in line.replace(")", " ").split() if "=" in word)


def dense_route_fields(db, query, top):
    """The fields of an explained dense search of table "t" and of the SQL
    EXPLAIN of the same query."""
    found = db.table("t").search("", query_vector=list(map(float, query)), strategy="dense", top_k=top, explain=True)
    plan = db.sql(f"EXPLAIN SELECT id FROM t VECTOR SEARCH embedding ANN([{vector_text(query)}]) LIMIT {top}")
    return explain_fields(found.explain()), explain_fields(plan.explain())


def table_files(path, table="t"):
    """Every file of the table with its bytes and modification time (the
    search log left out)."""
    out = {}
    for folder, _, names in os.walk(os.path.join(path, table)):
        for name in names:
            if name == "_search_log.ndjson":
                continue
            file = os.path.join(folder, name)
            with open(file, "rb") as f:
                out[file] = (f.read(), os.stat(file).st_mtime_ns)
    return out
