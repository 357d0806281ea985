"""Call costs of vantrel.plugins.analyzer.task_classifier next to their peers,
measured in one run, on real source text from the standard library (read with
inspect.getsource; about 300 characters, 4 KB and 20 KB):

- score_indicators and score_framework_patterns against the same rule in pure
  Python (str.lower, then `keyword in text` per keyword);
- the same two scorers against pyahocorasick automatons over the same keyword
  tables (one pass over the lowered text collecting the distinct keywords
  found, then a count per table);
- quick_framework_score against len(pattern.findall(code)) on the same
  pattern compiled by re, by the regex module and by google-re2;
- the decision functions and normalize_scores against the floor of a trivial
  C call, math.copysign(1.0, 2.0).

Peers from PyPI that are not installed are reported as such and skipped.

Run: python benchmarks/bench_task_classifier.py [--quick] [--json PATH]
"""

import argparse
import functools
import inspect
import math  # noqa: F401  (the floor statement)
import re
import sys

import harness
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


# -- the compiled peers from PyPI, where installed --------------------------------------

ahocorasick = harness.optional_import("ahocorasick")
regex = harness.optional_import("regex")
re2 = harness.optional_import("re2")


def keyword_automaton(tables):
    """One automaton over every keyword of `tables`, each keyword's value its
    index, and for each table the set of its keywords' indexes."""
    automaton = ahocorasick.Automaton()
    indexes = {}
    for keywords in tables:
        for keyword in keywords:
            if keyword not in indexes:
                indexes[keyword] = len(indexes)
                automaton.add_word(keyword, indexes[keyword])
    automaton.make_automaton()
    return automaton, [frozenset(indexes[k] for k in keywords) for keywords in tables]


if ahocorasick is not None:
    INDICATOR_AUTOMATON, INDICATOR_SETS = keyword_automaton([keywords for keywords, _ in INDICATOR_TABLES])
    FRAMEWORK_AUTOMATON, FRAMEWORK_SETS = keyword_automaton(FRAMEWORK_TABLES)


def distinct_keywords(automaton, text):
    return {index for _, index in automaton.iter(text)} if text else set()


def ahocorasick_score_indicators(code, function_name):
    found = distinct_keywords(INDICATOR_AUTOMATON, code.lower())
    in_name = distinct_keywords(INDICATOR_AUTOMATON, function_name.lower() if function_name else "")
    return tuple(len(table & (found | in_name if name_counts else found))
                 for table, (_, name_counts) in zip(INDICATOR_SETS, INDICATOR_TABLES))


def ahocorasick_score_framework_patterns(code):
    found = distinct_keywords(FRAMEWORK_AUTOMATON, code.lower())
    counts = [len(table & found) for table in FRAMEWORK_SETS]
    return (min(1.0, counts[0] * 0.04), min(1.0, counts[1] / 18), min(1.0, counts[2] / 18))


# The same framework patterns for each regular-expression engine: (peer
# label, package, {framework: compiled pattern} or None when not installed).
ENGINES = [
    ("re findall", "re", PATTERNS),
    ("regex findall", "regex",
     regex and {name: regex.compile(p.pattern, regex.IGNORECASE) for name, p in PATTERNS.items()}),
    ("re2 findall", "re2", re2 and {name: re2.compile("(?i)" + p.pattern) for name, p in PATTERNS.items()}),
]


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
    rows = []
    for size, _ in SOURCES.items():
        need = 10 if size == "300 B" else 20
        code = f"SOURCES[{size!r}]"
        rows.append(harness.Case(f"score_indicators {size}", f"tc.score_indicators({code}, 'fn')",
                     "pure Python", f"python_score_indicators({code}, 'fn')", harness.SPEEDUP, need))
        rows.append(harness.Case(f"score_framework_patterns {size}", f"tc.score_framework_patterns({code})",
                     "pure Python", f"python_score_framework_patterns({code})", harness.SPEEDUP, need))
        if ahocorasick is not None:
            rows.append(harness.Case(f"score_indicators {size}", f"tc.score_indicators({code}, 'fn')",
                         "pyahocorasick", f"ahocorasick_score_indicators({code}, 'fn')", harness.SPEEDUP, None))
            rows.append(harness.Case(f"score_framework_patterns {size}", f"tc.score_framework_patterns({code})",
                         "pyahocorasick", f"ahocorasick_score_framework_patterns({code})", harness.SPEEDUP, None))
    for size in ("4 KB", "20 KB"):
        code = f"SOURCES[{size!r}]"
        for framework in PATTERNS:
            for engine, package, patterns in ENGINES:
                if patterns is not None:
                    rows.append(harness.Case(f"quick_framework_score {framework} {size}",
                                 f"tc.quick_framework_score({code}, {framework!r})", engine,
                                 f"len(PEER_PATTERNS[{package!r}][{framework!r}].findall({code}))", harness.SPEEDUP,
                                 10 if package == "re" else None))
    for label, stmt in CONSTANT_WORK:
        rows.append(harness.Case(label, stmt, FLOOR, FLOOR, harness.X_FLOOR, 2))
    return rows


PEER_PATTERNS = {package: patterns for _, package, patterns in ENGINES if patterns is not None}
MISSING_ROWS = ([("score_indicators", "pyahocorasick", "ahocorasick")] if ahocorasick is None else []) + [
    ("quick_framework_score", engine, package) for engine, package, patterns in ENGINES if patterns is None]


def check_results():
    for code in SOURCES.values():
        assert tc.score_indicators(code, "fn") == python_score_indicators(code, "fn")
        assert tc.score_framework_patterns(code) == python_score_framework_patterns(code)
        if ahocorasick is not None:
            assert ahocorasick_score_indicators(code, "fn") == python_score_indicators(code, "fn")
            assert ahocorasick_score_framework_patterns(code) == python_score_framework_patterns(code)
        for patterns in PEER_PATTERNS.values():
            for framework, pattern in patterns.items():
                assert tc.quick_framework_score(code, framework) == min(1.0, len(pattern.findall(code)) * 0.1)
                assert len(pattern.findall(code)) == len(PATTERNS[framework].findall(code))


def main():
    options = harness.command_line(__doc__)
    check_results()
    results, _ = harness.measure_cases(MODULE, cases(), globals(), options.quick, budget=0.008, rounds=10)
    results += [harness.peer_missing(MODULE, operation, peer, package) for operation, peer, package in MISSING_ROWS]
    heading = f"{harness.python_label()}; sources: " + ", ".join(
        f"{size} = {len(text)} characters" for size, text in SOURCES.items())
    return harness.finish(results, options, heading)


if __name__ == "__main__":
    sys.exit(main())
