"""Differential tests: the aggregator against its pure-Python twin (exact, bit
for bit) and against `statistics` (within the error bound of the shifted
sums)."""

import math
import statistics
import sys

from hypothesis import given, settings
from hypothesis import strategies as st

from telemetry_counters_model import ModelAggregator
from vantrel.monitoring.telemetry_counters import CounterAggregator

EPS = sys.float_info.epsilon
NUM_COUNTERS = 4

finite = st.floats(allow_nan=False, allow_infinity=False)
any_float = st.floats(allow_nan=True, allow_infinity=True)
moderate = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)


def same_float(a, b):
    return math.isnan(b) if math.isnan(a) else repr(a) == repr(b)


def assert_same_stats(actual, expected):
    assert list(actual) == list(expected)
    for key, value in expected.items():
        if isinstance(value, float):
            assert same_float(actual[key], value), (key, actual[key], value)
        else:
            assert type(actual[key]) is int and actual[key] == value, key


operations = st.one_of(
    st.tuples(st.just("update"), st.integers(0, NUM_COUNTERS - 1),
              st.one_of(any_float, st.sampled_from([1e308, -1e308, 1e154, -1e154, 1e9, 5e-324]),
                        st.integers(-(2**60), 2**60))),
    st.tuples(st.just("reset"), st.integers(0, NUM_COUNTERS - 1)),
    st.tuples(st.just("reset_all")),
)


@settings(max_examples=300, deadline=None)
@given(st.lists(operations, max_size=60))
def test_every_figure_matches_the_model_bit_for_bit(ops):
    aggregator, model = CounterAggregator(NUM_COUNTERS), ModelAggregator(NUM_COUNTERS)
    for name, *args in ops:
        getattr(aggregator, name)(*args)
        getattr(model, name)(*args)
    for i in range(NUM_COUNTERS):
        assert_same_stats(aggregator.get_stats(i), model.get_stats(i))
    actual, expected = aggregator.get_all_stats(), model.get_all_stats()
    assert [i for i, _ in actual] == [i for i, _ in expected]
    for (_, a), (_, e) in zip(actual, expected):
        assert_same_stats(a, e)


def check_against_statistics(samples):
    aggregator = CounterAggregator(1)
    for x in samples:
        aggregator.update(0, x)
    stats = aggregator.get_stats(0)
    n = len(samples)
    shift = samples[0]
    spread = max(abs(x - shift) for x in samples)
    mean_square = math.fsum((x - shift) ** 2 for x in samples) / n
    assert stats["count"] == n and stats["dropped"] == 0
    assert stats["min"] == min(samples) and stats["max"] == max(samples)
    # Error bounds of the shifted sums: each sum carries about n roundings of
    # its own magnitude.
    assert math.isclose(stats["mean"], statistics.fmean(samples), rel_tol=4 * EPS,
                        abs_tol=4 * n * EPS * spread + 4 * EPS * abs(shift))
    variance = statistics.pvariance(samples)
    # Squares of tiny samples fall into the subnormal range, where a rounding
    # costs a whole subnormal step rather than a relative epsilon.
    subnormal_step = 5e-324
    assert math.isclose(stats["variance"], variance, rel_tol=1e-12,
                        abs_tol=8 * n * (EPS * mean_square + subnormal_step))
    assert stats["std"] == math.sqrt(stats["variance"])
    return stats, variance


@settings(max_examples=300, deadline=None)
@given(st.lists(moderate, min_size=1, max_size=200))
def test_mean_and_variance_agree_with_statistics(samples):
    check_against_statistics(samples)


def test_variance_of_subnormal_squares_agrees_with_statistics():
    check_against_statistics([0.0, 5.4e-157, 5.4e-157, 5.4e-157])


@settings(max_examples=200, deadline=None)
@given(st.lists(st.floats(min_value=-1.0, max_value=1.0), min_size=2, max_size=200),
       st.sampled_from([1e9, -1e9, 1e12, 3.5e15]))
def test_large_offsets_with_small_noise_keep_their_digits(noise, offset):
    # A plain sum of squares loses every digit here (x**2 is near 1e18 and
    # more while the variance is below 1); the shifted sums do not.
    samples = [offset + e for e in noise]
    stats, variance = check_against_statistics(samples)
    if variance > 1e-2:
        assert math.isclose(stats["variance"], variance, rel_tol=1e-9)
    naive = (math.fsum(x * x for x in samples) - math.fsum(samples) ** 2 / len(samples)) / len(samples)
    if variance > 1e-2 and offset >= 1e12:
        assert not math.isclose(naive, variance, rel_tol=1e-3)  # what the shift avoids


@settings(max_examples=200, deadline=None)
@given(st.lists(finite, min_size=1, max_size=40), st.lists(any_float, max_size=40))
def test_finite_figures_ignore_non_finite_samples_whatever_their_position(samples, others):
    rejected = [x for x in others if not math.isfinite(x)]
    mixed = CounterAggregator(1)
    clean = CounterAggregator(1)
    for i, x in enumerate(samples):
        clean.update(0, x)
        mixed.update(0, x)
        if i < len(rejected):
            mixed.update(0, rejected[i])
    for x in rejected[len(samples):]:
        mixed.update(0, x)
    expected = dict(clean.get_stats(0), dropped=len(rejected))
    assert_same_stats(mixed.get_stats(0), expected)


@settings(max_examples=200, deadline=None)
@given(st.lists(finite, min_size=1, max_size=50))
def test_reported_figures_are_sane_for_any_finite_data(samples):
    # Huge samples overflow the shifted sums; the figures stay usable.
    aggregator = CounterAggregator(1)
    for x in samples:
        aggregator.update(0, x)
    stats = aggregator.get_stats(0)
    assert math.isfinite(stats["mean"])
    assert stats["variance"] >= 0.0 and not math.isnan(stats["variance"])
    assert stats["std"] >= 0.0 and math.copysign(1.0, stats["std"]) == 1.0
    assert stats["min"] == min(samples) and stats["max"] == max(samples)


def test_overflow_fallback_takes_the_running_figures():
    aggregator = CounterAggregator(1)
    aggregator.update(0, 1e308)
    aggregator.update(0, -1e308)
    stats = aggregator.get_stats(0)
    assert (stats["mean"], stats["variance"], stats["std"]) == (0.0, math.inf, math.inf)
    # Squares overflow while the sums and the running variance stay finite.
    aggregator.reset(0)
    for x in (1e200, -1e200, 1e200, -1e200):
        aggregator.update(0, x)
    stats = aggregator.get_stats(0)
    assert stats["mean"] == 0.0 and stats["variance"] == math.inf
