"""The hardware probe's detectors and capability report, run on the native
module and on its pure-Python model (hardware_probe_model) alike: the system
is replaced through the module's own `os` and `sys` attributes, the backend
registry through sys.modules and nvidia-smi through PATH."""

import enum
import math
import os
import shutil
import sys
import time
import types

import pytest

import hardware_probe_model
from legacy_text import not_ready, only_where_available
from vantrel.gpu import backend_registry
from vantrel.native import hardware_probe

REGISTRY = "vantrel.gpu.backend_registry"
NODE_DIR = "/sys/devices/system/node"

GPU_KEYS = ["has_gpu", "gpu_count", "gpu_memory_mb", "cuda_available", "rocm_available",
            "oneapi_available", "active_backend", "backend_version"]
GPU_DEFAULTS = dict(zip(GPU_KEYS, [False, 0, 0, False, False, False, "cpu", ""]))
REPORT_KEYS = (["physical_cores", "numa_nodes"] + GPU_KEYS
               + ["python_version", "subinterpreter_support", "platform", "detected_at", "detector",
                  "detection_time_ms"])
FALLBACK_KEYS = REPORT_KEYS[:-1] + ["error", "detection_time_ms"]


@pytest.fixture(params=[hardware_probe, hardware_probe_model], ids=["native", "model"])
def probe(request):
    return request.param


def unpack_error(value):
    """The interpreter's own error text for `a, b = value`."""
    try:
        a, b = value  # noqa: F841
    except (TypeError, ValueError) as error:
        return str(error)
    raise AssertionError("unpacked")


# -- fakes of the system ---------------------------------------------------------

class FakeOs(types.SimpleNamespace):
    """Stands in for the module's `os`: each query is a given value or raises
    a given exception, and every call is recorded."""

    def __init__(self, affinity=None, cpu_count=4, exists=True, entries=(), **extra):
        super().__init__(calls=[], path=types.SimpleNamespace(exists=self._exists), **extra)
        self._affinity, self._cpu_count = affinity, cpu_count
        self._exists_answer, self._entries = exists, entries
        if affinity is not None:
            self.sched_getaffinity = self._sched_getaffinity

    @staticmethod
    def _answer(value):
        if isinstance(value, BaseException) or (isinstance(value, type) and issubclass(value, BaseException)):
            raise value
        return value

    def _sched_getaffinity(self, pid):
        self.calls.append(("sched_getaffinity", pid))
        return self._answer(self._affinity)

    def cpu_count(self):
        self.calls.append(("cpu_count",))
        return self._answer(self._cpu_count)

    def _exists(self, path):
        self.calls.append(("exists", path))
        return self._answer(self._exists_answer)

    def listdir(self, path):
        self.calls.append(("listdir", path))
        return self._answer(self._entries)


def fake_sys(platform="linux", version_info=(3, 11, 4)):
    major, minor, micro = version_info

    class VersionInfo(tuple):
        pass

    info = VersionInfo(version_info)
    info.major, info.minor, info.micro = major, minor, micro
    return types.SimpleNamespace(platform=platform, version_info=info)


# -- physical cores --------------------------------------------------------------

@pytest.mark.parametrize("fake, expected", [
    (FakeOs(affinity={2, 5}, cpu_count=8), 2),
    (FakeOs(affinity=set(), cpu_count=8), 1),
    (FakeOs(cpu_count=6), 6),
    (FakeOs(cpu_count=None), 1),
    (FakeOs(cpu_count=0), 1),
    (FakeOs(affinity=OSError("no affinity"), cpu_count=3), 3),
    (FakeOs(affinity=OSError("no affinity"), cpu_count=None), 1),
    (FakeOs(affinity=OSError("no affinity"), cpu_count=-2), 1),
], ids=["affinity", "empty affinity", "cpu_count", "None", "zero", "affinity fails", "both fail",
        "negative"])
def test_physical_cores(probe, monkeypatch, fake, expected):
    monkeypatch.setattr(probe, "os", fake)
    assert probe.detect_physical_cores() == expected
    assert type(probe.detect_physical_cores()) is int


def test_physical_cores_asks_affinity_of_this_process(probe, monkeypatch):
    fake = FakeOs(affinity={0, 1, 2}, cpu_count=8)
    monkeypatch.setattr(probe, "os", fake)
    assert probe.detect_physical_cores() == 3
    assert fake.calls == [("sched_getaffinity", 0)]


@pytest.mark.parametrize("fake, error, message", [
    (FakeOs(affinity=OSError("no affinity"), cpu_count=RuntimeError("gone")), RuntimeError, "gone"),
    # The count is not a number: the guarded attempt fails, then the last resort.
    (FakeOs(cpu_count="many"), TypeError, "an integer is required"),
    (FakeOs(cpu_count=2**31), OverflowError, "value too large to convert to int"),
])
def test_physical_cores_last_resort_failure_propagates(probe, monkeypatch, fake, error, message):
    monkeypatch.setattr(probe, "os", fake)
    with pytest.raises(error) as caught:
        probe.detect_physical_cores()
    assert str(caught.value) == message


def test_physical_cores_attribute_test_failing_falls_back(probe, monkeypatch):
    class Os(FakeOs):
        @property
        def sched_getaffinity(self):
            raise ValueError("not now")  # hasattr lets anything but AttributeError through

    monkeypatch.setattr(probe, "os", Os(cpu_count=5))
    assert probe.detect_physical_cores() == 5


def test_physical_cores_of_this_machine(probe):
    expected = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    assert probe.detect_physical_cores() == expected


# -- NUMA nodes --------------------------------------------------------------------

@pytest.mark.parametrize("entries, expected", [
    (["node0", "node1", "possible", "online", "has_cpu"], 2),
    (["possible", "online"], 1),
    ([], 1),
    (["node", "node0a", "nodes", "node12", "Node3", " node4"], 1),
    (["node\u0663", "node\u00b2", "node7"], 3),  # str.isdigit takes every Unicode digit
    (dict.fromkeys(["node0", "node1", "node2"]), 3),
], ids=["nodes and files", "no nodes", "empty", "near misses", "unicode digits", "any iterable"])
def test_numa_nodes_on_linux(probe, monkeypatch, entries, expected):
    fake = FakeOs(entries=entries)
    monkeypatch.setattr(probe, "os", fake)
    monkeypatch.setattr(probe, "sys", fake_sys("linux"))
    assert probe.detect_numa_nodes() == expected
    assert fake.calls == [("exists", NODE_DIR), ("listdir", NODE_DIR)]


@only_where_available
def test_numa_node_entries_that_are_not_ready_are_read(probe, monkeypatch):
    entries = [not_ready(name) for name in ["node0", "node1", "possible", "node\u0663", "nodes"]]
    monkeypatch.setattr(probe, "os", FakeOs(entries=entries))
    monkeypatch.setattr(probe, "sys", fake_sys("linux"))
    assert probe.detect_numa_nodes() == 3


@pytest.mark.parametrize("fake", [
    FakeOs(exists=False),
    FakeOs(entries=PermissionError("denied")),
    FakeOs(exists=OSError("broken")),
    FakeOs(entries=[b"node0", b"node1"]),  # bytes.startswith(str) raises TypeError
    FakeOs(entries=42),
], ids=["missing", "unreadable", "exists fails", "bytes entries", "not iterable"])
def test_numa_nodes_failures_give_one(probe, monkeypatch, fake):
    fake.calls.clear()  # the fake serves both implementations
    monkeypatch.setattr(probe, "os", fake)
    monkeypatch.setattr(probe, "sys", fake_sys("linux"))
    assert probe.detect_numa_nodes() == 1
    if fake._exists_answer is False:
        assert fake.calls == [("exists", NODE_DIR)]


def test_numa_node_entries_answer_through_their_own_methods(probe, monkeypatch):
    class Entry(str):
        def startswith(self, prefix):
            return True

    monkeypatch.setattr(probe, "os", FakeOs(entries=[Entry("cpu99"), Entry("cpuxx"), "node1"]))
    monkeypatch.setattr(probe, "sys", fake_sys("linux"))
    assert probe.detect_numa_nodes() == 2


@pytest.mark.parametrize("platform", ["darwin", "freebsd14", "linux2", "cygwin"])
def test_numa_nodes_elsewhere_touch_nothing(probe, monkeypatch, platform):
    fake = FakeOs(entries=["node0", "node1"])
    monkeypatch.setattr(probe, "os", fake)
    monkeypatch.setattr(probe, "sys", fake_sys(platform))
    assert probe.detect_numa_nodes() == 1
    assert fake.calls == []


def test_numa_nodes_keyboard_interrupt_passes(probe, monkeypatch):
    monkeypatch.setattr(probe, "os", FakeOs(entries=KeyboardInterrupt()))
    monkeypatch.setattr(probe, "sys", fake_sys("linux"))
    with pytest.raises(KeyboardInterrupt):
        probe.detect_numa_nodes()


def test_numa_nodes_of_this_machine(probe):
    if sys.platform != "linux" or not os.path.exists(NODE_DIR):
        assert probe.detect_numa_nodes() == 1
        return
    nodes = [e for e in os.listdir(NODE_DIR) if e.startswith("node") and e[4:].isdigit()]
    assert probe.detect_numa_nodes() == max(1, len(nodes))


class FakeCtypes:
    """ctypes and ctypes.wintypes as the Windows query uses them, installed in
    sys.modules; `highest` is what the kernel function reports."""

    def __init__(self, highest=0, succeeds=True, error=None):
        self.highest, self.succeeds, self.error = highest, succeeds, error
        self.function = None
        owner = self

        class c_ulong:
            def __init__(self):
                self.value = 0

        class Function:
            restype = argtypes = None

            def __call__(self, reference):
                assert type(reference) is tuple and reference[0] == "byref"
                if owner.error is not None:
                    raise owner.error
                reference[1].value = owner.highest
                return 1 if owner.succeeds else 0

        class WinDLL:
            def __init__(self, name, use_last_error=False):
                assert (name, use_last_error) == ("kernel32", True)
                owner.function = self.GetNumaHighestNodeNumber = Function()

        self.module = types.ModuleType("ctypes")
        self.module.c_ulong, self.module.WinDLL = c_ulong, WinDLL
        self.module.POINTER = lambda kind: ("POINTER", kind)
        self.module.byref = lambda obj: ("byref", obj)
        self.module.wintypes = types.ModuleType("ctypes.wintypes")
        self.module.wintypes.BOOL = "BOOL"

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "ctypes", self.module)
        monkeypatch.setitem(sys.modules, "ctypes.wintypes", self.module.wintypes)


@pytest.mark.parametrize("kernel, expected", [
    (FakeCtypes(highest=0), 1),
    (FakeCtypes(highest=3), 4),
    (FakeCtypes(highest=7, succeeds=False), 1),
    (FakeCtypes(error=OSError("access denied")), 1),
    (FakeCtypes(highest="three"), 1),
], ids=["one node", "four nodes", "call fails", "call raises", "odd value"])
def test_numa_nodes_on_windows(probe, monkeypatch, kernel, expected):
    kernel.install(monkeypatch)
    monkeypatch.setattr(probe, "sys", fake_sys("win32"))
    assert probe.detect_numa_nodes() == expected
    assert kernel.function.restype == "BOOL"
    assert kernel.function.argtypes == [("POINTER", kernel.module.c_ulong)]


def test_numa_nodes_on_windows_without_the_kernel_function(probe, monkeypatch):
    # Real ctypes on this platform: no WinDLL, so the query fails and gives 1.
    monkeypatch.setattr(probe, "sys", fake_sys("win32"))
    assert probe.detect_numa_nodes() == 1
    monkeypatch.setitem(sys.modules, "ctypes", None)
    assert probe.detect_numa_nodes() == 1


def test_numa_nodes_on_windows_keyboard_interrupt_passes(probe, monkeypatch):
    FakeCtypes(error=KeyboardInterrupt()).install(monkeypatch)
    monkeypatch.setattr(probe, "sys", fake_sys("win32"))
    with pytest.raises(KeyboardInterrupt):
        probe.detect_numa_nodes()


# -- GPU backends ------------------------------------------------------------------

class Kind(enum.Enum):
    CUDA = "cuda"
    ROCm = "rocm"
    oneAPI = "oneapi"
    CPU = "cpu"


class FakeRegistry:
    """A backend registry module for sys.modules. `backends` maps kinds to
    (device_count, memory_gb); `best` is the best kind with its version; a
    value that is an exception is raised instead."""

    def __init__(self, backends=None, best=(Kind.CPU, ""), detect_error=None, best_error=None):
        owner = self
        self.calls = []

        class GPUBackendRegistry:
            @classmethod
            def detect_available_backends(cls, *args):
                owner.calls.append(("detect_available_backends", cls, args))
                if detect_error is not None:
                    raise detect_error
                return {kind: types.SimpleNamespace(device_count=count, memory_gb=memory)
                        for kind, (count, memory) in (backends or {}).items()}

            @classmethod
            def get_best_available(cls, *args):
                owner.calls.append(("get_best_available", cls, args))
                if best_error is not None:
                    raise best_error
                kind, version = best
                return types.SimpleNamespace(info=types.SimpleNamespace(kind=kind, version=version))

        self.module = types.ModuleType(REGISTRY)
        self.module.GPUBackendRegistry = GPUBackendRegistry
        self.module.GPUBackendKind = Kind

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, REGISTRY, self.module)
        return self


@pytest.fixture
def path_dir(tmp_path, monkeypatch):
    """A PATH holding only the fake tools this test writes (none at first)."""
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", str(directory))
    return directory


# Found before the tests narrow PATH down to their own tools.
SLEEP = shutil.which("sleep") or "/bin/sleep"


def fake_nvidia_smi(directory, body):
    """An `nvidia-smi` shell script that records its arguments next to itself
    (one a line), then runs `body`. The shell starts in about a millisecond,
    far inside the 0.5 s time-out even on a busy machine."""
    script = directory / "nvidia-smi"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{directory / 'argv'}'\n{body}\n")
    script.chmod(0o755)
    return directory / "argv"


def registry_fails(monkeypatch):
    monkeypatch.setitem(sys.modules, REGISTRY, None)


def test_gpu_cuda_best_backend(probe, monkeypatch, path_dir):
    registry = FakeRegistry({Kind.CUDA: (1, 7.99), Kind.oneAPI: (1, 0.0)}, best=(Kind.CUDA, "12.4")).install(
        monkeypatch)
    argv = fake_nvidia_smi(path_dir, "printf 'GPU 0\\n'")
    result = probe.detect_gpu_backends()
    assert list(result) == GPU_KEYS
    assert result == {"has_gpu": True, "gpu_count": 1, "gpu_memory_mb": 8181, "cuda_available": True,
                      "rocm_available": False, "oneapi_available": True, "active_backend": "cuda",
                      "backend_version": "12.4"}
    assert type(result["has_gpu"]) is bool and type(result["gpu_memory_mb"]) is int
    # Both registry calls go to the class itself, without arguments; the
    # registry answered, so no process was started.
    cls = registry.module.GPUBackendRegistry
    assert registry.calls == [("detect_available_backends", cls, ()), ("get_best_available", cls, ())]
    assert not argv.exists()


@pytest.mark.parametrize("memory_gb, expected", [(7.99, 8181), (16, 16384), (0.0009, 0), (2 ** 40, 2 ** 50)])
def test_gpu_memory_is_truncated_to_mib(probe, monkeypatch, memory_gb, expected):
    FakeRegistry({Kind.ROCm: (2, memory_gb)}, best=(Kind.ROCm, "6.1")).install(monkeypatch)
    result = probe.detect_gpu_backends()
    assert (result["gpu_memory_mb"], result["gpu_count"], result["rocm_available"]) == (expected, 2, True)


def test_gpu_cpu_best_backend_keeps_counts_at_zero(probe, monkeypatch):
    FakeRegistry({Kind.oneAPI: (3, 4.0)}, best=(Kind.CPU, "n/a")).install(monkeypatch)
    result = probe.detect_gpu_backends()
    assert result == {**GPU_DEFAULTS, "oneapi_available": True, "backend_version": "n/a"}


def test_gpu_best_backend_not_among_the_available_ones(probe, monkeypatch):
    FakeRegistry({Kind.oneAPI: (3, 4.0)}, best=(Kind.CUDA, "12.4")).install(monkeypatch)
    result = probe.detect_gpu_backends()
    assert result == {**GPU_DEFAULTS, "has_gpu": True, "oneapi_available": True, "active_backend": "cuda",
                      "backend_version": "12.4"}


def test_gpu_registry_missing_uses_nvidia_smi(probe, monkeypatch, path_dir):
    registry_fails(monkeypatch)
    argv = fake_nvidia_smi(path_dir, "printf 'NVIDIA A100\\n\\n  \\nNVIDIA H100\\n'")
    result = probe.detect_gpu_backends()
    assert list(result.items()) == list({**GPU_DEFAULTS, "has_gpu": True, "gpu_count": 2}.items())
    assert argv.read_text().splitlines() == ["--query-gpu=name", "--format=csv,noheader"]


def test_gpu_flags_written_before_a_registry_failure_stay(probe, monkeypatch, path_dir):
    FakeRegistry({Kind.CUDA: (2, 8.0), Kind.ROCm: (1, 4.0)}, best_error=RuntimeError("driver gone")).install(
        monkeypatch)
    fake_nvidia_smi(path_dir, "printf 'A\\nB\\n'")
    result = probe.detect_gpu_backends()
    assert result == {**GPU_DEFAULTS, "cuda_available": True, "rocm_available": True, "has_gpu": True,
                      "gpu_count": 2}


def test_gpu_memory_failure_keeps_the_count_written_before(probe, monkeypatch, path_dir):
    FakeRegistry({Kind.CUDA: (2, math.nan)}, best=(Kind.CUDA, "12.4")).install(monkeypatch)
    result = probe.detect_gpu_backends()
    assert result == {**GPU_DEFAULTS, "has_gpu": True, "gpu_count": 2, "cuda_available": True,
                      "active_backend": "cuda", "backend_version": "12.4"}


@pytest.mark.parametrize("body", [
    "printf 'GPU 0\\n'; exit 9",
    "exit 0",
    None,
], ids=["non-zero exit", "empty output", "missing tool"])
def test_gpu_nvidia_smi_without_an_answer(probe, monkeypatch, path_dir, body):
    registry_fails(monkeypatch)
    if body is not None:
        fake_nvidia_smi(path_dir, body)
    assert list(probe.detect_gpu_backends().items()) == list(GPU_DEFAULTS.items())


def test_gpu_whitespace_output_counts_no_device(probe, monkeypatch, path_dir):
    registry_fails(monkeypatch)
    fake_nvidia_smi(path_dir, "printf ' \\n\\n'")
    assert probe.detect_gpu_backends() == {**GPU_DEFAULTS, "has_gpu": True, "gpu_count": 0}


def test_gpu_output_bytes_not_utf8_are_dropped(probe, monkeypatch, path_dir):
    registry_fails(monkeypatch)
    fake_nvidia_smi(path_dir, "printf '\\377\\376\\nGPU\\303\\n'")
    assert probe.detect_gpu_backends() == {**GPU_DEFAULTS, "has_gpu": True, "gpu_count": 1}


def test_gpu_slow_nvidia_smi_is_cut_off(probe, monkeypatch, path_dir):
    registry_fails(monkeypatch)
    fake_nvidia_smi(path_dir, f"printf 'GPU 0\\n'; exec {SLEEP} 30")
    started = time.monotonic()
    assert probe.detect_gpu_backends() == GPU_DEFAULTS
    # The 0.5 s time-out, not the tool, ends the wait.
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("where", ["detect", "best"])
def test_gpu_keyboard_interrupt_passes(probe, monkeypatch, path_dir, where):
    argv = fake_nvidia_smi(path_dir, "printf 'GPU\\n'")
    FakeRegistry({Kind.CUDA: (1, 1.0)}, detect_error=KeyboardInterrupt() if where == "detect" else None,
                 best_error=KeyboardInterrupt() if where == "best" else None).install(monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        probe.detect_gpu_backends()
    assert not argv.exists()


def test_gpu_keyboard_interrupt_in_the_second_attempt_passes(probe, monkeypatch):
    import subprocess

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    registry_fails(monkeypatch)
    monkeypatch.setattr(subprocess, "run", interrupted)
    with pytest.raises(KeyboardInterrupt):
        probe.detect_gpu_backends()


def test_gpu_of_this_machine_matches_the_registry(probe, monkeypatch, path_dir):
    registry = backend_registry.GPUBackendRegistry
    found = registry.detect_available_backends()
    best = registry.get_best_available().info
    result = probe.detect_gpu_backends()
    assert result["active_backend"] == best.kind.value
    assert result["backend_version"] == best.version
    assert result["has_gpu"] is (best.kind.value != "cpu")
    assert [result[key] for key in ("cuda_available", "rocm_available", "oneapi_available")] == [
        kind in found for kind in (backend_registry.GPUBackendKind.CUDA, backend_registry.GPUBackendKind.ROCm,
                                   backend_registry.GPUBackendKind.oneAPI)]
    if best.kind in found:
        assert result["gpu_count"] == found[best.kind].device_count
        assert result["gpu_memory_mb"] == int(found[best.kind].memory_gb * 1024)


# -- Python version -------------------------------------------------------------

class ImportRecorder:
    """A meta-path finder that records the imports reaching it and can make
    chosen ones raise."""

    def __init__(self, raising=None):
        self.names, self.raising = [], raising or {}

    def find_spec(self, name, path=None, target=None):
        self.names.append(name)
        if name in self.raising:
            raise self.raising[name]
        return None


@pytest.fixture
def imports(monkeypatch):
    def install(raising=None):
        recorder = ImportRecorder(raising)
        monkeypatch.setattr(sys, "meta_path", [recorder] + sys.meta_path)
        for name in ("_xxsubinterpreters", "_interpreters"):
            monkeypatch.delitem(sys.modules, name, raising=False)
        return recorder

    return install


def test_python_version_of_this_interpreter(probe):
    version, has_subinterpreters = probe.detect_python_version()
    assert version == "%d.%d.%d" % sys.version_info[:3]
    # 3.12 has _xxsubinterpreters, 3.13 the same module as _interpreters.
    assert has_subinterpreters is (sys.version_info >= (3, 12))


def test_python_version_before_3_12_imports_nothing(probe, monkeypatch, imports):
    recorder = imports()
    monkeypatch.setattr(probe, "sys", fake_sys(version_info=(3, 11, 4)))
    assert probe.detect_python_version() == ("3.11.4", False)
    assert recorder.names == []


@pytest.mark.parametrize("present, expected", [
    ({"_xxsubinterpreters"}, True),
    ({"_interpreters"}, True),
    ({"_xxsubinterpreters", "_interpreters"}, True),
    (set(), False),
])
def test_python_version_from_3_12_asks_for_the_module(probe, monkeypatch, imports, present, expected):
    recorder = imports()
    for name in ("_xxsubinterpreters", "_interpreters"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name) if name in present else None)
    monkeypatch.setattr(probe, "sys", fake_sys(version_info=(3, 12, 10)))
    assert probe.detect_python_version() == ("3.12.10", expected)
    assert recorder.names == []  # sys.modules answered


HALF_INSTALLED = {name: RuntimeError("half installed") for name in ("_xxsubinterpreters", "_interpreters")}


def test_python_version_import_failure_other_than_import_error_propagates(probe, monkeypatch, imports):
    imports(HALF_INSTALLED)
    monkeypatch.setattr(probe, "sys", fake_sys(version_info=(3, 13, 0)))
    with pytest.raises(RuntimeError, match="^half installed$"):
        probe.detect_python_version()


def test_python_version_components_as_decimal_text(probe, monkeypatch):
    fake = fake_sys(version_info=(3, 11, 4))
    fake.version_info.micro = True  # str() of each component, whatever it is
    monkeypatch.setattr(probe, "sys", fake)
    assert probe.detect_python_version() == ("3.11.True", False)


# -- the capability report ------------------------------------------------------

def test_report_of_this_machine(probe):
    before = time.time()
    report = probe.detect_capabilities()
    after = time.time()
    assert list(report) == REPORT_KEYS
    assert report["detector"] == "native"
    assert report["physical_cores"] == probe.detect_physical_cores()
    assert report["numa_nodes"] == probe.detect_numa_nodes()
    assert {key: report[key] for key in GPU_KEYS} == probe.detect_gpu_backends()
    assert (report["python_version"], report["subinterpreter_support"]) == probe.detect_python_version()
    assert report["platform"] == sys.platform
    assert before <= report["detected_at"] <= after
    assert type(report["detection_time_ms"]) is float and report["detection_time_ms"] >= 0
    assert report is not probe.detect_capabilities()


class FakeTime:
    """A clock for the module's `time` attribute: perf_counter advances by one
    second at each reading, time() is fixed."""

    def __init__(self):
        self.readings = 0

    def perf_counter(self):
        self.readings += 1
        return 100.0 + self.readings

    def time(self):
        return 1234.5


@pytest.mark.parametrize("fail", [False, True], ids=["report", "fallback"])
def test_report_clock_and_platform_come_from_the_module_attributes(probe, monkeypatch, fail):
    clock = FakeTime()
    monkeypatch.setattr(probe, "time", clock)
    monkeypatch.setattr(probe, "sys", fake_sys("plan9", (3, 11, 9)))
    monkeypatch.setattr(probe, "os", FakeOs(affinity={0}, cpu_count=64, entries=["node0"]))
    if fail:
        monkeypatch.setattr(probe, "detect_numa_nodes", lambda: 1 / 0)
    report = probe.detect_capabilities()
    assert (report["platform"], report["detected_at"], report["detection_time_ms"]) == ("plan9", 1234.5, 1000.0)
    assert report["python_version"] == ("3.11" if fail else "3.11.9")
    assert report["physical_cores"] == (64 if fail else 1)


def test_report_uses_detectors_replaced_in_the_module(probe, monkeypatch):
    gpu = {**GPU_DEFAULTS, "has_gpu": "yes", "gpu_count": 8, "extra": 1}
    monkeypatch.setattr(probe, "detect_physical_cores", lambda: "cores")
    monkeypatch.setattr(probe, "detect_numa_nodes", lambda: 16)
    monkeypatch.setattr(probe, "detect_gpu_backends", lambda: gpu)
    monkeypatch.setattr(probe, "detect_python_version", lambda: iter(["9.9.9", "maybe"]))
    report = probe.detect_capabilities()
    assert list(report) == REPORT_KEYS
    assert [report[key] for key in ("physical_cores", "numa_nodes", "has_gpu", "gpu_count",
                                    "python_version", "subinterpreter_support")] == [
        "cores", 16, "yes", 8, "9.9.9", "maybe"]


class Boom(RuntimeError):
    pass


def raising(error):
    def detector():
        raise error
    return detector


@pytest.mark.parametrize("name, replacement, error", [
    ("detect_numa_nodes", raising(Boom("boom")), "boom"),
    ("detect_physical_cores", raising(OSError(5, "I/O error")), "[Errno 5] I/O error"),
    ("detect_gpu_backends", lambda: {k: v for k, v in GPU_DEFAULTS.items() if k != "backend_version"},
     "'backend_version'"),
    ("detect_gpu_backends", lambda: None, "'NoneType' object is not subscriptable"),
    ("detect_python_version", lambda: ("3.11.4", False, "extra"), unpack_error(("3.11.4", False, "extra"))),
    ("detect_python_version", lambda: ["3.11.4"], unpack_error(["3.11.4"])),
    ("detect_python_version", lambda: iter("abc"), unpack_error(iter("abc"))),
    ("detect_python_version", lambda: iter(["3.11.4"]), unpack_error(iter(["3.11.4"]))),
    ("detect_python_version", lambda: (), unpack_error(())),
    ("detect_python_version", lambda: dict.fromkeys("abc"), unpack_error(dict.fromkeys("abc"))),
    ("detect_python_version", lambda: 311, unpack_error(311)),
    ("detect_python_version", lambda: "3.11", unpack_error("3.11")),
    ("detect_numa_nodes", None, "name 'detect_numa_nodes' is not defined"),
], ids=["raises", "os error", "missing key", "not a dict", "3-tuple", "1-list", "3-iterator", "1-iterator",
        "empty tuple", "3-dict", "not iterable",
        "4-string", "deleted"])
def test_report_falls_back_on_an_exception(probe, monkeypatch, name, replacement, error):
    physical = []
    monkeypatch.setattr(probe, "detect_physical_cores", lambda: physical.append(1) or 6)
    if replacement is None:
        monkeypatch.delattr(probe, name)
    else:
        monkeypatch.setattr(probe, name, replacement)
    report = probe.detect_capabilities()
    assert list(report) == FALLBACK_KEYS
    expected = {"physical_cores": os.cpu_count() or 1, "numa_nodes": 1, **GPU_DEFAULTS,
                "python_version": "%d.%d" % sys.version_info[:2], "subinterpreter_support": False,
                "platform": sys.platform, "detector": "native_fallback", "error": error}
    assert {k: v for k, v in report.items() if k not in ("detected_at", "detection_time_ms")} == expected
    assert report["detection_time_ms"] >= 0 and report["detected_at"] <= time.time()
    # The detectors before the failing one ran (their answers are discarded).
    assert physical == ([] if name == "detect_physical_cores" else [1])


def test_report_keyboard_interrupt_passes(probe, monkeypatch):
    monkeypatch.setattr(probe, "detect_gpu_backends", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        probe.detect_capabilities()
    monkeypatch.setattr(probe, "detect_gpu_backends", raising(SystemExit(3)))
    with pytest.raises(SystemExit):
        probe.detect_capabilities()


def test_report_fallback_failure_propagates_with_its_cause(probe, monkeypatch):
    original = Boom("first")
    monkeypatch.setattr(probe, "detect_numa_nodes", raising(original))
    monkeypatch.setattr(probe, "os", FakeOs(affinity={0}, cpu_count=OSError("cpu_count broken")))
    with pytest.raises(OSError, match="^cpu_count broken$") as caught:
        probe.detect_capabilities()
    assert caught.value.__context__ is original
    assert sys.exc_info() == (None, None, None)


def test_report_fallback_for_a_failing_python_version_import(probe, monkeypatch, imports):
    imports(HALF_INSTALLED)
    monkeypatch.setattr(probe, "sys", fake_sys(version_info=(3, 12, 1)))
    report = probe.detect_capabilities()
    assert (report["detector"], report["error"], report["python_version"]) == (
        "native_fallback", "half installed", "3.12")


def test_model_and_native_agree_on_this_machine():
    native, model = hardware_probe.detect_capabilities(), hardware_probe_model.detect_capabilities()
    for report in (native, model):
        del report["detected_at"], report["detection_time_ms"]
    assert native == model


# -- hostile answers from the system ------------------------------------------------

class Hostile:
    """Comparisons and truth tests that raise `error`."""

    def __init__(self, error):
        self.error = error

    def __eq__(self, other):
        raise self.error

    __ne__ = __ge__ = __eq__
    __hash__ = object.__hash__

    def __bool__(self):
        raise self.error


class Sized:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


@pytest.mark.parametrize("affinity, expected", [
    (Sized(2 ** 40), 7),  # more CPUs than a C int holds: the count falls back
    (Sized(ValueError("odd")), 7),
    (Sized(KeyboardInterrupt()), KeyboardInterrupt),
])
def test_physical_cores_hostile_affinity(probe, monkeypatch, affinity, expected):
    monkeypatch.setattr(probe, "os", FakeOs(affinity=affinity, cpu_count=7))
    if expected is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            probe.detect_physical_cores()
    else:
        assert probe.detect_physical_cores() == expected


class FailingListing:
    """A directory listing that fails after two entries, each time it is read."""

    def __iter__(self):
        yield "node0"
        yield "node1"
        raise OSError("directory vanished")


@pytest.mark.parametrize("platform, fake, expected", [
    (Hostile(ValueError("no platform")), FakeOs(entries=["node0", "node1"]), 1),
    ("linux", FakeOs(exists=Hostile(ValueError("no answer")), entries=["node0", "node1"]), 1),
    ("linux", FakeOs(entries=FailingListing()), 1),
    (Hostile(KeyboardInterrupt()), FakeOs(), KeyboardInterrupt),
    ("linux", FakeOs(exists=Hostile(KeyboardInterrupt())), KeyboardInterrupt),
], ids=["platform compare raises", "exists answer raises", "listing fails midway", "interrupt in compare",
        "interrupt in truth test"])
def test_numa_nodes_hostile_answers(probe, monkeypatch, platform, fake, expected):
    monkeypatch.setattr(probe, "os", fake)
    monkeypatch.setattr(probe, "sys", types.SimpleNamespace(platform=platform))
    if expected is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            probe.detect_numa_nodes()
    else:
        assert probe.detect_numa_nodes() == expected


def test_python_version_comparison_failure_propagates_and_the_report_falls_back(probe, monkeypatch):
    fake = fake_sys(version_info=(3, 12, 0))
    hostile = Hostile(ValueError("cannot compare"))
    fake.version_info = type("VersionInfo", (), {"major": 3, "minor": 12, "micro": 0,
                                                 "__ge__": lambda self, other: hostile >= other})()
    monkeypatch.setattr(probe, "sys", fake)
    with pytest.raises(ValueError, match="^cannot compare$"):
        probe.detect_python_version()
    report = probe.detect_capabilities()
    assert (report["detector"], report["error"], report["python_version"]) == (
        "native_fallback", "cannot compare", "3.12")


def test_gpu_has_gpu_keeps_what_the_comparison_gave(probe, monkeypatch, path_dir):
    # The registry's kind value compares to an object whose truth test fails:
    # "has_gpu" already holds it when the second attempt runs (and finds no tool).
    weird = Hostile(ValueError("no truth"))

    class Value:
        def __ne__(self, other):
            return weird

    FakeRegistry({Kind.CUDA: (1, 8.0)}, best=(types.SimpleNamespace(value=Value()), "1.0")).install(monkeypatch)
    result = probe.detect_gpu_backends()
    assert result["has_gpu"] is weird
    assert (result["gpu_count"], result["cuda_available"], result["backend_version"]) == (0, True, "1.0")


def test_gpu_membership_interrupt_passes(probe, monkeypatch):
    class Backends(dict):
        def __contains__(self, kind):
            raise KeyboardInterrupt

    registry = FakeRegistry().install(monkeypatch)
    registry.module.GPUBackendRegistry.detect_available_backends = classmethod(lambda cls: Backends())
    with pytest.raises(KeyboardInterrupt):
        probe.detect_gpu_backends()
