"""The four function modules (device_planning, adaptation_policy,
hardware_probe, task_classifier) called from many threads at once.

Each race runs in a fresh interpreter: with the GIL switched off where the
build has one to switch off (forced, so that a race means the same whatever
the modules declare), with threads handing over the interpreter as often as
possible where it has the GIL. A fault shows there as a crash, a hang (the
run's time-out), a wrong result or a reference count out of balance, and
fails the test instead of ending the test session. Every result is exact: each call must behave as one
step, whatever the other threads do to the objects it reads."""

import sysconfig
import textwrap

import pytest

from support import run_python

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

FUNCTION_MODULES = [
    "vantrel.gpu.device_planning",
    "vantrel.plugins.analyzer.adaptation_policy",
    "vantrel.native.hardware_probe",
    "vantrel.plugins.analyzer.task_classifier",
]

# The harness of every race. `race(read, check, write, reads, writes)` has
# READERS threads call `read()`, every result passing `check`, while WRITERS
# threads call `write(k)` (k = 0, 1, ... over all of them): each reader at
# least `reads` times and each writer at least `writes` times, and both
# until the other side is done, so that every reading and every change
# meets the other. `same_references(objects)` is whether each object is
# held as often as the others (all measured alike), which a reference
# released twice or never breaks.
HARNESS = """
import sys
import threading

sys.setswitchinterval(1e-6)
READERS, WRITERS = 2, 2


def race(read, check, write, reads=1, writes=1):
    barrier = threading.Barrier(READERS + WRITERS)
    readers_met, writers_met, failures = [], [], []

    def reader():
        barrier.wait()
        done = 0
        try:
            while not failures and (done < reads or len(writers_met) < WRITERS):
                result = read()
                if not check(result):
                    failures.append(result)
                done += 1
                if done == reads:
                    readers_met.append(done)
        except BaseException as error:
            failures.append(error)
        if done < reads:
            readers_met.append(done)

    def writer(offset):
        barrier.wait()
        done = 0
        try:
            while not failures and (done < writes or len(readers_met) < READERS):
                write(offset + WRITERS * done)
                done += 1
                if done == writes:
                    writers_met.append(done)
        except BaseException as error:
            failures.append(error)
        if done < writes:
            writers_met.append(done)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    threads += [threading.Thread(target=reader) for _ in range(READERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        sys.exit(f"wrong results or errors: {failures[:3]!r}")


def same_references(objects):
    counts = [sys.getrefcount(item) for item in objects]
    return len(set(counts)) == 1, counts
"""


def run_race(source):
    """Runs the harness and then `source` in a fresh interpreter."""
    env = {"PYTHON_GIL": "0" if FREE_THREADED else None}
    run_python(HARNESS + textwrap.dedent(source), env=env, timeout=300)


# -- the GIL stays off ----------------------------------------------------------------


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can turn the GIL back on")
@pytest.mark.parametrize("module", FUNCTION_MODULES)
def test_importing_keeps_the_gil_off(module):
    # -W error: the warning a module that needs the GIL gives fails the import.
    done = run_python(f"""
        import sys
        import {module}
        assert not sys._is_gil_enabled()
        """, env={"PYTHON_GIL": None})
    assert done.stderr == ""


# -- device_planning: the cached results without chunking ----------------------------


def test_cached_results_stay_whole_while_the_strategy_code_changes():
    # Every thread swaps the module's GPU_DIRECT between two objects before
    # each call, so that calls on all threads keep replacing the cached
    # "fits" result at the same moments: each must still get a whole tuple
    # naming one of the two, and every tuple given up must release its code
    # exactly once.
    run_race("""
        from vantrel.gpu import device_planning as dp

        codes = [object(), object()]
        baseline = [sys.getrefcount(code) for code in codes]
        original = dp.GPU_DIRECT
        decide = dp.decide_allocation_strategy
        FITS = (0, 1, "Allocation fits in GPU memory")

        def read():
            results = []
            for k in range(50):
                dp.GPU_DIRECT = codes[k % 2]
                results.append(decide(100, 10**9, 0.5, True))
            return results

        def check(results):
            return all((code is codes[0] or code is codes[1]) and (size, count, message) == FITS
                       for code, size, count, message in results)

        def write(k):
            if not check(read()):
                raise AssertionError("a wrong result")

        race(read, check, write, reads=6000)
        dp.GPU_DIRECT = original
        assert decide(100, 10**9, 0.5, True)[0] is original
        assert [sys.getrefcount(code) for code in codes] == baseline
        """)


# -- adaptation_policy: histories changed while they are read -----------------------

# Each history entry is (timestamp, 64.0) with timestamps of at least 0.0,
# and the history is never shorter than 199 entries, so every reading of it
# has one exact answer from each scan. (Two writers may append out of
# timestamp order, so a prediction may find no positive time span: then it
# is (0, 0, 0.0), which the check takes too.)
READ_SCANS = """
def read():
    return (ap.detect_performance_degradation(history, 100.0, 0.15, 0.0),
            ap.calculate_performance_trend(history, 0.0),
            ap.predict_resource_requirements(history, 60.0))


def check(result):
    degraded, trend, (allocations, predicted_bytes, _) = result
    return degraded is True and abs(trend) < 1e-9 and predicted_bytes == 64 * allocations
"""

# How an entry is made, a new object each time, and junk of the same kinds:
# an exact tuple and an exact list of plain numbers are read in place, an
# entry of float subclasses by converting it with the history let go.
ENTRIES = {
    "tuple": ("(float(k), VALUE + 0.0)", "(-1.0 - k, 'junk')"),
    "list": ("[float(k), VALUE + 0.0]", "[-1.0 - k, 'junk']"),
    "float subclass": ("(Real(k), Real(VALUE))", "(Real(-1 - k), 'junk')"),
}

# The history and its writer. Entries leave from both ends and are released
# at once; right after, the writer makes objects of the same kinds holding
# other values ("junk"), which take the memory the released ones had, so an
# entry read after its release reads as a wrong number or no number at all.
# Now and then the history grows by 50 entries and shrinks back, so that its
# item array moves.
HISTORY = """
history = [make(k) for k in range(200)]
junk = [None] * 8


def write(k):
    history.append(make(200 + k))
    if k % 2:
        history.pop()
    else:
        del history[0]
    junk[k % 8] = make_junk(k)
    if k % 32 == 0:
        history.extend([make(200 + k)] * 50)
        del history[-50:]
"""


@pytest.mark.parametrize("entry", ENTRIES)
def test_history_scans_while_other_threads_append_and_pop(entry):
    run_race(textwrap.dedent(f"""
        from vantrel.plugins.analyzer import adaptation_policy as ap

        class Real(float):
            pass

        VALUE = 64.0

        def make(k):
            return {ENTRIES[entry][0]}

        def make_junk(k):
            return {ENTRIES[entry][1]}
        """) + HISTORY + READ_SCANS + textwrap.dedent("""
        race(read, check, write, writes=200000)
        balanced, counts = same_references(history)
        assert balanced, counts
        """))


def test_list_entries_changed_in_place_while_they_are_read():
    # The entries' items are replaced by new equal numbers, and entries by
    # new equal lists; what is released is at once taken by other numbers
    # and lists.
    run_race("""
        from vantrel.plugins.analyzer import adaptation_policy as ap

        VALUE = 64.0
        history = [[float(k), VALUE + 0.0] for k in range(200)]
        junk = [None] * 8

        def read():
            return ap.predict_resource_requirements(history, 60.0)

        def check(result):
            return result[0] > 0 and result[1] == 64 * result[0]

        def write(k):
            index = k % len(history)
            if k % 4:
                history[index][1] = VALUE + 0.0
                junk[k % 8] = -1.0 - k
            else:
                history[index] = [float(index), VALUE + 0.0]
                junk[k % 8] = [-1.0 - k, "junk"]

        race(read, check, write, writes=200000)
        balanced, counts = same_references(history)
        assert balanced, counts
        """)


def test_a_history_that_holds_itself_is_read_as_before():
    # Without the GIL a list entry is read under its own critical section,
    # nested in the history's: a history that holds itself is not read that
    # way (its section is the one already held), and a list entry holding
    # the history is let go before its items are converted.
    done = run_python("""
        from vantrel.plugins.analyzer import adaptation_policy as ap

        history = [(float(k), 64.0) for k in range(6)]
        history.append(history)
        try:
            ap.detect_performance_degradation(history, 100.0, 0.15, 0.0)
        except ValueError as error:
            print(error)
        history[-1] = [history, 64.0]
        try:
            ap.calculate_performance_trend(history, 0.0)
        except TypeError as error:
            print(error)
        history[-1] = [64.0, 64.0]
        print(ap.detect_performance_degradation(history, 100.0, 0.15, 0.0))
        """, env={"PYTHON_GIL": "0" if FREE_THREADED else None}, timeout=60)
    assert done.stdout.splitlines() == [
        "too many values to unpack (expected 2)", "must be real number, not list", "True"]


def test_workload_observations_changed_while_they_are_compared():
    # Observations with equal characteristics: the answer is always "no
    # change", while the writers replace whole observations and the values
    # inside them with new equal numbers, and at once make other numbers,
    # which take the memory of the released ones.
    run_race("""
        from vantrel.plugins.analyzer import adaptation_policy as ap

        KEYS = ("parallelization_potential", "cpu_intensity", "memory_intensity")
        VALUE = 0.25

        def observation():
            return {key: VALUE + 0.0 for key in KEYS}

        history = [observation() for _ in range(8)]
        values = [VALUE + 0.0 for _ in range(8)]
        junk = [None] * 8

        def read():
            return ap.detect_workload_characteristics_change(history, 0.1)

        def check(result):
            return result == (False, 0.0, 0.0, 0.0)

        def write(k):
            if k % 3 == 0:
                history.append(observation())
                del history[0]
            else:
                history[-1 - k % 6][KEYS[k % 3]] = VALUE + 0.0
            junk[k % 8] = [-1.0 - k, -2.0 - k, -3.0 - k]

        race(read, check, write, writes=200000)
        balanced, counts = same_references(values + [value for entry in history for value in entry.values()])
        assert balanced, counts
        """)


def test_dominant_pattern_while_the_names_change():
    # Every name is a new str equal to "alpha"; the one returned must be
    # whole and equal to it, however the writers replace the names. Bytes
    # objects of about a name's size, made right after, take the memory of
    # the released names: a name read after its release is no str.
    run_race("""
        from vantrel.plugins.analyzer import adaptation_policy as ap

        def name():
            return "".join(["al", "pha"])

        names = [name() for _ in range(200)]
        junk = [None] * 8

        def read():
            return ap.detect_dominant_pattern(names, 150)

        def check(result):
            return result == "alpha"

        def write(k):
            names.append(name())
            if k % 2:
                names.pop()
            else:
                del names[0]
            names[k % 100] = name()
            junk[k % 8] = bytes([k % 256]) * 12

        race(read, check, write, writes=200000)
        balanced, counts = same_references(names)
        assert balanced, counts
        """)


# -- hardware_probe and task_classifier: no shared state to change -------------------


def test_probe_and_classifier_answer_alike_on_every_thread():
    # Neither module writes state after import: the same call gives the
    # same answer on every thread at once.
    run_race("""
        from vantrel.native import hardware_probe as hp
        from vantrel.plugins.analyzer import task_classifier as tc

        CODE = "import numpy as np\\nfor row in np.linalg.inv(m): pd.DataFrame(row).groupby('k')"
        expected = (hp.detect_physical_cores(), hp.detect_python_version(), tc.score_indicators(CODE, "run"),
                    tc.quick_framework_score(CODE, "numpy"), tc.score_framework_patterns(CODE),
                    tc.normalize_scores(3, 2, 1, 0, 9))

        def read():
            return (hp.detect_physical_cores(), hp.detect_python_version(), tc.score_indicators(CODE, "run"),
                    tc.quick_framework_score(CODE, "numpy"), tc.score_framework_patterns(CODE),
                    tc.normalize_scores(3, 2, 1, 0, 9))

        def check(result):
            return result == expected

        def write(k):
            tc.quick_framework_score(CODE, "pandas")

        race(read, check, write, reads=2000)
        """)
