"""Pure-Python twin of ``vantrel.plugins.analyzer.adaptation_policy``.

Written for clarity, not speed: every function follows the module's rules
step by step, converting its arguments in parameter order with the same
conversions and raising the same errors with the same texts, so the tests can
compare the native module against it result for result and error for error.
Float arithmetic is done on Python floats in exactly the order of the rules,
which makes the results equal bit for bit.
"""

import math

from wording import wrong_result_message

MIXED = "mixed"
NO_CHANGE = (False, 0.0, 0.0, 0.0)
NO_PREDICTION = (0, 0, 0.0)
CHARACTERISTICS = ("parallelization_potential", "cpu_intensity", "memory_intensity")
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


# -- argument conversions ---------------------------------------------------

def as_double(value):
    """The interpreter's float conversion of a C double argument: a float (or
    subclass) by value, else __float__, else __index__; a str is refused.
    math.ldexp(x, 0) performs exactly that conversion and returns x."""
    return math.ldexp(value, 0)


def as_int32(value):
    """The module's 32-bit integer conversion: an int as is, anything else
    through its type's __int__ (a float truncates)."""
    if not isinstance(value, int):
        kind = type(value)
        convert = getattr(kind, "__int__", None)
        if convert is None:
            raise TypeError("an integer is required")
        value = convert(value)
        if not isinstance(value, int):
            raise TypeError(wrong_result_message(kind, "__int__", value))
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError("value too large to convert to int")
    return int(value)


def as_truth(value):
    return bool(value)


def _argument_type_error(name, expected, value):
    return TypeError(
        f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})")


def exact_or_none(value, expected, name):
    if value is not None and type(value) is not expected:
        raise _argument_type_error(name, expected.__name__, value)
    return value


def _no_len():
    return TypeError("object of type 'NoneType' has no len()")


# -- history entries --------------------------------------------------------

def _need_more(found):
    return ValueError(f"need more than {found} value{'' if found == 1 else 's'} to unpack")


def _too_many():
    return ValueError("too many values to unpack (expected 2)")


def unpack_pair(entry):
    """(first, second) of an entry, both as doubles. An exact tuple or list
    is sized without iterating; any other object is iterated, and a third
    item is asked for to tell "exactly two" from "too many"."""
    if type(entry) is tuple or type(entry) is list:
        found = len(entry)
        if found > 2:
            raise _too_many()
        if found < 2:
            raise _need_more(found)
        first, second = entry[0], entry[1]
    else:
        iterator = iter(entry)
        items = []
        for _ in range(2):
            try:
                items.append(next(iterator))
            except StopIteration:
                raise _need_more(len(items)) from None
        try:
            next(iterator)
        except StopIteration:
            pass
        else:
            raise _too_many()
        first, second = items
    return as_double(first), as_double(second)


def saturating_int64(value):
    """Truncation toward zero to 64 bits, saturating at the ends; NaN is 0."""
    if math.isnan(value):
        return 0
    if value >= 2.0**63:
        return INT64_MAX
    if value < -(2.0**63):
        return INT64_MIN
    return int(value)


# -- history analysis -------------------------------------------------------

def detect_performance_degradation(performance_history, baseline_performance, threshold,
                                   window_start_time):
    history = exact_or_none(performance_history, list, "performance_history")
    baseline = as_double(baseline_performance)
    threshold = as_double(threshold)
    start = as_double(window_start_time)
    if history is None or len(history) == 0:
        return False
    if not baseline > 0.0:
        return False
    if len(history) < 5:
        return False
    count, total = 0, 0.0
    for entry in history:
        timestamp, metric = unpack_pair(entry)
        if timestamp >= start:
            count += 1
            total += metric
    if count < 5:
        return False
    mean = total / count
    degradation = (baseline - mean) / baseline
    return degradation > threshold


def calculate_performance_trend(performance_history, window_start_time):
    history = exact_or_none(performance_history, list, "performance_history")
    start = as_double(window_start_time)
    if history is None or len(history) < 3:
        return 0.0
    window = []
    for entry in history:
        timestamp, metric = unpack_pair(entry)
        if timestamp >= start:
            window.append((timestamp, metric))
    if len(window) < 3:
        return 0.0
    t0 = window[0][0]
    sum_x = sum_y = sum_xy = sum_xx = 0.0
    for timestamp, y in window:
        x = timestamp - t0
        sum_x += x
        sum_y += y
        sum_xy += x * y
        sum_xx += x * x
    n = float(len(window))
    mean_x = sum_x / n
    mean_y = sum_y / n
    sxx = sum_xx - (mean_x * n) * mean_x
    sxy = sum_xy - mean_y * (mean_x * n)
    if abs(sxx) < 1e-10 or abs(mean_y) < 1e-10:
        return 0.0
    trend = sxy / (mean_y * sxx)
    if trend > 1.0:
        trend = 1.0
    if trend < -1.0:
        trend = -1.0
    return trend


def _characteristic_sums(entries):
    parallel = cpu = memory = 0.0
    for entry in entries:
        parallel = as_double(parallel + entry["parallelization_potential"])
        cpu = as_double(cpu + entry["cpu_intensity"])
        memory = as_double(memory + entry["memory_intensity"])
    return parallel, cpu, memory


def detect_workload_characteristics_change(pattern_history, change_threshold=0.3):
    history = exact_or_none(pattern_history, list, "pattern_history")
    threshold = as_double(change_threshold)
    if history is None:
        raise _no_len()
    if len(history) <= 5:
        return NO_CHANGE
    examined = history[-6:]
    for entry in examined:
        if entry is not None and type(entry) is not dict:
            raise TypeError(f"Expected dict, got {type(entry).__name__}")
        if entry is None:
            raise TypeError("'NoneType' object is not iterable")
        if any(key not in entry for key in CHARACTERISTICS):
            return NO_CHANGE
    recent = _characteristic_sums(examined[3:])
    older = _characteristic_sums(examined[:3])
    changes = tuple(abs((r - o) * (1 / 3)) for r, o in zip(recent, older))
    changed = any(change > threshold for change in changes)
    return (changed,) + changes


def detect_dominant_pattern(patterns, window_size=5):
    patterns = exact_or_none(patterns, list, "patterns")
    window = as_int32(window_size)
    if patterns is None:
        raise _no_len()
    if not patterns:
        return MIXED
    start = max(len(patterns) - window, 0)
    counts = {}
    for name in patterns[start:]:
        if name is not None and type(name) is not str:
            raise TypeError(f"Expected str, got {type(name).__name__}")
        counts[name] = counts.get(name, 0) + 1
    best, best_count = MIXED, 0
    for name, count in counts.items():
        if count > best_count:
            best, best_count = name, count
    return best


def predict_resource_requirements(allocation_history, prediction_horizon_seconds):
    history = exact_or_none(allocation_history, list, "allocation_history")
    horizon = as_double(prediction_horizon_seconds)
    if history is None:
        raise _no_len()
    if len(history) <= 9:
        return NO_PREDICTION
    first = as_double(history[0][0])
    last = as_double(history[-1][0])
    span = last - first
    if not span > 0.0:
        return NO_PREDICTION
    count, total = 0, 0.0
    for entry in history:
        _, size = unpack_pair(entry)
        total += size
        count += 1
    if count == 0:
        # The list was emptied while it was read (by an entry's own
        # conversion): nothing to predict from, as with a short history.
        return NO_PREDICTION
    n = float(count)
    allocations = saturating_int64((horizon * n) / span)
    predicted_bytes = saturating_int64((total * float(allocations)) / n)
    confidence = n * 0.008 if n * 0.01 < 1.0 else 0.8
    return (allocations, predicted_bytes, confidence)


# -- adaptation decisions ---------------------------------------------------

def _clip_unit(value):
    if value > 1.0:
        return 1.0
    if value <= 0.0:
        return 0.0
    return value


def _clamp_unit(value):
    if value > 1.0:
        value = 1.0
    if value < 0.0:
        value = 0.0
    return value


def is_adaptation_beneficial(current_pool, recommended_pool, recommendation_score,
                             recommendation_confidence, current_performance_estimate,
                             trigger_code, min_improvement_ratio=1.1, min_confidence=0.6):
    score = as_double(recommendation_score)
    confidence = as_double(recommendation_confidence)
    estimate = as_double(current_performance_estimate)
    trigger = as_int32(trigger_code)
    ratio = as_double(min_improvement_ratio)
    minimum = as_double(min_confidence)
    exact_or_none(current_pool, str, "current_pool")
    exact_or_none(recommended_pool, str, "recommended_pool")
    if current_pool == recommended_pool:
        return False
    if confidence < minimum:
        return False
    if trigger == 0:
        required = 0.5
    elif estimate > 0.0:
        required = ratio * estimate
    else:
        required = 0.6
    return score > required


def should_skip_adaptation(last_adaptation_time, current_time, min_interval):
    last = as_double(last_adaptation_time)
    now = as_double(current_time)
    interval = as_double(min_interval)
    return now - last < interval


def detect_memory_pressure(current_usage, peak_usage, pressure_threshold=0.8):
    current = as_double(current_usage)
    peak = as_double(peak_usage)
    threshold = as_double(pressure_threshold)
    if peak <= 0.0:
        return False
    if current < 0.0:
        return False
    return current / peak > threshold


def detect_fragmentation_threshold(fragmentation_ratio, threshold=0.3):
    ratio = as_double(fragmentation_ratio)
    limit = as_double(threshold)
    if ratio < 0.0:
        return False
    return ratio > limit


def calculate_adaptation_urgency(performance_degradation, memory_pressure, fragmentation_ratio,
                                 workload_changed):
    degradation = _clip_unit(as_double(performance_degradation))
    pressure = _clip_unit(as_double(memory_pressure))
    fragmentation = _clip_unit(as_double(fragmentation_ratio))
    changed = as_truth(workload_changed)
    urgency = 0.4 * degradation + 0.3 * pressure + 0.15 * fragmentation
    if changed:
        urgency += 0.15
    return _clamp_unit(urgency)


def score_pool_recommendation(workload_fit, memory_fit, thread_count_fit, historical_success_rate):
    workload = _clip_unit(as_double(workload_fit))
    memory = _clip_unit(as_double(memory_fit))
    threads = _clip_unit(as_double(thread_count_fit))
    history = _clip_unit(as_double(historical_success_rate))
    score = 0.35 * workload + 0.3 * memory + 0.2 * threads + 0.15 * history
    return _clamp_unit(score)
