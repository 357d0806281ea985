"""The module as a whole: its attributes and the capsule through which
compiled callers reach AtomicCounter. Import behaviour is tested for every
module in test_layer_import.py."""

import ctypes
import logging
import threading
import time
import typing

import pytest

import vantrel.memory.concurrency_core as core

MODULE = "vantrel.memory.concurrency_core"


def test_attributes_in_the_order_the_module_body_creates_them():
    public = [name for name in vars(core) if not (name.startswith("__") and name.endswith("__"))]
    assert public == ["threading", "time", "Optional", "TypeVar", "Generic", "AtomicCounter", "AtomicPointer",
                      "LockFreeStack", "LockFreeStatistics", "PerformanceTimer", "AtomicCounterWrapper", "logging",
                      "logger", "KILN_ATOMICS_AVAILABLE"]
    assert list(vars(core))[-1] == "__build_token__"
    assert core.threading is threading and core.time is time and core.logging is logging
    assert (core.Optional, core.TypeVar, core.Generic) == (typing.Optional, typing.TypeVar, typing.Generic)
    assert core.logger is logging.getLogger(MODULE)
    assert core.KILN_ATOMICS_AVAILABLE is True
    assert core.__build_token__ == "m5-slab-header-stats-2026-06-09"


def test_module_docstring_describes_each_class_strategy():
    doc = core.__doc__
    for name in ("AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics"):
        assert name in doc


CAPSULE_NAME = b"vantrel.memory.concurrency_core.AtomicCounter._c_api.v1"


def test_native_table_is_published_in_a_named_capsule():
    api = ctypes.pythonapi
    is_valid = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_char_p)(("PyCapsule_IsValid", api))
    get_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", api))
    get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(("PyCapsule_GetPointer", api))
    import_capsule = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)(("PyCapsule_Import", api))
    capsule = core.AtomicCounter._c_api
    assert type(capsule).__name__ == "PyCapsule"
    assert is_valid(capsule, CAPSULE_NAME) == 1
    assert is_valid(capsule, b"vantrel.memory.concurrency_core.AtomicCounter") == 0
    assert get_name(capsule) == CAPSULE_NAME
    assert get_pointer(capsule, CAPSULE_NAME) is not None
    # A client of the unversioned table imported it by its path and would read
    # the table header as its first operation: the capsule check refuses it.
    with pytest.raises(AttributeError, match="is not valid"):
        import_capsule(b"vantrel.memory.concurrency_core.AtomicCounter._c_api", 0)


def test_native_table_works_on_the_counter_cell(counter_table):
    t = counter_table
    counter = core.AtomicCounter(10)
    assert t._c_load(counter) == 10
    assert t._c_increment(counter, 5) == 15 and counter.load() == 15
    assert t._c_decrement(counter, 20) == -5
    assert t._c_fetch_and_add(counter, 7) == -5 and counter.load() == 2
    assert t._c_compare_and_swap(counter, 3, 9) == 0 and counter.load() == 2
    assert t._c_compare_and_swap(counter, 2, 9) == 1 and counter.load() == 9
    t._c_store(counter, 2**63 - 1)
    assert t._c_increment(counter, 1) == -(2**63)

    class Sub(core.AtomicCounter):
        pass

    sub = Sub(4)
    assert t._c_increment(sub, 1) == 5 and sub.load() == 5
