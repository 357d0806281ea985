"""Cost of the telemetry counters next to their peers.

Run: python benchmarks/bench_telemetry_counters.py [--quick] [--json PATH]

Every row is measured in the same run (timeit, best of several repeats):
- `update` against the floor `math.copysign(1.0, 2.0)` (a C function doing
  the same kind of work: two conversions and a few floating-point steps) and
  against a lean pure-Python Welford class keeping one list per counter;
- `get_stats` against building the same seven-entry dictionary from Python
  constants (a dict display);
- `get_all_stats` over 1000 counters of which 100 are used, against 100
  `get_stats` calls, measured two ways: building the same result
  (`[(i, get_stats(i)) for i in used]`, which keeps 100 dictionaries alive as
  get_all_stats must) and discarding each dictionary at once (a loop of bare
  calls, which lets the interpreter reuse one dictionary's and its floats'
  memory for the next).
"""

import argparse
import json
import math
import timeit

from vantrel.monitoring.telemetry_counters import CounterAggregator

MODULE = "vantrel.monitoring.telemetry_counters"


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


def measure_all(statements, namespace, rounds):
    """ns per execution of each statement: the best of `rounds` runs, taken in
    turns (one run of every statement per round), so that a change in the
    machine's load falls on an operation and its peer alike."""
    timers = {key: (timeit.Timer(statement, globals=namespace), number)
              for key, (statement, number) in statements.items()}
    best = dict.fromkeys(statements, float("inf"))
    for _ in range(rounds):
        for key, (timer, number) in timers.items():
            best[key] = min(best[key], timer.timeit(number) / number * 1e9)
    return best


def row(operation, ns, peer=None, peer_ns=None, ratio=None, ratio_kind=None, target=None, met=None):
    return {"module": MODULE, "operation": operation, "ns": ns, "peer": peer, "peer_ns": peer_ns,
            "ratio": ratio, "ratio_kind": ratio_kind, "target": target, "met": met}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer iterations")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON to PATH")
    args = parser.parse_args()
    number = 20_000 if args.quick else 200_000
    rounds = 5 if args.quick else 30
    bulk_number = number // 500  # 400 runs of the 100-counter operations

    figures = measure_all({
        "floor": ("math.copysign(1.0, 2.0)", number),
        "update": ("aggregator.update(7, 1.5)", number),
        "welford": ("welford.update(7, 1.5)", number),
        "display": ('{"count": 4, "dropped": 0, "mean": 2.5, "variance": 1.25, "std": 1.118033988749895, '
                    '"min": 1.0, "max": 4.0}', number),
        "get_stats": ("aggregator.get_stats(7)", number),
        "all_stats": ("sparse.get_all_stats()", bulk_number),
        "hundred_kept": ("[(i, sparse.get_stats(i)) for i in used]", bulk_number),
        "hundred_calls": ("for i in used: sparse.get_stats(i)", bulk_number),
    }, make_namespace(), rounds)
    floor, update, welford, display, get_stats, all_stats, hundred_kept, hundred_calls = figures.values()

    rows = [
        row("floor: math.copysign(1.0, 2.0)", floor),
        row("CounterAggregator.update", update, "math.copysign(1.0, 2.0)", floor, update / floor, "x_floor",
            "<= 1.3x floor", update / floor <= 1.3),
        row("CounterAggregator.update", update, "pure-Python Welford update", welford, welford / update, "speedup",
            ">= 4x", welford / update >= 4.0),
        row("CounterAggregator.get_stats", get_stats, "7-entry dict display", display, get_stats / display,
            "x_floor", "<= 1.5x floor", get_stats / display <= 1.5),
        row("CounterAggregator.get_all_stats (1000 counters, 100 used)", all_stats,
            "100 get_stats calls, same result", hundred_kept, hundred_kept / all_stats, "speedup", ">= 1x",
            hundred_kept >= all_stats),
        row("CounterAggregator.get_all_stats (1000 counters, 100 used)", all_stats,
            "100 get_stats calls, discarded", hundred_calls, hundred_calls / all_stats, "speedup", ">= 1x",
            hundred_calls >= all_stats),
    ]

    print(f"{'operation':58s} {'ns':>9s}   {'peer':34s} {'peer ns':>9s} {'ratio':>8s}  target")
    print("-" * 136)
    print(f"{rows[0]['operation']:58s} {floor:9.1f}")
    print(f"{'peer: pure-Python Welford update':58s} {welford:9.1f}")
    print(f"{'peer: 7-entry dict display':58s} {display:9.1f}")
    print(f"{'peer: 100 get_stats calls, same result':58s} {hundred_kept:9.1f}")
    print(f"{'peer: 100 get_stats calls, discarded':58s} {hundred_calls:9.1f}")
    for r in rows[1:]:
        kind = "x floor" if r["ratio_kind"] == "x_floor" else "x faster"
        verdict = "met" if r["met"] else "MISSED"
        print(f"{r['operation']:58s} {r['ns']:9.1f}   {r['peer']:34s} {r['peer_ns']:9.1f} "
              f"{r['ratio']:6.2f}{kind:>9s}  {r['target']} ({verdict})")

    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=2)


if __name__ == "__main__":
    main()
