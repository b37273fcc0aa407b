"""Borrow flags, the interpreter lock and the panic exception.

The probe's Holder carries the borrow flag every object of the module has;
`hold(exclusive)` takes it and keeps it without the interpreter lock until
`let_go()` is called, the way Database.sql holds its Database while the
engine runs. `fault` throws a C++ exception inside a call, as an engine fault
would.
"""

import threading

import pytest

import _quivra_sdk


class Held:
    """Runs holder.hold(exclusive) in a second thread until the block ends."""

    def __init__(self, holder, exclusive):
        self.holder = holder
        self.errors = []
        self.thread = threading.Thread(target=self._run, args=(exclusive,))

    def _run(self, exclusive):
        try:
            self.holder.hold(exclusive)
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            self.errors.append(e)

    def __enter__(self):
        self.thread.start()
        self.holder.wait_held()
        return self

    def __exit__(self, *exc):
        self.holder.let_go()
        self.thread.join()
        assert self.errors == []


def panic_type(probe):
    try:
        probe.fault("probe")
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("fault did not raise")


@pytest.mark.parametrize(
    "held_exclusive, call, outcome",
    [
        (True, "shared", "Already mutably borrowed"),
        (True, "exclusive", "Already borrowed"),
        (False, "shared", True),
        (False, "exclusive", "Already borrowed"),
    ],
)
def test_conflicting_use_fails_at_once(probe, held_exclusive, call, outcome):
    holder = probe.holder()
    with Held(holder, held_exclusive):
        if outcome is True:
            assert getattr(holder, call)() is True
        else:
            with pytest.raises(RuntimeError) as caught:
                getattr(holder, call)()
            assert str(caught.value) == outcome
    # Given back when the holding call returned.
    assert holder.exclusive() is True and holder.shared() is True


def test_table_style_conflict_raises_the_panic_exception(probe):
    holder = probe.holder()
    with Held(holder, True):
        with pytest.raises(panic_type(probe)) as caught:
            holder.as_table()
        assert str(caught.value).startswith("Already borrowed")
    assert holder.as_table() is True


def test_two_objects_do_not_conflict(probe):
    first, second = probe.holder(), probe.holder()
    with Held(first, True):
        assert second.exclusive() is True


def test_a_failed_call_gives_its_use_back(probe):
    holder = probe.holder()
    with pytest.raises(TypeError):
        holder.hold("yes")
    assert holder.exclusive() is True


@pytest.mark.parametrize("released", [False, True])
def test_engine_faults_become_the_panic_exception(probe, released):
    with pytest.raises(BaseException) as caught:
        probe.fault("broken invariant", released=released)
    panic = type(caught.value)
    assert str(caught.value) == "broken invariant"
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException"
    assert not hasattr(_quivra_sdk, panic.__name__)
    # The interpreter is still usable from this thread afterwards (the lock was
    # taken back when the fault left the released section).
    assert probe.search("q")["query"] == "q"


def test_panic_is_not_caught_by_except_exception(probe):
    caught = []
    try:
        try:
            probe.fault("x")
        except Exception:  # noqa: BLE001 - must not catch the panic
            caught.append("exception")
    except BaseException:  # noqa: BLE001
        caught.append("base")
    assert caught == ["base"]
