"""A pure-Python model of vantrel.native.hardware_probe, step for step: the
tests run every behaviour on both, and the benchmark measures the native
module against it.

Like the native module, it reaches the system only through its own `sys`,
`os` and `time` attributes and looks its detectors up in its namespace at
each call, so the same replacements drive both.
"""

import sys
import os
import time

from wording import wrong_result_message


def detect_physical_cores():
    try:
        if hasattr(os, "sched_getaffinity"):
            cores = _c_int(len(os.sched_getaffinity(0)))
        else:
            cores = _c_int(os.cpu_count() or 1)
        return max(1, cores)
    except Exception:
        return max(1, _c_int(os.cpu_count() or 1))


def detect_numa_nodes():
    result = 1
    try:
        if sys.platform == "linux":
            if not os.path.exists("/sys/devices/system/node"):
                return 1
            count = 0
            for entry in os.listdir("/sys/devices/system/node"):
                if entry.startswith("node") and entry[4:].isdigit():
                    count += 1
            return _c_int(count) or 1
        elif sys.platform == "win32":
            try:
                import ctypes
                from ctypes import wintypes

                kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
                get_highest = kernel32.GetNumaHighestNodeNumber
                get_highest.restype = wintypes.BOOL
                get_highest.argtypes = [ctypes.POINTER(ctypes.c_ulong)]
                highest_node = ctypes.c_ulong()
                if get_highest(ctypes.byref(highest_node)):
                    result = max(1, _c_int(highest_node.value + 1))
                else:
                    result = 1
            except Exception:
                result = 1
            return result
        return 1
    except Exception:
        return 1


def detect_gpu_backends():
    result = {
        "has_gpu": False,
        "gpu_count": 0,
        "gpu_memory_mb": 0,
        "cuda_available": False,
        "rocm_available": False,
        "oneapi_available": False,
        "active_backend": "cpu",
        "backend_version": "",
    }
    try:
        from vantrel.gpu.backend_registry import GPUBackendRegistry, GPUBackendKind

        backends = GPUBackendRegistry.detect_available_backends()
        result["cuda_available"] = GPUBackendKind.CUDA in backends
        result["rocm_available"] = GPUBackendKind.ROCm in backends
        result["oneapi_available"] = GPUBackendKind.oneAPI in backends
        best_backend = GPUBackendRegistry.get_best_available()
        result["active_backend"] = best_backend.info.kind.value
        result["backend_version"] = best_backend.info.version
        result["has_gpu"] = result["active_backend"] != "cpu"
        if result["has_gpu"] and best_backend.info.kind in backends:
            backend_info = backends[best_backend.info.kind]
            result["gpu_count"] = backend_info.device_count
            result["gpu_memory_mb"] = int(backend_info.memory_gb * 1024)
    except Exception:
        try:
            import subprocess

            completed = subprocess.run(["nvidia-smi", "--query-gpu=name", "--format=csv,noheader"],
                                       capture_output=True, timeout=0.5, check=False)
            if completed.returncode == 0 and completed.stdout:
                result["has_gpu"] = True
                lines = completed.stdout.decode("utf-8", errors="ignore").strip().split("\n")
                result["gpu_count"] = sum(1 for line in lines if line.strip())
        except Exception:
            pass
    return result


def detect_python_version():
    version_string = ".".join(
        [str(sys.version_info.major), str(sys.version_info.minor), str(sys.version_info.micro)])
    has_subinterpreters = False
    if sys.version_info >= (3, 12):
        # _interpreters is the module's name from 3.13 on; the running
        # interpreter's own name is tried first.
        for name in _SUBINTERPRETER_MODULES:
            try:
                __import__(name)
            except ImportError:
                continue
            has_subinterpreters = True
            break
    return version_string, has_subinterpreters


_SUBINTERPRETER_MODULES = (("_interpreters", "_xxsubinterpreters") if sys.version_info >= (3, 13)
                           else ("_xxsubinterpreters", "_interpreters"))


def detect_capabilities():
    result = {}
    start_time = time.perf_counter()
    try:
        result["physical_cores"] = detect_physical_cores()
        result["numa_nodes"] = detect_numa_nodes()
        gpu_info = detect_gpu_backends()
        for key in ("has_gpu", "gpu_count", "gpu_memory_mb", "cuda_available", "rocm_available",
                    "oneapi_available", "active_backend", "backend_version"):
            result[key] = gpu_info[key]
        result["python_version"], result["subinterpreter_support"] = detect_python_version()
        result["platform"] = sys.platform
        result["detected_at"] = time.time()
        result["detector"] = "native"
        result["detection_time_ms"] = (time.perf_counter() - start_time) * 1000
    except Exception as error:
        result = {
            "physical_cores": os.cpu_count() or 1,
            "numa_nodes": 1,
            "has_gpu": False,
            "gpu_count": 0,
            "gpu_memory_mb": 0,
            "cuda_available": False,
            "rocm_available": False,
            "oneapi_available": False,
            "active_backend": "cpu",
            "backend_version": "",
            "python_version": f"{sys.version_info.major}.{sys.version_info.minor}",
            "subinterpreter_support": False,
            "platform": sys.platform,
            "detected_at": time.time(),
            "detector": "native_fallback",
            "error": str(error),
            "detection_time_ms": (time.perf_counter() - start_time) * 1000,
        }
    return result


def _c_int(value):
    """A count as the native module holds it: a C int (32-bit signed)."""
    if not isinstance(value, int):
        kind = type(value)
        convert = getattr(kind, "__int__", None)
        if convert is None:
            raise TypeError("an integer is required")
        value = convert(value)
        if not isinstance(value, int):
            raise TypeError(wrong_result_message(kind, "__int__", value))
    if not -2**31 <= value < 2**31:
        raise OverflowError("value too large to convert to int")
    return value
