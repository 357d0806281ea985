"""The concurrency core's calls as single atomic steps when threads run in
parallel (a free-threaded interpreter with the GIL off: run this file with
PYTHON_GIL=0 so that no other module turns it back on). Each test races
threads on one object and ends in exact counts, an invariant that a torn call
would break, or references released exactly once. With a GIL they hold all
the same (each call then runs alone), and the import test is skipped."""

import sys
import sysconfig
import threading
import time

import pytest
from thread_runner import run_threads

from support import run_python
from vantrel.memory.concurrency_core import (
    AtomicCounter,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 4


def counted(work, rounds):
    """work() called `rounds` times; returns `rounds`."""
    for _ in range(rounds):
        work()
    return rounds


# ---------------------------------------------------------------- module --

@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build has a GIL to keep off")
def test_import_keeps_the_gil_off_without_a_warning():
    done = run_python("""
        import sys
        import vantrel.memory.concurrency_core
        print(sys._is_gil_enabled())
    """, env={"PYTHON_GIL": None})
    assert (done.stdout.split(), done.stderr) == (["False"], "")


# --------------------------------------------------------- AtomicCounter --

# (operation on a shared counter, its effect per call)
COUNTER_OPERATIONS = {
    "increment": (lambda c: c.increment(), 1),
    "increment by 3": (lambda c: c.increment(3), 3),
    "decrement": (lambda c: c.decrement(), -1),
    "fetch_and_add": (lambda c: c.fetch_and_add(5), 5),
    "compare_and_swap loop": (lambda c: cas_increment(c), 1),
}


def cas_increment(counter):
    while not counter.compare_and_swap(seen := counter.load(), seen + 1):
        pass


@pytest.mark.parametrize("operation", COUNTER_OPERATIONS)
def test_counter_operations_on_one_counter_lose_nothing(operation):
    call, step = COUNTER_OPERATIONS[operation]
    counter = AtomicCounter(7)
    rounds = run_threads(lambda _: counted(lambda: call(counter), 20_000), THREADS)
    assert counter.load() == 7 + step * sum(rounds)


def test_native_table_calls_without_the_interpreter_and_methods_add_up(counter_table):
    # ctypes calls the table with the thread detached (no GIL, no thread
    # state), as a compiled caller may; the methods run at the same time.
    counter = AtomicCounter()
    table = counter_table

    def work(index):
        seen = []
        for _ in range(5_000):
            if index % 2:
                seen.append(table._c_fetch_and_add(counter, 1))
                table._c_increment(counter, 3)
                table._c_decrement(counter, -2)
            else:
                seen.append(counter.fetch_and_add(1))
                counter.increment(3)
                counter.decrement(-2)
        return seen

    seen = run_threads(work, THREADS)
    assert counter.load() == THREADS * 5_000 * 6
    # Every step adds, so no two fetch_and_add calls return the same value.
    assert len({value for values in seen for value in values}) == THREADS * 5_000


# --------------------------------------------------- LockFreeStatistics --

def consistent(snapshot, size):
    """What every snapshot of statistics that only record_allocation(size)
    and reset ever changed shows, when each call is one step: the counts
    agree, the bytes are `size` each and the peaks are the counts (nothing
    was released, so the latest allocation raised them)."""
    n = snapshot["total_allocations"]
    return (snapshot["current_allocations"], snapshot["bucketed_allocations"], snapshot["bytes_allocated"],
            snapshot["peak_allocations"], snapshot["peak_bytes_allocated"]) == (n, n, n * size, n, n * size)


def race(checker, until_stopped, count=THREADS):
    """Runs checker() on one thread and until_stopped(stop) on `count` - 1
    others, which go on until the checker has returned (so the two overlap
    for the whole check however busy the machine is). Returns the checker's
    result and the others' results."""
    stop = threading.Event()

    def work(index):
        if index > 0:
            return until_stopped(stop)
        try:
            return checker()
        finally:
            stop.set()

    results = run_threads(work, count)
    return results[0], results[1:]


def recorder(stats, size, resets=False):
    """until_stopped for `race`: record_allocation(size) until stopped (with
    a reset every 500 calls if `resets`); returns the number of calls."""

    def record(stop):
        calls = 0
        while not stop.is_set():
            stats.record_allocation(size)
            calls += 1
            if resets and calls % 500 == 0:
                stats.reset()
        return calls

    return record


@pytest.mark.parametrize("resets", [False, True], ids=["recording", "recording and resetting"])
def test_snapshots_never_see_half_of_an_allocation(resets):
    stats = LockFreeStatistics()

    def read():
        return [snapshot for snapshot in (stats.get_snapshot() for _ in range(10_000))
                if not consistent(snapshot, 64)]

    torn, calls = race(read, recorder(stats, 64, resets))
    assert torn == []
    assert consistent(stats.get_snapshot(), 64)
    if not resets:
        assert stats.total_allocations.load() == sum(calls)


def figure_reader(stats):
    def read(stop):
        seen = set()
        while not stop.is_set():
            seen.add(stats.total_allocations.load())
        return seen

    return read


@pytest.mark.parametrize("use", ["read", "record"])
def test_replaced_figures_are_never_used_after_their_release(use):
    # A figure slot is read (by the getter, or by record_allocation's native
    # path) only where the setter cannot release it meanwhile. Replaced
    # figures are freed at once, and their memory goes to counters holding a
    # marker that no figure reaches: a late use would show in the markers, or
    # as a marker read through the slot.
    stats = LockFreeStatistics()
    marker = -(2**62)

    def replace():
        markers = []
        for _ in range(50_000):
            stats.total_allocations = AtomicCounter()
            stats.bytes_allocated = AtomicCounter()
            markers += [AtomicCounter(marker), AtomicCounter(marker)]
        return [m.load() for m in markers if m.load() != marker]

    damaged, others = race(replace, figure_reader(stats) if use == "read" else recorder(stats, 8))
    assert damaged == []
    if use == "read":
        assert all(marker not in seen for seen in others)
    else:  # the figures never replaced count exactly
        assert stats.current_allocations.load() == stats.bucketed_allocations.load() == sum(others)


def test_figures_set_by_racing_threads_are_each_released_once():
    # Two setters racing on one slot must not both release the same old
    # figure (and leak the other's new one).
    pool = [AtomicCounter() for _ in range(8)]
    before = [sys.getrefcount(figure) for figure in pool]
    stats = LockFreeStatistics()

    def work(index):
        for i in range(20_000):
            figure = pool[(index + i) % len(pool)]
            stats.peak_allocations = figure
            stats.bytes_reserved = figure
            stats.peak_allocations.load()
            del stats.bytes_reserved

    run_threads(work, THREADS)
    stats.peak_allocations = None
    assert [sys.getrefcount(figure) for figure in pool] == before


class Released(AtomicCounter):
    """A figure that counts its own release in a shared counter."""

    releases = AtomicCounter()

    def __del__(self):
        Released.releases.increment()


def test_replaced_python_figures_are_released_exactly_once_while_recording():
    # The slow path calls a replaced figure's methods on a strong reference:
    # a figure replaced meanwhile lives until that call returns, then goes.
    stats = LockFreeStatistics()
    made = AtomicCounter()
    Released.releases.store(0)

    def work(index):
        for _ in range(3_000):
            if index == 0:
                stats.total_allocations = Released()
                made.increment()
            else:
                stats.record_allocation(16)
                stats.record_deallocation(16)

    run_threads(work, THREADS)
    stats.total_allocations = AtomicCounter()
    assert Released.releases.load() == made.load()
    assert (stats.current_allocations.load(), stats.bytes_allocated.load()) == (0, 0)
    assert stats.total_deallocations.load() == (THREADS - 1) * 3_000


def test_subclass_peaks_through_an_override_stay_exact():
    # The override (Python code the call runs) calls back into the
    # instance's own method: no lock of the instance may be held meanwhile.
    class Statistics(LockFreeStatistics):
        def _update_peaks(self, current_allocs, current_bytes):
            super()._update_peaks(current_allocs, current_bytes)

    stats = Statistics()
    rounds = run_threads(lambda _: counted(lambda: stats.record_allocation(3), 1_000), THREADS)
    n = sum(rounds)
    assert (stats.total_allocations.load(), stats.peak_allocations.load(), stats.peak_bytes_allocated.load()) == (
        n, n, 3 * n)


# ------------------------------------------------------ PerformanceTimer --

def test_shared_timer_reads_only_starts_that_were_stored(monkeypatch):
    # Each thread reads its own clock: a start stored by any thread is one of
    # the readings, so every elapsed time is a difference of two of them.
    readings = [0x5555_5555_5555_5555 - index for index in range(THREADS)] + [0x2AAA_AAAA_AAAA_AAAA]
    local = threading.local()
    monkeypatch.setattr(time, "perf_counter_ns", lambda: local.now)
    timer = PerformanceTimer()
    local.now = readings[-1]
    timer.start()
    possible = {now - start for now in readings for start in readings}

    def work(index):
        odd = []
        for i in range(5_000):
            local.now = readings[index] if i % 2 else readings[-1]
            timer.start()
            elapsed = timer.elapsed_ns()
            if elapsed not in possible:
                odd.append(elapsed)
        return odd

    assert all(odd == [] for odd in run_threads(work, THREADS))


# ------------------------------------------------ AtomicPointer, the stack --

class Item:
    """An object handed to a container; counts its releases."""

    __slots__ = ("owner",)
    releases = AtomicCounter()

    def __init__(self, owner):
        self.owner = owner

    def __del__(self):
        Item.releases.increment()


@pytest.fixture
def items():
    Item.releases.store(0)
    return Item


def test_pointer_stores_and_swaps_release_every_object_once(items):
    cell = AtomicPointer()
    rounds = 5_000

    def work(index):
        swaps = 0
        for _ in range(rounds):
            if index % 2:
                cell.store(items(index))
            else:
                seen = cell.load()
                assert seen is None or isinstance(seen, Item)
                swaps += cell.compare_and_swap(seen, items(index))
        return swaps

    swaps = run_threads(work, THREADS)
    stores = rounds * (THREADS // 2)
    assert cell.get_version() == stores + sum(swaps)
    cell.store(None)
    made = stores + rounds * (THREADS - THREADS // 2)
    assert Item.releases.load() == made


def test_stack_hands_over_each_item_once_and_size_stays_within_the_chain(items):
    stack = LockFreeStack()
    per_pusher, pushers = 10_000, THREADS // 2
    total = per_pusher * pushers
    popped = AtomicCounter()

    def work(index):
        if index < pushers:
            for i in range(per_pusher):
                stack.push((index, i))
                assert 0 <= stack.size() <= total
            return []
        taken = []
        while popped.load() < total:
            item = stack.pop()
            size = stack.size()
            assert 0 <= size <= total
            if item is not None:
                taken.append(item)
                popped.increment()
        return taken

    results = run_threads(work, THREADS)
    taken = [item for part in results for item in part]
    assert sorted(taken) == [(t, i) for t in range(pushers) for i in range(per_pusher)]
    assert (stack.size(), stack.is_empty(), stack.pop()) == (0, True, None)


def test_stack_releases_every_item_once(items):
    stack = LockFreeStack()

    def work(index):
        for _ in range(5_000):
            stack.push(items(index))
            stack.push(items(index))
            stack.pop()

    run_threads(work, THREADS)
    left = stack.size()
    assert left == THREADS * 5_000
    del stack
    assert Item.releases.load() == 2 * THREADS * 5_000
