"""Cost of the telemetry counters next to their peers.

Run: python benchmarks/bench_telemetry_counters.py [--quick] [--json PATH]

Every row is measured in the same run (timeit, best of several repeats):
- `update` against the floor `math.copysign(1.0, 2.0)` (a C function doing
  the same kind of work: two conversions and a few floating-point steps),
  against a lean pure-Python Welford class keeping one list per counter, and
  against `runstats.Statistics.push` on one Statistics per counter (the row
  says whether runstats' compiled core or its pure-Python fallback ran);
- `get_stats` against building the same seven-entry dictionary from Python
  constants (a dict display);
- `get_all_stats` over 1000 counters of which 100 are used, against 100
  `get_stats` calls, measured two ways: building the same result
  (`[(i, get_stats(i)) for i in used]`, which keeps 100 dictionaries alive as
  get_all_stats must) and discarding each dictionary at once (a loop of bare
  calls, which lets the interpreter reuse one dictionary's and its floats'
  memory for the next).
"""

import math
import sys

import harness
from vantrel.monitoring.telemetry_counters import CounterAggregator

MODULE = "vantrel.monitoring.telemetry_counters"
FLOOR = "math.copysign(1.0, 2.0)"
runstats = harness.optional_import("runstats")


class PyWelford:
    """What the aggregator replaces: running mean and variance per counter in
    a list [count, mean, m2], updated by Welford's method."""

    __slots__ = ("_counters",)

    def __init__(self, num_counters):
        self._counters = [[0, 0.0, 0.0] for _ in range(num_counters)]

    def update(self, counter_id, value):
        c = self._counters[counter_id]
        n = c[0] + 1
        delta = value - c[1]
        mean = c[1] + delta / n
        c[0] = n
        c[1] = mean
        c[2] += delta * (value - mean)


def make_namespace():
    aggregator = CounterAggregator(1000)
    for x in (1.0, 2.0, 3.0, 4.0):
        aggregator.update(7, x)
    sparse = CounterAggregator(1000)
    used = list(range(5, 1000, 10))
    for i in used:
        sparse.update(i, float(i))
        sparse.update(i, 0.5)
    return {
        "math": math,
        "aggregator": aggregator,
        "sparse": sparse,
        "used": used,
        "welford": PyWelford(1000),
    }


def runstats_core():
    """Which runstats implementation is imported: its compiled core or its
    pure-Python fallback (a source build without Cython gives the latter)."""
    module = sys.modules[runstats.Statistics.__module__]
    compiled = module.__file__.endswith((".so", ".pyd"))
    return f"runstats {runstats.__version__} ({'compiled core' if compiled else 'pure Python'})"


def main():
    options = harness.command_line(__doc__)
    namespace = make_namespace()
    statements = {
        "floor": "math.copysign(1.0, 2.0)",
        "update": "aggregator.update(7, 1.5)",
        "welford": "welford.update(7, 1.5)",
        "display": ('{"count": 4, "dropped": 0, "mean": 2.5, "variance": 1.25, "std": 1.118033988749895, '
                    '"min": 1.0, "max": 4.0}'),
        "get_stats": "aggregator.get_stats(7)",
        "all_stats": "sparse.get_all_stats()",
        "hundred_kept": "[(i, sparse.get_stats(i)) for i in used]",
        "hundred_calls": "for i in used: sparse.get_stats(i)",
    }
    if runstats is not None:
        namespace["running"] = [runstats.Statistics() for _ in range(1000)]
        statements["runstats"] = "running[7].push(1.5)"
    ns = harness.interleaved_ns(statements, namespace, options.quick, budget=0.002, rounds=30)
    all_stats = "CounterAggregator.get_all_stats (1000 counters, 100 used)"
    rows = [
        harness.against_floor(MODULE, "CounterAggregator.update", ns["update"], FLOOR, ns["floor"], 1.3),
        harness.against_peer(MODULE, "CounterAggregator.update", ns["update"], "pure-Python Welford update",
                             ns["welford"], 4.0),
        harness.against_peer(MODULE, "CounterAggregator.update", ns["update"], runstats_core(), ns["runstats"])
        if runstats is not None else
        harness.peer_missing(MODULE, "CounterAggregator.update", "runstats Statistics.push", "runstats"),
        harness.against_floor(MODULE, "CounterAggregator.get_stats", ns["get_stats"], "7-entry dict display",
                              ns["display"], 1.5),
        harness.against_peer(MODULE, all_stats, ns["all_stats"], "100 get_stats calls, same result",
                             ns["hundred_kept"], 1.0),
        harness.against_peer(MODULE, all_stats, ns["all_stats"], "100 get_stats calls, discarded",
                             ns["hundred_calls"], 1.0),
    ]
    return harness.finish(rows, options, f"{harness.python_label()}; floor {FLOOR}: {ns['floor']:.1f} ns")


if __name__ == "__main__":
    sys.exit(main())
