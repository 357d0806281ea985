"""What every benchmark script shares: its command line, the timing loop,
the row each ratio is reported in, and the table it prints.

A row compares an operation with one named reference, either a *peer* (another
implementation of the same job: pure Python, the standard library, a package
from PyPI), given as a speed-up (peer time / our time), or a *floor* (a trivial
C call or the least the same result can cost), given as a cost (our time /
floor time). benchmarks/report.py reads the rows each script writes with
--json and keeps peers and floors apart.
"""

import argparse
import collections
import importlib
import json
import sys
import threading
import timeit

SPEEDUP = "speedup"
X_FLOOR = "x_floor"
# Set by optional_import: why a peer could not be imported, by module name.
MISSING = {}


class LockedInt:
    """What the counters replace: a Python int guarded by a threading.Lock
    (the peer of the counter benchmarks)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._value = 0

    def increment(self):
        with self._lock:
            self._value += 1
            return self._value


# ---------------------------------------------------------- command line --

def command_line(doc, processes=False, setup=None, argv=None):
    """The options every script takes: --quick and --json PATH, and
    --processes N where the script can repeat itself in fresh interpreters.
    `setup(parser)` adds a script's own options."""
    parser = argparse.ArgumentParser(description=doc.strip().split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a shorter measurement")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON to PATH")
    if processes:
        parser.add_argument("--processes", type=int, default=1,
                            help="fresh interpreters to take the median over")
    if setup is not None:
        setup(parser)
    return parser.parse_args(argv)


def optional_import(name):
    """The module, or None when it cannot be imported on this interpreter (a
    peer from PyPI without a build for it); the reason goes into MISSING."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        MISSING[name] = f"{type(error).__name__}: {error}"
        return None


# ---------------------------------------------------------------- timing --

def interleaved_seconds(statements, namespace, budget, rounds, threads=1):
    """Seconds per execution of each statement ({key: source}): the best of
    `rounds` batches of about `budget` seconds each. The statements take turns
    within every round, so that a busy moment on a shared machine falls on an
    operation and its peer alike, and the undisturbed batch decides.

    With threads > 1 each batch is run by that many threads at once on the
    same objects, and the figure is wall time over all executions."""
    timers = {key: timeit.Timer(source, globals=namespace) for key, source in statements.items()}
    numbers = {}
    for key, timer in timers.items():
        number, elapsed = timer.autorange()
        numbers[key] = max(1, int(number * budget / max(elapsed, 1e-9)))
    best = dict.fromkeys(statements, float("inf"))
    for _ in range(rounds):
        for key, timer in timers.items():
            if threads == 1:
                seconds = timer.timeit(numbers[key]) / numbers[key]
            else:
                seconds = _contended_seconds(timer, numbers[key], threads)
            best[key] = min(best[key], seconds)
    return best


def _contended_seconds(timer, number, threads):
    per_thread = max(1, number // threads)
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        timer.timeit(per_thread)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    started = timeit.default_timer()
    for worker in workers:
        worker.join()
    return (timeit.default_timer() - started) / (per_thread * threads)


def interleaved_ns(statements, namespace, quick, budget=0.002, rounds=30, threads=1):
    """interleaved_seconds in nanoseconds. --quick halves the batches and
    takes a third of the rounds (at least 5): still many short batches, so
    that one of them runs undisturbed."""
    if quick:
        budget, rounds = budget / 2, max(5, rounds // 3)
    seconds = interleaved_seconds(statements, namespace, budget, rounds, threads)
    return {key: value * 1e9 for key, value in seconds.items()}


# ------------------------------------------------------------------ rows --

def against_peer(module, operation, ns, peer, peer_ns, at_least=None, ratio=None, **extra):
    """A speed-up over another implementation of the same job; `at_least` is
    the target (times faster). A peer that is ahead gives a ratio below 1.
    `ratio` is given where it is not simply peer_ns / ns (a median of the
    ratios of several processes)."""
    ratio = peer_ns / ns if ratio is None else ratio
    return dict(module=module, operation=operation, ns=ns, peer=peer, peer_ns=peer_ns,
                ratio=ratio, ratio_kind=SPEEDUP,
                target=None if at_least is None else f">= {at_least:g}x",
                met=None if at_least is None else ratio >= at_least, **extra)


def against_floor(module, operation, ns, floor, floor_ns, at_most=None, **extra):
    """A cost as a multiple of a floor; `at_most` is the target."""
    ratio = ns / floor_ns
    return dict(module=module, operation=operation, ns=ns, peer=floor, peer_ns=floor_ns,
                ratio=ratio, ratio_kind=X_FLOOR,
                target=None if at_most is None else f"<= {at_most:g}x floor",
                met=None if at_most is None else ratio <= at_most, **extra)


def figure(module, operation, ns=None, peer=None, peer_ns=None, target=None, met=None, **extra):
    """A measurement that is not a ratio (bytes per block, milliseconds of a
    cold start), with its own target text and verdict."""
    return dict(module=module, operation=operation, ns=ns, peer=peer, peer_ns=peer_ns,
                ratio=None, ratio_kind=None, target=target, met=met, **extra)


def peer_missing(module, operation, peer, package):
    """The row of a peer that could not be imported here."""
    return figure(module, operation, peer=peer, note=f"{package} not available: {MISSING.get(package, '?')}")


# One operation timed against one reference, both given as statements: kind
# is SPEEDUP (reference is a peer; target the least speed-up) or X_FLOOR
# (reference is a floor; target the largest cost).
Case = collections.namedtuple("Case", "operation statement reference reference_statement kind target")


def measure_cases(module, cases, namespace, quick, budget, rounds):
    """Times every statement of `cases` in interleaved rounds; returns the
    rows and the ns per execution of each statement."""
    statements = {s: s for case in cases for s in (case.statement, case.reference_statement)}
    cost = interleaved_ns(statements, namespace, quick, budget, rounds)
    rows = []
    for case in cases:
        compare = against_peer if case.kind == SPEEDUP else against_floor
        rows.append(compare(module, case.operation, cost[case.statement], case.reference,
                            cost[case.reference_statement], case.target))
    return rows, cost


# ---------------------------------------------------------------- output --

def ratio_text(row):
    if row["ratio"] is None:
        # A measurement that is not a ratio (memory per block, a cold start),
        # or a peer that could not be imported.
        if isinstance(row.get("bytes"), (int, float)):
            return f"{row['bytes']:,.1f} B"
        return row.get("note") or "-"
    if row["ratio_kind"] == X_FLOOR:
        return f"{row['ratio']:.2f}x floor"
    if row["ratio"] >= 1:
        return f"{row['ratio']:.2f}x faster"
    return f"{1 / row['ratio']:.2f}x slower (peer ahead)"


def print_rows(rows, heading=""):
    """The rows as one table, then the missed targets."""
    if heading:
        print(heading)
    width = max(len(row["operation"]) for row in rows)
    peer_width = max(len(str(row["peer"] or "-")) for row in rows)
    print(f"{'operation':<{width}}  {'ns/op':>11}  {'peer or floor':<{peer_width}}  {'its ns/op':>11}  "
          f"{'ratio':>16}  target")
    for row in rows:
        verdict = "" if row["met"] is None else ("met" if row["met"] else "MISSED")
        ns = "-" if row["ns"] is None else f"{row['ns']:.1f}"
        peer_ns = "-" if row["peer_ns"] is None else f"{row['peer_ns']:.1f}"
        print(f"{row['operation']:<{width}}  {ns:>11}  {str(row['peer'] or '-'):<{peer_width}}  {peer_ns:>11}  "
              f"{ratio_text(row):>16}  {row['target'] or '-'} {verdict}")
    missed = [row["operation"] for row in rows if row["met"] is False]
    print("all targets met" if not missed else f"missed: {', '.join(missed)}")


def finish(rows, options, heading=""):
    """Prints the rows, writes them with --json, and returns the exit status
    (1 when a target was missed)."""
    print_rows(rows, heading)
    if options.json:
        with open(options.json, "w", encoding="utf-8") as stream:
            json.dump(rows, stream, indent=1)
    return 1 if any(row["met"] is False for row in rows) else 0


def python_label():
    return f"Python {sys.version.split()[0]}"
