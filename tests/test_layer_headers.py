"""The layer stands on its own: each header of native/include/vantrel compiles
alone, as the first include of a translation unit, with only the layer's own
include directory and Python's on the path (the include path of the
`vantrel_layer` CMake target). A layer header that reached for a module's
header under src/ fails here."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
LAYER = ROOT / "native" / "include"
COMPILER = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")

HEADERS = sorted(path.name for path in (LAYER / "vantrel").glob("*.hpp"))

pytestmark = pytest.mark.skipif(
    COMPILER is None or not HEADERS or not Path(sysconfig.get_paths()["include"], "Python.h").exists(),
    reason="needs a C++ compiler, the layer's headers and Python.h")


def compile_alone(headers, tmp_path):
    sources = []
    for header in headers:
        source = tmp_path / f"{header}.cpp"
        source.write_text(f"#include <vantrel/{header}>\n")
        sources.append(str(source))
    # One compiler run, one translation unit per header.
    return subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                           f"-I{LAYER}", f"-I{sysconfig.get_paths()['include']}", *sources],
                          capture_output=True, text=True, timeout=600)


def test_every_layer_header_compiles_without_the_modules(tmp_path):
    done = compile_alone(HEADERS, tmp_path)
    assert done.returncode == 0, done.stderr
