"""Stub gate: the `.pyi` stub of every native module describes what the
runtime really accepts (`python -m mypy.stubtest`)."""

import importlib
import os
import re
import subprocess
import sys
import typing

import pytest

import gate_table as table
import support


def typing_reexports(modules):
    """Allowlist entries for the names a module re-exports from `typing`
    (its own objects, e.g. `Any`, `TypeVar`): stubtest compares those with the
    typing stub bundled with mypy, and mypy before 2.0 (the newest that
    installs on the free-threaded build, where later ones need a compiled
    runtime without a wheel) finds differences between that stub and the
    running typing module. They describe no part of our modules."""
    entries = []
    for name in modules:
        module = importlib.import_module(name)
        for attribute, value in vars(module).items():
            if attribute in typing.__all__ and getattr(typing, attribute) is value:
                entries.append(rf"{re.escape(name)}\.{re.escape(attribute)}(\..*)?")
    return entries


def front_aliases(modules):
    """Allowlist entries for the aliases of methods (`py_load = load`) where
    the methods are published behind plain Python functions (free-threaded
    3.13). stubtest checks an alias by the type it infers for the runtime
    object, and for a plain function it infers one whose `self` is not
    positional-only; the method the alias names, the same object, is checked
    in full under its own name."""
    if not support.FUNCTION_FRONTS:
        return []
    entries = []
    for name in modules:
        for class_name, cls in vars(importlib.import_module(name)).items():
            if not isinstance(cls, type):
                continue
            for attribute, value in vars(cls).items():
                own = getattr(value, "__name__", attribute)
                if own != attribute and vars(cls).get(own) is value:
                    entries.append(re.escape(f"{name}.{class_name}.{attribute}"))
    return entries


@pytest.mark.no_sanitizer("a static comparison of stubs and signatures; it runs no native code of interest")
def test_stubtest_finds_no_difference(tmp_path):
    modules = table.native_modules()
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    allowlist = tmp_path / "typing-reexports.txt"
    entries = typing_reexports(modules) + front_aliases(modules)
    allowlist.write_text("".join(entry + "\n" for entry in entries))
    # Run outside the source tree, so that mypy reads the package Python
    # imports (installed, or the in-place build on PYTHONPATH) and keeps its
    # cache out of the way.
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist),
                             "--ignore-unused-allowlist", *modules], cwd=tmp_path,
                            capture_output=True, text=True, env={**os.environ, "PYTHONPATH": path, "MYPY_CACHE_DIR": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr
