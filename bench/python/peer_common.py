"""Shared parts of the peer scripts: where the C++ benchmarks leave their
data, CPU-time measurement and the machine load."""

import os
import statistics
import tempfile
import time


def bench_dir():
    """QUIVRA_BENCH_DIR, or quivra_bench_storage in the temporary directory
    (the place the C++ benchmarks write to)."""
    return os.environ.get("QUIVRA_BENCH_DIR") or os.path.join(tempfile.gettempdir(), "quivra_bench_storage")


def cpu_times(fn, repeats, before=None):
    """CPU seconds of the process for each of `repeats` calls of fn();
    before() runs untimed ahead of each call."""
    times = []
    for _ in range(repeats):
        if before is not None:
            before()
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return times


def summary(times):
    return {"min_ms": 1e3 * min(times), "median_ms": 1e3 * statistics.median(times), "runs": len(times)}


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.1f} {five:.1f} {fifteen:.1f} on {os.cpu_count()} CPUs"
