"""Cost per operation of the concurrency core next to its peers.

Run: python benchmarks/bench_concurrency_core.py [--quick] [--json PATH] [--threads N]

Every row is measured in the same run, single-threaded, and for the counter's
increment also with 4 threads running it on one shared object (ns per
operation = wall time / all operations). The floor is `(0).bit_length()`, the
cheapest call of a C method, measured the same way. The counter's peers: a
Python int under a threading.Lock, itertools.count, and the atomic integers
of cereggii (AtomicInt64) and atomics (atomic(width=8, atype=INT)), each doing
the same operation (increment and return, load, compare-and-swap,
fetch-and-add); one that is not installed is reported as such.
"""

import itertools
import sys

import harness
from vantrel.memory.concurrency_core import AtomicCounter, LockFreeStack, LockFreeStatistics

MODULE = "vantrel.memory.concurrency_core"
FLOOR = "(0).bit_length()"
cereggii = harness.optional_import("cereggii")
atomics = harness.optional_import("atomics")


def make_namespace():
    stack = LockFreeStack()
    stack.push(0)
    namespace = {"counter": AtomicCounter(), "stack": stack, "stats": LockFreeStatistics(),
                 "locked": harness.LockedInt(), "sequence": itertools.count()}
    if cereggii is not None:
        namespace["cereggii_int"] = cereggii.AtomicInt64(0)
    if atomics is not None:
        namespace["atomics_int"] = atomics.atomic(width=8, atype=atomics.INT)
    return namespace


# label -> (statement, largest cost allowed as a multiple of the floor)
OURS = {
    "AtomicCounter.increment": ("counter.increment()", 2.5),
    "AtomicCounter.load": ("counter.load()", None),
    "AtomicCounter.compare_and_swap": ("counter.compare_and_swap(0, 0)", None),
    "AtomicCounter.fetch_and_add": ("counter.fetch_and_add(1)", None),
    "LockFreeStack.push+pop": ("stack.push(1); stack.pop()", None),
    "LockFreeStack.size": ("stack.size()", 2.0),
    "LockFreeStatistics.record_allocation": ("stats.record_allocation(64)", 6.0),
    "LockFreeStatistics.get_snapshot": ("stats.get_snapshot()", None),
}
# (our operation, peer label, package or None, peer statement)
PEERS = [
    ("AtomicCounter.increment", "Lock-guarded int increment", None, "locked.increment()"),
    ("AtomicCounter.increment", "itertools.count __next__", None, "next(sequence)"),
    ("AtomicCounter.increment", "cereggii AtomicInt64.increment_and_get", "cereggii",
     "cereggii_int.increment_and_get()"),
    ("AtomicCounter.increment", "atomics fetch_inc", "atomics", "atomics_int.fetch_inc()"),
    ("AtomicCounter.load", "cereggii AtomicInt64.get", "cereggii", "cereggii_int.get()"),
    ("AtomicCounter.load", "atomics load", "atomics", "atomics_int.load()"),
    ("AtomicCounter.compare_and_swap", "cereggii AtomicInt64.compare_and_set", "cereggii",
     "cereggii_int.compare_and_set(0, 0)"),
    ("AtomicCounter.compare_and_swap", "atomics cmpxchg_strong", "atomics", "atomics_int.cmpxchg_strong(0, 0)"),
    ("AtomicCounter.fetch_and_add", "cereggii AtomicInt64.get_and_increment", "cereggii",
     "cereggii_int.get_and_increment(1)"),
    ("AtomicCounter.fetch_and_add", "atomics fetch_add", "atomics", "atomics_int.fetch_add(1)"),
]
# The contended rows: the increment and its counter peers, at 4 threads; a
# Lock-guarded int must be at least this many times slower.
CONTENDED_TARGET = 3.0


def available(package):
    return package is None or package not in harness.MISSING


def main():
    options = harness.command_line(__doc__, setup=lambda parser: parser.add_argument("--threads", type=int, default=4))
    single = {FLOOR: FLOOR, **{label: stmt for label, (stmt, _) in OURS.items()}}
    single.update((peer, stmt) for _, peer, package, stmt in PEERS if available(package))
    contended = {key: single[key] for key in [FLOOR, "AtomicCounter.increment"] + [
        peer for op, peer, package, _ in PEERS if op == "AtomicCounter.increment" and available(package)]}
    one = harness.interleaved_ns(single, make_namespace(), options.quick, budget=0.002, rounds=20)
    many = harness.interleaved_ns(contended, make_namespace(), options.quick, budget=0.004, rounds=10,
                                  threads=options.threads)

    rows = [harness.against_floor(MODULE, label, one[label], FLOOR, one[FLOOR], limit)
            for label, (_, limit) in OURS.items()]
    for operation, peer, package, _ in PEERS:
        if not available(package):
            rows.append(harness.peer_missing(MODULE, operation, peer, package))
            continue
        rows.append(harness.against_peer(MODULE, f"{operation}, 1 thread", one[operation], peer,
                                         one[peer]))
        if peer in many:
            target = CONTENDED_TARGET if package is None and peer.startswith("Lock") else None
            label = f"{options.threads} threads"
            rows.append(harness.against_peer(MODULE, f"{operation}, {label}", many[operation],
                                             peer, many[peer], target))
    rows.append(harness.against_floor(MODULE, f"AtomicCounter.increment, {options.threads} threads",
                                      many["AtomicCounter.increment"], f"{FLOOR}, {options.threads} threads",
                                      many[FLOOR]))
    return harness.finish(rows, options, f"{harness.python_label()}; floor {FLOOR}: {one[FLOOR]:.1f} ns")


if __name__ == "__main__":
    sys.exit(main())
