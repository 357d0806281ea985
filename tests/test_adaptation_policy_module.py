"""The adaptation policy module as a whole: its namespace, build marker,
defaults, documentation and argument binding. Its import, signatures and stub
are checked with every module's by the layer tests (test_layer_*.py,
test_gate_stubs.py)."""

import logging
import pathlib

import pytest

from vantrel.plugins.analyzer import adaptation_policy as native

MODULE = "vantrel.plugins.analyzer.adaptation_policy"
BUILD_TOKEN = "m5-int-widening-2026-06-09"
STUB = pathlib.Path(native.__file__).with_name("adaptation_policy.pyi")

FUNCTIONS = [
    "detect_performance_degradation", "calculate_performance_trend",
    "detect_workload_characteristics_change", "detect_dominant_pattern",
    "is_adaptation_beneficial", "should_skip_adaptation", "detect_memory_pressure",
    "detect_fragmentation_threshold", "calculate_adaptation_urgency",
    "score_pool_recommendation", "predict_resource_requirements",
]


def test_namespace_in_import_order():
    names = [name for name in vars(native)
             if not (name.startswith("__") and name.endswith("__")) or name == "__build_token__"]
    assert names == FUNCTIONS + ["logging", "logger", "__build_token__"]
    assert native.logging is logging
    assert native.logger is logging.getLogger(MODULE)
    assert native.__build_token__ == BUILD_TOKEN
    assert not hasattr(native, "__all__")


def test_defaults_have_their_types():
    assert [type(d) for d in native.detect_dominant_pattern.__defaults__] == [int]
    assert [type(d) for d in native.is_adaptation_beneficial.__defaults__] == [float, float]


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
