"""The aggregator as compiled code sees it: the native table behind the
capsule, the record array, saturating counts and allocation-free updates."""

import ctypes
import math
import sys
import tracemalloc

import pytest

from vantrel.monitoring.telemetry_counters import CounterAggregator

CAPSULE_NAME = b"vantrel.monitoring.telemetry_counters.CounterAggregator._c_api.v1"
COUNT_LIMIT = 2**64 - 1


class CounterRecord(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint64), ("dropped", ctypes.c_uint64), ("shift", ctypes.c_double),
                ("shifted_sum", ctypes.c_double), ("shifted_sum_sq", ctypes.c_double),
                ("running_mean", ctypes.c_double), ("running_variance", ctypes.c_double),
                ("min", ctypes.c_double), ("max", ctypes.c_double)]


def records_of(aggregator, num_counters):
    """The aggregator's record array, read in place: its address is the first
    field after the object header."""
    address = ctypes.c_void_p.from_address(id(aggregator) + object.__basicsize__).value
    return (CounterRecord * num_counters).from_address(address)


# ---------------------------------------------------------------------------
# The capsule and the table


def test_native_table_is_published_in_a_named_capsule():
    api = ctypes.pythonapi
    is_valid = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_char_p)(("PyCapsule_IsValid", api))
    get_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(("PyCapsule_GetPointer", api))
    import_capsule = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)(("PyCapsule_Import", api))
    capsule = CounterAggregator._c_api
    assert type(capsule).__name__ == "PyCapsule"
    assert is_valid(capsule, CAPSULE_NAME) == 1
    assert is_valid(capsule, b"vantrel.monitoring.telemetry_counters.CounterAggregator") == 0
    assert get_pointer(capsule, CAPSULE_NAME) is not None
    # A client of the unversioned table imported it by its path and would read
    # the table header as its first operation: the capsule check refuses it.
    with pytest.raises(AttributeError, match="is not valid"):
        import_capsule(b"vantrel.monitoring.telemetry_counters.CounterAggregator._c_api", 0)


def test_native_table_drives_the_counters(aggregator_table):
    t = aggregator_table
    a = CounterAggregator(4)
    for x in (1.0, 2.0, 3.0, 4.0):
        assert t.update(a, 3, x) == 0
    assert t.update(a, 0, math.nan) == 0
    assert t.get_stats(a, 3) == a.get_stats(3)
    assert a.get_stats(3)["variance"] == 1.25
    assert t.get_all_stats(a) == a.get_all_stats() and [i for i, _ in a.get_all_stats()] == [0, 3]
    assert t.reset(a, 3) == 0 and a.get_stats(3)["count"] == 0
    assert t.reset_all(a) == 0 and a.get_all_stats() == []


@pytest.mark.parametrize("counter_id", [4, -1, sys.maxsize, -sys.maxsize - 1])
def test_native_table_reports_bad_ids_with_the_methods_message(aggregator_table, counter_id):
    t = aggregator_table
    a = CounterAggregator(4)
    message = f"Counter ID {counter_id} out of range [0, 4)"
    for call in (lambda: t.update(a, counter_id, 1.0), lambda: t.get_stats(a, counter_id),
                 lambda: t.reset(a, counter_id)):
        with pytest.raises(IndexError) as caught:
            call()
        assert str(caught.value) == message
    assert a.get_all_stats() == []


def test_native_table_calls_python_overrides(aggregator_table):
    t = aggregator_table
    calls = []

    class Recording(CounterAggregator):
        def update(self, counter_id, value):
            calls.append(("update", counter_id, value))
            super().update(counter_id, value * 10)

        def get_stats(self, counter_id):
            calls.append(("get_stats", counter_id))
            return {"mean": super().get_stats(counter_id)["mean"]}

        def reset(self, counter_id):
            calls.append(("reset", counter_id))

        def reset_all(self):
            calls.append(("reset_all",))

    a = Recording(3)
    t.update(a, 2, 1.5)
    assert t.get_stats(a, 2) == {"mean": 15.0}
    t.reset(a, 2)
    t.reset_all(a)
    assert t.get_all_stats(a) == [(2, {"mean": 15.0})]
    assert calls == [("update", 2, 1.5), ("get_stats", 2), ("reset", 2), ("reset_all",), ("get_stats", 2)]
    assert [type(arg) for arg in calls[0][1:]] == [int, float]


def test_native_table_checks_what_overrides_return(aggregator_table):
    t = aggregator_table

    class Wrong(CounterAggregator):
        def get_stats(self, counter_id):
            return [counter_id]

        def get_all_stats(self):
            return (1, 2)

    a = Wrong(2)
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        t.get_stats(a, 0)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        t.get_all_stats(a)

    class Plain(CounterAggregator):
        pass

    b = Plain(2)
    t.update(b, 1, 2.0)
    assert t.get_stats(b, 1)["mean"] == 2.0
    with pytest.raises(IndexError, match=r"^Counter ID 2 out of range \[0, 2\)$"):
        t.update(b, 2, 1.0)


# ---------------------------------------------------------------------------
# The record array


def test_records_form_one_array_in_the_documented_layout():
    a = CounterAggregator(3)
    records = records_of(a, 3)
    assert ctypes.sizeof(CounterRecord) == 72
    assert (records[1].min, records[1].max, records[1].count) == (math.inf, -math.inf, 0)
    a.update(1, 4.0)
    a.update(1, 6.0)
    a.update(2, math.inf)
    r = records[1]
    assert (r.count, r.dropped, r.shift, r.shifted_sum, r.shifted_sum_sq) == (2, 0, 4.0, 2.0, 4.0)
    assert (r.running_mean, r.running_variance, r.min, r.max) == (5.0, 1.0, 4.0, 6.0)
    assert records[2].dropped == 1 and records[0].count == 0


def test_counts_saturate_instead_of_wrapping():
    a = CounterAggregator(2)
    a.update(0, 2.0)
    a.update(0, 4.0)
    records = records_of(a, 2)
    records[0].count = COUNT_LIMIT - 1
    records[1].dropped = COUNT_LIMIT - 1
    for _ in range(3):
        a.update(0, 3.0)
        a.update(1, math.nan)
    stats = a.get_stats(0)
    assert stats["count"] == COUNT_LIMIT
    assert math.isfinite(stats["mean"]) and stats["min"] == 2.0 and stats["max"] == 4.0
    assert a.get_stats(1)["dropped"] == COUNT_LIMIT
    assert records[0].running_mean == records[0].running_mean  # no division by a wrapped zero
    assert math.isfinite(records[0].running_variance)


# ---------------------------------------------------------------------------
# Allocation


def traced_passes(pairs, call):
    """Net and peak traced memory over five passes of call(id, value); the
    iterators exist before tracing starts, so the loop allocates nothing."""
    passes = [iter(pairs) for _ in range(5)]
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        for items in passes:
            for counter_id, value in items:
                call(counter_id, value)
        after, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return after - before, peak - before


def test_update_allocates_nothing():
    a = CounterAggregator(8)
    pairs = [(i % 8, float(i) * 0.25) for i in range(20_000)]
    traced_passes(pairs, a.update)  # warms up the interpreter's caches and tracemalloc

    def nothing(counter_id, value):
        pass

    _, baseline_peak = traced_passes(pairs, nothing)  # the measurement's own result tuple
    net, peak = traced_passes(pairs, a.update)
    # 100 000 updates: nothing kept, and no block beyond the baseline ever
    # live at once.
    assert net == 0 and peak <= baseline_peak
    assert a.get_stats(0)["count"] == 10 * 2500
    # The same measurement does see an allocating call.
    net, peak = traced_passes(pairs[:100], lambda counter_id, value: a.get_stats(counter_id))
    assert peak > baseline_peak


def test_results_and_errors_leave_no_references_behind():
    a = CounterAggregator(4)
    a.update(1, 2.0)
    a.update(3, math.nan)
    tracemalloc.start()
    try:
        for _ in range(3):
            a.get_all_stats()
            with pytest.raises(IndexError):
                a.get_stats(2**80)
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(2000):
            a.get_all_stats()
            a.get_stats(1)
            try:
                a.update(-1, 1.0)
            except IndexError:
                pass
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 4096
