"""Call costs of vantrel.plugins.analyzer.task_classifier next to their peers,
measured in one run, on real source text from the standard library (read with
inspect.getsource; about 300 characters, 4 KB and 20 KB):

- score_indicators and score_framework_patterns against the same rule in pure
  Python (str.lower, then `keyword in text` per keyword);
- quick_framework_score against len(pattern.findall(code)) on the same
  compiled pattern;
- the decision functions and normalize_scores against the floor of a trivial
  C call, math.copysign(1.0, 2.0).

Run: python benchmarks/bench_task_classifier.py [--quick] [--json PATH]
"""

import argparse
import functools
import inspect
import json
import math  # noqa: F401  (the floor statement)
import re
import sys
import timeit

from vantrel.plugins.analyzer import task_classifier as tc

MODULE = "vantrel.plugins.analyzer.task_classifier"
FLOOR = "math.copysign(1.0, 2.0)"

SOURCES = {
    "300 B": inspect.getsource(inspect.signature),
    "4 KB": inspect.getsource(functools.singledispatch),
    "20 KB": inspect.getsource(argparse.HelpFormatter),
}

INDICATOR_TABLES = [
    (["for", "while", "range", "numpy", "scipy", "math", "calculation", "compute", "algorithm", "sum",
      "prod", "dot", "matmul", "fft", "linalg"], False),
    (["array", "list", "dict", "pandas", "dataframe", "allocate", "buffer", "cache", "append",
      "extend"], False),
    (["multiprocessing", "threading", "concurrent", "async", "parallel", "pool", "worker", "chunk",
      "batch", "processpoolexecutor", "threadpoolexecutor"], False),
    (["matmul", "dot", "tensordot", "@", "fft", "ifft", "rfft", "convolve", "correlate", "sum", "mean",
      "std", "var", "sin", "cos", "exp", "log", "sqrt", "power", "**", "add", "subtract", "multiply",
      "divide", "/", "*", "+", "-", "linalg", "linear_algebra", "array", "asarray", "zeros", "ones",
      "empty", "full"], True),
    (["reshape", "resize", "huge", "large", "gigabyte", "gb", "million", "billion", "1e6", "1e9",
      "1024", "megabyte", "mb"], False),
    (["workload", "benchmark", "intensive", "chunk_workload", "map", "apply", "vectorize",
      "broadcast"], True),
    (["global", "nonlocal", "lock", "mutex", "synchronized", "sequential", "ordered",
      "dependencies"], False),
]
FRAMEWORK_TABLES = [
    ["numpy", "np.", "ndarray", "array", "matrix", "vectorize", "broadcast", "ufunc", "dot", "matmul",
     "linalg", "fft", "sum", "mean", "std", "var", "min", "max", "argmax", "argmin", "reshape",
     "transpose", "concatenate", "stack", "split"],
    ["pandas", "pd.", "dataframe", "series", "groupby", "apply", "agg", "transform", "merge", "join",
     "concat", "pivot", "melt", "query", "eval", "rolling", "resample", "sort_values"],
    ["sklearn", "fit", "predict", "transform", "score", "cross_val", "gridsearchcv",
     "randomizedsearchcv", "pipeline", "featureunion", "train_test_split", "classification",
     "regression", "clustering", "preprocessing", "model_selection", "metrics", "ensemble"],
]
PATTERNS = {
    "numpy": re.compile(r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", re.IGNORECASE),
    "pandas": re.compile(r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", re.IGNORECASE),
    "sklearn": re.compile(r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b",
                          re.IGNORECASE),
}


def python_score_indicators(code, function_name):
    text = code.lower()
    name = function_name.lower() if function_name else ""
    return tuple(sum(1 for k in keywords if k in text or (in_name and k in name))
                 for keywords, in_name in INDICATOR_TABLES)


def python_score_framework_patterns(code):
    text = code.lower()
    counts = [sum(1 for k in keywords if k in text) for keywords in FRAMEWORK_TABLES]
    return (min(1.0, counts[0] * 0.04), min(1.0, counts[1] / 18), min(1.0, counts[2] / 18))


DECISION = ("tc.determine_workload_pattern(0.3, 0.2, 0.1, 0.4, 0.2, 0.1, 0.1, 0.1, 1, 0, "
            "0.5, 0.5, 0.5, 0.5, 0.5, 0.5, False)")
CONSTANT_WORK = [
    ("determine_workload_pattern", DECISION),
    ("calculate_gpu_suitability", "tc.calculate_gpu_suitability(0.5, 0.5, 0.5, True, '8.6')"),
    ("estimate_gpu_speedup", "tc.estimate_gpu_speedup(0.9, 1.0, True)"),
    ("calculate_parallelization_potential", "tc.calculate_parallelization_potential(0.5, 2.0, 1.0, 0.3)"),
    ("update_adaptive_threshold", "tc.update_adaptive_threshold(0.5, 0.9, 0.05, 0.1, 0.9)"),
    ("normalize_scores", "tc.normalize_scores(3, 5, 0, 9, 1)"),
]


def cases():
    """(operation, statement, peer label, peer statement, kind, target value)."""
    rows = []
    for size, _ in SOURCES.items():
        need = 10 if size == "300 B" else 20
        code = f"SOURCES[{size!r}]"
        rows.append((f"score_indicators {size}", f"tc.score_indicators({code}, 'fn')",
                     "pure Python", f"python_score_indicators({code}, 'fn')", "speedup", need))
        rows.append((f"score_framework_patterns {size}", f"tc.score_framework_patterns({code})",
                     "pure Python", f"python_score_framework_patterns({code})", "speedup", need))
    for size in ("4 KB", "20 KB"):
        code = f"SOURCES[{size!r}]"
        for framework in PATTERNS:
            rows.append((f"quick_framework_score {framework} {size}",
                         f"tc.quick_framework_score({code}, {framework!r})",
                         "re findall", f"len(PATTERNS[{framework!r}].findall({code}))", "speedup", 10))
    for label, stmt in CONSTANT_WORK:
        rows.append((label, stmt, "floor", FLOOR, "x_floor", 2))
    return rows


def measure(statements, budget, rounds):
    """Seconds per call of each statement: the best of `rounds` batches, the
    statements taking turns within each round so that a busy moment on the
    machine affects a function and its peer alike."""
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


def check_results():
    for code in SOURCES.values():
        assert tc.score_indicators(code, "fn") == python_score_indicators(code, "fn")
        assert tc.score_framework_patterns(code) == python_score_framework_patterns(code)
        for framework, pattern in PATTERNS.items():
            assert tc.quick_framework_score(code, framework) == min(1.0, len(pattern.findall(code)) * 0.1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter measurement")
    parser.add_argument("--json", metavar="PATH", help="also write the rows as JSON")
    options = parser.parse_args()
    check_results()
    rows = cases()
    statements = list(dict.fromkeys(s for row in rows for s in (row[1], row[3])))
    cost = measure(statements, budget=0.003 if options.quick else 0.008, rounds=4 if options.quick else 10)
    print(f"Python {sys.version.split()[0]}; sources: "
          + ", ".join(f"{size} = {len(text)} characters" for size, text in SOURCES.items()))
    results = []
    for label, stmt, peer_label, peer, kind, need in rows:
        ns, peer_ns = cost[stmt] * 1e9, cost[peer] * 1e9
        if kind == "speedup":
            ratio, target, met = peer_ns / ns, f">= {need}x", peer_ns / ns >= need
        else:
            ratio, target, met = ns / peer_ns, f"<= {need}x floor", ns / peer_ns <= need
        results.append({"module": MODULE, "operation": label, "ns": ns, "peer": peer_label,
                        "peer_ns": peer_ns, "ratio": ratio, "ratio_kind": kind, "target": target,
                        "met": met})
    width = max(len(r["operation"]) for r in results)
    print(f"{'operation':<{width}}  {'ns/call':>10}  {'peer':<11}  {'peer ns':>10}  {'ratio':>7}  target")
    for r in results:
        print(f"{r['operation']:<{width}}  {r['ns']:>10.1f}  {r['peer']:<11}  {r['peer_ns']:>10.1f}  "
              f"{r['ratio']:>6.2f}x  {r['target']:<14} {'met' if r['met'] else 'MISSED'}")
    missed = [r["operation"] for r in results if not r["met"]]
    print("all targets met" if not missed else f"missed: {', '.join(missed)}")
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
