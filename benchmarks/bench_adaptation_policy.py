"""Call costs of vantrel.plugins.analyzer.adaptation_policy next to their
peers, measured in one run: every decision function against the floor of a
trivial C call (math.copysign(1.0, 2.0)), and the history scans against
straightforward pure-Python implementations of the same rules over 1 000 and
100 000 entries, given as (float, float) tuples and as [float, float] lists.

Run: python benchmarks/bench_adaptation_policy.py [--quick] [--json PATH]
"""

import math  # noqa: F401  (the floor statement uses it)
import random
import sys

import harness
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
    rows = [harness.Case(label, stmt, FLOOR, FLOOR, harness.X_FLOOR, 2.0) for label, stmt in DECISIONS]
    for n in sizes:
        for name, tail, target in SCANS:
            for form in ("tuple", "list"):
                history = f"HISTORY_{form}_{n}"
                rows.append(harness.Case(
                    f"{name}, {n} {form} entries",
                    f"ap.{name}({tail.format(h=history)})",
                    "pure Python",
                    f"python_{name}({tail.format(h=history)})",
                    harness.SPEEDUP,
                    target if form == "tuple" else None))
    return rows


def main():
    options = harness.command_line(__doc__)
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

    # Short batches and many rounds: on a busy machine the best batch is the
    # one that ran undisturbed.
    rows, cost = harness.measure_cases(MODULE, cases(sizes), globals(), options.quick, budget=0.002, rounds=30)
    return harness.finish(rows, options, f"{harness.python_label()}; floor {FLOOR}: {cost[FLOOR]:.1f} ns")


if __name__ == "__main__":
    sys.exit(main())
