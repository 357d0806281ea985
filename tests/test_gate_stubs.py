"""Stub gate: the `.pyi` stub of every native module describes what the
runtime really accepts (`python -m mypy.stubtest`)."""

import os
import subprocess
import sys

import pytest

import gate_table as table


@pytest.mark.no_sanitizer("a static comparison of stubs and signatures; it runs no native code of interest")
def test_stubtest_finds_no_difference(tmp_path):
    modules = table.native_modules()
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    # Run outside the source tree, so that mypy reads the package Python
    # imports (installed, or the in-place build on PYTHONPATH) and keeps its
    # cache out of the way.
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", *modules], cwd=tmp_path,
                            capture_output=True, text=True, env={**os.environ, "PYTHONPATH": path, "MYPY_CACHE_DIR": str(tmp_path)})
    assert result.returncode == 0, result.stdout + result.stderr
