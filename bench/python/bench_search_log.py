"""Time of Database.search_log over a log whose tail holds one long record.

An explained search with a long query text writes a record as long as the
query; every later search_log reads it back. The script writes a table's log
as an explained search leaves it (one real record, its query replaced by
`size` bytes) followed by three ordinary records, then reports the best of
`--repeat` calls of search_log per size, in seconds.

    .venv/bin/python bench/python/bench_search_log.py --mib 8 16 32
"""

import argparse
import json
import os
import sys
import tempfile
import time

import _quivra_sdk


def build_log(db, path, size):
    table = db.create_table("docs")
    table.add(["alpha one", "beta two", "alpha three"])
    table.search("alpha", explain=True)
    log = os.path.join(path, "docs", "_search_log.ndjson")
    with open(log, encoding="utf-8") as f:
        record = json.loads(f.readline())
    record["query"] = "x" * size
    compact = {"separators": (",", ":"), "ensure_ascii": False}
    with open(log, "w", encoding="utf-8") as f:
        f.write(json.dumps(record, **compact) + "\n")
        record["query"] = "alpha"
        for _ in range(3):
            f.write(json.dumps(record, **compact) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, nargs="+", default=[8, 16, 32], help="sizes of the long record")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"module: {_quivra_sdk.__file__}")
    print(f"{'record MiB':>10} {'search_log s':>13}")
    for mib in args.mib:
        with tempfile.TemporaryDirectory(prefix="quivra_search_log_") as tmp:
            path = os.path.join(tmp, "db")
            db = _quivra_sdk.Database(path)
            build_log(db, path, mib << 20)
            best = float("inf")
            for _ in range(args.repeat):
                start = time.perf_counter()
                got = db.search_log("docs")
                best = min(best, time.perf_counter() - start)
            if len(got) != 4 or len(got[0]["query"]) != mib << 20:
                sys.exit(f"unexpected search_log answer for {mib} MiB")
            print(f"{mib:>10} {best:>13.3f}")


if __name__ == "__main__":
    main()
