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


@pytest.mark.no_sanitizer("a static comparison of stubs and signatures; it runs no native code of interest")
def test_stubtest_finds_no_difference(tmp_path):
    modules = table.native_modules()
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    allowlist = tmp_path / "typing-reexports.txt"
    allowlist.write_text("".join(entry + "\n" for entry in typing_reexports(modules)))
    # Run outside the source tree, so that mypy reads the package Python
    # imports (installed, or the in-place build on PYTHONPATH) and keeps its
    # cache out of the way.
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist),
                             "--ignore-unused-allowlist", *modules], cwd=tmp_path,
                            capture_output=True, text=True, env={**os.environ, "PYTHONPATH": path, "MYPY_CACHE_DIR": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr
