"""Costs of vantrel.native.hardware_probe next to their peers, measured in one
run.

Warm: detect_capabilities() against the queries it makes, made directly from
Python (the CPU affinity, the NUMA node directory, the backend registry's two
calls, sys.version_info); the report may add at most 20% to them. Beside it,
os.cpu_count(), len(os.sched_getaffinity(0)) and a pure-Python
implementation of the same steps (tests/hardware_probe_model.py); the core
count also against psutil (the usable CPUs, as the probe counts them, and
psutil.cpu_count(logical=False)), reported as not installed where it is not.

Cold: `python -c "import vantrel.native.hardware_probe as h;
h.detect_capabilities()"` against `python -c "pass"`, each started as a whole
process many times in turn; the medians may differ by at most 5 ms.

Run: python benchmarks/bench_hardware_probe.py [--quick] [--json PATH]
"""

import os
import pathlib
import statistics
import subprocess
import sys
import time

import harness
from vantrel.gpu.backend_registry import GPUBackendRegistry
from vantrel.native import hardware_probe as probe

# The pure-Python implementation lives with the tests, which check it
# against the native module.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import hardware_probe_model as model  # noqa: E402

MODULE = "vantrel.native.hardware_probe"
NODE_DIR = "/sys/devices/system/node"
COLD_CODE = "import vantrel.native.hardware_probe as h; h.detect_capabilities()"
EMPTY_CODE = "pass"
WARM_LIMIT = 1.2  # at most 20% more than the direct queries
COLD_LIMIT_MS = 5.0
psutil = harness.optional_import("psutil")
PROCESS = psutil.Process() if psutil is not None else None


def direct_queries():
    """The queries detect_capabilities makes, made directly."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    nodes = os.listdir(NODE_DIR) if os.path.exists(NODE_DIR) else []
    backends = GPUBackendRegistry.detect_available_backends()
    best = GPUBackendRegistry.get_best_available()
    return cores, nodes, backends, best, sys.version_info


STATEMENTS = {
    "detect_capabilities": "probe.detect_capabilities()",
    "direct queries": "direct_queries()",
    "python detect_capabilities": "model.detect_capabilities()",
    "os.cpu_count()": "os.cpu_count()",
    "len(os.sched_getaffinity(0))": "len(os.sched_getaffinity(0))",
    "detect_physical_cores": "probe.detect_physical_cores()",
    "python detect_physical_cores": "model.detect_physical_cores()",
    "detect_numa_nodes": "probe.detect_numa_nodes()",
    "python detect_numa_nodes": "model.detect_numa_nodes()",
    "detect_gpu_backends": "probe.detect_gpu_backends()",
    "python detect_gpu_backends": "model.detect_gpu_backends()",
    "detect_python_version": "probe.detect_python_version()",
    "python detect_python_version": "model.detect_python_version()",
}
if not hasattr(os, "sched_getaffinity"):
    del STATEMENTS["len(os.sched_getaffinity(0))"]
PSUTIL_STATEMENTS = {
    "len(psutil.Process().cpu_affinity())": "len(PROCESS.cpu_affinity())",
    "psutil.cpu_count(logical=False)": "psutil.cpu_count(logical=False)",
}
if psutil is not None:
    STATEMENTS.update(PSUTIL_STATEMENTS)

# (operation, peer, ratio kind, limit): "x_floor" rows compare the cost with
# the peer's (lower is better, limit is the largest ratio allowed); "speedup"
# rows give how many times faster than the peer.
ROWS = [
    ("detect_capabilities", "direct queries", "x_floor", WARM_LIMIT),
    ("detect_capabilities", "python detect_capabilities", "speedup", None),
    ("detect_capabilities", "os.cpu_count()", "x_floor", None),
    ("detect_capabilities", "len(os.sched_getaffinity(0))", "x_floor", None),
    ("detect_physical_cores", "len(os.sched_getaffinity(0))", "x_floor", None),
    ("detect_physical_cores", "python detect_physical_cores", "speedup", None),
    *[("detect_physical_cores", peer, "speedup", None) for peer in PSUTIL_STATEMENTS],
    ("detect_numa_nodes", "python detect_numa_nodes", "speedup", None),
    ("detect_gpu_backends", "python detect_gpu_backends", "speedup", None),
    ("detect_python_version", "python detect_python_version", "speedup", None),
]


def run_process(command, env):
    """Wall and CPU (user + system) seconds of one whole-process run."""
    started = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)
    return wall, usage.ru_utime + usage.ru_stime


def cold_runs(runs):
    """Wall and CPU seconds of each whole-process run of the probe command and
    of the empty command, started in turn, plus the report's own detection
    time in further processes."""
    env = dict(os.environ)
    # Bytecode as after an installation (pip compiles it): the warm-up run
    # writes it where the environment would otherwise forbid that.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    package_root = pathlib.Path(probe.__file__).resolve().parents[2]
    env["PYTHONPATH"] = os.pathsep.join([str(package_root)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                                             if p])
    commands = {"probe": [sys.executable, "-c", COLD_CODE], "empty": [sys.executable, "-c", EMPTY_CODE]}
    times = {name: {"wall": [], "cpu": []} for name in commands}
    for command in commands.values():  # warm-up: the page cache, the bytecode files
        run_process(command, env)
    for _ in range(runs):
        for name, command in commands.items():
            wall, cpu = run_process(command, env)
            times[name]["wall"].append(wall)
            times[name]["cpu"].append(cpu)
    reported = []
    for _ in range(max(3, runs // 4)):
        done = subprocess.run([sys.executable, "-c", COLD_CODE.replace(
            "h.detect_capabilities()", "print(h.detect_capabilities()['detection_time_ms'])")],
            env=env, check=True, capture_output=True, text=True)
        reported.append(float(done.stdout))
    return times, reported


def main():
    options = harness.command_line(__doc__)
    report = probe.detect_capabilities()
    assert report["detector"] == "native", report
    expected = model.detect_capabilities()
    assert [report[k] for k in report if k not in ("detected_at", "detection_time_ms")] == [
        expected[k] for k in expected if k not in ("detected_at", "detection_time_ms")]
    if PROCESS is not None and hasattr(os, "sched_getaffinity"):
        assert len(PROCESS.cpu_affinity()) == probe.detect_physical_cores()

    # Short batches, many rounds: on a busy machine the best batch is the one
    # no other process interrupted.
    cost = harness.interleaved_ns(STATEMENTS, globals(), options.quick, budget=0.001, rounds=80)
    times, reported = cold_runs(10 if options.quick else 40)

    rows = []
    for operation, peer, kind, limit in ROWS:
        if peer in PSUTIL_STATEMENTS and psutil is None:
            rows.append(harness.peer_missing(MODULE, operation, peer, "psutil"))
        elif operation in cost and peer in cost:
            compare = harness.against_peer if kind == harness.SPEEDUP else harness.against_floor
            rows.append(compare(MODULE, operation, cost[operation], peer, cost[peer], limit))

    runs = len(times["probe"]["wall"])
    print(f"cold start, medians of {runs} whole-process runs each, started in turn "
          f"(the target judged on wall time; CPU time is steadier on a busy machine):")
    print(f"  A: python -c {COLD_CODE!r}\n  B: python -c {EMPTY_CODE!r}")
    for clock in ("wall", "cpu"):
        probe_ms = statistics.median(times["probe"][clock]) * 1e3
        empty_ms = statistics.median(times["empty"][clock]) * 1e3
        extra_ms = probe_ms - empty_ms
        spread = ", ".join(f"{name} {min(times[name][clock]) * 1e3:.1f}-{max(times[name][clock]) * 1e3:.1f}"
                           for name in ("probe", "empty"))
        print(f"  {clock:>4}: A {probe_ms:7.2f} ms, B {empty_ms:7.2f} ms, A - B {extra_ms:+6.2f} ms"
              f"  (range {spread} ms)")
        judged = clock == "wall"
        rows.append(harness.figure(
            MODULE, f"cold import + detect_capabilities ({clock} ms, median)", probe_ms * 1e6,
            "python -c pass", empty_ms * 1e6, target=f"<= {COLD_LIMIT_MS:g} ms more" if judged else None,
            met=extra_ms <= COLD_LIMIT_MS if judged else None, extra_ms=extra_ms,
            note=f"{extra_ms:+.2f} ms more"))
    rows.append(harness.figure(MODULE, "cold detect_capabilities detection_time_ms (median)",
                               statistics.median(reported) * 1e6, note="reported by the probe itself"))
    heading = (f"{harness.python_label()}; {report['physical_cores']} CPUs, {report['numa_nodes']} NUMA "
               f"node(s), GPU backend {report['active_backend']!r}")
    return harness.finish(rows, options, heading)


if __name__ == "__main__":
    sys.exit(main())
