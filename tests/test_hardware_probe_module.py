"""The hardware probe module as a whole: its namespace, argument binding, what
importing and a cold call load, reference ownership and use from several
threads. Its signatures and stub are checked with every module's by the layer
tests (test_layer_*.py, test_gate_stubs.py)."""

import gc
import json
import os
import sys
import time
import types
import weakref

import pytest

from support import references, run_python
from thread_runner import run_threads
from vantrel.native import hardware_probe as native

MODULE = "vantrel.native.hardware_probe"
FUNCTIONS = ["detect_physical_cores", "detect_numa_nodes", "detect_gpu_backends", "detect_python_version",
             "detect_capabilities"]


def test_namespace_in_import_order():
    # In a fresh process: tests that replace an attribute and put it back
    # move it to the end of this process's module namespace.
    names = json.loads(run_python(
        f"import json, {MODULE} as probe\n"
        "print(json.dumps([name for name in vars(probe) if not (name.startswith('__') and name.endswith('__'))]))"
    ).stdout)
    assert names == ["sys", "os", "time", *FUNCTIONS]
    assert (native.sys, native.os, native.time) == (sys, os, time)
    # No logger and no build marker.
    assert not hasattr(native, "logger") and not hasattr(native, "logging")
    assert not hasattr(native, "__build_token__")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_arguments_are_refused(name):
    function = getattr(native, name)
    with pytest.raises(TypeError) as caught:
        function(1)
    assert str(caught.value) == f"{name}() takes no arguments (1 given)"
    with pytest.raises(TypeError) as caught:
        function(verbose=True)
    assert str(caught.value) == f"{name}() takes no keyword arguments"


def test_import_loads_no_optional_module_and_a_call_only_what_it_needs():
    # -S keeps site and whatever it imports out of the picture.
    out = json.loads(run_python(
        "import json, sys\n"
        "watched = ['ctypes', 'subprocess', 'logging', 'vantrel.gpu.backend_registry', '_xxsubinterpreters',\n"
        "           '_interpreters']\n"
        f"import {MODULE} as probe\n"
        "imported = [name for name in watched if name in sys.modules]\n"
        "report = probe.detect_capabilities()\n"
        "called = [name for name in watched if name in sys.modules]\n"
        "print(json.dumps([imported, called, report['detector'], report['has_gpu']]))\n", flags=["-S"]).stdout)
    imported, called, detector, _ = out
    assert imported == []
    assert detector == "native"
    expected = ["vantrel.gpu.backend_registry"]
    if sys.version_info >= (3, 12):
        expected.append("_xxsubinterpreters" if sys.version_info < (3, 13) else "_interpreters")
    nvidia_driver = any(os.path.exists(node) for node in ("/proc/driver/nvidia", "/dev/nvidiactl"))
    if nvidia_driver and "ctypes" in called:
        expected.insert(0, "ctypes")  # the registry loaded NVML
    assert called == expected


# -- reference ownership ------------------------------------------------------

class Answer:
    """A detector result that can be watched through a weak reference."""


def test_detector_results_are_released(monkeypatch):
    answers = [Answer() for _ in range(4)]
    gpu = {key: Answer() for key in ("has_gpu", "gpu_count", "gpu_memory_mb", "cuda_available",
                                     "rocm_available", "oneapi_available", "active_backend",
                                     "backend_version")}
    version = (Answer(), Answer())
    monkeypatch.setattr(native, "detect_physical_cores", lambda: answers[0])
    monkeypatch.setattr(native, "detect_numa_nodes", lambda: answers[1])
    monkeypatch.setattr(native, "detect_gpu_backends", lambda: gpu)
    monkeypatch.setattr(native, "detect_python_version", lambda: version)
    watched = [answers[0], answers[1], gpu, version, *gpu.values(), *version]
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(20):
        report = native.detect_capabilities()
        assert report["numa_nodes"] is answers[1] and report["python_version"] is version[0]
        assert references(report) == [1]  # the name alone
        del report
    assert [sys.getrefcount(obj) for obj in watched] == before


class Failure(RuntimeError):
    pass


@pytest.mark.parametrize("where", ["report", "fallback"])
def test_caught_exceptions_are_released(monkeypatch, where):
    # A leaked reference would keep the exception (and its traceback) alive.
    refs = []

    def failing():
        error = Failure("gone")
        refs.append(weakref.ref(error))
        raise error

    monkeypatch.setattr(native, "detect_numa_nodes", failing)
    if where == "fallback":
        fake_os = types.SimpleNamespace(sched_getaffinity=lambda pid: {0}, cpu_count=failing)
        monkeypatch.setattr(native, "os", fake_os)
    for _ in range(5):
        try:
            report = native.detect_capabilities()
            assert report["error"] == "gone"
        except Failure:
            assert where == "fallback"
    gc.collect()
    assert refs and all(ref() is None for ref in refs)


def test_detectors_release_what_the_system_returns(monkeypatch):
    entries = ["node0", "node1", "cpu"]
    cpus = {0, 1, 2}
    fake_os = types.SimpleNamespace(sched_getaffinity=lambda pid: cpus, cpu_count=lambda: 3,
                                    path=types.SimpleNamespace(exists=lambda path: True),
                                    listdir=lambda path: entries)
    monkeypatch.setattr(native, "os", fake_os)
    monkeypatch.setattr(native, "sys", types.SimpleNamespace(platform="linux", version_info=sys.version_info))
    watched = [entries, cpus, *entries, fake_os]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(20):
        assert native.detect_numa_nodes() == 2
        assert native.detect_physical_cores() == 3
    assert [sys.getrefcount(obj) for obj in watched] == before


# -- threads -----------------------------------------------------------------------

def test_reports_from_many_threads(frequent_switches):
    expected = native.detect_capabilities()
    stable = {key: value for key, value in expected.items() if key not in ("detected_at", "detection_time_ms")}

    def work(index):
        mismatches = 0
        for _ in range(30):
            report = native.detect_capabilities()
            mismatches += {k: v for k, v in report.items() if k in stable} != stable
            mismatches += native.detect_numa_nodes() != stable["numa_nodes"]
        return mismatches

    assert run_threads(work, count=4) == [0] * 4
