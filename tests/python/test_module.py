import importlib
import shutil
import subprocess
import sys

import pytest

import _quivra_sdk

PUBLIC = ["local", "connect", "Database", "Table", "SearchResults", "AnalyticsResults"]
CLASSES = PUBLIC[2:]


def test_module_imports_with_its_name():
    assert _quivra_sdk.__name__ == "_quivra_sdk"
    assert _quivra_sdk.__spec__.origin.endswith(".so")
    assert _quivra_sdk.__doc__ == ""


def test_module_imports_before_pyarrow():
    # The module finds the Arrow libraries of the pyarrow wheel on its own, and
    # importing it starts no thread.
    code = (
        "import threading, sys; before = threading.active_count(); import _quivra_sdk; "
        "assert 'pyarrow' not in sys.modules; assert threading.active_count() == before"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_public_names_in_order_and_nothing_else():
    assert _quivra_sdk.__all__ == PUBLIC
    for name in PUBLIC:
        assert getattr(_quivra_sdk, name).__module__ == "_quivra_sdk"
    assert not hasattr(_quivra_sdk, "IndexBuildStatusPy")
    assert not [n for n in dir(_quivra_sdk) if "Panic" in n]


def test_reload_keeps_one_module_shape():
    # Multi-phase initialisation: a reload runs the execution step again over
    # the same types, without listing a name twice.
    types = [getattr(_quivra_sdk, n) for n in CLASSES]
    again = importlib.reload(_quivra_sdk)
    assert again.__all__ == PUBLIC
    assert [getattr(again, n) for n in CLASSES] == types


@pytest.mark.parametrize("name", CLASSES)
def test_classes_derive_from_object(name):
    assert getattr(_quivra_sdk, name).__bases__ == (object,)


@pytest.mark.parametrize("name", CLASSES[1:])
def test_classes_made_by_the_module_are_not_callable(name):
    cls = getattr(_quivra_sdk, name)
    with pytest.raises(TypeError, match=f"cannot create '_quivra_sdk.{name}' instances"):
        cls()


def test_class_attributes_cannot_be_replaced():
    with pytest.raises(TypeError):
        _quivra_sdk.SearchResults.explain = None


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_extension_exports_only_its_init_function():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _quivra_sdk.__spec__.origin], check=True, capture_output=True, text=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__quivra_sdk"]
