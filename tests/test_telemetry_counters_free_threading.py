"""CounterAggregator's calls as single atomic steps when threads run in
parallel (a free-threaded interpreter with the GIL off). Threads race on one
aggregator through its methods and through the native table that compiled
callers use, and the results are exact: every update counted, no statistics
read half-way through an update, arguments released exactly once. With a GIL
they hold all the same (each call then runs alone), and the import test is
skipped."""

import math
import sys
import sysconfig

import pytest
from telemetry_counters_model import ModelRecord
from thread_runner import run_threads

from support import Index, run_python
from vantrel.monitoring.telemetry_counters import CounterAggregator

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 8
ROUNDS = 20_000  # updates per thread

pytestmark = pytest.mark.usefixtures("frequent_switches")


class Subclass(CounterAggregator):
    """Reaches the records through the class's methods (the native table
    calls them as Python would)."""


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build has a GIL to keep off")
def test_import_keeps_the_gil_off_without_a_warning():
    done = run_python("""
        import sys
        import vantrel.monitoring.telemetry_counters
        print(sys._is_gil_enabled())
    """, env={"PYTHON_GIL": None})
    assert (done.stdout.split(), done.stderr) == (["False"], "")


# ------------------------------------------------------------ updates --

def updater(path, aggregator, table):
    """update(counter_id, value) on `aggregator` through the method, the
    native table, or each in turn."""
    method = aggregator.update

    def through_table(counter_id, value):
        assert table.update(aggregator, counter_id, value) == 0

    if path == "method":
        return method
    if path == "table":
        return through_table
    calls = [method, through_table]
    return lambda counter_id, value: calls[counter_id % 2](counter_id, value)


@pytest.mark.parametrize("cls", [CounterAggregator, Subclass], ids=["exact", "subclass"])
@pytest.mark.parametrize("path", ["method", "table", "both"])
def test_updates_from_threads_on_one_aggregator_are_all_counted(aggregator_table, cls, path):
    counters = 4
    aggregator = cls(counters)

    def work(index):
        update = updater(path, aggregator, aggregator_table)
        for i in range(ROUNDS):
            update(i % counters, float(index))
            if i % 8 == 0:
                update(i % counters, math.nan)
        return index

    run_threads(work, THREADS)
    stats = dict(aggregator.get_all_stats())
    assert sorted(stats) == list(range(counters))
    for slot in range(counters):
        s = stats[slot]
        # Each thread fed every slot ROUNDS / counters samples of its index.
        # Every eighth round, always on slot 0, also fed a NaN.
        assert (s["count"], s["dropped"]) == (THREADS * ROUNDS // counters, THREADS * ROUNDS // 8 if slot == 0 else 0)
        assert (s["min"], s["max"]) == (0.0, THREADS - 1.0)
        assert s["mean"] == pytest.approx((THREADS - 1) / 2)
        assert s["variance"] == pytest.approx((THREADS * THREADS - 1) / 12)


def check_alternating_run(stats):
    """The statistics of a run of samples alternating between -1.0 and 1.0
    (whatever sample it starts with)."""
    n, mean = stats["count"], stats["mean"]
    assert stats["dropped"] == 0
    if n == 0:
        return
    total = round(mean * n)
    assert abs(mean * n - total) < 1e-6 and abs(total) == n % 2
    if n == 1:
        assert stats["min"] == stats["max"] == mean and stats["variance"] == 0.0
    else:
        assert (stats["min"], stats["max"]) == (-1.0, 1.0)
        assert stats["variance"] == pytest.approx(1.0 - mean * mean)


@pytest.mark.parametrize("operation", ["reset", "reset_all"])
def test_resets_beside_updates_leave_only_whole_updates(aggregator_table, operation):
    # Counter 0 takes samples alternating between -1.0 and 1.0 from one
    # thread while another resets it (through the method and the native
    # table) and reads it back: every read must show a whole run of samples.
    # An update cut in two by a reset would leave a count that its sums do
    # not match, and later updates would not mend it.
    aggregator = CounterAggregator(2)

    def writer():
        for i in range(ROUNDS):
            aggregator.update(0, 1.0 if i % 2 else -1.0)
            aggregator.update(1, 5.0)

    def resetter():
        for i in range(ROUNDS // 10):
            if operation == "reset":
                assert (aggregator.reset(0) if i % 2 else aggregator_table.reset(aggregator, 0)) in (None, 0)
            else:
                assert (aggregator.reset_all() if i % 2 else aggregator_table.reset_all(aggregator)) in (None, 0)
            check_alternating_run(aggregator.get_stats(0))

    run_threads(lambda index: (writer, resetter)[index](), 2)
    check_alternating_run(aggregator.get_stats(0))
    fives = aggregator.get_stats(1)
    if operation == "reset":
        assert fives["count"] == ROUNDS
    if fives["count"]:
        assert fives["mean"] == fives["min"] == fives["max"] == 5.0 and fives["variance"] == 0.0


# ------------------------------------------------------------ readers --

SAMPLES = 20_000


def sample(i):
    """The i-th sample of the writer's stream: spread values, a non-finite
    one every seventh."""
    return math.nan if i % 7 == 6 else float((i * 37) % 101) - 50.0


def expected_after_each_sample():
    """{(count, dropped): statistics} after each prefix of the stream, by the
    model that the native record matches exactly."""
    record, expected = ModelRecord(), {}
    expected[(0, 0)] = record.stats()
    for i in range(SAMPLES):
        record.add(sample(i))
        expected[(record.count, record.dropped)] = record.stats()
    return expected


def test_statistics_read_beside_a_writer_are_never_torn(aggregator_table):
    # One writer feeds a fixed stream to counter 0; readers on other threads
    # (the method, the native table and get_all_stats) must each see the
    # statistics after a whole number of samples, equal to the model's.
    aggregator = CounterAggregator(1)
    expected = expected_after_each_sample()
    done = []

    def writer():
        for i in range(SAMPLES):
            aggregator.update(0, sample(i))
        done.append(True)

    def reader(read):
        def body():
            seen = 0
            while not done:
                stats = read()
                if stats is not None:
                    assert stats == expected[(stats["count"], stats["dropped"])]
                    seen += 1
            return seen
        return body

    readers = [
        reader(lambda: aggregator.get_stats(0)),
        reader(lambda: aggregator_table.get_stats(aggregator, 0)),
        reader(lambda: dict(aggregator.get_all_stats()).get(0)),
    ]
    run_threads(lambda index: ([writer] + readers)[index](), 1 + len(readers))
    assert aggregator.get_stats(0) == expected[(SAMPLES - SAMPLES // 7, SAMPLES // 7)]


# --------------------------------------------------------- references --

class Number:
    """A sample that is not a float."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_arguments_shared_by_threads_are_released_once(aggregator_table):
    aggregator = CounterAggregator(3)
    counter_id, value = Index(2), Number(0.5)
    before = sys.getrefcount(counter_id), sys.getrefcount(value)

    def work(index):
        for _ in range(ROUNDS // 4):
            aggregator.update(counter_id, value)
            aggregator.get_stats(counter_id)
            assert aggregator_table.update(aggregator, 1, 1.0) == 0
        return index

    run_threads(work, THREADS)
    assert (sys.getrefcount(counter_id), sys.getrefcount(value)) == before
    assert [s["count"] for _, s in aggregator.get_all_stats()] == [THREADS * (ROUNDS // 4)] * 2
