"""Throughput of the native objects from several threads at once, next to the
free-threaded counters of cereggii and ft_utils and a lock-guarded Python int.

Run: PYTHON_GIL=0 python3.13t benchmarks/bench_free_threading.py [--quick] [--json PATH] [--threads N]

Meant for a free-threaded CPython (3.13t and later) with the GIL disabled
(PYTHON_GIL=0 keeps it disabled when a module imported here does not declare
that it runs without it). On an interpreter with the GIL the script runs all
the same: the rows then show what the GIL gives, and the targets that need
threads running in parallel are left out (the heading says which case ran).

Three measurements, all in one run:
- one thread: counter increment throughput of AtomicCounter.increment, cereggii
  AtomicInt64.increment_and_get, ft_utils AtomicInt64.incr and a Python int
  under a threading.Lock (target: ours at least as fast as the fastest peer);
- one shared counter, N threads (2 by default): the total throughput of the
  same four on one object (target: ours at least the fastest peer's);
- one object per thread: the throughput with N threads, each on its own object,
  over the throughput of one thread (the scaling), for AtomicCounter.increment,
  LockFreeStatistics.record_allocation(64), CounterAggregator.update(7, 1.5),
  FastRedBlackTree insert + remove_ge (a tree of 1000 blocks, the pair leaves
  it as it was), the peers' counters and the lock-guarded int with one lock
  per thread (target: each of ours scales at least as well as that int).

Every call is written as Python code writes it (`obj.method(args)` in a loop
of the loop function's own), so what the interpreter does around a call (the
method lookup, the references it takes) is part of the figure. Each thread
makes its own object, warms it up and waits at a threading.Barrier; the
threads then run a fixed number of operations each, and the figure is all
operations over the wall time from the first thread's start to the last
thread's end. Every candidate runs in every round, in turn, so a busy moment
of a shared machine falls on ours and the peers alike; each figure is the
median of the rounds. The printed table adds the CPU time per operation (the
threads' CPU time over their operations), which waiting for a shared cache
line raises and waiting for the machine's other work does not, and the share
of the wall time the threads spent on a CPU.
Before anything is timed a thread is started and joined, so that the
interpreter is in the state it keeps once threads exist (on 3.13t, objects
with deferred reference counting become immortal then).
"""

import collections
import itertools
import os
import statistics
import sys
import sysconfig
import threading
import time

import harness
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.concurrency_core import AtomicCounter, LockFreeStatistics
from vantrel.memory.memory_block import MemoryBlock
from vantrel.monitoring.telemetry_counters import CounterAggregator

MODULE = "free-threaded (threads in parallel)"
cereggii = harness.optional_import("cereggii")
ft_concurrency = harness.optional_import("ft_utils.concurrency")
TREE_BLOCKS = 1000
TREE_SIZE = 4096  # the size the timed pair inserts and takes back


# One timed run: operations per second (all threads), CPU nanoseconds per
# operation, and the share of the wall time the threads were on a CPU.
Sample = collections.namedtuple("Sample", "rate cpu_ns on_cpu")


class LockedInt:
    """What the counters replace: a Python int guarded by a threading.Lock."""

    def __init__(self):
        self._lock = threading.Lock()
        self._value = 0

    def increment(self):
        with self._lock:
            self._value += 1
            return self._value


def make_tree():
    """A tree of TREE_BLOCKS blocks of mixed sizes, and the block the timed
    pair inserts (and takes back) at TREE_SIZE."""
    tree = FastRedBlackTree()
    for i in range(TREE_BLOCKS):
        size = 16 * (1 + (i * 7919) % 65536)
        tree.insert(size, MemoryBlock(i, size))
    return tree, MemoryBlock(TREE_BLOCKS, TREE_SIZE)


class Candidate:
    """One operation: how to make the object a thread works on, and the
    statement the loop runs (`obj` is that object; `prologue` unpacks it)."""

    def __init__(self, label, make, statement, package=None, prologue="pass", ours=False):
        self.label, self.make, self.package, self.ours = label, make, package, ours
        source = (f"def loop(obj, n, repeat):\n    {prologue}\n"
                  f"    for _ in repeat(None, n):\n        {statement}\n")
        namespace = {"TREE_SIZE": TREE_SIZE}
        exec(compile(source, f"<loop {label}>", "exec"), namespace)
        self.loop = namespace["loop"]

    def run(self, obj, n):
        self.loop(obj, n, itertools.repeat)


def counter_candidates():
    """The counters: ours first, then the peers (None where not installed)."""
    candidates = [Candidate("AtomicCounter.increment", AtomicCounter, "obj.increment()", ours=True)]
    candidates.append(
        Candidate("cereggii AtomicInt64.increment_and_get", lambda: cereggii.AtomicInt64(0),
                  "obj.increment_and_get()", "cereggii") if cereggii is not None else None)
    candidates.append(
        Candidate("ft_utils AtomicInt64.incr", lambda: ft_concurrency.AtomicInt64(0), "obj.incr()",
                  "ft_utils.concurrency") if ft_concurrency is not None else None)
    candidates.append(Candidate("threading.Lock + int", LockedInt, "obj.increment()"))
    return candidates


PEER_LABELS = {"cereggii": "cereggii AtomicInt64.increment_and_get",
               "ft_utils.concurrency": "ft_utils AtomicInt64.incr"}
LOCKED = "threading.Lock + int"


def object_candidates():
    return [
        Candidate("LockFreeStatistics.record_allocation", LockFreeStatistics, "obj.record_allocation(64)",
                  ours=True),
        Candidate("CounterAggregator.update", lambda: CounterAggregator(1000), "obj.update(7, 1.5)", ours=True),
        Candidate("FastRedBlackTree insert + remove_ge", make_tree,
                  "tree.insert(TREE_SIZE, block); tree.remove_ge(TREE_SIZE)", prologue="tree, block = obj",
                  ours=True),
    ]


# ---------------------------------------------------------------- timing --

def timed_run(candidate, threads, n, shared=None):
    """One run of `threads` threads doing `n` operations each, on one object
    each (made in the thread) or all on `shared`: a Sample of all operations
    over the wall time, the CPU time each operation took (thread CPU time over
    operations) and the share of the wall time the threads spent on a CPU
    (below 1 when the machine's other work kept them waiting)."""
    barrier = threading.Barrier(threads)
    spans = [None] * threads
    errors = []

    def work(slot):
        try:
            obj = candidate.make() if shared is None else shared
            candidate.run(obj, max(1, n // 50))  # warm-up
            barrier.wait()
            started, cpu = time.perf_counter(), time.thread_time()
            candidate.run(obj, n)
            spans[slot] = (started, time.perf_counter(), time.thread_time() - cpu)
        except BaseException as error:  # reported by the main thread
            errors.append(error)
            barrier.abort()

    workers = [threading.Thread(target=work, args=(slot,)) for slot in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if errors:
        raise errors[0]
    wall = max(end for _, end, _ in spans) - min(start for start, _, _ in spans)
    cpu = sum(seconds for _, _, seconds in spans)
    return Sample(threads * n / wall, cpu * 1e9 / (threads * n), min(1.0, cpu / (threads * wall)))


def calibrate(candidate, budget):
    """Operations that take one thread about `budget` seconds."""
    obj = candidate.make()
    n = 1000
    while True:
        started = time.perf_counter()
        candidate.run(obj, n)
        elapsed = time.perf_counter() - started
        if elapsed >= 0.02 or n >= 1 << 30:
            return max(1000, int(n * budget / elapsed))
        n *= 4


def measure(counters, objects, threads, budget, rounds):
    """{(label, mode): [Sample per round]} for the modes "one" (1 thread),
    "own" (`threads` threads, an object each) and, for the counters,
    "shared" (`threads` threads, one object)."""
    plan = [(c, mode) for c in counters for mode in ("one", "own", "shared")]
    plan += [(c, mode) for c in objects for mode in ("one", "own")]
    counts = {c.label: calibrate(c, budget) for c in counters + objects}
    results = {(c.label, mode): [] for c, mode in plan}
    for _ in range(rounds):
        for candidate, mode in plan:
            n = counts[candidate.label]
            if mode == "one":
                sample = timed_run(candidate, 1, n)
            elif mode == "own":
                sample = timed_run(candidate, threads, n)
            else:
                sample = timed_run(candidate, threads, n, shared=candidate.make())
            results[(candidate.label, mode)].append(sample)
    return results


def rate(results, label, mode):
    """Median operations per second."""
    return statistics.median(sample.rate for sample in results[(label, mode)])


def cpu_ns(results, label, mode):
    """Median CPU nanoseconds per operation."""
    return statistics.median(sample.cpu_ns for sample in results[(label, mode)])


def scaling(results, label):
    """Operations per second of N threads (an object each) over those of 1
    thread, medians of the rounds."""
    return rate(results, label, "own") / rate(results, label, "one")


# ------------------------------------------------------------------ rows --

def ns_per_op(ops_per_second):
    return 1e9 / ops_per_second


def gil_state():
    """(free-threaded build, GIL enabled now, text for the heading)."""
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    enabled = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    if not free_threaded:
        text = "a build with the GIL: threads take turns, so the scaling rows show what the GIL gives"
    elif enabled:
        text = ("a free-threaded build with the GIL enabled (a module imported here re-enabled it; "
                "PYTHON_GIL=0 keeps it off): the scaling rows show what the GIL gives")
    else:
        text = "a free-threaded build, GIL disabled"
    return free_threaded, enabled, text


def load_text():
    try:
        return "load average {:.2f} / {:.2f} / {:.2f}".format(*os.getloadavg())
    except (AttributeError, OSError):
        return "load average unknown"


def counter_rows(counters, results, mode, operation, with_target, missing):
    """Ours against each peer in `mode` (ns per operation = wall time over
    all operations); the target, at least as fast, sits on the row of the
    fastest peer of this run."""
    ours, peers = counters[0], [c for c in counters[1:] if c is not None]
    peer_rates = {c.label: rate(results, c.label, mode) for c in peers}
    best = max(peer_rates, key=peer_rates.get)
    rows = []
    for label, peer_rate in peer_rates.items():
        target = with_target and label == best
        rows.append(harness.against_peer(
            MODULE, operation, ns_per_op(rate(results, ours.label, mode)),
            label + (" (fastest peer)" if label == best else ""), ns_per_op(peer_rate), 1 if target else None))
    rows += [harness.peer_missing(MODULE, operation, label, package) for package, label in missing]
    return rows


def scaling_rows(candidates, results, threads, with_target):
    """One row per candidate: N threads on an object each against 1 thread;
    ours must scale at least as well as the lock-guarded int."""
    reference = scaling(results, LOCKED)
    rows = []
    for candidate in candidates:
        factor = scaling(results, candidate.label)
        target = with_target and candidate.ours
        note = f"scales {factor:.2f}x" + ("" if candidate.label == LOCKED else f" (lock-guarded int: {reference:.2f}x)")
        rows.append(harness.figure(
            MODULE, f"{candidate.label}, an object per thread, {threads} threads",
            ns=ns_per_op(rate(results, candidate.label, "own")), peer="the same, 1 thread",
            peer_ns=ns_per_op(rate(results, candidate.label, "one")), note=note, scaling=factor,
            cpu_ns=cpu_ns(results, candidate.label, "own"), peer_cpu_ns=cpu_ns(results, candidate.label, "one"),
            target=f">= {reference:.2f}x (the lock-guarded int's scaling)" if target else None,
            met=(factor >= reference) if target else None))
    return rows


def throughput_table(candidates, results, threads):
    """Million operations per second and CPU ns per operation, by mode."""
    width = max(len(c.label) for c in candidates)
    print(f"{'':<{width}}  {'million ops/s (median)':^37}  {'CPU ns per op (median)':^27}")
    print(f"{'operation':<{width}}  {'1 thread':>8}  {f'{threads} own objs':>11}  {'scaling':>7}  "
          f"{f'{threads} shared':>8}  {'1 thread':>8}  {f'{threads} own':>7}  {f'{threads} shared':>8}")
    for c in candidates:
        shared = (c.label, "shared") in results
        print(f"{c.label:<{width}}  {rate(results, c.label, 'one') / 1e6:8.2f}  "
              f"{rate(results, c.label, 'own') / 1e6:11.2f}  {scaling(results, c.label):6.2f}x  "
              + (f"{rate(results, c.label, 'shared') / 1e6:8.2f}" if shared else f"{'-':>8}")
              + f"  {cpu_ns(results, c.label, 'one'):8.1f}  {cpu_ns(results, c.label, 'own'):7.1f}  "
              + (f"{cpu_ns(results, c.label, 'shared'):8.1f}" if shared else f"{'-':>8}"))
    on_cpu = [s.on_cpu for (_, mode), samples in results.items() if mode != "one" for s in samples]
    print(f"threads on a CPU for {statistics.median(on_cpu):.0%} of the wall time of the median "
          f"{threads}-thread run (the rest: waiting for the machine's other work)")
    print()


def main():
    options = harness.command_line(
        __doc__, setup=lambda parser: parser.add_argument("--threads", type=int, default=2,
                                                          help="threads running at once (default 2)"))
    # Threads exist from here on: every figure sees the interpreter's state
    # for a program with threads.
    starter = threading.Thread(target=lambda: None)
    starter.start()
    starter.join()
    free_threaded, gil_enabled, gil_text = gil_state()
    parallel = free_threaded and not gil_enabled
    threads = max(2, options.threads)
    budget, rounds = (0.03, 5) if options.quick else (0.1, 9)
    load_before = load_text()

    counters = counter_candidates()
    missing = [(package, label) for package, label in PEER_LABELS.items() if package in harness.MISSING]
    present = [c for c in counters if c is not None]
    objects = object_candidates()
    results = measure(present, objects, threads, budget, rounds)

    rows = counter_rows(counters, results, "one", "AtomicCounter.increment, 1 thread", True, missing)
    rows += counter_rows(counters, results, "shared",
                         f"AtomicCounter.increment, 1 shared counter, {threads} threads", parallel, missing)
    rows += scaling_rows(present[:-1] + objects + present[-1:], results, threads, parallel)
    for row in rows:
        row["interpreter"] = f"{harness.python_label()}, {gil_text}"

    print(f"{harness.python_label()} ({sys.implementation.name}), {gil_text}; {threads} threads on "
          f"{os.cpu_count()} CPUs; {load_before} at the start, {load_text()} at the end")
    if not parallel:
        print("(the targets that need threads running in parallel are left out)")
    print()
    throughput_table(present + objects, results, threads)
    return harness.finish(rows, options)


if __name__ == "__main__":
    sys.exit(main())
