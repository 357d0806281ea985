"""The adaptation policy module as a whole: its namespace, import-time banner,
build marker, function objects, argument binding and stub."""

import ast
import inspect
import json
import logging
import os
import pathlib
import subprocess
import sys

import pytest

from vantrel.plugins.analyzer import adaptation_policy as native

MODULE = "vantrel.plugins.analyzer.adaptation_policy"
BANNER = "Vantrel Adaptation Policy Kiln module loaded - IP protected"
BUILD_TOKEN = "m5-int-widening-2026-06-09"
STUB = pathlib.Path(native.__file__).with_name("adaptation_policy.pyi")
PACKAGE_ROOT = pathlib.Path(native.__file__).parents[3]

FUNCTIONS = [
    "detect_performance_degradation", "calculate_performance_trend",
    "detect_workload_characteristics_change", "detect_dominant_pattern",
    "is_adaptation_beneficial", "should_skip_adaptation", "detect_memory_pressure",
    "detect_fragmentation_threshold", "calculate_adaptation_urgency",
    "score_pool_recommendation", "predict_resource_requirements",
]

REQUIRED = inspect.Parameter.empty
# name: ([(parameter, annotation, default)], return annotation)
SIGNATURES = {
    "detect_performance_degradation": (
        [("performance_history", "list", REQUIRED), ("baseline_performance", "float", REQUIRED),
         ("threshold", "float", REQUIRED), ("window_start_time", "float", REQUIRED)], "bool"),
    "calculate_performance_trend": (
        [("performance_history", "list", REQUIRED), ("window_start_time", "float", REQUIRED)],
        "float"),
    "detect_workload_characteristics_change": (
        [("pattern_history", "list", REQUIRED), ("change_threshold", "float", 0.3)], "tuple"),
    "detect_dominant_pattern": (
        [("patterns", "list", REQUIRED), ("window_size", "int", 5)], "str"),
    "is_adaptation_beneficial": (
        [("current_pool", "str", REQUIRED), ("recommended_pool", "str", REQUIRED),
         ("recommendation_score", "float", REQUIRED),
         ("recommendation_confidence", "float", REQUIRED),
         ("current_performance_estimate", "float", REQUIRED), ("trigger_code", "int", REQUIRED),
         ("min_improvement_ratio", "float", 1.1), ("min_confidence", "float", 0.6)], "bool"),
    "should_skip_adaptation": (
        [("last_adaptation_time", "float", REQUIRED), ("current_time", "float", REQUIRED),
         ("min_interval", "float", REQUIRED)], "bool"),
    "detect_memory_pressure": (
        [("current_usage", "float", REQUIRED), ("peak_usage", "float", REQUIRED),
         ("pressure_threshold", "float", 0.8)], "bool"),
    "detect_fragmentation_threshold": (
        [("fragmentation_ratio", "float", REQUIRED), ("threshold", "float", 0.3)], "bool"),
    "calculate_adaptation_urgency": (
        [("performance_degradation", "float", REQUIRED), ("memory_pressure", "float", REQUIRED),
         ("fragmentation_ratio", "float", REQUIRED), ("workload_changed", "bool", REQUIRED)],
        "float"),
    "score_pool_recommendation": (
        [("workload_fit", "float", REQUIRED), ("memory_fit", "float", REQUIRED),
         ("thread_count_fit", "float", REQUIRED), ("historical_success_rate", "float", REQUIRED)],
        "float"),
    "predict_resource_requirements": (
        [("allocation_history", "list", REQUIRED),
         ("prediction_horizon_seconds", "float", REQUIRED)], "tuple"),
}


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(PACKAGE_ROOT)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_namespace_in_import_order():
    names = [name for name in vars(native)
             if not (name.startswith("__") and name.endswith("__")) or name == "__build_token__"]
    assert names == FUNCTIONS + ["logging", "logger", "__build_token__"]
    assert native.logging is logging
    assert native.logger is logging.getLogger(MODULE)
    assert native.__build_token__ == BUILD_TOKEN
    assert not hasattr(native, "__all__")


def test_import_logs_the_banner_once():
    out = json.loads(run_python(
        "import importlib, json, logging, sys\n"
        "records = []\n"
        "class Keep(logging.Handler):\n"
        "    def emit(self, record):\n"
        "        records.append([record.name, record.levelname, record.getMessage()])\n"
        "logging.getLogger().addHandler(Keep())\n"
        "logging.getLogger().setLevel(logging.DEBUG)\n"
        "before = set(sys.modules)\n"
        f"first = importlib.import_module('{MODULE}')\n"
        "added = sorted(set(sys.modules) - before)\n"
        f"del sys.modules['{MODULE}']\n"
        f"again = importlib.import_module('{MODULE}')\n"
        "print(json.dumps({'records': records, 'same': first is again, 'added': added}))\n"))
    assert [r for r in out["records"] if r[0].startswith("vantrel")] == [[MODULE, "INFO", BANNER]]
    assert out["same"] is True
    # logging was loaded before; the module brings in nothing but its packages.
    assert MODULE in out["added"]
    assert all(name.split(".")[0] == "vantrel" for name in out["added"])


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_introspection(name):
    function = getattr(native, name)
    params, returns = SIGNATURES[name]
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == MODULE
    assert isinstance(function.__doc__, str) and function.__doc__.strip()
    signature = inspect.signature(function)
    assert [(p.name, p.kind, p.default) for p in signature.parameters.values()] == [
        (param, inspect.Parameter.POSITIONAL_OR_KEYWORD, default) for param, _, default in params]
    defaults = tuple(default for _, _, default in params if default is not REQUIRED)
    assert function.__defaults__ == (defaults or None)
    assert function.__annotations__ == {
        **{param: annotation for param, annotation, _ in params}, "return": returns}


def test_defaults_have_their_types():
    assert [type(d) for d in native.detect_dominant_pattern.__defaults__] == [int]
    assert [type(d) for d in native.is_adaptation_beneficial.__defaults__] == [float, float]


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    stubbed = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert list(stubbed) == FUNCTIONS
    for name, node in stubbed.items():
        params = SIGNATURES[name][0]
        assert [arg.arg for arg in node.args.args] == [param for param, _, _ in params]
        defaults = [ast.literal_eval(value) for value in node.args.defaults]
        assert defaults == [default for _, _, default in params if default is not REQUIRED]


def test_stub_passes_stubtest():
    pytest.importorskip("mypy")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", MODULE], capture_output=True,
                          text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)})
    assert done.returncode == 0, done.stdout + done.stderr


def test_clamping_of_predictions_is_documented():
    for text in (native.predict_resource_requirements.__doc__, STUB.read_text()):
        assert "2**63 - 1" in text and "NaN" in text


@pytest.mark.parametrize("call, message", [
    (lambda: native.calculate_performance_trend([]),
     "calculate_performance_trend() takes exactly 2 positional arguments (1 given)"),
    (lambda: native.detect_dominant_pattern(),
     "detect_dominant_pattern() takes at least 1 positional argument (0 given)"),
    (lambda: native.detect_dominant_pattern([], 5, 6),
     "detect_dominant_pattern() takes at most 2 positional arguments (3 given)"),
    (lambda: native.is_adaptation_beneficial("a", "b", 1.0, 1.0, 1.0),
     "is_adaptation_beneficial() takes at least 6 positional arguments (5 given)"),
    (lambda: native.detect_fragmentation_threshold(0.1, ratio=0.2),
     "detect_fragmentation_threshold() got an unexpected keyword argument 'ratio'"),
    (lambda: native.detect_memory_pressure(1.0, 2.0, current_usage=1.0),
     "detect_memory_pressure() got multiple values for keyword argument 'current_usage'"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_arguments_by_keyword():
    assert native.is_adaptation_beneficial(
        min_confidence=0.5, trigger_code=1, current_performance_estimate=0.5,
        recommendation_confidence=0.55, recommendation_score=0.7, recommended_pool="b",
        current_pool="a") is True
    assert native.detect_dominant_pattern(window_size=2, patterns=["a", "a", "b", "c"]) == "b"
    assert native.predict_resource_requirements(
        prediction_horizon_seconds=18.0, allocation_history=[(i, 100) for i in range(10)]) == \
        (20, 2000, 0.08)
    assert native.detect_workload_characteristics_change(change_threshold=0.1,
                                                         pattern_history=[]) == \
        (False, 0.0, 0.0, 0.0)
