"""Thread gate: every stateful native class driven from 8 threads at once with
mixed operations and a tiny switch interval, then checked: exact counts,
nothing lost or duplicated, a valid tree.

Adding a class: write a function `stress_<name>()` below and add it to
STRESS_ROWS under the class key ("<module>.<Class>"), or list the class in
gate_table.UNSTRESSED with the reason it needs no stress test.
"""

import math
from collections import Counter

import pytest
from thread_runner import run_threads

import gate_table as table
from exit_scenarios import FORCED_UNWIND_AT_EXIT, FORCED_UNWIND_UNDER_ASAN
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.concurrency_core import AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics
from vantrel.memory.memory_block import MemoryBlock
from vantrel.monitoring.telemetry_counters import CounterAggregator

THREADS = 8
ROUNDS = 20_000  # per thread; the tree, slower per operation, takes a quarter


def stress_atomic_counter(rounds=ROUNDS * 4):
    counter = AtomicCounter(-5)
    handed_out = AtomicCounter()

    def work(index):
        tickets = []
        for i in range(rounds):
            counter.increment(index + 1)
            counter.decrement()
            counter.fetch_and_add(-index)
            while True:
                seen = counter.load()
                if counter.compare_and_swap(seen, seen + 2):
                    break
            tickets.append(handed_out.fetch_and_add(1))
        return tickets

    tickets = run_threads(work, THREADS)
    assert counter.load() == -5 + THREADS * rounds * 2
    assert sorted(t for batch in tickets for t in batch) == list(range(THREADS * rounds))


def stress_atomic_pointer(rounds=ROUNDS * 4):
    start = 10_000  # ints above the shared small ones, so each value is its own object
    cell = AtomicPointer(start)
    version = cell.get_version()

    def work(index):
        wins = 0
        for i in range(rounds):
            seen = cell.load()
            if cell.compare_and_swap(seen, seen + 1):
                wins += 1
            if i % 50 == 0:
                cell.compare_and_swap(object(), object())  # never matches
        return wins

    wins = sum(run_threads(work, THREADS))
    assert cell.load() == start + wins
    assert cell.get_version() - version == wins


def stress_lock_free_stack(rounds=ROUNDS):
    stack = LockFreeStack()

    def work(index):
        taken = []
        for i in range(rounds):
            stack.push((index, i))
            if i % 3:
                item = stack.pop()
                if item is not None:
                    taken.append(item)
            assert stack.size() >= 0
        return taken

    taken = [item for batch in run_threads(work, THREADS) for item in batch]
    rest = []
    while not stack.is_empty():
        rest.append(stack.pop())
    everything = Counter(taken + rest)
    assert everything == Counter((t, i) for t in range(THREADS) for i in range(rounds))
    assert stack.size() == 0 and stack.pop() is None


def stress_lock_free_statistics(rounds=ROUNDS):
    stats = LockFreeStatistics()

    def work(index):
        for i in range(rounds):
            size = 64 * (index + 1)
            stats.record_allocation(size, i % 2 == 0, 8, 10)
            if i % 4 == 3:
                stats.get_snapshot()
            stats.record_deallocation(size, 5)
        for i in range(10):
            stats.record_allocation(index + 1)

    run_threads(work, THREADS)
    snap = stats.get_snapshot()
    assert snap["total_allocations"] == THREADS * (rounds + 10)
    assert snap["total_deallocations"] == THREADS * rounds
    assert snap["current_allocations"] == THREADS * 10
    assert snap["bytes_allocated"] == sum(range(1, THREADS + 1)) * 10
    assert snap["bucketed_allocations"] == THREADS * (rounds // 2 + 10)
    assert snap["fallback_allocations"] == THREADS * (rounds - rounds // 2)
    assert snap["alignment_padding_bytes"] == THREADS * rounds * 8
    assert THREADS * 10 <= snap["peak_allocations"] <= THREADS * (rounds + 10)
    assert snap["peak_bytes_allocated"] >= snap["bytes_allocated"]


def stress_fast_red_black_tree(rounds=ROUNDS // 4):
    tree = FastRedBlackTree(sample_rate=7)

    def work(index):
        taken = []
        for i in range(rounds):
            size = (i * 31 + index * 7) % 97
            block = MemoryBlock(index * rounds + i, size)
            tree.insert(size, block)
            step = i % 4
            if step == 0:
                got_size, got = tree.remove_ge((i * 13) % 97)
                if got is not None:
                    assert got_size >= (i * 13) % 97 and got.size == got_size
                    taken.append(got)
            elif step == 1 and tree.delete(size, block):
                taken.append(block)
            elif step == 2:
                found = tree.find_best_fit(size)
                assert found is None or found.size >= size
            else:
                assert all(b.size == size for b in tree.find_all_exact(size))
        return taken

    taken = [b for batch in run_threads(work, THREADS) for b in batch]
    stats = tree.get_stats()
    tree._check_invariants()
    assert stats["node_count"] <= tree.size() == len(tree)
    distribution = tree.get_size_distribution()
    assert sum(distribution.values()) == tree.size()
    if stats["node_count"]:
        assert stats["height"] <= 2 * math.log2(stats["node_count"] + 1) + 1
    rest = []
    while tree:
        got_size, block = tree.remove_ge(0)
        assert block is not None and block.size == got_size
        rest.append(block)
    addresses = Counter(b.address for b in taken + rest)
    assert addresses == Counter(range(THREADS * rounds)), "a block was lost or handed out twice"


def stress_counter_aggregator(rounds=ROUNDS):
    counters = 16
    aggregator = CounterAggregator(counters)

    def work(index):
        for i in range(rounds):
            slot = (index + i) % counters
            aggregator.update(slot, float(slot))          # every value of a slot is the same
            if i % 10 == 0:
                aggregator.update(slot, math.nan)         # rejected, counted as dropped
            if i % 100 == 0:
                aggregator.get_all_stats()

    run_threads(work, THREADS)
    updates, drops = Counter(), Counter()
    for index in range(THREADS):
        for i in range(rounds):
            slot = (index + i) % counters
            updates[slot] += 1
            drops[slot] += i % 10 == 0
    for slot in range(counters):
        stats = aggregator.get_stats(slot)
        assert (stats["count"], stats["dropped"]) == (updates[slot], drops[slot])
        assert stats["mean"] == stats["min"] == stats["max"] == float(slot)
        assert stats["variance"] == 0.0
    assert [slot for slot, _ in aggregator.get_all_stats()] == list(range(counters))


STRESS_ROWS = {
    "concurrency_core.AtomicCounter": stress_atomic_counter,
    "concurrency_core.AtomicPointer": stress_atomic_pointer,
    "concurrency_core.LockFreeStack": stress_lock_free_stack,
    "concurrency_core.LockFreeStatistics": stress_lock_free_statistics,
    "block_index.FastRedBlackTree": stress_fast_red_black_tree,
    "telemetry_counters.CounterAggregator": stress_counter_aggregator,
}


def test_every_native_class_is_stressed_or_excused():
    import importlib

    classes = {table.class_key(cls) for name in table.native_modules()
               for cls in table.native_classes(importlib.import_module(name))}
    missing = sorted(classes - set(STRESS_ROWS) - set(table.UNSTRESSED))
    assert not missing, f"add a stress row (or an UNSTRESSED reason) for: {missing}"


@pytest.mark.usefixtures("frequent_switches")
@pytest.mark.parametrize("stress", STRESS_ROWS.values(), ids=list(STRESS_ROWS))
def test_eight_threads_keep_the_invariants(stress):
    stress()


# Daemon threads still running when the interpreter exits are stopped where
# they next wait for the interpreter lock: by an unwinding of their stack up
# to 3.13, which a native call on that stack (running Python code: a block's
# __eq__, a replaced figure) must let pass instead of aborting the process;
# from 3.14 on by leaving them waiting, which the exit must not wait for.
# Each scenario: set-up code, then the statement the daemon threads repeat.
EXIT_SCENARIOS = {
    "statistics-figure-in-python": (
        "from vantrel.memory.concurrency_core import LockFreeStatistics, AtomicCounter\n"
        "target = LockFreeStatistics()\n"
        "counter = AtomicCounter()\n"
        "class Figure:\n"
        "    def load(self):\n"
        "        for _ in range(100): counter.increment()\n"
        "        return 1\n"
        "target.total_allocations = Figure()\n",
        "target.get_snapshot()"),
    "tree-delete-with-python-eq": (
        "import time\n"
        "from vantrel.memory.block_index import FastRedBlackTree\n"
        "class Block:\n"
        "    def __eq__(self, other):\n"
        "        time.sleep(0)\n"
        "        return False\n"
        "    __hash__ = object.__hash__\n"
        "target = FastRedBlackTree()\n"
        "for _ in range(50): target.insert(8, Block())\n",
        "target.delete(8, Block())"),
}

EXIT_MARKS = [pytest.mark.no_sanitizer(FORCED_UNWIND_UNDER_ASAN)] if FORCED_UNWIND_AT_EXIT else []


@pytest.mark.parametrize("scenario", [pytest.param(name, marks=EXIT_MARKS) for name in sorted(EXIT_SCENARIOS)])
def test_daemon_threads_inside_native_calls_do_not_abort_the_exit(scenario):
    import subprocess
    import sys

    setup, statement = EXIT_SCENARIOS[scenario]
    program = (setup + "import threading, time\n"
               "def spin():\n"
               f"    while True: {statement}\n"
               "for _ in range(4): threading.Thread(target=spin, daemon=True).start()\n"
               "time.sleep(0.2)\n")
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr[-2000:]
