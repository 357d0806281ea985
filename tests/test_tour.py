"""The tour in examples/ runs end to end and its memory pool keeps every block."""

import importlib.util
import io
import re
import sys
from pathlib import Path

import pytest

from support import run_python

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
TOUR = EXAMPLES / "tour.py"
SECTIONS = ["1. Probe", "2. Classify", "3. Plan GPU memory", "4. Run a best-fit memory pool", "5. Adapt"]
OPTIONAL_MODULES = [
    "vantrel.native.hardware_probe",
    "vantrel.plugins.analyzer.task_classifier",
    "vantrel.monitoring.telemetry_counters",
    "vantrel.plugins.analyzer.adaptation_policy",
]


def built(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


def run_tour(args, scale=None):
    """Runs the command line `args` in a fresh interpreter that imports the
    build the tests import, with the tour's scale unset unless given."""
    return run_python(args=args, env={"VANTREL_TOUR_SCALE": scale}, warnings_as_errors=False, check=False,
                      timeout=300)


def check_pool_report(out, arena):
    """The pool's own checks, read back from the report and recomputed."""
    balance = re.search(r"free \+ allocated = arena\s+([\d,]+) \+ ([\d,]+) = ([\d,]+) B \(arena ([\d,]+) B\)\s+(\w+)",
                        out)
    assert balance, out
    free, held, total, reported_arena = (int(balance.group(i).replace(",", "")) for i in range(1, 5))
    assert free + held == total == reported_arena == arena
    assert balance.group(5) == "OK"
    assert re.search(r"blocks tile the arena .* 0 overlaps, 0 gaps, 0 sizes misfiled\s+OK", out), out
    assert re.search(r"statistics match the blocks .*\s+OK", out), out
    assert f"free {arena:,} B of {arena:,} B, 0 allocations outstanding: OK" in out
    assert "all pool checks passed" in out


def test_tour_runs_every_section_and_loses_no_block():
    result = run_tour([str(TOUR), "--ops", "3000"])
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert result.stderr == ""
    positions = [out.find(title) for title in SECTIONS]
    assert -1 not in positions and positions == sorted(positions), out
    assert "scale small (4 threads x 3,000 operations)" in out
    check_pool_report(out, 64 * 1024 * 1024)
    total_allocations = int(re.search(r"total_allocations\s+([\d,]+)", out).group(1).replace(",", ""))
    total_deallocations = int(re.search(r"total_deallocations\s+([\d,]+)", out).group(1).replace(",", ""))
    assert total_allocations + total_deallocations == 4 * 3000

    # Every module that is built takes part.
    for name in OPTIONAL_MODULES:
        assert (f"module not built: {name}" in out) == (not built(name)), name
    if built("vantrel.plugins.analyzer.task_classifier"):
        for workload, pattern in [("numeric loop", "CPU_INTENSIVE"), ("array-style code", "NUMPY_VECTORIZED"),
                                  ("dataframe pipeline", "PANDAS_DATAFRAME"),
                                  ("model training", "SKLEARN_TRAINING"),
                                  ("lock-heavy sequential", "SEQUENTIAL")]:
            assert re.search(rf"^  {workload}\s+{pattern}\s", out, re.M), (workload, pattern)
    if built("vantrel.monitoring.telemetry_counters"):
        latency = out[out.index("allocation latency per size class"):out.index("no-lost-block check")]
        counts = [int(n.replace(",", "")) for n in re.findall(r"^  \d.*?B\s{2,}([\d,]+)\s{2,}", latency, re.M)]
        assert sum(counts) == total_allocations
    if built("vantrel.plugins.analyzer.adaptation_policy"):
        assert re.search(r"^  switch pools\s", out, re.M)


def test_large_scale_by_environment_shows_progress():
    result = run_tour([str(TOUR), "--ops", "400"], scale="large")
    assert result.returncode == 0, result.stderr
    assert "scale large (8 threads x 400 operations)" in result.stdout
    # Into a pipe: whole lines, no line rewritten in place.
    assert re.search(r"^  progress: +[\d,]+ / 3,200 operations \( *\d+%\), +[\d.]+ s$", result.stdout, re.M)
    assert "\r" not in result.stdout
    check_pool_report(result.stdout, 256 * 1024 * 1024)


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.fixture(scope="module")
def tour_module():
    found = importlib.util.spec_from_file_location("vantrel_tour", TOUR)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_progress_rewrites_one_line_on_a_terminal(tour_module):
    stream = Stream(tty=True)
    progress = tour_module.Progress(stream)
    for step in range(1, 4):
        progress.show(step * 100, 300, step * 0.5)
    progress.finish()
    out = stream.getvalue()
    assert out.count("\n") == 1 and out.endswith("\n")
    assert out.count("\r  progress:") == 3
    assert out.rstrip().rsplit("\r", 1)[1] == "  progress:          300 / 300 operations (100%),   1.5 s"


def test_progress_into_a_file_prints_plain_periodic_lines(tour_module):
    stream = Stream(tty=False)
    progress = tour_module.Progress(stream, interval_s=5.0)
    for tenth in range(0, 121):  # 12 s, a reading every 0.1 s
        progress.show(tenth, 120, tenth / 10)
    progress.finish()
    lines = stream.getvalue().splitlines()
    assert "\r" not in stream.getvalue()
    assert [line.rsplit(",", 1)[1] for line in lines] == ["   0.0 s", "   5.0 s", "  10.0 s"]


def test_tour_without_the_package_says_how_to_install(tmp_path):
    # An interpreter that cannot import vantrel at all: no site-packages, and
    # the tour's own fallback to ../src finds nothing either (a copy elsewhere).
    (tmp_path / "examples").mkdir()
    for name in ("tour.py", "sample_workloads.py"):
        (tmp_path / "examples" / name).write_text((EXAMPLES / name).read_text())
    result = run_python(args=[tmp_path / "examples" / "tour.py"], flags=["-S"], env={"PYTHONPATH": None},
                        warnings_as_errors=False, check=False, timeout=60)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    assert "cannot import them" in result.stderr
    assert f"{sys.executable} -m pip install ." in result.stderr


def test_unknown_scale_is_refused():
    result = run_tour([str(TOUR)], scale="enormous")
    assert result.returncode == 2
    assert "VANTREL_TOUR_SCALE must be one of small, large, not 'enormous'" in result.stderr


def test_missing_modules_skip_their_sections():
    blocked = "; ".join(f"sys.modules[{name!r}] = None" for name in OPTIONAL_MODULES)
    script = (f"import runpy, sys; {blocked}; sys.argv = [{str(TOUR)!r}, '--ops', '500']; "
              f"runpy.run_path({str(TOUR)!r}, run_name='__main__')")
    result = run_tour(["-c", script])
    assert result.returncode == 0, result.stderr
    for title in SECTIONS:
        assert title in result.stdout
    for name in OPTIONAL_MODULES:
        assert f"module not built: {name}" in result.stdout
    check_pool_report(result.stdout, 64 * 1024 * 1024)


def test_sample_workloads_import_without_data_libraries():
    script = (f"import sys; sys.path.insert(0, {str(EXAMPLES)!r}); import sample_workloads; "
              "assert not {'numpy', 'pandas', 'sklearn'} & set(sys.modules), sorted(sys.modules); "
              "print(len(sample_workloads.WORKLOADS))")
    result = run_tour(["-c", script])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "5"


@pytest.mark.parametrize("args", [["--ops", "0"], ["--threads", "0"]])
def test_empty_runs_are_refused(args):
    result = run_tour([str(TOUR), *args])
    assert result.returncode == 2
    assert "--threads and --ops must be at least 1" in result.stderr
