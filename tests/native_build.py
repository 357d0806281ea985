"""Building native code in the tests: the layer's probe modules, clients of
the public C headers, and programs that embed the interpreter."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HEADERS = ROOT / "native" / "include"
NATIVE = Path(__file__).resolve().parent / "native"
COMPILER = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
C_COMPILER = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
PYTHON_INCLUDE = sysconfig.get_paths()["include"]
EXTENSION_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
HAS_PYTHON_H = Path(PYTHON_INCLUDE, "Python.h").exists()


def compile_command(source, *extra):
    """A C++ compile of a source against the layer's headers."""
    return [COMPILER, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-fPIC", f"-I{HEADERS}", f"-I{ROOT / 'src'}",
            f"-I{PYTHON_INCLUDE}", str(source), *extra]


def run_compiler(command):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done


def build_c_extension(source, target, include_dirs, *defines):
    """Compiles the C file `source` into the extension module `target`, with
    only Python.h and `include_dirs` on the include path."""
    run_compiler([C_COMPILER, "-Wall", "-Wextra", "-Werror", "-fPIC", "-shared", "-O1", f"-I{PYTHON_INCLUDE}",
                  *(f"-I{d}" for d in include_dirs), *(f"-D{d}" for d in defines), source, "-o", target])
    return target


def embedding_flags():
    """Linker flags for a program that embeds this interpreter, or None when
    neither a shared nor a static libpython is found: the shared library
    where the build has one (with its directory as run path), else the static
    one, with its symbols exported for the extension modules it loads."""
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    libdir = sysconfig.get_config_var("LIBDIR")
    system_libraries = (sysconfig.get_config_var("LIBS") or "").split() + \
        (sysconfig.get_config_var("SYSLIBS") or "").split()
    if libdir and Path(libdir, f"libpython{version}.so").exists():
        return [f"-L{libdir}", f"-lpython{version}", f"-Wl,-rpath,{libdir}", *system_libraries]
    for directory in (sysconfig.get_config_var("LIBPL"), libdir):
        static = Path(directory or "", f"libpython{version}.a")
        if directory and static.exists():
            return ["-Wl,--export-dynamic", str(static), *system_libraries, "-lm"]
    return None
