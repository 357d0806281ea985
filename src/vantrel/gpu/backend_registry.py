"""The GPU backends of the machine: which of CUDA, ROCm and oneAPI have
devices here, how many and with how much memory.

Discovery starts no process and imports nothing heavy on a machine without a
GPU: NVIDIA devices are counted through the NVIDIA management library (NVML),
loaded with ctypes only where the NVIDIA kernel driver is present; AMD devices
come from the kernel's KFD topology and the DRM memory files; Intel devices
from DRM render nodes with Intel's PCI vendor id. Every query reads the
system afresh; nothing is cached.

Both entry points take the file-system root and the library loader as
keyword parameters, with the real ones as defaults, so that another tree (a
container's, or a test's fake /sys) and another loader can be given.
"""

import enum
import functools
import operator
import os
import sys

# Names for annotations only (written as strings where used); importing
# typing would cost the cold start more than the whole detection.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    LibraryLoader = Callable[[str], object]

__all__ = ["BackendInfo", "GPUBackend", "GPUBackendKind", "GPUBackendRegistry"]

GIB = 1 << 30

INTEL_VENDOR_ID = 0x8086

# Where the NVIDIA kernel driver shows itself; NVML finds no device without it.
NVIDIA_DRIVER_NODES = ("proc/driver/nvidia", "dev/nvidiactl")
NVML_LIBRARIES = {"win32": ("nvml.dll",)}
NVML_LIBRARIES_DEFAULT = ("libnvidia-ml.so.1", "libnvidia-ml.so")
NVML_SUCCESS = 0
NVML_VERSION_BUFFER = 96

KFD_NODES = "sys/class/kfd/kfd/topology/nodes"
DRM_CLASS = "sys/class/drm"
ROCM_VERSION_FILES = ("opt/rocm/.info/version", "sys/module/amdgpu/version")


class GPUBackendKind(enum.Enum):
    """A GPU programming backend; the value is the backend's name."""

    CUDA = "cuda"
    ROCm = "rocm"
    oneAPI = "oneapi"
    CPU = "cpu"

    # Members are singletons compared by identity, so the identity hash is
    # consistent with equality; it spares the Python-level hash of Enum on
    # every mapping lookup by kind.
    __hash__ = object.__hash__
    # The same read-only value as Enum's, read by a C-level getter instead of
    # Enum's Python-level descriptor (the probe reads it on every report).
    value = property(operator.attrgetter("_value_"), doc="The backend's name.")


class BackendInfo:
    """The devices of one backend: their number, their memory together in GiB
    (0.0 where the system does not publish it) and the backend's version
    text ("" where unknown)."""

    __slots__ = ("kind", "version", "device_count", "memory_gb")

    def __init__(self, kind: GPUBackendKind, version: str = "", device_count: int = 0,
                 memory_gb: float = 0.0) -> None:
        self.kind = kind
        self.version = version
        self.device_count = device_count
        self.memory_gb = memory_gb

    def __repr__(self) -> str:
        return (f"BackendInfo(kind={self.kind}, version={self.version!r}, "
                f"device_count={self.device_count}, memory_gb={self.memory_gb!r})")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, BackendInfo):
            return NotImplemented
        return ((self.kind, self.version, self.device_count, self.memory_gb)
                == (other.kind, other.version, other.device_count, other.memory_gb))

    __hash__ = None  # type: ignore[assignment]


class GPUBackend:
    """The backend chosen for work; `info` describes it."""

    __slots__ = ("info",)

    def __init__(self, info: BackendInfo) -> None:
        self.info = info

    def __repr__(self) -> str:
        return f"GPUBackend({self.info!r})"


def load_library(name: str) -> object:
    """The default library loader: ctypes.CDLL, imported on first need."""
    import ctypes

    return ctypes.CDLL(name)


class GPUBackendRegistry:
    """Discovery of the GPU backends present; see the module text."""

    # Preference among backends with equal memory.
    ORDER = (GPUBackendKind.CUDA, GPUBackendKind.ROCm, GPUBackendKind.oneAPI)

    @classmethod
    def detect_available_backends(cls, *, root: str = "/", loader: "LibraryLoader" = load_library
                                  ) -> dict[GPUBackendKind, BackendInfo]:
        """The backends with at least one device, in preference order, each
        mapped to its devices. Empty when there is no GPU. A backend whose
        query fails (an unreadable file, a broken library) is left out; the
        others are still reported."""
        found: dict[GPUBackendKind, BackendInfo] = {}
        for kind, detect in ((GPUBackendKind.CUDA, _detect_nvidia),
                             (GPUBackendKind.ROCm, _detect_amd),
                             (GPUBackendKind.oneAPI, _detect_intel)):
            try:
                info = detect(root, loader)
            except (OSError, ValueError, AttributeError):
                continue
            if info is not None and info.device_count > 0:
                found[kind] = info
        return found

    @classmethod
    def get_best_available(cls, *, root: str = "/", loader: "LibraryLoader" = load_library) -> GPUBackend:
        """The backend with the most memory (CUDA, then ROCm, then oneAPI on
        a tie); the CPU backend when no GPU is present."""
        found = cls.detect_available_backends(root=root, loader=loader)
        best = BackendInfo(GPUBackendKind.CPU)
        for kind in cls.ORDER:
            info = found.get(kind)
            if info is not None and (best.kind is GPUBackendKind.CPU or info.memory_gb > best.memory_gb):
                best = info
        return GPUBackend(best)


# -- file helpers --------------------------------------------------------------

class _Paths:
    """The paths discovery looks at under one root, joined once."""

    def __init__(self, root: str) -> None:
        self.nvidia_driver = tuple(os.path.join(root, node) for node in NVIDIA_DRIVER_NODES)
        self.kfd_nodes = os.path.join(root, KFD_NODES)
        self.drm = os.path.join(root, DRM_CLASS)
        self.rocm_version = tuple(os.path.join(root, name) for name in ROCM_VERSION_FILES)


@functools.lru_cache(maxsize=16)
def _paths(root: str) -> _Paths:
    return _Paths(root)


def _exists(path: str) -> bool:
    # os.access answers a missing path without raising, which costs far less
    # than the exception os.path.exists and os.listdir go through.
    return os.access(path, os.F_OK)


def _read_text(path: str) -> str | None:
    """The stripped contents of a small text file, or None when it is absent."""
    try:
        with open(path, encoding="ascii", errors="replace") as file:
            return file.read().strip()
    except FileNotFoundError:
        return None


def _read_int(path: str) -> int | None:
    """A decimal or 0x-prefixed integer file (sysfs style), or None when absent."""
    text = _read_text(path)
    return None if text is None else int(text, 0)


def _list_dir(path: str) -> list[str]:
    """Entries of a directory in name order, or none when it is absent."""
    try:
        return sorted(os.listdir(path))
    except (FileNotFoundError, NotADirectoryError):
        return []


def _properties(text: str) -> dict[str, str]:
    """A KFD properties file: one `name value` pair a line."""
    pairs: dict[str, str] = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        if name:
            pairs[name] = value.strip()
    return pairs


# -- NVIDIA --------------------------------------------------------------------

def _detect_nvidia(root: str, loader: "LibraryLoader") -> BackendInfo | None:
    if sys.platform == "win32":
        names = NVML_LIBRARIES["win32"]
    elif sys.platform.startswith("linux"):
        # Loading the library (and ctypes) costs far more than this check.
        if not any(_exists(node) for node in _paths(root).nvidia_driver):
            return None
        names = NVML_LIBRARIES_DEFAULT
    else:
        return None
    for name in names:
        try:
            library = loader(name)
        except OSError:
            continue
        return _query_nvml(library)
    return None


def _query_nvml(nvml: object) -> BackendInfo | None:
    """Device count, total memory and driver version through NVML. Pointers
    are passed as ctypes pointer objects, which a stand-in library can write
    through as well (`pointer.contents`)."""
    import ctypes

    class Memory(ctypes.Structure):
        _fields_ = [("total", ctypes.c_ulonglong), ("free", ctypes.c_ulonglong),
                    ("used", ctypes.c_ulonglong)]

    library: ctypes.CDLL = nvml  # type: ignore[assignment]
    if library.nvmlInit_v2() != NVML_SUCCESS:
        return None
    try:
        count = ctypes.c_uint(0)
        if library.nvmlDeviceGetCount_v2(ctypes.pointer(count)) != NVML_SUCCESS:
            return None
        total = 0
        for index in range(count.value):
            handle = ctypes.c_void_p()
            if library.nvmlDeviceGetHandleByIndex_v2(ctypes.c_uint(index), ctypes.pointer(handle)) != NVML_SUCCESS:
                continue
            memory = Memory()
            if library.nvmlDeviceGetMemoryInfo(handle, ctypes.pointer(memory)) == NVML_SUCCESS:
                total += memory.total
        version = ctypes.create_string_buffer(NVML_VERSION_BUFFER)
        driver = ""
        if library.nvmlSystemGetDriverVersion(version, ctypes.c_uint(NVML_VERSION_BUFFER)) == NVML_SUCCESS:
            driver = version.value.decode("ascii", "replace")
        return BackendInfo(GPUBackendKind.CUDA, driver, count.value, total / GIB)
    finally:
        library.nvmlShutdown()


# -- AMD -----------------------------------------------------------------------

def _detect_amd(root: str, loader: "LibraryLoader") -> BackendInfo | None:
    paths = _paths(root)
    nodes_dir = paths.kfd_nodes
    if not _exists(nodes_dir):
        return None
    count = 0
    total = 0
    for node in _list_dir(nodes_dir):
        text = _read_text(os.path.join(nodes_dir, node, "properties"))
        if text is None:
            continue
        properties = _properties(text)
        # CPU nodes of the topology have no SIMD units.
        if int(properties.get("simd_count", "0")) <= 0:
            continue
        count += 1
        minor = properties.get("drm_render_minor")
        if minor is not None:
            vram = _read_int(os.path.join(paths.drm, f"renderD{int(minor)}", "device", "mem_info_vram_total"))
            total += vram or 0
    if count == 0:
        return None
    version = ""
    for path in paths.rocm_version:
        text = _read_text(path)
        if text:
            version = text
            break
    return BackendInfo(GPUBackendKind.ROCm, version, count, total / GIB)


# -- Intel ---------------------------------------------------------------------

def _detect_intel(root: str, loader: "LibraryLoader") -> BackendInfo | None:
    drm = _paths(root).drm
    if not _exists(drm):
        return None
    count = 0
    total = 0
    for entry in _list_dir(drm):
        if not entry.startswith("renderD"):
            continue
        device = os.path.join(drm, entry, "device")
        if _read_int(os.path.join(device, "vendor")) != INTEL_VENDOR_ID:
            continue
        count += 1
        # Integrated devices share host memory and publish no size.
        total += _read_int(os.path.join(device, "mem_info_vram_total")) or 0
    if count == 0:
        return None
    return BackendInfo(GPUBackendKind.oneAPI, "", count, total / GIB)
