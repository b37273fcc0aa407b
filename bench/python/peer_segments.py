"""Segment files beside pyarrow: writing a text-and-metadata segment
(durable: file and directory synced) and reading it back as documents
(`read_segment_docs`) against pyarrow.parquet.write_table with the segment
writer's settings and pyarrow.parquet.read_table of the same file.

Quivra's figures are the real and CPU times of the C++ benchmark bench_storage_segment
(BM_WriteSegment/zstd:0, BM_ReadSegmentDocs/zstd:0: 100,000 documents of
about 1 KB of text and 5 metadata fields, uncompressed). pyarrow writes and
reads the file that benchmark left (read_0.parquet in bench_dir()), so both
sides handle the same rows; its figures are median wall and process CPU
times over `repeats` runs each, with the previous table freed outside the
timing. The CPU time leaves out the wait for the disk in the syncs.
"""

import gc
import os
import statistics

from peer_common import Figure, bench_dir, cpu_times, load_text, run_cpp_bench, say, seconds_of, wall_times


def quivra_times():
    records = run_cpp_bench("bench_storage_segment", "BM_(WriteSegment|ReadSegmentDocs)/zstd:0")
    out = {}
    for r in records or []:
        for kind, prefix in (("write", "BM_WriteSegment/zstd:0"), ("read", "BM_ReadSegmentDocs/zstd:0")):
            if r["name"].startswith(prefix):
                out[kind] = (seconds_of(r, "real_time"), seconds_of(r, "cpu_time"))
    return out


def pyarrow_times(path, repeats=7):
    import pyarrow
    import pyarrow.parquet as pq

    table = pq.read_table(path, use_threads=False)
    out = os.path.join(os.path.dirname(path), "peer_write.parquet")

    def write():
        pq.write_table(table, out, row_group_size=4096, write_batch_size=1024, use_compliant_nested_type=False,
                       compression="none")
        fd = os.open(out, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        dfd = os.open(os.path.dirname(out), os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)

    held = []

    def read():
        held.append(pq.read_table(path, use_threads=False))

    def release():
        held.clear()
        gc.collect()

    times = {"rows": table.num_rows, "version": pyarrow.__version__}
    for kind, fn, before in (("write", write, None), ("read", read, release)):
        times[kind] = (statistics.median(wall_times(fn, repeats, before)),
                       statistics.median(cpu_times(fn, repeats, before)))
    return times


def run():
    figures = []
    ours = quivra_times()
    for kind, (wall, cpu) in ours.items():
        say(f"  quivra   segment {kind}: {1e3 * wall:.1f} ms wall, {1e3 * cpu:.1f} ms CPU")
        figures += [Figure("", "quivra", f"segment_{kind}_ms", 1e3 * wall),
                    Figure("", "quivra", f"segment_{kind}_cpu_ms", 1e3 * cpu)]
    path = os.path.join(bench_dir(), "read_0.parquet")
    if not os.path.exists(path):
        say(f"  {path} is missing (bench_storage_segment writes it): pyarrow side skipped")
        return figures
    peer = pyarrow_times(path)
    for kind in ("write", "read"):
        wall, cpu = peer[kind]
        say(f"  pyarrow {peer['version']} {kind} ({peer['rows']} rows): {1e3 * wall:.1f} ms wall, {1e3 * cpu:.1f} ms CPU")
        figures += [Figure("", "pyarrow", f"segment_{kind}_ms", 1e3 * wall),
                    Figure("", "pyarrow", f"segment_{kind}_cpu_ms", 1e3 * cpu)]
    return figures


if __name__ == "__main__":
    for f in run():
        print(f)
    print(load_text())
