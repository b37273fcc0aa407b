"""Opens after sessions of writes, as an application that opens the database
for a few writes at a time meets them.

  sessions  A table of ROWS x DIM filled by adds of BATCH; then SESSIONS
            sessions, each opening the database, adding ADD rows, deleting
            one row the previous session added and freeing the object
            (automatic compaction on). Prints per session the open's CPU, the
            add and delete's CPU and the bytes of the table's files they
            wrote; then the open after the last session beside an untouched
            copy of the start (the two alternate, median of REPEAT each).
  turns     Two processes taking turns as the writer on such a table: in each
            round one opens the database, adds ADD rows, deletes a row the
            other added and frees the object. Prints the open's CPU by ten
            rounds (median).

The module is the one on the path: run it with PYTHONPATH naming another
build's directory to measure that build. CPU is process time.

  python bench/python/open_sessions.py sessions --rows 20000 --sessions 24
  python bench/python/open_sessions.py turns --rows 50000 --rounds 110
"""
import argparse
import gc
import multiprocessing as mp
import os
import shutil
import statistics
import time

import numpy as np


def docs(rng, n, start, dim):
    v = rng.standard_normal((n, dim)).astype(np.float32)
    return [{"text": f"doc {start + i} word{(start + i) % 97} common", "embedding": v[i].tolist()} for i in range(n)]


def fill(path, rows, dim, batch):
    import _quivra_sdk
    rng = np.random.default_rng(7)
    db = _quivra_sdk.Database(path)
    t = db.create_table("t")
    for lo in range(0, rows, batch):
        t.add(docs(rng, min(batch, rows - lo), lo, dim))
    del t, db
    gc.collect()


def timed_open(path):
    import _quivra_sdk
    c0 = time.process_time()
    d = _quivra_sdk.Database(path)
    return d, time.process_time() - c0


def files_of(path):
    """Every file under `path`: (inode, size, modification time)."""
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            p = os.path.join(root, name)
            st = os.stat(p)
            out[p] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


def written(before, after):
    """Bytes written between the two: what a file kept (same inode) grew by,
    the whole of a file made or replaced since."""
    total = 0
    for p, (ino, size, mtime) in after.items():
        was = before.get(p)
        if was == (ino, size, mtime):
            continue
        total += size - was[1] if was is not None and was[0] == ino and size >= was[1] else size
    return total


def sessions(args):
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    path = os.path.join(args.dir, "db")
    copy = os.path.join(args.dir, "start")
    fill(path, args.rows, args.dim, args.batch)
    shutil.copytree(path, copy)
    rng = np.random.default_rng(11)
    n, prev, opens, writes, wbytes = args.rows, None, [], [], []
    for s in range(args.sessions):
        d, cpu = timed_open(path)
        opens.append(cpu)
        t = d.table("t")
        before = files_of(path)
        c0 = time.process_time()
        t.add(docs(rng, args.add, n, args.dim))
        if prev is not None:
            d.sql(f"DELETE FROM t WHERE id = {prev}")
        writes.append(time.process_time() - c0)
        del t, d
        gc.collect()
        wbytes.append(written(before, files_of(path)))
        prev, n = n, n + args.add
        print(f"session {s:2d}: open cpu {cpu:.3f} s; add+delete cpu {writes[-1]:.3f} s, "
              f"wrote {wbytes[-1] / 1e6:.2f} MB", flush=True)
    total = sum(f[1] for f in files_of(path).values())
    last, start = [], []
    for _ in range(args.repeat):
        for p, xs in ((path, last), (copy, start)):
            d, c = timed_open(p)
            del d
            gc.collect()
            xs.append(c)
    cpu, ccpu = statistics.median(last), statistics.median(start)
    print(f"first session open cpu {opens[0]:.3f} s")
    print(f"after the last session: open cpu median {cpu:.3f} s {[round(x, 3) for x in last]}")
    print(f"untouched copy of the start: open cpu median {ccpu:.3f} s {[round(x, 3) for x in start]}")
    print(f"ratio {cpu / ccpu:.2f}; add+delete cpu median {statistics.median(writes):.3f} s, "
          f"max {max(writes):.3f} s, total {sum(writes):.2f} s; written {sum(wbytes) / 1e6:.1f} MB in all "
          f"(the database holds {total / 1e6:.1f} MB)")
    shutil.rmtree(args.dir, ignore_errors=True)


def turn_worker(me, path, rounds, dim, add, turn, out, next_id):
    import _quivra_sdk  # noqa: F401 (the path's module, as the parent's)
    rng = np.random.default_rng(100 + me)
    for r in range(me, rounds, 2):
        turn[me].wait()
        turn[me].clear()
        d, cpu = timed_open(path)
        t = d.table("t")
        n = next_id.value
        t.add(docs(rng, add, n, dim))
        next_id.value = n + add
        if r > 0:
            d.sql(f"DELETE FROM t WHERE id = {n - add}")  # a row the other added last round
        del t, d
        gc.collect()
        out.put((r, cpu))
        turn[1 - me].set()


def turns(args):
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    path = os.path.join(args.dir, "db")
    fill(path, args.rows, args.dim, args.batch)
    ctx = mp.get_context("spawn")
    turn = [ctx.Event(), ctx.Event()]
    out = ctx.Queue()
    next_id = ctx.Value("q", args.rows)
    procs = [ctx.Process(target=turn_worker, args=(i, path, args.rounds, args.dim, args.add, turn, out, next_id))
             for i in range(2)]
    for p in procs:
        p.start()
    turn[0].set()
    res = {}
    while len(res) < args.rounds:
        r, cpu = out.get(timeout=600)
        res[r] = cpu
    for p in procs:
        p.join()
    for lo in range(0, args.rounds, 10):
        xs = [res[r] for r in range(lo, min(lo + 10, args.rounds))]
        print(f"rounds {lo}-{lo + len(xs) - 1}: open cpu median {statistics.median(xs):.3f} s")
    shutil.rmtree(args.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("job", choices=["sessions", "turns"])
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=32)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--sessions", type=int, default=24)
    ap.add_argument("--rounds", type=int, default=110)
    ap.add_argument("--add", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--dir", default="/tmp/quivra_open_sessions")
    args = ap.parse_args()
    import _quivra_sdk
    print("module", _quivra_sdk.__file__, flush=True)
    (sessions if args.job == "sessions" else turns)(args)


if __name__ == "__main__":
    main()
