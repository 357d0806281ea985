"""CounterAggregator from Python: figures, ids, construction, errors, the
module's surface and subclasses overriding its methods."""

import copy
import inspect
import math
import operator
import pickle
import sys

import pytest

import vantrel.monitoring.telemetry_counters as tc
from support import Index, run_python
from wording import wrong_result_message
from thread_runner import run_threads
from vantrel.monitoring.telemetry_counters import CounterAggregator, create_aggregator

EMPTY = {"count": 0, "dropped": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": math.inf, "max": -math.inf}
KEYS = ["count", "dropped", "mean", "variance", "std", "min", "max"]
RANGE_ERROR = "num_counters must be in [0, 2147483647], got "


def assert_same(actual, expected):
    """Dict equality that also tells 0.0 from -0.0 and keeps key order."""
    assert list(actual) == list(expected)
    for key in expected:
        assert type(actual[key]) is type(expected[key]), key
        assert repr(actual[key]) == repr(expected[key]), key


# ---------------------------------------------------------------------------
# Figures


def test_new_aggregator_reports_empty_counters_and_no_stats():
    a = CounterAggregator(4)
    assert_same(a.get_stats(0), EMPTY)
    assert a.get_all_stats() == []


def test_single_sample():
    a = CounterAggregator(2)
    a.update(0, 5.0)
    assert_same(a.get_stats(0), {"count": 1, "dropped": 0, "mean": 5.0, "variance": 0.0, "std": 0.0, "min": 5.0,
                                 "max": 5.0})


def test_four_samples_give_population_variance_and_appear_in_all_stats():
    a = CounterAggregator(5)
    for x in (1.0, 2.0, 3.0, 4.0):
        a.update(3, x)
    stats = {"count": 4, "dropped": 0, "mean": 2.5, "variance": 1.25, "std": 1.118033988749895, "min": 1.0,
             "max": 4.0}
    assert_same(a.get_stats(3), stats)
    [(counter_id, all_stats)] = a.get_all_stats()
    assert type(counter_id) is int and counter_id == 3
    assert_same(all_stats, stats)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_samples_are_only_counted_as_dropped(value):
    a = CounterAggregator(2)
    a.update(0, value)
    a.update(0, value)
    assert_same(a.get_stats(0), dict(EMPTY, dropped=2))
    assert [i for i, _ in a.get_all_stats()] == [0]
    a.update(0, 3.0)
    a.update(0, value)
    assert_same(a.get_stats(0), {"count": 1, "dropped": 3, "mean": 3.0, "variance": 0.0, "std": 0.0, "min": 3.0,
                                 "max": 3.0})


def test_overflowing_sums_fall_back_to_the_running_figures():
    a = CounterAggregator(1)
    a.update(0, 1e308)
    a.update(0, -1e308)
    assert_same(a.get_stats(0), {"count": 2, "dropped": 0, "mean": 0.0, "variance": math.inf, "std": math.inf,
                                 "min": -1e308, "max": 1e308})


def test_reset_and_reset_all_empty_counters_dropped_included():
    a = CounterAggregator(3)
    for i in range(3):
        a.update(i, 1.0)
        a.update(i, math.nan)
    assert a.reset(1) is None
    assert_same(a.get_stats(1), EMPTY)
    assert [i for i, _ in a.get_all_stats()] == [0, 2]
    assert a.reset_all() is None
    assert a.get_all_stats() == []
    for i in range(3):
        assert_same(a.get_stats(i), EMPTY)
    a.update(1, 7.0)  # the first sample after a reset is the new reference point
    assert a.get_stats(1)["mean"] == 7.0
    CounterAggregator(0).reset_all()


def test_all_stats_come_in_increasing_id_order():
    a = CounterAggregator(100)
    for i in (70, 3, 99, 41):
        a.update(i, float(i))
    assert [(i, s["mean"]) for i, s in a.get_all_stats()] == [(3, 3.0), (41, 41.0), (70, 70.0), (99, 99.0)]


class Number:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize("value, expected", [(2, 2.0), (True, 1.0), (Number(2.5), 2.5), (Index(3), 3.0),
                                             (2**53 + 1, 9007199254740992.0)])
def test_samples_go_through_the_interpreters_float_conversion(value, expected):
    a = CounterAggregator(1)
    a.update(0, value)
    assert a.get_stats(0)["mean"] == expected


@pytest.mark.parametrize("value, error, message", [
    ("1.0", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (10**400, OverflowError, "int too large to convert to float"),
])
def test_unconvertible_samples_raise_the_interpreters_error_and_change_nothing(value, error, message):
    a = CounterAggregator(1)
    a.update(0, 1.0)
    with pytest.raises(error, match=f"^{message}$"):
        a.update(0, value)
    # The sample is converted before the id is looked at.
    with pytest.raises(error, match=f"^{message}$"):
        a.update("bad id", value)
    assert a.get_stats(0)["count"] == 1


# ---------------------------------------------------------------------------
# Counter ids


@pytest.mark.parametrize("method", ["update", "get_stats", "reset"])
@pytest.mark.parametrize("counter_id, text", [
    (4, "4"), (-1, "-1"), (2**80, "1208925819614629174706176"), (-(2**80), "-1208925819614629174706176"),
    (2**63, "9223372036854775808"), (Index(2**70), "1180591620717411303424"),
])
def test_ids_out_of_range_raise_index_error_however_large(method, counter_id, text):
    a = CounterAggregator(4)
    args = (counter_id, 1.0) if method == "update" else (counter_id,)
    with pytest.raises(IndexError) as caught:
        getattr(a, method)(*args)
    assert str(caught.value) == f"Counter ID {text} out of range [0, 4)"
    assert a.get_all_stats() == []


@pytest.mark.parametrize("method", ["update", "get_stats", "reset"])
@pytest.mark.parametrize("counter_id, name", [(1.0, "float"), ("a", "str"), (None, "NoneType"), (Number(1), "Number"),
                                              ([0], "list")])
def test_ids_that_are_not_integers_raise_type_error(method, counter_id, name):
    a = CounterAggregator(4)
    args = (counter_id, 1.0) if method == "update" else (counter_id,)
    with pytest.raises(TypeError) as caught:
        getattr(a, method)(*args)
    assert str(caught.value) == f"Counter ID must be an integer, not {name}"


def test_integer_like_ids_are_accepted():
    a = CounterAggregator(4)
    a.update(True, 2.0)
    a.update(Index(1), 4.0)

    class Int(int):
        pass

    a.update(Int(1), 6.0)
    assert a.get_stats(1)["count"] == 3
    assert a.get_stats(True) == a.get_stats(Index(1))


def test_index_errors_propagate_and_index_runs_once_per_call():
    calls = []

    class Counting:
        def __index__(self):
            calls.append(1)
            return 10**6

    class Broken:
        def __index__(self):
            raise ZeroDivisionError("boom")

    class NotAnInt:
        def __index__(self):
            return 1.5

    a = CounterAggregator(4)
    with pytest.raises(IndexError, match=r"^Counter ID 1000000 out of range \[0, 4\)$"):
        a.get_stats(Counting())
    assert len(calls) == 1
    with pytest.raises(ZeroDivisionError, match="^boom$"):
        a.update(Broken(), 1.0)
    with pytest.raises(TypeError) as raised:
        a.reset(NotAnInt())
    assert str(raised.value) == wrong_result_message(NotAnInt, "__index__", 1.5)


def test_huge_ids_beyond_the_digit_limit_are_described_by_sign_and_size():
    a = CounterAggregator(4)
    with pytest.raises(IndexError) as caught:
        a.get_stats(10**5000)
    assert str(caught.value) == "Counter ID <int sign=+ bit_length=16610> out of range [0, 4)"
    with pytest.raises(IndexError) as caught:
        a.get_stats(-(10**5000))
    assert str(caught.value) == "Counter ID <int sign=- bit_length=16610> out of range [0, 4)"


def test_an_aggregator_without_counters_rejects_every_id():
    a = CounterAggregator(0)
    with pytest.raises(IndexError) as caught:
        a.get_stats(0)
    assert str(caught.value) == "Counter ID 0 out of range [0, 0)"
    assert a.get_all_stats() == []


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("argument, text", [
    (-1, "-1"), (2147483648, "2147483648"), (2**64, "18446744073709551616"), (-(2**100), str(-(2**100))),
    pytest.param(10**5000, "<int sign=+ bit_length=16610>", id="10**5000"), (Index(-5), "-5"),
])
def test_constructor_range_check(argument, text):
    with pytest.raises(ValueError) as caught:
        CounterAggregator(argument)
    assert str(caught.value) == RANGE_ERROR + text
    with pytest.raises(ValueError) as caught:
        create_aggregator(num_counters=argument)
    assert str(caught.value) == RANGE_ERROR + text


@pytest.mark.parametrize("argument, message", [
    (4.0, "'float' object cannot be interpreted as an integer"),
    ("4", "'str' object cannot be interpreted as an integer"),
])
def test_constructor_takes_the_count_through_operator_index(argument, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        CounterAggregator(argument)
    with pytest.raises(TypeError, match=f"^{message}$"):
        create_aggregator(argument)


def test_constructor_accepts_index_objects_and_keywords():
    a = CounterAggregator(num_counters=Index(3))
    a.get_stats(2)
    with pytest.raises(IndexError, match=r"^Counter ID 3 out of range \[0, 3\)$"):
        a.get_stats(3)
    assert CounterAggregator(True).get_stats(0) == EMPTY


def test_defaults_give_a_thousand_counters():
    for a in (create_aggregator(), CounterAggregator()):
        assert type(a) is CounterAggregator
        a.get_stats(999)
        with pytest.raises(IndexError, match=r"^Counter ID 1000 out of range \[0, 1000\)$"):
            a.get_stats(1000)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="relies on RLIMIT_AS being enforced")
@pytest.mark.no_sanitizer("an address-space limit leaves no room for the sanitizer's shadow memory")
def test_storage_that_cannot_be_allocated_raises_memory_error():
    # The largest count passes the range check; its storage (about 150 GB)
    # is refused under an address-space limit.
    output = run_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (2 * 1024**3, resource.RLIM_INFINITY))
        from vantrel.monitoring.telemetry_counters import CounterAggregator
        try:
            CounterAggregator(2147483647)
        except MemoryError as error:
            print(repr(error))
        a = CounterAggregator(10)
        a.update(9, 1.0)
        print(a.get_stats(9)["count"])
        """).stdout
    assert output.split("\n")[:2] == ["MemoryError('Failed to allocate counter storage')", "1"]


# ---------------------------------------------------------------------------
# Argument binding, introspection, pickling


def test_call_errors_use_the_interpreters_wording():
    a = CounterAggregator(2)
    cases = [
        (lambda: a.update(0), "update() takes exactly 2 positional arguments (1 given)"),
        (lambda: a.get_stats(), "get_stats() takes exactly 1 positional argument (0 given)"),
        (lambda: a.reset_all(1), "reset_all() takes no arguments (1 given)"),
        (lambda: a.get_stats(0, counter=0), "get_stats() got an unexpected keyword argument 'counter'"),
        (lambda: CounterAggregator(1, 2), "__cinit__() takes at most 1 positional argument (2 given)"),
        (lambda: CounterAggregator(size=2), "__cinit__() got an unexpected keyword argument 'size'"),
        (lambda: create_aggregator(1, 2), "create_aggregator() takes at most 1 positional argument (2 given)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
    a.update(value=2.0, counter_id=1)
    assert a.get_stats(counter_id=1)["mean"] == 2.0


def test_functions_describe_themselves():
    expected = {
        "update": ("Update counter with new value.", "(self, /, counter_id, value)"),
        "get_stats": ("Get statistics for a counter.", "(self, /, counter_id)"),
        "reset": ("Reset a specific counter.", "(self, /, counter_id)"),
        "reset_all": ("Reset all counters.", "(self, /)"),
        "get_all_stats": ("Get statistics for all counters that have observed any sample.", "(self, /)"),
    }
    for name, (doc, signature) in expected.items():
        method = getattr(CounterAggregator, name)
        assert method.__name__ == name
        assert method.__qualname__ == f"CounterAggregator.{name}"
        assert method.__module__ == "vantrel.monitoring.telemetry_counters"
        assert method.__doc__ == doc
        assert str(inspect.signature(method)) == signature
    assert create_aggregator.__doc__ == "Create a new CounterAggregator instance."
    assert create_aggregator.__defaults__ == (1000,)
    assert str(inspect.signature(create_aggregator)) == "(num_counters=1000)"
    assert str(inspect.signature(CounterAggregator)) == "(num_counters=1000)"
    assert CounterAggregator.__doc__ == "Fast counter aggregation in compiled code."


def test_module_attributes_in_order():
    public = [name for name in vars(tc) if not (name.startswith("__") and name.endswith("__"))]
    assert public == ["operator", "CounterAggregator", "create_aggregator"]
    assert list(vars(tc))[-1] == "__build_token__"
    assert tc.operator is operator
    assert tc.__build_token__ == "r8-idx8-nonfinite-samples-dropped-coherent-stats"
    assert "telemetry aggregation" in tc.__doc__
    assert not hasattr(tc, "logger")


@pytest.mark.parametrize("attempt", [pickle.dumps, copy.copy, copy.deepcopy,
                                     lambda a: a.__reduce__(), lambda a: a.__setstate__({})])
def test_aggregators_refuse_pickling_and_copying(attempt):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        attempt(CounterAggregator(2))


def test_instances_have_no_dictionary_and_the_class_is_fixed():
    a = CounterAggregator(1)
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        CounterAggregator.update = None
    assert not hasattr(a, "__dict__")


# ---------------------------------------------------------------------------
# Subclasses


class Doubling(CounterAggregator):
    """Overrides get_stats; get_all_stats must use the override."""

    def get_stats(self, counter_id):
        stats = super().get_stats(counter_id)
        stats["mean"] *= 2
        return stats


def test_get_all_stats_calls_an_overriding_get_stats():
    a = Doubling(10)
    a.update(4, 3.0)
    a.update(8, math.nan)
    assert a.get_stats(4)["mean"] == 6.0
    assert [(i, s["mean"], s["dropped"]) for i, s in a.get_all_stats()] == [(4, 6.0, 0), (8, 0.0, 1)]
    assert type(a.get_all_stats()[0][0]) is int


@pytest.mark.parametrize("returned, expected", [([1], "Expected dict, got list"),
                                                (("a",), "Expected dict, got tuple"),
                                                (CounterAggregator, "Expected dict, got type")])
def test_an_override_returning_another_type_is_a_type_error(returned, expected):
    class Wrong(CounterAggregator):
        def get_stats(self, counter_id):
            return returned

    a = Wrong(3)
    a.update(1, 1.0)
    with pytest.raises(TypeError) as caught:
        a.get_all_stats()
    assert str(caught.value) == expected


def test_an_override_may_return_none_or_a_dict_subclass():
    class Nothing(CounterAggregator):
        def get_stats(self, counter_id):
            return None

    a = Nothing(3)
    a.update(2, 1.0)
    assert a.get_all_stats() == [(2, None)]

    class Stats(dict):
        pass

    class Sub(CounterAggregator):
        def get_stats(self, counter_id):
            return Stats(counter=counter_id)

    b = Sub(3)
    b.update(0, 1.0)
    # A dict subclass is not a dict for the check.
    with pytest.raises(TypeError, match="^Expected dict, got Stats$"):
        b.get_all_stats()


def test_an_override_that_resets_counters_while_stats_are_gathered():
    class Resetting(CounterAggregator):
        def get_stats(self, counter_id):
            self.reset_all()
            if counter_id + 2 < 10:
                self.update(counter_id + 2, 1.0)  # a later counter starts to count
            return {"id": counter_id}

    a = Resetting(10)
    for i in (1, 5, 8):
        a.update(i, 1.0)
    # Counter 1 is read, everything is reset and counter 3 written; then
    # counter 3 is read and counter 5 written, and so on.
    assert a.get_all_stats() == [(1, {"id": 1}), (3, {"id": 3}), (5, {"id": 5}), (7, {"id": 7}),
                                 (9, {"id": 9})]
    assert [i for i, _ in CounterAggregator.get_all_stats(a)] == []

    class Clearing(CounterAggregator):
        def get_stats(self, counter_id):
            self.reset_all()
            return {"id": counter_id}

    b = Clearing(10)
    for i in (1, 5, 8):
        b.update(i, 1.0)
    assert b.get_all_stats() == [(1, {"id": 1})]


def test_an_override_raising_propagates():
    class Failing(CounterAggregator):
        def get_stats(self, counter_id):
            raise KeyError(counter_id)

    a = Failing(3)
    a.update(2, 1.0)
    with pytest.raises(KeyError):
        a.get_all_stats()
    assert CounterAggregator.get_stats(a, 2)["count"] == 1


def test_subclasses_with_their_own_state_and_constructor():
    class Named(CounterAggregator):
        def __init__(self, num_counters, name):
            self.name = name

        def __new__(cls, num_counters, name):
            return super().__new__(cls, num_counters)

    a = Named(3, "requests")
    a.update(2, 1.0)
    assert a.name == "requests" and a.get_all_stats()[0][0] == 2
    with pytest.raises(ValueError, match=r"got -1$"):
        Named(-1, "x")


def test_wrong_self_is_rejected():
    with pytest.raises(TypeError):
        CounterAggregator.get_stats(object(), 0)
    with pytest.raises(TypeError):
        CounterAggregator.reset_all(None)


def test_arguments_are_released_once():
    a = CounterAggregator(4)
    value, index = Number(1.5), Index(2)
    before = sys.getrefcount(value), sys.getrefcount(index)
    for _ in range(100):
        a.update(index, value)
        a.get_stats(index)
        a.reset(index)
        with pytest.raises(IndexError):
            a.get_stats(Index(7))
    assert (sys.getrefcount(value), sys.getrefcount(index)) == before
    big = 2**100
    before = sys.getrefcount(big)
    for _ in range(100):
        with pytest.raises(IndexError):
            a.update(big, 1.0)
        with pytest.raises(ValueError):
            CounterAggregator(big)
    assert sys.getrefcount(big) == before


def test_conversions_that_call_back_into_the_aggregator():
    a = CounterAggregator(2)
    a.update(0, 1.0)

    class Resetting:
        def __float__(self):
            a.reset_all()
            return 2.0

    class Updating:
        def __index__(self):
            a.update(0, 10.0)
            return 0

    # The sample is converted (emptying the counters) before the id is
    # resolved and the record written.
    a.update(0, Resetting())
    assert (a.get_stats(0)["count"], a.get_stats(0)["mean"]) == (1, 2.0)
    a.update(Updating(), 4.0)
    stats = a.get_stats(0)
    assert stats["count"] == 3 and stats["mean"] == pytest.approx(16.0 / 3)
    assert a.get_stats(Updating())["count"] == 4


def test_updates_from_many_threads_are_all_counted(frequent_switches):
    a = CounterAggregator(4)

    def work(index):
        for i in range(5000):
            a.update(i % 4, float(index))
            if i % 997 == 0:
                a.get_all_stats()

    run_threads(work, count=8)
    stats = [s for _, s in a.get_all_stats()]
    assert [s["count"] for s in stats] == [10000] * 4
    assert all(s["min"] == 0.0 and s["max"] == 7.0 for s in stats)
    assert all(s["mean"] == pytest.approx(3.5) and s["variance"] == pytest.approx(5.25) for s in stats)
