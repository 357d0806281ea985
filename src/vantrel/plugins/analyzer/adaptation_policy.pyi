"""Adaptation policy: analysis of performance, workload and allocation
histories, and the rules that decide whether, and how urgently, to switch
worker pools (native module)."""

import logging as logging
from typing import Any, Iterable, Optional, SupportsFloat, SupportsIndex, SupportsInt, TypeVar, Union

_Real = Union[SupportsFloat, SupportsIndex]
# A history entry: any iterable of exactly two numbers (timestamp, value).
# The element types are type variables so that, lists being invariant, a
# list[tuple[float, float]] or a list[dict[str, float]] is accepted as it is.
_Pair = TypeVar("_Pair", bound=Iterable[_Real])
_Observation = TypeVar("_Observation", bound=dict[str, Any])
_Name = TypeVar("_Name", bound=Optional[str])

def detect_performance_degradation(
    performance_history: Optional[list[_Pair]],
    baseline_performance: _Real,
    threshold: _Real,
    window_start_time: _Real,
) -> bool: ...
def calculate_performance_trend(performance_history: Optional[list[_Pair]], window_start_time: _Real) -> float: ...
def detect_workload_characteristics_change(
    pattern_history: list[_Observation], change_threshold: _Real = 0.3
) -> tuple[bool, float, float, float]: ...
def detect_dominant_pattern(patterns: list[_Name], window_size: SupportsInt = 5) -> Union[_Name, str]: ...
def is_adaptation_beneficial(
    current_pool: Optional[str],
    recommended_pool: Optional[str],
    recommendation_score: _Real,
    recommendation_confidence: _Real,
    current_performance_estimate: _Real,
    trigger_code: SupportsInt,
    min_improvement_ratio: _Real = 1.1,
    min_confidence: _Real = 0.6,
) -> bool: ...
def should_skip_adaptation(last_adaptation_time: _Real, current_time: _Real, min_interval: _Real) -> bool: ...
def detect_memory_pressure(current_usage: _Real, peak_usage: _Real, pressure_threshold: _Real = 0.8) -> bool: ...
def detect_fragmentation_threshold(fragmentation_ratio: _Real, threshold: _Real = 0.3) -> bool: ...
def calculate_adaptation_urgency(
    performance_degradation: _Real, memory_pressure: _Real, fragmentation_ratio: _Real, workload_changed: object
) -> float: ...
def score_pool_recommendation(
    workload_fit: _Real, memory_fit: _Real, thread_count_fit: _Real, historical_success_rate: _Real
) -> float: ...
def predict_resource_requirements(
    allocation_history: list[_Pair], prediction_horizon_seconds: _Real
) -> tuple[int, int, float]:
    """(allocations, bytes, confidence) expected over the horizon.

    The two counts are truncated toward zero and clamped to the signed 64-bit
    range [-2**63, 2**63 - 1] (an infinite or enormous horizon gives the
    bound); a NaN count gives 0.
    """

logger: logging.Logger
__build_token__: str
