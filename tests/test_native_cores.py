"""The algorithm cores without the interpreter: each plain C++ header under
src/ has a test program in tests/native/ that drives it with seeded random
operations against a standard-library oracle. The programs are compiled here
and run; a failure prints the check, the seed, the step and the operation.

Under the sanitizer run (VANTREL_SANITIZED set) the programs are built with
AddressSanitizer and UndefinedBehaviorSanitizer as well."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
NATIVE = Path(__file__).resolve().parent / "native"
COMPILER = shutil.which("g++") or shutil.which("c++") or shutil.which("clang++")

pytestmark = pytest.mark.skipif(COMPILER is None, reason="needs a C++ compiler")

# (test program, seeds). Each seed is a full run of the program's default
# number of operations.
CORES = [
    ("red_black_store_test.cpp", (1, 2, 3)),
    ("slab_arena_test.cpp", (1, 2)),
    ("counter_record_test.cpp", (1, 2)),
    ("keyword_scan_test.cpp", (1, 2)),
    ("history_scans_test.cpp", (1, 2)),
]

# The modules that hold these cores are built without floating-point
# contraction; so are their tests.
FLAGS = ["-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off"]
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]


def sanitized():
    return bool(os.environ.get("VANTREL_SANITIZED"))


def plain_environment():
    """The environment without the sanitizer run's preloaded runtime and
    options: the compiler needs neither, and the programs link their own."""
    drop = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
    return {key: value for key, value in os.environ.items() if key not in drop}


def build(source, target, extra=()):
    done = subprocess.run([COMPILER, *FLAGS, *extra, f"-I{ROOT / 'src'}", f"-I{NATIVE}", str(NATIVE / source),
                           "-o", str(target)], capture_output=True, text=True, timeout=900, env=plain_environment())
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """Builds each program on first use."""
    directory = tmp_path_factory.mktemp("cores")
    built = {}

    def program(source):
        if source not in built:
            target = directory / Path(source).stem
            build(source, target, SANITIZE if sanitized() else ())
            built[source] = target
        return built[source]

    return program


def run(program, *arguments):
    return subprocess.run([str(program), *map(str, arguments)], capture_output=True, text=True, timeout=900,
                          env=plain_environment())


@pytest.mark.parametrize("source, seed", [(source, seed) for source, seeds in CORES for seed in seeds])
def test_core_against_its_oracle(programs, source, seed):
    done = run(programs(source), seed)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.rstrip().endswith(": ok"), done.stdout

