"""pyarrow on the table of the segment benchmark: a durable write (the file
synced, then its directory) with the segment writer's settings, and
pyarrow.parquet.read_table; CPU time of the process, one thread.

Run the C++ benchmark first so that its segment file exists (the table is
read from it, so both sides handle the same rows):
  build/release/bench/bench_storage_segment --benchmark_filter='BM_(WriteSegment|ReadSegmentDocs)/zstd:0'
  /work/benchvenv2/bin/python bench/python/peer_segments.py [segment file] [zstd]
"""

import gc
import os
import sys

import pyarrow
import pyarrow.parquet as pq

from peer_common import bench_dir, cpu_times, load_text, summary


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(bench_dir(), "read_0.parquet")
    zstd = len(sys.argv) > 2 and sys.argv[2] == "zstd"
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: run bench_storage_segment --benchmark_filter=ReadSegmentDocs first")
    table = pq.read_table(path, use_threads=False)
    out = os.path.join(os.path.dirname(path), "peer_write.parquet")
    repeats = int(os.environ.get("PEER_REPEATS", "7"))

    def write():
        pq.write_table(table, out, row_group_size=4096, write_batch_size=1024, use_compliant_nested_type=False,
                       compression="zstd" if zstd else "none", compression_level=1 if zstd else None)
        fd = os.open(out, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        dfd = os.open(os.path.dirname(out), os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)

    held = []

    def read():
        held.append(pq.read_table(path, use_threads=False))

    def release():  # the previous table is freed outside the timing
        held.clear()
        gc.collect()

    writes = summary(cpu_times(write, repeats))
    reads = summary(cpu_times(read, repeats, before=release))
    print(f"pyarrow {pyarrow.__version__}: {table.num_rows} rows, {os.path.getsize(path) / 1e6:.1f} MB, "
          f"{'zstd 1' if zstd else 'uncompressed'}")
    print(f"durable write_table (CPU ms): min {writes['min_ms']:.1f}, median {writes['median_ms']:.1f} over {writes['runs']}")
    print(f"read_table (CPU ms): min {reads['min_ms']:.1f}, median {reads['median_ms']:.1f} over {reads['runs']}")
    print(load_text())


if __name__ == "__main__":
    main()
