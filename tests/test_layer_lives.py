"""An embedding program that finalises the interpreter and starts a new one
imports each module afresh in the new life: a working module, not the dead
one of the previous life, and the import rules hold again within the life."""

import os
import subprocess
import sys
import textwrap

import pytest

from support import MODULES, SOURCE_ROOT
from native_build import C_COMPILER, HAS_PYTHON_H, NATIVE, PYTHON_INCLUDE, embedding_flags, run_compiler

LINK_FLAGS = embedding_flags()

pytestmark = pytest.mark.skipif(C_COMPILER is None or not HAS_PYTHON_H or LINK_FLAGS is None,
                                reason="needs a C compiler, Python.h and libpython")


@pytest.fixture(scope="module")
def lives(tmp_path_factory):
    program = tmp_path_factory.mktemp("embed") / "interpreter_lives"
    run_compiler([C_COMPILER, "-Wall", "-Wextra", "-Werror", f"-I{PYTHON_INCLUDE}", NATIVE / "interpreter_lives.c",
                  "-o", program, *LINK_FLAGS])

    def run(*codes):
        # The program finds no interpreter of its own, so it is told where
        # this one's standard library lives: left to search the PATH, it can
        # take an activated virtual environment's python for its home and
        # miss the compiled standard modules (seen with Debian's layout).
        home = sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else \
            f"{sys.base_prefix}{os.pathsep}{sys.base_exec_prefix}"
        env = dict(os.environ, PYTHONPATH=str(SOURCE_ROOT.parent), PYTHONHOME=home)
        done = subprocess.run([str(program), *(textwrap.dedent(code) for code in codes)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"life {done.returncode} failed:\n{done.stderr}"
        return done.stdout.splitlines()

    return run


@pytest.mark.parametrize("code, answer", [
    ("from vantrel.gpu.device_planning import calculate_safe_limit\n"
     "print(calculate_safe_limit(1000, 0.5))", "500"),
    ("from vantrel.memory.block_index import FastRedBlackTree\n"
     "from vantrel.memory.memory_block import MemoryBlock\n"
     "tree = FastRedBlackTree()\n"
     "tree.insert(4096, MemoryBlock(0, 4096))\n"
     "tree.insert(8192, MemoryBlock(4096, 8192))\n"
     "print(tree.find_best_fit(5000))", "MemoryBlock(address=4096, size=8192)"),
    ("from vantrel.memory.concurrency_core import AtomicCounter, LockFreeStatistics\n"
     "counter = AtomicCounter(41)\n"
     "print(counter.increment(), LockFreeStatistics().get_snapshot()['total_allocations'])", "42 0"),
], ids=["functions", "class", "classes of another module"])
def test_a_module_imported_again_in_a_new_life_works(lives, code, answer):
    assert lives(code, code) == [answer, answer]


# ctypes cannot be imported again in a later life on 3.12 (the process
# aborts, with or without this package), so only the last life uses it.
REINITIALISATION_REFUSED = """
    import ctypes, types
    get_def = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyModule_GetDef", ctypes.pythonapi))
    exec_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(("PyModule_ExecDef", ctypes.pythonapi))
    try:
        exec_def(types.ModuleType("elsewhere"), get_def(module))
    except RuntimeError as error:
        print("Re-initialisation is not supported" in str(error))
    """


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_each_life_makes_the_module_afresh_and_keeps_the_rules(lives, module):
    code = f"""
        import importlib, sys
        module = importlib.import_module({module.name!r})
        instances = [getattr(module, name)(*args) for name, args in {module.classes!r}.items()]
        del sys.modules[{module.name!r}]
        assert importlib.import_module({module.name!r}) is module
        print(len(instances), sorted(name for name, value in vars(module).items() if value is None))
        """
    made = f"{len(module.classes)} []"
    assert lives(code, code, textwrap.dedent(code) + textwrap.dedent(REINITIALISATION_REFUSED)) == [made, made, made, "True"]
