"""Shared fixtures of the Python tests.

`probe` is the test-only extension module _quivra_probe, built with the C++
tests (tests/python/CMakeLists.txt). It runs the binding's conversions and
builds its result objects without a database. It is found through the
environment variable QUIVRA_PROBE_DIR (set by the Makefile); without it, the
newest build under build/ without the sanitizers is used, and the tests that
need it are skipped when there is none.
"""

import importlib.util
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PROBE = "_quivra_probe"


def find_probe():
    explicit = os.environ.get("QUIVRA_PROBE_DIR")
    if explicit:
        found = sorted(pathlib.Path(explicit).glob(f"{PROBE}*.so"))
        assert found, f"QUIVRA_PROBE_DIR holds no {PROBE} module: {explicit}"
        return found[-1]
    found = sorted(
        (p for p in REPO.glob(f"build/*/tests/python/{PROBE}*.so") if not sanitized(p.parents[2])),
        key=lambda p: p.stat().st_mtime,
    )
    return found[-1] if found else None


def sanitized(build_dir):
    # A module built with the sanitizers loads only into a sanitized process.
    cache = build_dir / "CMakeCache.txt"
    return cache.is_file() and "QUIVRA_SANITIZE:BOOL=ON" in cache.read_text()


@pytest.fixture(scope="session")
def probe():
    path = find_probe()
    if path is None:
        pytest.skip(f"{PROBE} is not built (build the C++ tests first)")
    spec = importlib.util.spec_from_file_location(PROBE, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def db(tmp_path):
    """A new database in a temporary directory."""
    import _quivra_sdk

    return _quivra_sdk.Database(str(tmp_path / "db"))
