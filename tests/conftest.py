import ctypes
import os
import sys
from types import SimpleNamespace

import pytest

COUNTER_API_NAME = b"vantrel.memory.concurrency_core.AtomicCounter._c_api.v1"
# The layout version each table is read with here (the headers' *_API_VERSION).
COUNTER_API_VERSION = 1


class TableHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("size", ctypes.c_uint32)]


def native_table(owner, capsule_name, version, prototypes):
    """The operations of the native table in `owner._c_api`, in slot order
    after the table's header (checked as a compiled client checks it), as
    ctypes functions named after `prototypes`."""
    get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
        ("PyCapsule_GetPointer", ctypes.pythonapi))

    class Table(ctypes.Structure):
        _fields_ = [("header", TableHeader), ("slots", ctypes.c_void_p * len(prototypes))]

    table = Table.from_address(get_pointer(owner._c_api, capsule_name))
    assert table.header.version == version
    assert table.header.size == ctypes.sizeof(Table)
    return SimpleNamespace(**{name: prototype(table.slots[i]) for i, (name, prototype) in enumerate(prototypes.items())})


@pytest.fixture(scope="session")
def counter_table():
    """The six native AtomicCounter operations for compiled callers, read
    from the class's capsule and called through ctypes. ctypes releases the
    interpreter lock around each call, as a compiled caller may."""
    from vantrel.memory.concurrency_core import AtomicCounter

    i64, obj = ctypes.c_int64, ctypes.py_object
    prototypes = {
        "_c_load": ctypes.CFUNCTYPE(i64, obj),
        "_c_store": ctypes.CFUNCTYPE(None, obj, i64),
        "_c_increment": ctypes.CFUNCTYPE(i64, obj, i64),
        "_c_decrement": ctypes.CFUNCTYPE(i64, obj, i64),
        "_c_compare_and_swap": ctypes.CFUNCTYPE(ctypes.c_int, obj, i64, i64),
        "_c_fetch_and_add": ctypes.CFUNCTYPE(i64, obj, i64),
    }
    return native_table(AtomicCounter, COUNTER_API_NAME, COUNTER_API_VERSION, prototypes)


@pytest.fixture
def frequent_switches():
    """Threads hand over the interpreter far more often than by default, so
    that operations of different threads interleave finely."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


AGGREGATOR_API_NAME = b"vantrel.monitoring.telemetry_counters.CounterAggregator._c_api.v1"
AGGREGATOR_API_VERSION = 1


@pytest.fixture(scope="session")
def aggregator_table():
    """The five native CounterAggregator operations for compiled callers, read
    from the class's capsule and called through ctypes with the interpreter
    lock held (they need it). A failure comes back as the Python exception the
    operation set."""
    from vantrel.monitoring.telemetry_counters import CounterAggregator

    obj, ssize = ctypes.py_object, ctypes.c_ssize_t
    prototypes = {
        "update": ctypes.PYFUNCTYPE(ctypes.c_int, obj, ssize, ctypes.c_double),
        "get_stats": ctypes.PYFUNCTYPE(obj, obj, ssize),
        "reset": ctypes.PYFUNCTYPE(ctypes.c_int, obj, ssize),
        "reset_all": ctypes.PYFUNCTYPE(ctypes.c_int, obj),
        "get_all_stats": ctypes.PYFUNCTYPE(obj, obj),
    }
    return native_table(CounterAggregator, AGGREGATOR_API_NAME, AGGREGATOR_API_VERSION, prototypes)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "no_sanitizer(reason): not run under tools/sanitize-run (VANTREL_SANITIZED set), for the reason given")


# Under the sanitizers every test runs several times slower; property tests
# keep their strategies but draw fewer examples there (the plain runs on every
# interpreter draw them all).
SANITIZED_MAX_EXAMPLES = 25


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("VANTREL_SANITIZED"):
        return
    from hypothesis import settings

    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker is not None:
            reason = marker.args[0] if marker.args else marker.kwargs.get("reason", "")
            item.add_marker(pytest.mark.skip(reason=f"not under the sanitizers: {reason}"))
        test = getattr(getattr(item, "obj", None), "__func__", getattr(item, "obj", None))
        chosen = getattr(test, "_hypothesis_internal_use_settings", None)
        if chosen is not None and chosen.max_examples > SANITIZED_MAX_EXAMPLES:
            test._hypothesis_internal_use_settings = settings(chosen, max_examples=SANITIZED_MAX_EXAMPLES)
