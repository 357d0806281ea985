"""Call costs of vantrel.plugins.analyzer.adaptation_policy next to their
peers, measured in one run: every decision function against the floor of a
trivial C call (math.copysign(1.0, 2.0)), and the history scans against
straightforward pure-Python implementations of the same rules over 1 000 and
100 000 entries, given as (float, float) tuples and as [float, float] lists.

Run: python benchmarks/bench_adaptation_policy.py [--quick] [--json PATH]
"""

import argparse
import json
import math  # noqa: F401  (the floor statement uses it)
import random
import sys
import timeit

from vantrel.plugins.analyzer import adaptation_policy as ap

MODULE = "vantrel.plugins.analyzer.adaptation_policy"
FLOOR = "math.copysign(1.0, 2.0)"


# -- the rules written plainly in Python, as a caller might -----------------------

def python_detect_performance_degradation(history, baseline, threshold, window_start):
    if not history or baseline <= 0.0 or len(history) < 5:
        return False
    window = [metric for timestamp, metric in history if timestamp >= window_start]
    if len(window) < 5:
        return False
    mean = sum(window) / len(window)
    return (baseline - mean) / baseline > threshold


def python_calculate_performance_trend(history, window_start):
    if not history or len(history) < 3:
        return 0.0
    window = [(timestamp, metric) for timestamp, metric in history if timestamp >= window_start]
    n = len(window)
    if n < 3:
        return 0.0
    t0 = window[0][0]
    xs = [timestamp - t0 for timestamp, _ in window]
    ys = [metric for _, metric in window]
    mean_x = sum(xs) / n
    mean_y = sum(ys) / n
    sxx = sum(x * x for x in xs) - (mean_x * n) * mean_x
    sxy = sum(x * y for x, y in zip(xs, ys)) - mean_y * (mean_x * n)
    if abs(sxx) < 1e-10 or abs(mean_y) < 1e-10:
        return 0.0
    return max(-1.0, min(1.0, sxy / (mean_y * sxx)))


def python_predict_resource_requirements(history, horizon):
    if len(history) <= 9:
        return (0, 0, 0.0)
    span = history[-1][0] - history[0][0]
    if span <= 0.0:
        return (0, 0, 0.0)
    total = sum(size for _, size in history)
    n = len(history)
    allocations = int(horizon * n / span)
    return (allocations, int(total * allocations / n), 0.8 if n >= 100 else n * 0.008)


# -- cases ---------------------------------------------------------------------------

DECISIONS = [
    ("is_adaptation_beneficial", "ap.is_adaptation_beneficial('threads', 'processes', 0.7, 0.8, 0.5, 1)"),
    ("is_adaptation_beneficial, all 8 arguments",
     "ap.is_adaptation_beneficial('threads', 'processes', 0.7, 0.8, 0.5, 1, 1.2, 0.5)"),
    ("should_skip_adaptation", "ap.should_skip_adaptation(100.0, 105.0, 10.0)"),
    ("detect_memory_pressure", "ap.detect_memory_pressure(85.0, 100.0)"),
    ("detect_fragmentation_threshold", "ap.detect_fragmentation_threshold(0.31)"),
    ("calculate_adaptation_urgency", "ap.calculate_adaptation_urgency(0.5, 0.2, 0.1, True)"),
    ("score_pool_recommendation", "ap.score_pool_recommendation(0.9, 0.7, 0.5, 0.8)"),
]

SCANS = [
    # (function, arguments after the history, target speed-up for tuple entries)
    ("calculate_performance_trend", "{h}, 0.0", 20.0),
    ("detect_performance_degradation", "{h}, 100.0, 0.15, 0.0", 10.0),
    ("predict_resource_requirements", "{h}, 60.0", 10.0),
]


def make_history(n, seed=7):
    rng = random.Random(seed)
    return [(float(i) * 0.5, 80.0 + rng.random() * 40.0) for i in range(n)]


def cases(sizes):
    """(label, statement, peer statement, peer label, target, target kind)."""
    rows = [(label, stmt, FLOOR, FLOOR, 2.0, "x_floor") for label, stmt in DECISIONS]
    for n in sizes:
        for name, tail, target in SCANS:
            for form in ("tuple", "list"):
                history = f"HISTORY_{form}_{n}"
                rows.append((
                    f"{name}, {n} {form} entries",
                    f"ap.{name}({tail.format(h=history)})",
                    f"python_{name}({tail.format(h=history)})",
                    "pure Python",
                    target if form == "tuple" else None,
                    "speedup"))
    return rows


def measure(statements, budget, rounds):
    """Seconds per call of each statement: the best of `rounds` batches, the
    statements taking turns within each round so that a busy moment on the
    machine affects every statement alike."""
    timers = {stmt: timeit.Timer(stmt, globals=globals()) for stmt in statements}
    numbers = {}
    for stmt, timer in timers.items():
        number, elapsed = timer.autorange()
        numbers[stmt] = max(1, int(number * budget / max(elapsed, 1e-9)))
    best = dict.fromkeys(statements, float("inf"))
    for _ in range(rounds):
        for stmt, timer in timers.items():
            best[stmt] = min(best[stmt], timer.timeit(numbers[stmt]) / numbers[stmt])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="shorter batches and fewer rounds")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON to PATH")
    options = parser.parse_args()

    sizes = (1000, 100000)
    for n in sizes:
        history = make_history(n)
        globals()[f"HISTORY_tuple_{n}"] = history
        globals()[f"HISTORY_list_{n}"] = [list(entry) for entry in history]
        # The peers compute the same results (within rounding: sum() of
        # floats is compensated from Python 3.12 on).
        assert ap.detect_performance_degradation(history, 100.0, 0.15, 0.0) == \
            python_detect_performance_degradation(history, 100.0, 0.15, 0.0)
        assert math.isclose(ap.calculate_performance_trend(history, 0.0),
                            python_calculate_performance_trend(history, 0.0), abs_tol=1e-12)
        for mine, theirs in zip(ap.predict_resource_requirements(history, 60.0),
                                python_predict_resource_requirements(history, 60.0)):
            assert math.isclose(mine, theirs, rel_tol=1e-9)

    table = cases(sizes)
    statements = list(dict.fromkeys([FLOOR] + [s for row in table for s in row[1:3]]))
    # Short batches and many rounds: on a busy machine the best batch is the
    # one that ran undisturbed.
    cost = measure(statements, budget=0.001 if options.quick else 0.002,
                   rounds=10 if options.quick else 30)
    print(f"Python {sys.version.split()[0]}; floor {FLOOR}: {cost[FLOOR] * 1e9:.1f} ns")

    rows = []
    for label, stmt, peer, peer_label, target, kind in table:
        ns, peer_ns = cost[stmt] * 1e9, cost[peer] * 1e9
        if kind == "x_floor":
            ratio = ns / peer_ns
            met = ratio <= target
            target_text = f"<= {target:g}x floor"
        else:
            ratio = peer_ns / ns
            met = None if target is None else ratio >= target
            target_text = None if target is None else f">= {target:g}x"
        rows.append({"module": MODULE, "operation": label, "ns": ns, "peer": peer_label,
                     "peer_ns": peer_ns, "ratio": ratio, "ratio_kind": kind,
                     "target": target_text, "met": met})

    width = max(len(row["operation"]) for row in rows)
    print(f"{'operation':<{width}}  {'ns/call':>11}  {'peer':<23}  {'peer ns':>11}  "
          f"{'ratio':>9}  target")
    for row in rows:
        shown = (f"{row['ratio']:.2f}x fl" if row["ratio_kind"] == "x_floor"
                 else f"{row['ratio']:.1f}x")
        verdict = "" if row["met"] is None else ("ok" if row["met"] else "MISSED")
        print(f"{row['operation']:<{width}}  {row['ns']:>11.1f}  {row['peer']:<23}  "
              f"{row['peer_ns']:>11.1f}  {shown:>9}  {row['target'] or '-'} {verdict}")
    missed = [row["operation"] for row in rows if row["met"] is False]
    print("all targets met" if not missed else f"missed: {', '.join(missed)}")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(rows, out, indent=1)


if __name__ == "__main__":
    main()
