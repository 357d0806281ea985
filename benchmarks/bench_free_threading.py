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
  same four on one object (target: ours at least the fastest peer's, see
  below for which figure);
- one object per thread: the throughput with N threads, each on its own object,
  over the throughput of one thread (the scaling), for AtomicCounter.increment,
  LockFreeStatistics.record_allocation(64), CounterAggregator.update(7, 1.5),
  FastRedBlackTree insert + remove_ge (a tree of 1000 blocks, the pair leaves
  it as it was; the float and the size are the thread's own objects), the
  peers' counters and the lock-guarded int with one lock
  per thread (target: each of ours scales at least as well as that int,
  to within the run's noise: see SCALING_RESOLUTION).

Every call is written as Python code writes it (`obj.method(args)` in a loop
of the loop function's own), so what the interpreter does around a call (the
method lookup, the references it takes) is part of the figure. Each thread
makes its own object, warms it up and waits at a threading.Barrier; the
threads then run a fixed number of operations each, and the figure is all
operations over the wall time from the first thread's start to the last
thread's end. Every candidate runs in every round, in turn, so a busy moment
of a shared machine falls on ours and the peers alike; each figure is the
median of the rounds.

On a machine busy with other work the threads seldom run at the same time,
and the wall-time scaling then measures the machine. So the threads run their
operations in batches of about 200 us, each timed by the wall clock and the
thread's CPU clock, and a batch that was on a CPU throughout while every other
thread was on a CPU throughout too shows what running in parallel costs: its
CPU time per operation rises with every cache line the threads take from each
other (a reference count, a lock, an atomic), and waiting for the machine
does not count. The table prints the median of those batches next to the
wall-time figures, with the scaling they give (N x the 1-thread CPU time per
operation over the N-thread one); the shared-counter and scaling targets use
them where enough batches ran so (at least 20), the wall time otherwise.

Before anything is timed a thread is started and joined, so that the
interpreter is in the state it keeps once threads exist (on 3.13t, objects
with deferred reference counting become immortal then).
"""

import bisect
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
# operation, the share of the wall time the threads were on a CPU, and the CPU
# nanoseconds per operation of the batches that ran while all threads were on
# a CPU (see summarize).
Sample = collections.namedtuple("Sample", "rate cpu_ns on_cpu parallel")


def make_tree():
    """A tree of TREE_BLOCKS blocks of mixed sizes, the block the timed pair
    inserts (and takes back) and its size, TREE_SIZE as an int of the
    calling thread's own (see object_candidates)."""
    tree = FastRedBlackTree()
    for i in range(TREE_BLOCKS):
        size = 16 * (1 + (i * 7919) % 65536)
        tree.insert(size, MemoryBlock(i, size))
    return tree, MemoryBlock(TREE_BLOCKS, TREE_SIZE), int(str(TREE_SIZE))


class Candidate:
    """One operation: how to make the object a thread works on, and the
    statement the loop runs (`obj` is that object; `prologue` unpacks it)."""

    def __init__(self, label, make, statement, package=None, prologue="pass", ours=False):
        self.label, self.make, self.package, self.ours = label, make, package, ours
        source = (f"def loop(obj, n, repeat):\n    {prologue}\n"
                  f"    for _ in repeat(None, n):\n        {statement}\n")
        namespace = {}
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
    candidates.append(Candidate("threading.Lock + int", harness.LockedInt, "obj.increment()"))
    return candidates


PEER_LABELS = {"cereggii": "cereggii AtomicInt64.increment_and_get",
               "ft_utils.concurrency": "ft_utils AtomicInt64.incr"}
LOCKED = "threading.Lock + int"


def object_candidates():
    """Our other objects. Each thread passes arguments of its own: a float
    constant of the loop's code, or an int above the interpreter's cached
    small ones, is one object whose reference count every thread writes on
    every call (the free-threaded build spares only the small ints and some
    constants), which would measure that object rather than ours."""
    return [
        Candidate("LockFreeStatistics.record_allocation", LockFreeStatistics, "obj.record_allocation(64)",
                  ours=True),
        Candidate("CounterAggregator.update", lambda: CounterAggregator(1000), "obj.update(7, value)",
                  prologue="value = float('1.5')", ours=True),
        Candidate("FastRedBlackTree insert + remove_ge", make_tree,
                  "tree.insert(size, block); tree.remove_ge(size)", prologue="tree, block, size = obj",
                  ours=True),
    ]


# ---------------------------------------------------------------- timing --

def timed_run(candidate, threads, n, batch, shared=None):
    """One run of `threads` threads doing `n` operations each (in batches of
    `batch`), on one object each (made in the thread) or all on `shared`."""
    barrier = threading.Barrier(threads)
    logs = [None] * threads
    errors = []

    def work(slot):
        try:
            obj = candidate.make() if shared is None else shared
            candidate.run(obj, max(1, n // 50))  # warm-up
            run, clock, cpu_clock = candidate.run, time.perf_counter, time.thread_time
            log = []
            barrier.wait()
            for _ in range(max(1, n // batch)):
                started, cpu = clock(), cpu_clock()
                run(obj, batch)
                log.append((started, clock(), cpu_clock() - cpu))
            logs[slot] = log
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
    return summarize(logs, batch)


BATCH_SECONDS = 0.0002
ON_CPU = 0.97  # a batch whose CPU time is at least this share of its wall time ran throughout


def summarize(logs, batch):
    """A Sample of one run from each thread's batches (start, end, CPU
    seconds): all operations over the wall time from the first start to the
    last end; CPU time per operation; the share of the wall time the threads
    spent on a CPU; and the CPU time per operation of each batch that ran
    while every other thread was on a CPU throughout (with one thread: every
    batch that ran throughout)."""
    operations = sum(len(log) for log in logs) * batch
    wall = max(log[-1][1] for log in logs) - min(log[0][0] for log in logs)
    cpu = sum(seconds for log in logs for _, _, seconds in log)
    running = [[(start, end) for start, end, seconds in log if seconds >= ON_CPU * (end - start)]
               for log in logs]
    parallel = []
    for slot, log in enumerate(logs):
        others = [spans for other, spans in enumerate(running) if other != slot]
        for start, end, seconds in log:
            if seconds >= ON_CPU * (end - start) and all(covered(spans, start, end) for spans in others):
                parallel.append(seconds * 1e9 / batch)
    return Sample(operations / wall, cpu * 1e9 / operations, min(1.0, cpu / (len(logs) * wall)), parallel)


def covered(spans, start, end):
    """Whether [start, end] lies within consecutive spans (sorted, each the
    next one's predecessor up to a few microseconds of timing calls)."""
    index = bisect.bisect_right(spans, (start, float("inf"))) - 1
    reached = start
    while 0 <= index < len(spans) and spans[index][0] <= reached + 20e-6:
        if spans[index][1] >= end:
            return True
        reached = max(reached, spans[index][1])
        index += 1
    return False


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
    # Batches of about BATCH_SECONDS: short enough that many fall within the
    # spells in which a busy machine runs all threads at once.
    batches = {label: max(10, int(n * BATCH_SECONDS / budget)) for label, n in counts.items()}
    results = {(c.label, mode): [] for c, mode in plan}
    for _ in range(rounds):
        for candidate, mode in plan:
            n, batch = counts[candidate.label], batches[candidate.label]
            if mode == "one":
                sample = timed_run(candidate, 1, n, batch)
            elif mode == "own":
                sample = timed_run(candidate, threads, n, batch)
            else:
                sample = timed_run(candidate, threads, n, batch, shared=candidate.make())
            results[(candidate.label, mode)].append(sample)
    return results


def rate(results, label, mode):
    """Median operations per second."""
    return statistics.median(sample.rate for sample in results[(label, mode)])


def cpu_ns(results, label, mode):
    """Median CPU nanoseconds per operation."""
    return statistics.median(sample.cpu_ns for sample in results[(label, mode)])


MIN_WINDOWS = 20  # batches needed for a figure of the spells with all threads on a CPU


def parallel_cpu_ns(results, label, mode):
    """Median CPU nanoseconds per operation over the batches of all rounds
    that ran while all threads were on a CPU; None when too few did."""
    windows = [ns for sample in results[(label, mode)] for ns in sample.parallel]
    return statistics.median(windows) if len(windows) >= MIN_WINDOWS else None


def scaling(results, label):
    """Operations per second of N threads (an object each) over those of 1
    thread, medians of the rounds."""
    return rate(results, label, "own") / rate(results, label, "one")


def parallel_scaling(results, label, threads):
    """The scaling the CPU time per operation gives where all threads ran at
    once: N x (1 thread's) / (N threads' own objects'); None when too few
    batches ran so."""
    one, own = parallel_cpu_ns(results, label, "one"), parallel_cpu_ns(results, label, "own")
    return None if one is None or own is None else threads * one / own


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


def versus_peers(counters, operation, figures, with_target, missing=()):
    """Ours against each peer: `figures` gives ns per operation by label
    (None: not measured). The target, at least as fast, sits on the row of
    the fastest peer of this run."""
    ours, peers = counters[0], [c for c in counters[1:] if c is not None and figures[c.label] is not None]
    if figures[ours.label] is None or not peers:
        return []
    best = min(peers, key=lambda peer: figures[peer.label]).label
    rows = []
    for peer in peers:
        target = with_target and peer.label == best
        rows.append(harness.against_peer(
            MODULE, operation, figures[ours.label], peer.label + (" (fastest peer)" if peer.label == best else ""),
            figures[peer.label], 1 if target else None))
    rows += [harness.peer_missing(MODULE, operation, label, package) for package, label in missing]
    return rows


def counter_rows(counters, results, threads, with_target, missing):
    """One thread, then one shared counter: wall time over all operations,
    and the CPU time per operation of the batches in which all threads ran
    at once, divided by the threads (the cost of one operation of their
    total while all of them run). The shared-counter target sits on the
    latter where it was measured, as the wall time of a busy machine says
    more about the machine than about the counters."""
    present = [c for c in counters if c is not None]
    one = {c.label: ns_per_op(rate(results, c.label, "one")) for c in present}
    rows = versus_peers(counters, "AtomicCounter.increment, 1 thread", one, True, missing)
    wall = {c.label: ns_per_op(rate(results, c.label, "shared")) for c in present}
    during = {c.label: None if (ns := parallel_cpu_ns(results, c.label, "shared")) is None else ns / threads
              for c in present}
    measured = during[counters[0].label] is not None and any(during[c.label] is not None for c in present[1:])
    operation = f"AtomicCounter.increment, 1 shared counter, {threads} threads"
    rows += versus_peers(counters, operation, wall, with_target and not measured, missing)
    rows += versus_peers(counters, f"{operation}, while all ran (CPU time / {threads})", during,
                         with_target and measured)
    return rows


# The lock-guarded int scales perfectly (N x), and so does anything that
# shares no cache line between threads: the two then differ by the run's
# noise, which on this kind of machine moves a scaling by up to 5% from run
# to run. A scaling within that of the reference's meets the target.
SCALING_RESOLUTION = 0.95


def scaling_rows(candidates, results, threads, with_target):
    """One row per candidate: N threads on an object each against 1 thread,
    by wall time, with the scaling of the spells in which all threads ran at
    once in the note. Ours must scale at least as well as the lock-guarded
    int: by the latter where both were measured (the wall time of a busy
    machine says more about the machine), by wall time otherwise."""
    reference = scaling(results, LOCKED)
    parallel_reference = parallel_scaling(results, LOCKED, threads)
    rows = []
    for candidate in candidates:
        factor = scaling(results, candidate.label)
        parallel = parallel_scaling(results, candidate.label, threads)
        note = f"scales {factor:.2f}x"
        if candidate.label != LOCKED:
            note += f" (lock-guarded int: {reference:.2f}x)"
        if parallel is not None:
            note += f"; {parallel:.2f}x while all threads ran"
            if candidate.label != LOCKED and parallel_reference is not None:
                note += f" (lock-guarded int: {parallel_reference:.2f}x)"
        target = met = None
        if with_target and candidate.ours:
            if parallel is not None and parallel_reference is not None:
                target = (f">= {SCALING_RESOLUTION:.2f} x {parallel_reference:.2f}x (the lock-guarded int's, "
                          f"while all threads ran)")
                met = parallel >= SCALING_RESOLUTION * parallel_reference
            else:
                target = f">= {SCALING_RESOLUTION:.2f} x {reference:.2f}x (the lock-guarded int's scaling)"
                met = factor >= SCALING_RESOLUTION * reference
        rows.append(harness.figure(
            MODULE, f"{candidate.label}, an object per thread, {threads} threads",
            ns=ns_per_op(rate(results, candidate.label, "own")), peer="the same, 1 thread",
            peer_ns=ns_per_op(rate(results, candidate.label, "one")), note=note, scaling=factor,
            parallel_scaling=parallel, parallel_cpu_ns=parallel_cpu_ns(results, candidate.label, "own"),
            one_thread_cpu_ns=parallel_cpu_ns(results, candidate.label, "one"), target=target, met=met))
    return rows


def figure_text(value, width, form):
    return f"{'-':>{width}}" if value is None else f"{value:{width}{form}}"


def throughput_table(candidates, results, threads):
    """Operations per second by mode, and the CPU time per operation of the
    batches that ran while all threads were on a CPU."""
    width = max(len(c.label) for c in candidates)
    print(f"{'':<{width}}  {'million ops/s (median of the rounds)':^41}  "
          f"{'CPU ns/op while all threads ran':^37}")
    print(f"{'operation':<{width}}  {'1 thread':>8}  {f'{threads} own objs':>11}  {'scaling':>7}  "
          f"{f'{threads} shared':>9}  {'1 thread':>8}  {f'{threads} own':>7}  {'scaling':>7}  {f'{threads} shared':>9}")
    for c in candidates:
        shared = (c.label, "shared") in results
        parallel = parallel_scaling(results, c.label, threads)
        print(f"{c.label:<{width}}  {rate(results, c.label, 'one') / 1e6:8.2f}  "
              f"{rate(results, c.label, 'own') / 1e6:11.2f}  {scaling(results, c.label):6.2f}x  "
              + (figure_text(rate(results, c.label, 'shared') / 1e6, 9, ".2f") if shared else f"{'-':>9}")
              + f"  {figure_text(parallel_cpu_ns(results, c.label, 'one'), 8, '.1f')}"
              f"  {figure_text(parallel_cpu_ns(results, c.label, 'own'), 7, '.1f')}"
              f"  {figure_text(parallel, 6, '.2f')}{'x' if parallel is not None else ' '}"
              f"  {figure_text(parallel_cpu_ns(results, c.label, 'shared') if shared else None, 9, '.1f')}")
    on_cpu = [s.on_cpu for (_, mode), samples in results.items() if mode != "one" for s in samples]
    windows = sum(len(s.parallel) for (_, mode), samples in results.items() if mode != "one" for s in samples)
    print(f"The threads of the median {threads}-thread run were on a CPU for {statistics.median(on_cpu):.0%} "
          f"of its wall time (the rest: waiting for the machine's other work); {windows} batches of about "
          f"{BATCH_SECONDS * 1e6:.0f} us ran while all threads were on a CPU (CPU ns/op figures: their "
          f"median; 1 thread: batches that ran undisturbed; '-': fewer than {MIN_WINDOWS}).")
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

    rows = counter_rows(counters, results, threads, parallel, missing)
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
