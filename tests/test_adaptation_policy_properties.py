"""Property tests: the native adaptation policy against its pure-Python twin,
result for result (floats bit for bit) and error for error, on random
histories and random floats, with thresholds placed exactly on the value
they are compared with and on its neighbours."""

import math

from hypothesis import HealthCheck, assume, example, given, settings, strategies as st

import adaptation_policy_model as model

from vantrel.plugins.analyzer import adaptation_policy as native

settings.register_profile(
    "adaptation_policy", deadline=None, max_examples=300,
    suppress_health_check=[HealthCheck.too_slow])
SETTINGS = settings.get_profile("adaptation_policy")


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


class Pair:
    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __repr__(self):
        return f"Pair{self.items!r}"


def comparable(value):
    """Equal only for identical results (NaN and -0.0 included)."""
    if isinstance(value, float):
        return ("float", value.hex())
    if isinstance(value, tuple):
        return ("tuple", [comparable(item) for item in value])
    return (type(value).__name__, value)


def outcome(function, *args):
    try:
        return ("result", comparable(function(*args)))
    except Exception as error:  # the error is part of the behaviour compared
        return ("error", type(error), str(error))


def same_outcome(name, *args):
    expected = outcome(getattr(model, name), *args)
    assert outcome(getattr(native, name), *args) == expected
    return expected


def neighbours(value):
    """The value and the doubles just below and above it."""
    return [value, math.nextafter(value, -math.inf), math.nextafter(value, math.inf)]


edge_floats = st.sampled_from([
    0.0, -0.0, 1.0, -1.0, 0.5, 1e-10, -1e-10, 1e-300, 1e300, -1e300, 2.0**63, -(2.0**63),
    math.inf, -math.inf, math.nan, 5e-324])
floats = st.one_of(edge_floats, st.floats(-1e6, 1e6), st.floats(allow_nan=True))
unit_floats = st.one_of(st.floats(-0.5, 1.5), edge_floats)
small_times = st.integers(-5, 40).map(float)

# An entry in one of the forms a caller may pass; most take the fast path.
def entries(times, values):
    def build(form, t, v):
        if form == "tuple":
            return (t, v)
        if form == "ints":
            return (int(t), int(v)) if math.isfinite(t) and math.isfinite(v) else (t, v)
        if form == "list":
            return [t, v]
        if form == "pair":
            return Pair(t, v)
        return (Real(t), v)

    forms = st.sampled_from(["tuple"] * 6 + ["ints", "list", "pair", "real"])
    return st.builds(build, forms, times, values)


def histories(times=small_times, values=floats, max_size=30):
    return st.lists(entries(times, values), max_size=max_size)


bad_entries = st.sampled_from([
    (1.0,), (1.0, 2.0, 3.0), [], 7, None, (1.0, "x"), ("x", 1.0), Pair(1.0), (1.0, 10**400)])


def with_bad_entry(history_strategy):
    return st.tuples(history_strategy, bad_entries, st.integers(0, 40)).map(
        lambda hib: hib[0][:hib[2]] + [hib[1]] + hib[0][hib[2]:])


# -- history analysis ------------------------------------------------------------

def timestamps_of(history):
    return [float(entry[0]) for entry in history]


@SETTINGS
@given(histories(), st.one_of(floats, st.floats(1.0, 200.0)), floats, st.data())
def test_degradation(history, baseline, threshold, data):
    # Window starts on one of the timestamps exercise the >= boundary.
    start = data.draw(st.one_of(small_times, st.sampled_from(timestamps_of(history) or [0.0])))
    same_outcome("detect_performance_degradation", history, baseline, threshold, start)


@SETTINGS
@given(st.lists(st.tuples(small_times, st.floats(0.0, 200.0)), min_size=5, max_size=20),
       st.floats(1.0, 200.0), small_times)
def test_degradation_threshold_boundary(rows, baseline, start):
    inside = [metric for timestamp, metric in rows if timestamp >= start]
    assume(len(inside) >= 5)
    total = 0.0
    for metric in inside:
        total += metric
    degradation = (baseline - total / len(inside)) / baseline
    results = {threshold: same_outcome("detect_performance_degradation", rows, baseline,
                                       threshold, start)
               for threshold in neighbours(degradation)}
    assert [results[t] for t in neighbours(degradation)] == [
        ("result", ("bool", False)), ("result", ("bool", True)), ("result", ("bool", False))]


@SETTINGS
@given(histories(), floats)
def test_trend(history, start):
    same_outcome("calculate_performance_trend", history, start)


@SETTINGS
@given(histories(times=st.floats(-1e3, 1e3), values=st.floats(-1e3, 1e3)), st.floats(-1e3, 1e3))
def test_trend_on_ordinary_values(history, start):
    kind, value = same_outcome("calculate_performance_trend", history, start)
    assert kind == "result" and -1.0 <= float.fromhex(value[1]) <= 1.0


@SETTINGS
@given(with_bad_entry(histories(max_size=12)), floats, floats)
def test_histories_with_a_bad_entry(history, start, horizon):
    same_outcome("detect_performance_degradation", history, 10.0, 0.1, start)
    same_outcome("calculate_performance_trend", history, start)
    same_outcome("predict_resource_requirements", history, horizon)


@SETTINGS
@given(histories(values=st.one_of(floats, st.integers(-(10**20), 10**20))), floats)
def test_prediction(history, horizon):
    same_outcome("predict_resource_requirements", history, horizon)


@SETTINGS
@given(st.lists(st.tuples(st.floats(0, 1e4), st.floats(0, 1e9)), min_size=10, max_size=60),
       st.floats(0, 1e6))
def test_prediction_on_ordinary_values(rows, horizon):
    rows.sort()
    kind, (_, items) = same_outcome("predict_resource_requirements", rows, horizon)
    allocations, predicted_bytes, confidence = items
    assert allocations[1] >= 0 and predicted_bytes[1] >= 0


# Ways an entry's own conversion can rewrite the list that holds it.
REWRITES = {
    "clear": lambda history: history.clear(),
    "keep three": lambda history: history.__delitem__(slice(3, None)),
    "drop the head": lambda history: history.__delitem__(slice(0, 4)),
    "grow": lambda history: history.extend([(50.0, 2.0)] * 6),
    "replace": lambda history: history.__setitem__(slice(None), [(1.0, 3.0), (60.0, 4.0)] * 6),
}


class Rewriting:
    """A number whose first conversion (through __float__ or, without one,
    __index__) rewrites `history`."""

    def __init__(self, value, history, rewrite):
        self.value, self.history, self.rewrite = value, history, rewrite

    def _convert(self):
        rewrite, self.rewrite = self.rewrite, None
        if rewrite is not None:
            REWRITES[rewrite](self.history)
        return self.value


class RewritingFloat(Rewriting):
    def __float__(self):
        return float(self._convert())


class RewritingIndex(Rewriting):
    def __index__(self):
        return int(self._convert())


HISTORY_CALLS = {
    "detect_performance_degradation": (100.0, 0.1, 0.0),
    "calculate_performance_trend": (0.0,),
    "predict_resource_requirements": (30.0,),
}


@SETTINGS
@given(st.sampled_from(sorted(HISTORY_CALLS)), st.integers(3, 14), st.integers(0, 13), st.integers(0, 1),
       st.sampled_from([RewritingFloat, RewritingIndex]), st.sampled_from(sorted(REWRITES)))
@example("predict_resource_requirements", 10, 0, 0, RewritingFloat, "clear")
def test_history_rewritten_while_it_is_read(name, length, from_end, item, number, rewrite):
    # The native walk and the Python rules agree however an entry's own
    # conversion changes the list: the entries read are those the list holds
    # when the walk reaches them, and an emptied history predicts nothing.
    at = max(length - 1 - from_end, 0)
    outcomes = []
    for function in (model, native):
        rows = [[float(i), float(i % 4)] for i in range(length)]
        rows[at][item] = number(rows[at][item], rows, rewrite)
        rows[:] = [tuple(row) for row in rows]
        outcomes.append(outcome(getattr(function, name), rows, *HISTORY_CALLS[name]))
    assert outcomes[1] == outcomes[0]


characteristic_values = st.one_of(unit_floats, st.integers(-3, 3), st.just(None),
                                  st.builds(Real, unit_floats))
observations = st.one_of(
    st.fixed_dictionaries({key: characteristic_values for key in model.CHARACTERISTICS}),
    st.fixed_dictionaries({key: unit_floats for key in model.CHARACTERISTICS}),
    st.dictionaries(st.sampled_from(model.CHARACTERISTICS), unit_floats),
    st.sampled_from([None, [], "dict", 3]))


@SETTINGS
@given(st.lists(observations, max_size=10), floats)
def test_workload_change(history, threshold):
    same_outcome("detect_workload_characteristics_change", history, threshold)


@SETTINGS
@given(st.lists(st.fixed_dictionaries({key: unit_floats for key in model.CHARACTERISTICS}),
                min_size=6, max_size=9), st.sampled_from(model.CHARACTERISTICS))
def test_workload_change_threshold_boundary(history, key):
    _, (_, changes) = same_outcome("detect_workload_characteristics_change", history, 0.0)
    change = float.fromhex(changes[1 + model.CHARACTERISTICS.index(key)][1])
    assume(math.isfinite(change))
    for threshold in neighbours(change):
        same_outcome("detect_workload_characteristics_change", history, threshold)
    _, (_, below) = same_outcome("detect_workload_characteristics_change", history,
                                 math.nextafter(change, -math.inf))
    assert below[0] == ("bool", True)


names = st.one_of(st.sampled_from(["cpu_bound", "io_bound", "mixed", "gpu", None]),
                  st.text(max_size=3))
window_sizes = st.one_of(st.integers(-8, 12), st.sampled_from([2**31 - 1, -(2**31), 0]),
                         st.floats(-5.0, 15.0))


@SETTINGS
@given(st.lists(names, max_size=25), window_sizes)
def test_dominant_pattern(patterns, window):
    same_outcome("detect_dominant_pattern", patterns, window)


@SETTINGS
@given(st.lists(st.one_of(names, st.integers(0, 3), st.just(b"x")), max_size=12), window_sizes)
def test_dominant_pattern_with_foreign_entries(patterns, window):
    same_outcome("detect_dominant_pattern", patterns, window)


# -- adaptation decisions --------------------------------------------------------

pools = st.one_of(st.sampled_from(["threads", "processes", "gpu", None]), st.text(max_size=2))
triggers = st.one_of(st.integers(-3, 3), st.sampled_from([2**31 - 1, -(2**31), 2**31]),
                     st.floats(-2.0, 2.0))


@SETTINGS
@given(pools, pools, floats, floats, floats, triggers, floats, floats)
def test_is_adaptation_beneficial(current, recommended, score, confidence, estimate, trigger,
                                  ratio, min_confidence):
    same_outcome("is_adaptation_beneficial", current, recommended, score, confidence, estimate,
                 trigger, ratio, min_confidence)


@SETTINGS
@given(st.floats(-2.0, 2.0), st.floats(0.0, 2.0), st.integers(0, 2), st.floats(0.0, 2.0))
def test_is_adaptation_beneficial_boundaries(estimate, ratio, trigger, confidence):
    required = 0.5 if trigger == 0 else (ratio * estimate if estimate > 0.0 else 0.6)
    for score in neighbours(required):
        for min_confidence in neighbours(confidence):
            same_outcome("is_adaptation_beneficial", "a", "b", score, confidence, estimate,
                         trigger, ratio, min_confidence)


@SETTINGS
@given(floats, floats, floats)
def test_should_skip_adaptation(last, now, interval):
    same_outcome("should_skip_adaptation", last, now, interval)
    if math.isfinite(now - last):
        for boundary in neighbours(now - last):
            same_outcome("should_skip_adaptation", last, now, boundary)


@SETTINGS
@given(floats, floats, floats)
def test_detect_memory_pressure(current, peak, threshold):
    same_outcome("detect_memory_pressure", current, peak, threshold)
    if peak != 0.0 and math.isfinite(current / peak if peak else 0.0):
        for boundary in neighbours(current / peak):
            same_outcome("detect_memory_pressure", current, peak, boundary)
    for edge in neighbours(0.0):
        same_outcome("detect_memory_pressure", edge, peak, threshold)
        same_outcome("detect_memory_pressure", current, edge, threshold)


@SETTINGS
@given(floats, floats)
def test_detect_fragmentation_threshold(ratio, threshold):
    same_outcome("detect_fragmentation_threshold", ratio, threshold)
    for boundary in neighbours(ratio):
        same_outcome("detect_fragmentation_threshold", ratio, boundary)
    for edge in neighbours(0.0):
        same_outcome("detect_fragmentation_threshold", edge, threshold)


clip_edges = st.sampled_from([0.0, -0.0, 1.0, math.nextafter(1.0, 2.0), math.nextafter(0.0, 1.0),
                              -5e-324])


@SETTINGS
@given(st.one_of(unit_floats, clip_edges, floats), st.one_of(unit_floats, clip_edges),
       st.one_of(unit_floats, clip_edges), st.sampled_from([True, False, 0, 1, "", "x", None]))
def test_calculate_adaptation_urgency(degradation, pressure, fragmentation, changed):
    kind, value = same_outcome("calculate_adaptation_urgency", degradation, pressure,
                               fragmentation, changed)
    result = float.fromhex(value[1])
    assert math.isnan(result) or 0.0 <= result <= 1.0


@SETTINGS
@given(*[st.one_of(unit_floats, clip_edges, floats)] * 4)
def test_score_pool_recommendation(workload, memory, threads, history):
    kind, value = same_outcome("score_pool_recommendation", workload, memory, threads, history)
    result = float.fromhex(value[1])
    assert math.isnan(result) or 0.0 <= result <= 1.0
