"""Leak gate: no public callable of any native module keeps memory or a
reference on its success path or any error path, and a native object gives
up what it holds when it goes. Rows: gate_table.LEAK_ROWS, CONTENT_ROWS."""

import ctypes
import gc
import inspect
import os
import pickle
import sys
import tracemalloc
import weakref

import pytest

import gate_table as table
from support import run_python

# Bytes a loop may end up with for reasons of the interpreter's own (caches
# filled on first use); any per-call leak of an object is many times larger.
TRACED_SLACK = 8192
NATIVE_SLACK = 48 * 1024
# Under the sanitizers (tools/sanitize-run) tracemalloc keeps the traces of
# natively constructed GC objects that LeakSanitizer confirms were freed, so
# there only the reference counts are checked.
SANITIZED = bool(os.environ.get("VANTREL_SANITIZED"))
# A kept reference shows after a single call; the long loops are for the
# memory checks, which the sanitized run leaves out.
CALLS = 200 if SANITIZED else 2000
WARM_UP = 50 if SANITIZED else 500


def _native_heap_reader():
    """Bytes in use on the C heap (glibc), which sees the modules' own
    allocations (tree and stack nodes) that tracemalloc does not; None when
    unavailable or when a sanitizer owns the heap."""
    if SANITIZED or not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    mallinfo2.restype = MallInfo2
    return lambda: mallinfo2().uordblks + mallinfo2().hblkhd


native_heap = _native_heap_reader()


def _arity_paths(key, make):
    """Too many positional arguments and an unknown keyword, on the real
    callable the row's success path calls (skipped for wrapper closures)."""
    function, args, kwargs = make()
    name = key.rpartition(".")[2]
    if key.endswith("=") or getattr(function, "__name__", None) != name:
        return []
    signature = table.signature_of(function)
    if signature is None:
        return []
    kinds = [p.kind for p in signature.parameters.values()]
    paths = []
    if inspect.Parameter.VAR_POSITIONAL not in kinds:
        positional = sum(k in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
                         for k in kinds)
        paths.append(("extra-positional", lambda: (function, (table.BIG,) * (positional + 1), {})))
    if inspect.Parameter.VAR_KEYWORD not in kinds:
        paths.append(("unknown-keyword", lambda: (function, args, {**kwargs, "no_such_keyword": table.BIG})))
    return paths


def _shared(obj):
    """Objects the whole interpreter shares (None, bools, the cached small
    ints), whose counts move with any code anywhere."""
    return obj is None or type(obj) is bool or (type(obj) is int and -5 <= obj <= 256)


def _counts_references(obj):
    """Whether a reference taken to `obj` shows in its count. It does not for
    immortal objects, whose count stays fixed: on the free-threaded build
    every constant of compiled code (the ints, floats, strings and tuples
    written in the rows), on 3.12 and later the interned strings. A kept
    reference to one of those can never show."""
    before = sys.getrefcount(obj)
    holder = [obj]
    after = sys.getrefcount(obj)
    del holder
    return after != before


# Types whose instances the rows may hand in as immortal constants and of
# which an equal copy serves the callable alike.
_VALUE_TYPES = (int, float, complex, str, bytes, tuple, frozenset)


def _mortal(obj):
    """`obj`, or where its count cannot move, an equal copy of it made at run
    time, whose count does: the leak gate then watches the copy. Objects the
    interpreter keeps as single instances (the empty string, one-character
    strings) stay as they are and unwatched."""
    if _shared(obj) or type(obj) not in _VALUE_TYPES or _counts_references(obj):
        return obj
    return pickle.loads(pickle.dumps(obj))


def _clear_lookup_cache():
    """Empties the interpreter's attribute lookup cache. Its entries own the
    names they were looked up by; a name the modules make afresh for a lookup
    (PyObject_GetAttrString, as for a private lock's methods) stays alive in
    its entry until another lookup takes the entry, which the name's address
    chooses. With mimalloc (the free-threaded build) a new name rarely takes
    the address of one just freed, so up to one name per entry stays, which
    tracemalloc would count as kept by the loop."""
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()


def _params():
    for key, paths in table.LEAK_ROWS.items():
        for index, (error, make) in enumerate(paths):
            label = error.__name__ if error else "ok"
            yield pytest.param(make, error, min(table.LEAK_CALLS.get(key, CALLS), CALLS), id=f"{key}[{index}-{label}]")
        first_ok = next((make for error, make in paths if error is None), None)
        if first_ok is not None:
            for label, make in _arity_paths(key, first_ok):
                yield pytest.param(make, TypeError, CALLS, id=f"{key}[{label}]")


def test_every_public_callable_has_a_row():
    missing = sorted(set(table.all_public_callables()) - set(table.LEAK_ROWS))
    assert not missing, f"add rows to gate_table.LEAK_ROWS for: {missing}"
    assert all(any(error is None for error, _ in paths) for paths in table.LEAK_ROWS.values())


@pytest.mark.parametrize(("make", "error", "calls"), list(_params()))
def test_repeated_calls_keep_no_memory_and_no_reference(make, error, calls):
    function, args, kwargs = make()
    args = tuple(_mortal(o) for o in args)
    kwargs = {name: _mortal(o) for name, o in kwargs.items()}

    def once():
        try:
            function(*args, **kwargs)
        except BaseException as raised:
            if error is None or not isinstance(raised, error):
                raise
        else:
            if error is not None:
                pytest.fail(f"{error.__name__} not raised")

    for _ in range(min(WARM_UP, calls)):
        once()
    watched = [o for o in (*args, *kwargs.values()) if not _shared(o) and _counts_references(o)]
    counts = [sys.getrefcount(o) for o in watched]
    _clear_lookup_cache()
    gc.collect()
    native_before = native_heap() if native_heap else 0
    tracemalloc.start()
    try:
        # The free-threaded collector keeps four 2 KiB chunks of its work
        # stack per thread for the next collection. One that needs more
        # takes those and allocates more, and the cache takes back the last
        # used, the new ones, while the old ones are freed: a collection while
        # tracing leaves 8 KiB of traced chunks in place of untraced ones. It
        # happens in every collection once a container holds over a thousand
        # tracked objects (pytest's list of a large session does). With one
        # collection before the baseline, the chunks kept are traced ones in
        # both measurements.
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(calls):
            once()
        _clear_lookup_cache()
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    native_growth = native_heap() - native_before if native_heap else 0
    assert [sys.getrefcount(o) for o in watched] == counts, "an argument's reference count changed"
    if not SANITIZED:
        assert traced_growth < TRACED_SLACK, f"{traced_growth} bytes kept after {calls} calls"
    assert native_growth < NATIVE_SLACK, f"{native_growth} bytes of C heap kept after {calls} calls"


def _content_classes():
    for key in sorted(table.CONTENT_ROWS):
        module, _, name = key.partition(".")
        cls = getattr(sys.modules[next(m for m in table.native_modules() if m.endswith("." + module))], name)
        for variant, suffix in ((cls, ""), (type("Sub" + name, (cls,), {}), "-subclass")):
            for cyclic in (False, True):
                marks = ()
                if cyclic and key in table.CYCLES_NOT_COLLECTED:
                    marks = pytest.mark.xfail(reason=table.CYCLES_NOT_COLLECTED[key], strict=False)
                yield pytest.param(variant, table.CONTENT_ROWS[key], cyclic, marks=marks,
                                   id=key + suffix + ("-cycle-through-content" if cyclic else ""))


def _link_back(payloads, owner):
    for payload in payloads:
        payload.owner = owner


@pytest.mark.parametrize(("cls", "fill", "cyclic"), list(_content_classes()))
def test_destroying_an_instance_releases_its_content(cls, fill, cyclic):
    items = [table.Payload() for _ in range(20)]
    owner, held = fill(cls, items)
    if cyclic:
        _link_back(held, owner)
    refs = [weakref.ref(payload) for payload in held]
    owner_ref = weakref.ref(owner) if hasattr(owner, "__weakref__") else None
    del owner, items, held
    gc.collect()
    assert [r() for r in refs if r() is not None] == []
    assert owner_ref is None or owner_ref() is None


# The collector clears the objects of a garbage cycle one after another, and
# releasing what one of them held can run code that still reaches another one
# (a finaliser of an object outside the cycle). An object already cleared then
# raises like one whose attributes were deleted, and never crashes.
CLEARED_CALLS = {
    "concurrency_core.AtomicPointer": ("load()", "store(1)", "get_version()"),
    "concurrency_core.LockFreeStack": ("push(1)", "pop()", "size()"),
    "concurrency_core.LockFreeStatistics": ("record_allocation(8)", "record_deallocation(8)", "_update_peaks(1, 8)",
                                            "get_snapshot()", "reset()"),
    "block_index.FastRedBlackTree": ("insert(8, MemoryBlock(0, 8))", "remove_ge(8)", "get_stats()"),
}


@pytest.mark.parametrize("key", sorted(CLEARED_CALLS))
def test_an_instance_the_collector_cleared_raises_instead_of_crashing(key):
    module, name = key.split(".")
    calls = "".join(f"""
        try:
            target.{call}
        except AttributeError:
            pass""" for call in CLEARED_CALLS[key])
    run_python(f"""
        import ctypes
        from vantrel.memory.memory_block import MemoryBlock
        from vantrel.{'memory'}.{module} import {name}
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        Py_tp_clear = 51
        target = {name}()
        if clear_slot := get_slot({name}, Py_tp_clear):  # a class without one is never cleared
            assert ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(clear_slot)(target) == 0
        {calls}
        """)
