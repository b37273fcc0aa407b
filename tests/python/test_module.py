import importlib
import subprocess
import sys

import _quivra_sdk


def test_module_imports_with_its_name():
    assert _quivra_sdk.__name__ == "_quivra_sdk"
    assert _quivra_sdk.__spec__.origin.endswith(".so")
    # Multi-phase initialisation: a reload builds a fresh module object.
    again = importlib.reload(_quivra_sdk)
    assert again.__name__ == "_quivra_sdk"


def test_module_imports_before_pyarrow():
    # The module finds the Arrow libraries of the pyarrow wheel on its own.
    code = "import _quivra_sdk, sys; assert 'pyarrow' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)
