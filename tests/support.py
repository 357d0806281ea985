"""What the tests share: the extension modules as the layer tests see them
(each module's name, its stub, the native classes it defines with a way to
make an instance, and its banner), one helper to run Python in a fresh
interpreter, one to count an object's references alike on every version,
and the argument types the conversion tests pass."""

import importlib
import os
import subprocess
import sys
import sysconfig
import textwrap
import types
from dataclasses import dataclass, field
from pathlib import Path

import vantrel

SOURCE_ROOT = Path(vantrel.__file__).resolve().parent


@dataclass(frozen=True)
class Module:
    name: str
    # Native classes: name -> arguments of an instance for the tests.
    classes: dict = field(default_factory=dict)
    # Plain Python classes whose methods are the layer's function objects.
    python_classes: tuple = ()
    banner: str = None  # the one info line logged at import, if any
    # Importing it loads no module outside vantrel beyond json and logging
    # (and what they load); false where the module body imports more.
    loads_only_vantrel: bool = True

    @property
    def short_name(self):
        return self.name.rsplit(".", 1)[1]

    @property
    def stub(self):
        return SOURCE_ROOT.joinpath(*self.name.split(".")[1:]).with_suffix(".pyi")

    def load(self):
        return importlib.import_module(self.name)

    def __str__(self):
        return self.short_name


MODULES = [
    Module(
        "vantrel.memory.concurrency_core",
        classes={"AtomicCounter": (), "AtomicPointer": (), "LockFreeStack": (), "LockFreeStatistics": (),
                 "PerformanceTimer": ()},
        python_classes=("AtomicCounterWrapper",),
        banner="Vantrel Kiln Concurrency Core loaded - C11 atomics active (10-20\u00d7 speedup)",
        loads_only_vantrel=False,  # typing
    ),
    Module("vantrel.memory.block_index", classes={"FastRedBlackTree": ()},
           loads_only_vantrel=False),  # typing, and dataclasses for MemoryBlock
    Module("vantrel.monitoring.telemetry_counters", classes={"CounterAggregator": (4,)}),
    Module("vantrel.gpu.device_planning",
           banner="Vantrel Device Planning Kiln module loaded - IP protected"),
    Module("vantrel.native.hardware_probe"),
    Module("vantrel.plugins.analyzer.task_classifier",
           banner="Vantrel Task Classifier Kiln module loaded - IP protected"),
    Module("vantrel.plugins.analyzer.adaptation_policy",
           banner="Vantrel Adaptation Policy Kiln module loaded - IP protected"),
]

NATIVE_CLASSES = [(module, name) for module in MODULES for name in module.classes]


def is_layer_function(obj):
    """A function object of the layer, or the plain function that stands in
    front of one where a class or module publishes it (free-threaded 3.13)."""
    if type(obj) is types.FunctionType and FUNCTION_FRONTS:
        obj = obj.__dict__.get("__wrapped__")
    return type(obj).__name__ == "native_function"


# Free-threaded 3.13 publishes the layer's functions behind plain Python
# functions, which that build spares the reference counting of.
FUNCTION_FRONTS = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info[:2] == (3, 13)


def run_python(source=None, *, args=(), flags=(), env=None, warnings_as_errors=True, check=True, timeout=120):
    """Runs `source` (dedented, as `-c`) or, without it, the command line
    `args` in a fresh interpreter that imports vantrel from where this process
    did; `flags` go before either, `env` adds variables (None removes one).
    Returns the completed process, its exit status checked unless `check` is
    false."""
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(SOURCE_ROOT.parent)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    for name, value in (env or {}).items():
        if value is None:
            environ.pop(name, None)
        else:
            environ[name] = value
    command = [sys.executable, *(["-W", "error"] if warnings_as_errors else []), *flags]
    command += (["-c", textwrap.dedent(source)] if source is not None else []) + [str(arg) for arg in args]
    done = subprocess.run(command, env=environ, capture_output=True, text=True, timeout=timeout)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def references(*objects):
    """How many references to each of `objects` its holders own (names,
    containers, native state), without the ones made to measure it: an
    object only a local name holds has 1, on every version and wherever this
    is called. Pass each object directly: unpacking a list into the call may
    make a tuple that holds it too.

    sys.getrefcount also counts the reference that passes an object to it,
    and whether that is a reference depends on the version and on the place:
    from 3.14 on a local name passed straight to a call is often lent from
    the frame instead (but not in an exception handler). Here every object
    reaches the measuring the same way: the call's own argument tuple holds
    one reference to each, however the caller passed it; a control object
    that only such a tuple holds, measured the same way, is the baseline."""
    control = (object(),)
    baseline = sys.getrefcount(control[0])
    return [sys.getrefcount(objects[i]) - baseline for i in range(len(objects))]


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"
