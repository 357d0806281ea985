"""A daemon thread inside a native call when the interpreter exits ends (up
to 3.13: its stack is unwound) or is left waiting (3.14 on) as it would be
inside a pure-Python function: the process exits with the program's status,
without an abort, a fatal message or a hang. Each program runs in a fresh
interpreter (this one) with the package of this run."""

import pytest

from exit_scenarios import (FORCED_UNWIND_AT_EXIT, FORCED_UNWIND_UNDER_ASAN, PARKED, REALISTIC, parked_program,
                            run_program)

pytestmark = [pytest.mark.no_sanitizer(FORCED_UNWIND_UNDER_ASAN)] if FORCED_UNWIND_AT_EXIT else []


@pytest.mark.parametrize("kind", sorted(PARKED))
@pytest.mark.parametrize("status", [0, 3])
def test_a_thread_ended_inside_each_kind_of_entry_point_leaves_the_exit_alone(kind, status):
    code, fatal = run_program(parked_program(kind, status))
    assert fatal is None, fatal[-2000:]
    assert code == status


@pytest.mark.parametrize("scenario", sorted(REALISTIC))
def test_realistic_programs_exit_cleanly(scenario):
    # Whether a thread is caught inside a native call varies between runs;
    # tools/exit-soak runs these many times.
    for _ in range(3):
        code, fatal = run_program(REALISTIC[scenario])
        assert fatal is None, fatal[-2000:]
        assert code == 0
