"""The package's GPU backend registry on fake /sys trees and a fake NVML
library: what each backend's discovery reads, how the best backend is chosen,
and that a failing source costs only its own backend."""

import os
import subprocess

import pytest

from vantrel.gpu import backend_registry as br
from vantrel.gpu.backend_registry import BackendInfo, GPUBackendKind, GPUBackendRegistry
from support import run_python

GIB = 1 << 30


class FakeNvml:
    """Stands in for the loaded NVML library: answers the calls the registry
    makes, writing results through the ctypes pointers it is given."""

    def __init__(self, memories=(8 * GIB,), driver=b"550.54.14", init_status=0, count_status=0):
        self.memories = list(memories)
        self.driver = driver
        self.init_status = init_status
        self.count_status = count_status
        self.shutdowns = 0

    def nvmlInit_v2(self):
        return self.init_status

    def nvmlDeviceGetCount_v2(self, count):
        count.contents.value = len(self.memories)
        return self.count_status

    def nvmlDeviceGetHandleByIndex_v2(self, index, handle):
        handle.contents.value = 0x1000 + index.value
        return 0

    def nvmlDeviceGetMemoryInfo(self, handle, memory):
        memory.contents.total = self.memories[handle.value - 0x1000]
        memory.contents.free = memory.contents.total // 2
        return 0

    def nvmlSystemGetDriverVersion(self, buffer, length):
        assert length.value == len(buffer)
        buffer.value = self.driver
        return 0

    def nvmlShutdown(self):
        self.shutdowns += 1
        return 0


class Loader:
    """A library loader handing out `library` (or failing with OSError, like
    ctypes.CDLL for a missing library) and recording the names asked for."""

    def __init__(self, library=None):
        self.library = library
        self.names = []

    def __call__(self, name):
        self.names.append(name)
        if self.library is None:
            raise OSError(f"{name}: cannot open shared object file")
        return self.library


def write(root, relative, text):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def nvidia_driver(root):
    (root / "proc/driver/nvidia").mkdir(parents=True)


def kfd_node(root, index, simd_count, render_minor=None, vram=None):
    lines = [f"cpu_cores_count {0 if simd_count else 8}", f"simd_count {simd_count}"]
    if render_minor is not None:
        lines.append(f"drm_render_minor {render_minor}")
    write(root, f"sys/class/kfd/kfd/topology/nodes/{index}/properties", "\n".join(lines) + "\n")
    if vram is not None:
        write(root, f"sys/class/drm/renderD{render_minor}/device/mem_info_vram_total", f"{vram}\n")


def render_node(root, minor, vendor):
    write(root, f"sys/class/drm/renderD{minor}/device/vendor", f"{vendor:#06x}\n")


def detect(root, loader=None):
    return GPUBackendRegistry.detect_available_backends(root=str(root), loader=loader or Loader())


def best(root, loader=None):
    return GPUBackendRegistry.get_best_available(root=str(root), loader=loader or Loader()).info


@pytest.fixture
def linux(monkeypatch):
    monkeypatch.setattr(br.sys, "platform", "linux")


def test_kinds_are_named_by_their_values():
    assert [(kind.name, kind.value) for kind in GPUBackendKind] == [
        ("CUDA", "cuda"), ("ROCm", "rocm"), ("oneAPI", "oneapi"), ("CPU", "cpu")]
    assert GPUBackendKind("rocm") is GPUBackendKind.ROCm


def test_no_gpu_gives_an_empty_mapping_and_the_cpu_backend(tmp_path, linux):
    loader = Loader(FakeNvml())
    assert detect(tmp_path, loader) == {}
    assert best(tmp_path, loader) == BackendInfo(GPUBackendKind.CPU, "", 0, 0.0)
    # Without the NVIDIA driver the library is not even loaded.
    assert loader.names == []


# -- NVIDIA --------------------------------------------------------------------

@pytest.mark.parametrize("driver_node", ["proc/driver/nvidia", "dev/nvidiactl"])
def test_nvidia_devices_through_nvml(tmp_path, linux, driver_node):
    write(tmp_path, driver_node, "")
    nvml = FakeNvml(memories=[8 * GIB, 16 * GIB])
    loader = Loader(nvml)
    found = detect(tmp_path, loader)
    assert found == {GPUBackendKind.CUDA: BackendInfo(GPUBackendKind.CUDA, "550.54.14", 2, 24.0)}
    assert loader.names == ["libnvidia-ml.so.1"]
    assert nvml.shutdowns == 1


def test_nvml_missing_tries_each_library_name(tmp_path, linux):
    nvidia_driver(tmp_path)
    loader = Loader()
    assert detect(tmp_path, loader) == {}
    assert loader.names == ["libnvidia-ml.so.1", "libnvidia-ml.so"]


@pytest.mark.parametrize("nvml", [FakeNvml(init_status=9), FakeNvml(count_status=3), FakeNvml(memories=[])],
                         ids=["init fails", "count fails", "no device"])
def test_nvml_without_devices_reports_no_cuda(tmp_path, linux, nvml):
    nvidia_driver(tmp_path)
    assert detect(tmp_path, Loader(nvml)) == {}
    # Shut down exactly when initialised.
    assert nvml.shutdowns == (0 if nvml.init_status else 1)


def test_windows_loads_nvml_dll_without_a_driver_check(tmp_path, monkeypatch):
    monkeypatch.setattr(br.sys, "platform", "win32")
    loader = Loader(FakeNvml(memories=[4 * GIB]))
    assert detect(tmp_path, loader)[GPUBackendKind.CUDA].memory_gb == 4.0
    assert loader.names == ["nvml.dll"]


def test_other_platforms_have_no_nvml(tmp_path, monkeypatch):
    monkeypatch.setattr(br.sys, "platform", "darwin")
    nvidia_driver(tmp_path)
    loader = Loader(FakeNvml())
    assert detect(tmp_path, loader) == {}
    assert loader.names == []


# -- AMD and Intel -------------------------------------------------------------

def test_amd_devices_from_the_kfd_topology(tmp_path, linux):
    kfd_node(tmp_path, 0, simd_count=0)  # the CPU
    kfd_node(tmp_path, 1, simd_count=240, render_minor=128, vram=16 * GIB)
    kfd_node(tmp_path, 2, simd_count=120, render_minor=129, vram=8 * GIB)
    kfd_node(tmp_path, 3, simd_count=32, render_minor=130)  # publishes no memory size
    write(tmp_path, "opt/rocm/.info/version", "6.1.2-115\n")
    write(tmp_path, "sys/module/amdgpu/version", "6.7.0\n")
    assert detect(tmp_path) == {GPUBackendKind.ROCm: BackendInfo(GPUBackendKind.ROCm, "6.1.2-115", 3, 24.0)}


def test_amd_version_from_the_kernel_module_without_rocm(tmp_path):
    kfd_node(tmp_path, 1, simd_count=240, render_minor=128, vram=GIB // 2)
    write(tmp_path, "sys/module/amdgpu/version", "6.7.0\n")
    assert detect(tmp_path)[GPUBackendKind.ROCm] == BackendInfo(GPUBackendKind.ROCm, "6.7.0", 1, 0.5)


def test_intel_devices_from_render_nodes(tmp_path):
    render_node(tmp_path, 128, 0x8086)
    render_node(tmp_path, 129, 0x1002)  # an AMD device is no oneAPI device
    render_node(tmp_path, 130, 0x8086)
    write(tmp_path, "sys/class/drm/card0/device/vendor", "0x8086\n")  # not a render node
    assert detect(tmp_path) == {GPUBackendKind.oneAPI: BackendInfo(GPUBackendKind.oneAPI, "", 2, 0.0)}


@pytest.mark.parametrize("breakage", [
    lambda root: write(root, "sys/class/kfd/kfd/topology/nodes/1/properties", "simd_count many\n"),
    lambda root: write(root, "sys/class/kfd/kfd/topology/nodes", "not a directory"),
    lambda root: (root / "sys/class/kfd/kfd/topology/nodes/1/properties").mkdir(parents=True),
], ids=["malformed number", "file for a directory", "directory for a file"])
def test_a_broken_source_costs_only_its_own_backend(tmp_path, linux, breakage):
    breakage(tmp_path)
    render_node(tmp_path, 128, 0x8086)
    nvidia_driver(tmp_path)
    found = detect(tmp_path, Loader(FakeNvml(memories=[2 * GIB])))
    assert list(found) == [GPUBackendKind.CUDA, GPUBackendKind.oneAPI]


def test_nvml_missing_symbol_costs_only_cuda(tmp_path, linux):
    class OldNvml(FakeNvml):
        def __getattribute__(self, name):
            if name == "nvmlDeviceGetCount_v2":
                raise AttributeError("undefined symbol: nvmlDeviceGetCount_v2")
            return super().__getattribute__(name)

    nvidia_driver(tmp_path)
    kfd_node(tmp_path, 1, simd_count=240, render_minor=128, vram=GIB)
    nvml = OldNvml()
    assert list(detect(tmp_path, Loader(nvml))) == [GPUBackendKind.ROCm]
    assert nvml.shutdowns == 1


# -- choosing the best backend ---------------------------------------------------

@pytest.mark.parametrize("cuda_gib, rocm_gib, expected", [
    (8, 16, GPUBackendKind.ROCm),
    (24, 16, GPUBackendKind.CUDA),
    (16, 16, GPUBackendKind.CUDA),  # a tie goes to the earlier backend
    (None, None, GPUBackendKind.oneAPI),
])
def test_the_backend_with_most_memory_wins(tmp_path, linux, cuda_gib, rocm_gib, expected):
    render_node(tmp_path, 200, 0x8086)
    loader = Loader()
    if cuda_gib is not None:
        nvidia_driver(tmp_path)
        loader = Loader(FakeNvml(memories=[cuda_gib * GIB]))
    if rocm_gib is not None:
        kfd_node(tmp_path, 1, simd_count=60, render_minor=128, vram=rocm_gib * GIB)
    info = best(tmp_path, loader)
    assert info.kind is expected
    assert info == detect(tmp_path, loader)[expected]


def test_defaults_are_the_real_root_and_loader():
    found = GPUBackendRegistry.detect_available_backends()
    chosen = GPUBackendRegistry.get_best_available().info
    assert all(isinstance(kind, GPUBackendKind) and info.device_count > 0 for kind, info in found.items())
    assert chosen.kind in found if found else chosen.kind is GPUBackendKind.CPU
    assert isinstance(chosen.version, str)


def test_no_process_is_started(monkeypatch, tmp_path, linux):
    def refuse(*args, **kwargs):
        raise AssertionError("a process was started")

    monkeypatch.setattr(subprocess, "Popen", refuse)
    monkeypatch.setattr(os, "posix_spawn", refuse, raising=False)
    nvidia_driver(tmp_path)
    kfd_node(tmp_path, 1, simd_count=60, render_minor=128, vram=GIB)
    render_node(tmp_path, 129, 0x8086)
    assert len(detect(tmp_path, Loader(FakeNvml()))) == 3
    GPUBackendRegistry.detect_available_backends()


def test_import_and_detection_without_a_gpu_load_neither_ctypes_nor_typing(tmp_path):
    # -S keeps site (and whatever it imports) out of the picture.
    code = ("import sys; from vantrel.gpu.backend_registry import GPUBackendRegistry as R; "
            f"R.get_best_available(root={str(tmp_path)!r}); "
            "print(sorted({'ctypes', 'typing', 'subprocess', 'dataclasses'} & set(sys.modules)))")
    assert run_python(code, flags=["-S"]).stdout.strip() == "[]"
