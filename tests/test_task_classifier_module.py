"""The task classifier module as a whole: its namespace, private pattern
table, what its import compiles and logs, argument binding, reference
ownership and use from several threads. Its signatures and stub are checked
with every module's by the layer tests (test_layer_*.py, test_gate_stubs.py)."""

import gc
import inspect
import json
import logging
import re
import sys

import pytest

from vantrel.plugins.analyzer import task_classifier as native
from support import run_python
from thread_runner import call_cases_on_threads

MODULE = "vantrel.plugins.analyzer.task_classifier"
BANNER = "Vantrel Task Classifier Kiln module loaded - IP protected"

FUNCTIONS = [
    "quick_framework_score", "calculate_gpu_suitability", "estimate_gpu_speedup",
    "calculate_parallelization_potential", "score_indicators", "normalize_scores",
    "score_framework_patterns", "determine_workload_pattern", "update_adaptive_threshold",
]


# -- namespace ---------------------------------------------------------------

def test_namespace_in_import_order():
    names = [name for name in vars(native) if not (name.startswith("__") and name.endswith("__"))]
    assert names == ["re"] + FUNCTIONS + ["logging", "logger"]
    assert native.re is re
    assert native.logging is logging
    assert native.logger is logging.getLogger(MODULE)
    assert not hasattr(native, "__build_token__")
    assert not hasattr(native, "__all__")


def test_pattern_table_is_private():
    assert not hasattr(native, "_FRAMEWORK_PATTERNS")
    # Nothing reachable from the module holds the compiled patterns.
    reachable = [obj for obj in vars(native).values() if isinstance(obj, dict)]
    assert not any(isinstance(v, re.Pattern) for d in reachable for v in d.values())


def test_import_compiles_the_patterns_then_logs_the_banner_once():
    out = json.loads(run_python(
        "import importlib, json, logging, re, sys\n"
        "events = []\n"
        "compile = re.compile\n"
        "def watched(pattern, flags=0):\n"
        "    events.append(['compile', pattern, int(flags)])\n"
        "    return compile(pattern, flags)\n"
        "re.compile = watched\n"
        "class Keep(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        events.append([record.name, record.levelname, record.getMessage()])\n"
        "logging.getLogger().addHandler(Keep())\n"
        "logging.getLogger().setLevel(logging.DEBUG)\n"
        f"first = importlib.import_module('{MODULE}')\n"
        f"del sys.modules['{MODULE}']\n"
        f"again = importlib.import_module('{MODULE}')\n"
        "print(json.dumps({'events': [e for e in events if e[0] in ('compile', '" + MODULE + "')],\n"
        "                  'same': first is again}))\n").stdout)
    ignorecase = int(re.IGNORECASE)
    assert out["events"] == [
        ["compile", r"\b(numpy|np\.|ndarray|array|vectorize|matmul|linalg)\b", ignorecase],
        ["compile", r"\b(pandas|pd\.|DataFrame|Series|groupby|merge|pivot)\b", ignorecase],
        ["compile", r"\b(sklearn|fit|predict|transform|GridSearchCV|RandomForest)\b", ignorecase],
        [MODULE, "INFO", BANNER],
    ]
    assert out["same"] is True


def test_a_failed_pattern_compilation_fails_the_import():
    out = run_python(
        "import re\n"
        "def broken(pattern, flags=0):\n"
        "    raise re.error('no patterns today')\n"
        "re.compile = broken\n"
        "try:\n"
        f"    import {MODULE}\n"
        "except re.error as error:\n"
        "    print('raised', error)\n").stdout
    assert out == "raised no patterns today\n"


# -- argument binding ------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: native.score_indicators("x"),
     "score_indicators() takes exactly 2 positional arguments (1 given)"),
    (lambda: native.score_framework_patterns("x", "y"),
     "score_framework_patterns() takes exactly 1 positional argument (2 given)"),
    (lambda: native.normalize_scores(1, 2, 3, 4),
     "normalize_scores() takes exactly 5 positional arguments (4 given)"),
    (lambda: native.determine_workload_pattern(*[0.0] * 16),
     "determine_workload_pattern() takes exactly 17 positional arguments (16 given)"),
    (lambda: native.determine_workload_pattern(*[0.0] * 18),
     "determine_workload_pattern() takes exactly 17 positional arguments (18 given)"),
    (lambda: native.quick_framework_score("x", framework="numpy", frame="pandas"),
     "quick_framework_score() got an unexpected keyword argument 'frame'"),
    (lambda: native.quick_framework_score("x", "numpy", code="y"),
     "quick_framework_score() got multiple values for keyword argument 'code'"),
    (lambda: native.estimate_gpu_speedup(),
     "estimate_gpu_speedup() takes exactly 3 positional arguments (0 given)"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_arguments_by_keyword():
    assert native.score_indicators(function_name="matmul_map", code="") == (0, 0, 0, 1, 0, 1, 0)
    assert native.quick_framework_score(framework="pandas", code="DataFrame") == 0.1
    assert native.score_framework_patterns(code="transform")[1] == 1 / 18
    assert native.normalize_scores(large_data_score=13, gpu_op_score=0, parallel_score=0,
                                   memory_score=0, cpu_score=15) == (1.0, 0.0, 0.0, 0.0, 1.0)
    kwargs = dict.fromkeys(inspect.signature(native.determine_workload_pattern).parameters, 0.0)
    kwargs.update(sequential_count=3, embarrassing_count=0, gpu_available=False)
    assert native.determine_workload_pattern(**kwargs) == 4
    assert native.calculate_gpu_suitability(
        compute_capability="8.6", gpu_available=True, cpu_intensity=0.5,
        gpu_data_size_score=0.5, gpu_operation_score=0.5) == pytest.approx(0.78)
    assert native.update_adaptive_threshold(max_threshold=0.9, min_threshold=0.1, learning_rate=0.05,
                                            success_rate=0.9, current_threshold=0.5) == 0.55


# -- reference ownership ------------------------------------------------------------

class Number:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __float__(self):
        return float(self.value)


def fresh_str(text):
    return "".join(list(text))


CALLS = {
    "indicators": lambda: ("score_indicators", (fresh_str("for x in range(10): np.dot(a, b)"),
                                                 fresh_str("map_İ"))),
    "indicators-wide": lambda: ("score_indicators", (fresh_str("ARRAY \u212a İ for"), None)),
    "indicators-error": lambda: ("score_indicators", (fresh_str("x"), 5)),
    "indicators-none": lambda: ("score_indicators", (None, fresh_str("x"))),
    "normalize": lambda: ("normalize_scores", (Number(3), 5, int("700"), True, 2.5)),
    "normalize-error": lambda: ("normalize_scores", (Number(3), Number(2**40), 1, 1, 1)),
    "quick": lambda: ("quick_framework_score", (fresh_str("np.array(ſklearn) fit " * 3),
                                               fresh_str("sklearn"))),
    "quick-none": lambda: ("quick_framework_score", (None, fresh_str("numpy"))),
    "quick-unknown": lambda: ("quick_framework_score", (fresh_str("numpy"), fresh_str("NumPy"))),
    "framework": lambda: ("score_framework_patterns", (fresh_str("pd.merge(df) \u0130 transform"),)),
    "suitability": lambda: ("calculate_gpu_suitability", (Number(1), 0.5, 0.5, fresh_str("y"),
                                                          fresh_str(" ٨ .6"))),
    "suitability-overflow": lambda: ("calculate_gpu_suitability", (0.5, 0.5, 0.5, True,
                                                                   fresh_str("99999999999.1"))),
    "suitability-error": lambda: ("calculate_gpu_suitability", (0.5, 0.5, 0.5, True, 8.6)),
    "decision": lambda: ("determine_workload_pattern",
                         tuple([Number(0)] * 8 + [Number(3), int("0")] + [0.5] * 6 + [fresh_str("")])),
}


@pytest.mark.parametrize("case", list(CALLS))
def test_arguments_are_released_exactly_once(case):
    name, args = CALLS[case]()
    function = getattr(native, name)
    # Shared singletons (small ints, True, None) are used all over the process.
    watched = [arg for arg in args if not (arg is None or type(arg) in (bool, int) and -5 <= arg <= 256)]
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        try:
            result = function(*args)
        except (TypeError, OverflowError):
            continue
        del result
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_results_are_not_shared_mutable_state():
    # Scores come from a table of objects made at import; the tuples holding
    # them are new on each call.
    first = native.normalize_scores(3, 5, 0, 9, 1)
    second = native.normalize_scores(3, 5, 0, 9, 1)
    assert first == second and first is not second
    assert native.score_indicators("for", None) is not native.score_indicators("for", None)


# -- threads ---------------------------------------------------------------------

def test_many_threads_get_the_same_answers():
    source = inspect.getsource(inspect.signature) + " np.matmul(A, B) İ \u212a ſklearn"
    cases = [
        (native.score_indicators, (source, "matmul_map")),
        (native.score_framework_patterns, (source,)),
        (native.quick_framework_score, (source, "numpy")),
        (native.quick_framework_score, (source, "sklearn")),
        (native.calculate_gpu_suitability, (0.5, 0.5, 0.5, True, "7.5")),
        (native.normalize_scores, (3, 5, 0, 9, 1)),
    ]
    cases = [(function, args, function(*args)) for function, args in cases]
    rounds = 300
    mismatches, finished = call_cases_on_threads(cases, rounds)
    assert mismatches == []
    assert finished == [rounds * len(cases)] * 4
