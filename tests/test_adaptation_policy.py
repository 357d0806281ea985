"""Behaviour of the adaptation policy functions: the documented cases, the
error texts, the forms a history entry may take, and callers that fight back.
Each case runs on the native module and on its pure-Python twin, so the twin
used by the property tests is held to the same cases."""

import gc
import math
import sys

import pytest

import adaptation_policy_model as model

from vantrel.plugins.analyzer import adaptation_policy as native
from support import Index
from wording import wrong_result_message
from thread_runner import call_cases_on_threads

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


@pytest.fixture(params=["native", "model"])
def ap(request):
    return native if request.param == "native" else model


def characteristics(parallel=0.5, cpu=0.5, memory=0.5):
    return {"parallelization_potential": parallel, "cpu_intensity": cpu,
            "memory_intensity": memory}


def performance(metrics, start=1):
    return [(float(start + i), float(m)) for i, m in enumerate(metrics)]


# -- history analysis: documented cases ---------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((performance([80.0] * 5), 100.0, 0.15, 0.0), True),
    ((performance([90.0] * 5), 100.0, 0.15, 0.0), False),
    # A degradation of exactly the threshold does not count: (100 - 75) / 100.
    ((performance([75.0] * 5), 100.0, 0.25, 0.0), False),
    ((performance([75.0] * 5), 100.0, math.nextafter(0.25, 0), 0.0), True),
    # Ten entries, four inside the window.
    ((performance([10.0] * 10), 100.0, 0.15, 7.0), False),
    ((performance([10.0] * 10), 100.0, 0.15, 6.0), True),
    ((performance([10.0] * 10), 0.0, 0.15, 0.0), False),
    ((performance([10.0] * 10), -5.0, -10.0, 0.0), False),
    ((performance([10.0] * 10), math.nan, 0.15, 0.0), False),
    ((performance([10.0] * 4), 100.0, 0.15, 0.0), False),
    (([], 100.0, 0.15, 0.0), False),
    ((None, 100.0, 0.15, 0.0), False),
])
def test_detect_performance_degradation(ap, args, expected):
    assert ap.detect_performance_degradation(*args) is expected


@pytest.mark.parametrize("history, start, expected", [
    ([(0, 10.0), (1, 11.0), (2, 12.0)], 0.0, 1.0 / 11.0),
    ([(0, 1.0), (1, 10.0), (2, 100.0)], 0.0, 1.0),  # 99 / 74 before clamping
    ([(0, 100.0), (1, 10.0), (2, 1.0)], 0.0, -1.0),
    ([(5, 1.0), (5, 2.0), (5, 3.0)], 0.0, 0.0),  # no spread of timestamps
    ([(0, -1.0), (1, 0.0), (2, 1.0)], 0.0, 0.0),  # mean metric 0.0
    ([(0, 10.0), (1, 11.0), (2, 12.0)], 1.0, 0.0),  # two pairs in the window
    ([(0, 10.0), (1, 11.0)], 0.0, 0.0),
    # Times count from the first pair inside the window, not the history.
    ([(-50, 99.0), (10, 10.0), (11, 11.0), (12, 12.0)], 0.0, 1.0 / 11.0),
    (None, 0.0, 0.0),
])
def test_calculate_performance_trend(ap, history, start, expected):
    result = ap.calculate_performance_trend(history, start)
    assert type(result) is float
    assert result == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("history, threshold, expected", [
    ([characteristics(cpu=0.3)] * 3 + [characteristics(cpu=0.9)] * 3, 0.3,
     (True, 0.0, 0.6, 0.0)),
    ([characteristics(memory=0.9)] * 3 + [characteristics(memory=0.3)] * 3, 0.3,
     (True, 0.0, 0.0, 0.6)),
    # Only the last six entries count.
    ([characteristics(parallel=50.0)] * 4 + [characteristics()] * 6, 0.3,
     (False, 0.0, 0.0, 0.0)),
    ([characteristics(cpu=0.3)] * 3 + [characteristics(cpu=0.9)] * 3, 0.7,
     (False, 0.0, 0.6, 0.0)),
    ([characteristics()] * 5, 0.0, (False, 0.0, 0.0, 0.0)),
    ([characteristics()] * 5 + [{"parallelization_potential": 1.0, "cpu_intensity": 1.0}], 0.0,
     (False, 0.0, 0.0, 0.0)),
    # Integer values are added as the interpreter adds them to a float.
    ([characteristics(1, 0, 0)] * 3 + [characteristics(4, 0, 0)] * 3, 0.5, (True, 3.0, 0.0, 0.0)),
])
def test_detect_workload_characteristics_change(ap, history, threshold, expected):
    result = ap.detect_workload_characteristics_change(history, threshold)
    assert type(result) is tuple and type(result[0]) is bool
    assert result[0] is expected[0]
    assert result[1:] == pytest.approx(expected[1:], abs=1e-12)


def test_change_equal_to_the_threshold_does_not_count(ap):
    history = [characteristics(cpu=0.25)] * 3 + [characteristics(cpu=0.75)] * 3
    changed, _, cpu, _ = ap.detect_workload_characteristics_change(history, 0.3)
    assert changed is True
    assert ap.detect_workload_characteristics_change(history, cpu)[0] is False
    assert ap.detect_workload_characteristics_change(history, math.nextafter(cpu, 0))[0] is True


@pytest.mark.parametrize("patterns, window, expected", [
    (["a", "b", "a", "b"], 5, "a"),
    (["b", "a", "a", "b"], 5, "b"),
    (["a", "a", "b", "c"], 2, "b"),
    (["a", "a", "b", "c", "c"], 3, "c"),
    (["a", "b"], 0, "mixed"),
    (["a", "b"], -3, "mixed"),
    # The subtraction cannot wrap: the most negative window is still empty.
    (["a", "b"], -(2**31), "mixed"),
    (["a", "b", "b"], 2**31 - 1, "b"),
    ([], 5, "mixed"),
    ([None, None, "a"], 5, None),
])
def test_detect_dominant_pattern(ap, patterns, window, expected):
    assert ap.detect_dominant_pattern(patterns, window) == expected


def test_dominant_pattern_is_the_first_seen_object(ap):
    first, second = "".join(["lo", "op"]), "".join(["lo", "op"])
    assert first is not second
    assert ap.detect_dominant_pattern(["x", first, second, "y"]) is first


@pytest.mark.parametrize("history, horizon, expected", [
    ([(float(i), 100) for i in range(10)], 18.0, (20, 2000, 0.08)),
    ([(float(i), 100) for i in range(9)], 18.0, (0, 0, 0.0)),
    ([(3.0, 100)] * 10, 18.0, (0, 0, 0.0)),
    ([(float(-i), 100) for i in range(10)], 18.0, (0, 0, 0.0)),
    ([(float(i), 1) for i in range(200)], 199.0, (200, 200, 0.8)),
    ([(float(i), 1) for i in range(99)], 98.0, (99, 99, 99 * 0.008)),
    ([(float(i), 1) for i in range(100)], 99.0, (100, 100, 0.8)),
    # The counts truncate toward zero.
    ([(float(i), 10) for i in range(10)], 1.0, (1, 10, 0.08)),
    ([(float(i), 10) for i in range(10)], -1.0, (-1, -10, 0.08)),
])
def test_predict_resource_requirements(ap, history, horizon, expected):
    result = ap.predict_resource_requirements(history, horizon)
    assert result == expected
    assert [type(item) for item in result] == [int, int, float]


@pytest.mark.parametrize("horizon, sizes, expected", [
    (math.inf, 1.0, (INT64_MAX, INT64_MAX)),
    (-math.inf, 1.0, (INT64_MIN, INT64_MIN)),
    (1e300, 1.0, (INT64_MAX, INT64_MAX)),
    (-1e300, -1.0, (INT64_MIN, INT64_MAX)),
    (math.nan, 1.0, (0, 0)),
    (9.0, math.nan, (10, 0)),
    (9.0, 1e300, (10, INT64_MAX)),
    (9.0, -math.inf, (10, INT64_MIN)),
    # 2**63 itself does not fit; the largest double below it does.
    (9.0 * 2.0**63 / 10, 0.0, (INT64_MAX, 0)),
    (9.0 * 2.0**62 / 10, 0.0, (2**62, 0)),
])
def test_predictions_clamp_to_64_bits(ap, horizon, sizes, expected):
    history = [(float(i), sizes) for i in range(10)]
    assert ap.predict_resource_requirements(history, horizon)[:2] == expected


# -- history entries ------------------------------------------------------------

class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __radd__(self, other):
        return other + self.value


class Pair:
    """An iterable that is neither a tuple nor a list."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class TupleSubclass(tuple):
    pass


ENTRY_FORMS = {
    "tuple": lambda t, m: (t, m),
    "list": lambda t, m: [t, m],
    "tuple subclass": lambda t, m: TupleSubclass((t, m)),
    "iterable": lambda t, m: Pair(t, m),
    "iterator": lambda t, m: iter((t, m)),
    "int items": lambda t, m: (int(t), int(m)),
    "float subclass items": lambda t, m: (type("F", (float,), {})(t), m),
    "__float__ items": lambda t, m: (Real(t), Real(m)),
    "__index__ items": lambda t, m: (Index(int(t)), Index(int(m))),
}


@pytest.mark.parametrize("form", list(ENTRY_FORMS))
def test_every_pair_form_gives_the_same_results(form):
    make = ENTRY_FORMS[form]
    rows = [(float(i), float(100 - 3 * i)) for i in range(12)]

    def history():
        return [make(t, m) for t, m in rows]

    assert native.detect_performance_degradation(history(), 100.0, 0.1, 2.0) is \
        model.detect_performance_degradation(rows, 100.0, 0.1, 2.0) is True
    assert native.calculate_performance_trend(history(), 2.0) == \
        model.calculate_performance_trend(rows, 2.0)
    if form not in ("iterator", "iterable"):  # the first timestamp is read by index
        assert native.predict_resource_requirements(history(), 30.0) == \
            model.predict_resource_requirements(rows, 30.0)


@pytest.mark.parametrize("offset", [2**30, 2**40, 2**62, 2**70], ids=lambda o: f"2**{o.bit_length() - 1}")
@pytest.mark.parametrize("make", [tuple, list])
def test_wide_int_items_read_as_the_model_reads_them(offset, make):
    # Int timestamps in seconds are wider than the interpreter stores in one
    # piece; they sit between float entries, so the fast reading resumes.
    rows = [(offset + i, 100 - 3 * i) if i % 3 else (float(offset + i), 100.0 - 3 * i) for i in range(12)]
    history = [make(row) for row in rows]
    start = float(offset + 2)
    assert native.calculate_performance_trend(history, start) == model.calculate_performance_trend(rows, start)
    assert native.detect_performance_degradation(history, 100.0, 0.1, start) is \
        model.detect_performance_degradation(rows, 100.0, 0.1, start)
    assert native.predict_resource_requirements(history, 30.0) == model.predict_resource_requirements(rows, 30.0)


def test_mixed_forms_in_one_history(ap):
    history = [(0.0, 10.0), [1, 11], Pair(2.0, 12), (Real(3.0), Index(13))]
    assert ap.calculate_performance_trend(history, 0.0) == pytest.approx(1.0 / 11.5)


HISTORY_FUNCTIONS = {
    "degradation": lambda ap, h: ap.detect_performance_degradation(h, 100.0, 0.1, 1e9),
    "trend": lambda ap, h: ap.calculate_performance_trend(h, 1e9),
    "prediction": lambda ap, h: ap.predict_resource_requirements(h, 1.0),
}


# Each bad entry sits after nine good ones at timestamps before the window, so
# it is converted although it could not fall inside the window.
@pytest.mark.parametrize("bad, error, message", [
    ((5.0,), ValueError, "need more than 1 value to unpack"),
    ([], ValueError, "need more than 0 values to unpack"),
    (Pair(5.0), ValueError, "need more than 1 value to unpack"),
    ((5.0, 1.0, 2.0), ValueError, "too many values to unpack (expected 2)"),
    ([5.0, 1.0, 2.0, 3.0], ValueError, "too many values to unpack (expected 2)"),
    (Pair(5.0, 1.0, 2.0), ValueError, "too many values to unpack (expected 2)"),
    (5.0, TypeError, "'float' object is not iterable"),
    (None, TypeError, "'NoneType' object is not iterable"),
    ((5.0, "1.0"), TypeError, "must be real number, not str"),
    (("5.0", 1.0), TypeError, "must be real number, not str"),
    ((5.0, None), TypeError, "must be real number, not NoneType"),
    ((5.0, 10**400), OverflowError, "int too large to convert to float"),
    ((5.0, Real("x")), TypeError, wrong_result_message(Real, "__float__", "x")),
])
@pytest.mark.parametrize("function", list(HISTORY_FUNCTIONS))
def test_bad_entries(ap, function, bad, error, message):
    history = [(float(i), 1.0) for i in range(9)] + [bad, (20.0, 1.0)]
    with pytest.raises(error) as caught:
        HISTORY_FUNCTIONS[function](ap, history)
    assert str(caught.value) == message


def test_iteration_errors_propagate(ap):
    class Failing:
        def __iter__(self):
            yield 1.0
            raise LookupError("broken entry")

    with pytest.raises(LookupError, match="^broken entry$"):
        ap.calculate_performance_trend([(0.0, 1.0)] * 3 + [Failing()], 0.0)


def test_prediction_reads_the_first_timestamp_by_index(ap):
    # A history whose first timestamp cannot be indexed fails before the walk.
    history = [Pair(0.0, 1.0)] + [(float(i), 1.0) for i in range(1, 10)]
    with pytest.raises(TypeError, match="^'Pair' object is not subscriptable$"):
        ap.predict_resource_requirements(history, 1.0)
    # With no span the entries are never walked, so a bad entry goes unseen.
    assert ap.predict_resource_requirements([(1.0, 2.0, 3.0)] * 10, 1.0) == (0, 0, 0.0)


# -- argument errors --------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda ap: ap.detect_performance_degradation((), 1.0, 0.1, 0.0), TypeError,
     "Argument 'performance_history' has incorrect type (expected list, got tuple)"),
    (lambda ap: ap.calculate_performance_trend(type("L", (list,), {})(), 0.0), TypeError,
     "Argument 'performance_history' has incorrect type (expected list, got L)"),
    (lambda ap: ap.detect_workload_characteristics_change("abc"), TypeError,
     "Argument 'pattern_history' has incorrect type (expected list, got str)"),
    (lambda ap: ap.detect_dominant_pattern(("a",)), TypeError,
     "Argument 'patterns' has incorrect type (expected list, got tuple)"),
    (lambda ap: ap.predict_resource_requirements({}, 1.0), TypeError,
     "Argument 'allocation_history' has incorrect type (expected list, got dict)"),
    # The list type test comes first, in parameter order.
    (lambda ap: ap.detect_performance_degradation((), "x", 0.1, 0.0), TypeError,
     "Argument 'performance_history' has incorrect type (expected list, got tuple)"),
    (lambda ap: ap.detect_performance_degradation([], "x", 0.1, 0.0), TypeError,
     "must be real number, not str"),
    (lambda ap: ap.detect_workload_characteristics_change(None), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda ap: ap.detect_dominant_pattern(None), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda ap: ap.predict_resource_requirements(None, 1.0), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda ap: ap.detect_dominant_pattern(["a"], 2**31), OverflowError,
     "value too large to convert to int"),
    (lambda ap: ap.detect_dominant_pattern(["a"], -(2**31) - 1), OverflowError,
     "value too large to convert to int"),
    (lambda ap: ap.detect_dominant_pattern(["a"], "5"), TypeError, "an integer is required"),
    (lambda ap: ap.detect_dominant_pattern(["a"], Index(5)), TypeError,
     "an integer is required"),
    (lambda ap: ap.detect_dominant_pattern(None, "5"), TypeError, "an integer is required"),
    (lambda ap: ap.detect_dominant_pattern(["a", 1]), TypeError, "Expected str, got int"),
    (lambda ap: ap.detect_dominant_pattern(["a", type("S", (str,), {})("a")]), TypeError,
     "Expected str, got S"),
    (lambda ap: ap.detect_workload_characteristics_change([characteristics()] * 5 + [None]),
     TypeError, "'NoneType' object is not iterable"),
    (lambda ap: ap.detect_workload_characteristics_change([characteristics()] * 5 + [[]]),
     TypeError, "Expected dict, got list"),
    (lambda ap: ap.detect_workload_characteristics_change(
        [characteristics()] * 5 + [type("Observation", (dict,), {})(characteristics())]),
     TypeError, "Expected dict, got Observation"),
    (lambda ap: ap.detect_workload_characteristics_change(
        [characteristics()] * 5 + [characteristics(cpu="high")]),
     TypeError, 'unsupported operand type(s) for +: \'float\' and \'str\''),
    (lambda ap: ap.detect_workload_characteristics_change(
        [characteristics()] * 5 + [characteristics(memory=None)]),
     TypeError, "unsupported operand type(s) for +: 'float' and 'NoneType'"),
])
def test_argument_errors(ap, call, error, message):
    with pytest.raises(error) as caught:
        call(ap)
    assert str(caught.value) == message


def test_window_size_conversion(ap):
    patterns = ["a", "b", "b", "a", "a"]
    assert ap.detect_dominant_pattern(patterns, 2.9) == "a"  # truncates to 2
    assert ap.detect_dominant_pattern(patterns, True) == "a"  # 1
    assert ap.detect_dominant_pattern(patterns, 4) == "b"


@pytest.mark.parametrize("history, expected", [
    # A missing key settles the result before later entries are type-checked.
    ([{"cpu_intensity": 1.0}] + [None] * 5, (False, 0.0, 0.0, 0.0)),
    ([characteristics()] + [{}] + [1] * 4, (False, 0.0, 0.0, 0.0)),
    # Entries before the last six are not read at all.
    ([None, 1, "x"] + [characteristics()] * 6, (False, 0.0, 0.0, 0.0)),
])
def test_examined_entries_are_checked_oldest_first(ap, history, expected):
    assert ap.detect_workload_characteristics_change(history) == expected


def test_pattern_entries_outside_the_window_are_not_checked(ap):
    assert ap.detect_dominant_pattern([1, 2.0, None, "a", "b", "b"], 3) == "b"


# -- adaptation decisions -----------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (("pool", "pool", 1.0, 1.0, 0.1, 1), False),
    ((None, None, 1.0, 1.0, 0.1, 1), False),
    ((None, "pool", 1.0, 1.0, 0.1, 1), True),
    (("a", "b", 0.7, 0.6, 0.5, 1), True),  # required 1.1 x 0.5 = 0.55
    (("a", "b", 0.7, 0.59, 0.5, 1), False),
    (("a", "b", 0.51, 0.6, 100.0, 0), True),  # trigger 0: required 0.5
    (("a", "b", 0.5, 0.6, 100.0, 0), False),
    (("a", "b", 0.61, 0.6, 0.0, 1), True),  # no estimate: required 0.6
    (("a", "b", 0.6, 0.6, -1.0, 1), False),
    (("a", "b", 0.6, 0.6, 0.5, 1, 1.2), False),  # 1.2 x 0.5 = 0.6, not exceeded
    (("a", "b", 0.52, 0.6, 0.5, 0.9), True),  # trigger truncates to 0
    (("a", "b", 0.52, 0.6, 0.5, 1.9), False),
    (("a", "b", 0.55, 0.6, 0.5, -(2**31)), False),
])
def test_is_adaptation_beneficial(ap, args, expected):
    assert ap.is_adaptation_beneficial(*args) is expected


@pytest.mark.parametrize("args, error, message", [
    (("a", 1, 0.7, 0.6, 0.5, 1), TypeError,
     "Argument 'recommended_pool' has incorrect type (expected str, got int)"),
    ((b"a", 1, 0.7, 0.6, 0.5, 1), TypeError,
     "Argument 'current_pool' has incorrect type (expected str, got bytes)"),
    # Numbers are converted before the pool names are type-tested.
    ((1, 1, "x", 0.6, 0.5, 1), TypeError, "must be real number, not str"),
    ((1, 1, 0.7, 0.6, 0.5, 2**31), OverflowError, "value too large to convert to int"),
    ((1, 1, 0.7, 0.6, 0.5, None), TypeError, "an integer is required"),
    ((1, 1, 0.7, 0.6, 0.5, 1, 1.1, []), TypeError, "must be real number, not list"),
])
def test_is_adaptation_beneficial_errors(ap, args, error, message):
    with pytest.raises(error) as caught:
        ap.is_adaptation_beneficial(*args)
    assert str(caught.value) == message


@pytest.mark.parametrize("name, args, expected", [
    ("should_skip_adaptation", (100.0, 105.0, 10.0), True),
    ("should_skip_adaptation", (100.0, 110.0, 10.0), False),
    ("should_skip_adaptation", (100.0, 90.0, 0.5), True),  # clock went backwards
    ("should_skip_adaptation", (100.0, 90.0, -20.0), False),
    ("detect_memory_pressure", (85.0, 100.0), True),
    ("detect_memory_pressure", (80.0, 100.0), False),
    ("detect_memory_pressure", (80.0, 100.0, 0.79), True),
    ("detect_memory_pressure", (5.0, 0.0), False),
    ("detect_memory_pressure", (-5.0, 10.0, -1.0), False),
    ("detect_memory_pressure", (0.0, 10.0, -1.0), True),
    ("detect_fragmentation_threshold", (0.31,), True),
    ("detect_fragmentation_threshold", (0.3,), False),
    ("detect_fragmentation_threshold", (-0.5, -1.0), False),
    ("detect_fragmentation_threshold", (0.0, -1.0), True),
])
def test_threshold_decisions(ap, name, args, expected):
    assert getattr(ap, name)(*args) is expected


@pytest.mark.parametrize("args, expected", [
    ((1.0, 1.0, 1.0, True), 1.0),
    ((0.5, 0.0, 0.0, False), 0.2),
    ((2.0, -1.0, 0.0, True), 0.55),
    ((0.0, 0.0, 0.0, False), 0.0),
    ((-0.0, -0.0, -0.0, 0), 0.0),
    ((0.0, 0.0, 0.0, "yes"), 0.15),
    ((0.0, 0.0, 4.0, []), 0.15),
])
def test_calculate_adaptation_urgency(ap, args, expected):
    result = ap.calculate_adaptation_urgency(*args)
    assert result == pytest.approx(expected, abs=1e-15)
    assert math.copysign(1.0, result) == 1.0


def test_urgency_truth_test_errors_propagate(ap):
    class Undecided:
        def __bool__(self):
            raise ArithmeticError("no truth")

    with pytest.raises(ArithmeticError, match="^no truth$"):
        ap.calculate_adaptation_urgency(0.0, 0.0, 0.0, Undecided())


@pytest.mark.parametrize("args, expected", [
    ((1.0, 1.0, 1.0, 1.0), 1.0),
    ((1.0, 0.0, 0.0, 0.0), 0.35),
    ((-3.0, 7.0, 0.0, 0.0), 0.3),
    ((0.0, 0.0, 5.0, -5.0), 0.2),
    ((0.0, 0.0, 0.0, 0.5), 0.075),
])
def test_score_pool_recommendation(ap, args, expected):
    assert ap.score_pool_recommendation(*args) == pytest.approx(expected, abs=1e-15)


# -- hostile callers ------------------------------------------------------------------

def test_entry_that_empties_the_history_mid_walk(ap):
    history = []

    class Clearing:
        def __float__(self):
            history.clear()
            return 1.0

    history.extend([(0.0, 1.0), (1.0, 2.0), (2.0, Clearing())] + [(3.0 + i, 4.0) for i in range(10)])
    # The walk ends where the list now ends; nothing freed is read.
    assert ap.calculate_performance_trend(history, 0.0) == 0.0
    assert history == []


def test_entry_that_grows_the_history_mid_walk(ap):
    history = []

    class Growing:
        def __float__(self):
            history.extend([(float(i), 1.0) for i in range(10, 20)])
            return 5.0

    history.extend([(float(i), 1.0) for i in range(9)] + [(9.0, Growing())])
    # The ten added entries are walked too: 20 entries, horizon 10 over span 9.
    assert ap.predict_resource_requirements(history, 9.0) == (20, 24, 0.16)


def test_last_timestamp_that_empties_the_history_gives_no_prediction(ap):
    history = []

    class Clearing:
        def __float__(self):
            history.clear()
            return 9.0

    # The span is read (9.0) before the walk, which then finds no entries.
    history.extend([(float(i), 100.0) for i in range(9)] + [(Clearing(), 100.0)])
    assert ap.predict_resource_requirements(history, 18.0) == (0, 0, 0.0)
    assert history == []


def test_list_entry_changed_by_its_own_first_item(ap):
    entry = []

    class Shrinking:
        def __float__(self):
            entry.clear()
            return 0.0

    entry.extend([Shrinking(), 7.0])
    history = [entry] + [(float(i), 7.0) for i in range(1, 6)]
    assert ap.detect_performance_degradation(history, 10.0, 0.2, 0.0) is True


def test_first_timestamp_reader_that_empties_the_history(ap):
    history = []

    class Clearing:
        def __getitem__(self, index):
            history.clear()
            return 0.0

    history.extend([Clearing()] + [(float(i), 1.0) for i in range(1, 10)])
    with pytest.raises(IndexError, match="^list index out of range$"):
        ap.predict_resource_requirements(history, 1.0)


def test_characteristic_values_that_rewrite_the_history(ap):
    history = [characteristics()] * 6

    class Meddling:
        def __radd__(self, other):
            history[:] = [None] * 20
            gc.collect()
            return other + 2.0

    history[-1] = characteristics(cpu=Meddling())
    history[:5] = [characteristics() for _ in range(5)]
    result = ap.detect_workload_characteristics_change(history, 0.3)
    assert result == pytest.approx((True, 0.0, 1.0 / 3.0 * 1.5, 0.0))


def test_characteristic_key_whose_eq_rewrites_the_history(ap):
    history = []

    class Collider(str):
        def __hash__(self):
            return hash("cpu_intensity")

        def __eq__(self, other):
            history.clear()
            gc.collect()
            return False

    odd = {Collider("x"): 0, **characteristics(cpu=0.9)}
    history.extend([characteristics(cpu=0.1) for _ in range(5)] + [odd])
    changed, parallel, cpu, memory = ap.detect_workload_characteristics_change(history, 0.2)
    assert (changed, parallel, memory) == (True, 0.0, 0.0)
    assert cpu == pytest.approx(0.8 / 3)


def test_window_size_whose_int_changes_the_patterns(ap):
    patterns = ["a", "b", "b"]

    class Sneaky:
        def __int__(self):
            patterns.append("a")
            patterns.append("a")
            return 3

    assert ap.detect_dominant_pattern(patterns, Sneaky()) == "a"


def fresh_float(value):
    return float(repr(value))


def fresh_str(text):
    return "".join(list(text))


CALLS = {
    "degradation": lambda: ("detect_performance_degradation", (
        [(fresh_float(i), fresh_float(80.0)) for i in range(6)] + [[fresh_float(7.0), Real(1.0)]],
        fresh_float(100.0), fresh_float(0.1), fresh_float(0.0))),
    "degradation-error": lambda: ("detect_performance_degradation", (
        [(fresh_float(i), fresh_float(80.0)) for i in range(6)] + [[fresh_float(1.0)]],
        100.0, 0.1, 0.0)),
    "trend": lambda: ("calculate_performance_trend", (
        [[fresh_float(i), 10**20 + i] for i in range(5)], fresh_float(0.5))),
    "change": lambda: ("detect_workload_characteristics_change", (
        [characteristics(fresh_float(0.1), Real(0.2), 10**30) for _ in range(7)], Real(0.1))),
    "change-error": lambda: ("detect_workload_characteristics_change", (
        [characteristics(fresh_float(0.1))] * 5 + [characteristics(cpu=fresh_str("x"))],)),
    "trend-iterable": lambda: ("calculate_performance_trend", (
        [Pair(fresh_float(i), fresh_float(2.0 * i)) for i in range(5)] + [Pair(fresh_float(9.0))],
        fresh_float(0.5))),
    "trend-iterable-ok": lambda: ("calculate_performance_trend", (
        [Pair(fresh_float(i), Real(fresh_float(2.0 * i))) for i in range(5)], fresh_float(0.5))),
    "dominant": lambda: ("detect_dominant_pattern", (
        [fresh_str("abc"), fresh_str("abc"), None, fresh_str("d")], fresh_float(3.7))),
    "prediction": lambda: ("predict_resource_requirements", (
        [[fresh_float(i), fresh_float(1e6)] for i in range(12)], fresh_float(60.0))),
    "beneficial": lambda: ("is_adaptation_beneficial", (
        fresh_str("a"), fresh_str("b"), Real(0.7), fresh_float(0.6), fresh_float(1.0),
        fresh_float(3.0))),
    "beneficial-error": lambda: ("is_adaptation_beneficial", (
        fresh_str("a"), [], Real(0.7), fresh_float(0.6), fresh_float(1.0), fresh_float(3.0))),
    "urgency": lambda: ("calculate_adaptation_urgency", (
        fresh_float(0.5), Real(0.1), Index(1), fresh_str("yes"))),
}


def watched_objects(args):
    """Every object handed in, the entries of lists and dicts and the items of
    entries included."""
    watched, pending = [], list(args)
    while pending:
        obj = pending.pop()
        watched.append(obj)
        if type(obj) in (list, tuple):
            pending.extend(obj)
        elif type(obj) is dict:
            pending.extend(obj.values())
        elif isinstance(obj, (Real, Index)):
            pending.append(obj.value)
        elif isinstance(obj, Pair):
            pending.extend(obj.items)
    return watched


@pytest.mark.parametrize("case", list(CALLS))
def test_arguments_are_released_exactly_once(case):
    name, args = CALLS[case]()
    function = getattr(native, name)
    watched = watched_objects(args)
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        try:
            result = function(*args)
        except (TypeError, ValueError):
            continue
        del result
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_many_threads_get_the_same_answers():
    history = [(float(i), 100.0 - i) for i in range(50)]
    cases = [
        (native.calculate_performance_trend, (history, 10.0),
         model.calculate_performance_trend(history, 10.0)),
        (native.predict_resource_requirements, (history, 7.0),
         model.predict_resource_requirements(history, 7.0)),
        (native.detect_dominant_pattern, (["a", "b", "b", "a", "c", "b"], 4), "b"),
        (native.calculate_adaptation_urgency, (0.5, 0.5, 0.5, True), 0.575),
    ]
    rounds = 300
    mismatches, finished = call_cases_on_threads(cases, rounds)
    assert mismatches == []
    assert finished == [rounds * len(cases)] * 4
