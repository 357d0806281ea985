"""The extension modules as the layer tests see them: each module's name, its
stub, the native classes it defines (with a way to make an instance) and its
banner; plus one helper to run code in a fresh interpreter."""

import importlib
import os
import subprocess
import sys
import textwrap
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
    ),
    Module("vantrel.memory.block_index", classes={"FastRedBlackTree": ()}),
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
    return type(obj).__name__ == "native_function"


def run_python(source, *, warnings_as_errors=True, check=True):
    """Runs `source` (dedented) in a fresh interpreter that imports vantrel
    from where this process did; returns the completed process (its exit
    status checked unless `check` is false)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(SOURCE_ROOT.parent)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    command = [sys.executable] + (["-W", "error"] if warnings_as_errors else []) + ["-c", textwrap.dedent(source)]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    if check:
        assert done.returncode == 0, done.stderr
    return done
