"""Import behaviour of every module: a module is initialised once per
process (importing it again hands back the same module, its banner logged
once and no other vantrel logger heard from), initialising it on another
module object is refused, and a second interpreter cannot load it."""

import ctypes
import json
import sysconfig
import types

import pytest

from support import MODULES, run_python

SECOND_INTERPRETER = ("Interpreter change detected - this module can only be loaded into one interpreter per "
                      "process.")


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_a_second_import_hands_back_the_initialised_module(module):
    # -W error: a build for this interpreter's own version warns of nothing.
    done = run_python(f"""
        import importlib, json, logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append([record.name, record.levelname, record.getMessage()])
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        before = set(sys.modules)
        first = importlib.import_module({module.name!r})
        added = sorted(set(sys.modules) - before)
        del sys.modules[{module.name!r}]
        again = importlib.import_module({module.name!r})
        same = again is first and importlib.reload(again) is first and sys.modules[{module.name!r}] is first
        print(json.dumps({{"records": [r for r in records if r[0].split(".")[0] == "vantrel"], "same": same,
                          "added": added}}))
        """)
    out = json.loads(done.stdout)
    assert out["same"] is True
    # Its own banner, and those of the modules it brought in (each once).
    loaded = [module] + [other for other in MODULES if other is not module and other.name in out["added"]]
    assert sorted(out["records"]) == sorted([m.name, "INFO", m.banner] for m in loaded if m.banner)
    assert module.name in out["added"]
    if module.loads_only_vantrel:
        assert [name for name in out["added"] if name.split(".")[0] != "vantrel"] == []


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_initialisation_on_another_module_object_is_refused(module):
    runtime = module.load()
    get_def = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyModule_GetDef", ctypes.pythonapi))
    exec_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(
        ("PyModule_ExecDef", ctypes.pythonapi))
    definition = get_def(runtime)
    assert definition
    message = (f"Module '{module.short_name}' has already been imported. Re-initialisation is not supported.")
    for name in (module.name, "elsewhere"):
        with pytest.raises(RuntimeError) as raised:
            exec_def(types.ModuleType(name), definition)
        assert str(raised.value) == message
    before = dict(vars(runtime))
    assert exec_def(runtime, definition) == 0  # the module itself: initialised already, nothing runs again
    assert all(vars(runtime)[name] is value for name, value in before.items())


IN_SUB_INTERPRETER = """
import os
try:
    import MODULE
    message = "imported"
except ImportError as error:
    message = str(error)
os.write(WRITE_END, message.encode())
"""


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_loading_into_a_second_interpreter_is_refused(module):
    done = run_python(f"""
        import os, sys
        import {module.name}
        try:
            if sys.version_info >= (3, 13):
                import _interpreters as interpreters
                interpreter = interpreters.create(interpreters.new_config("legacy"))
            elif sys.version_info >= (3, 12):
                import _xxsubinterpreters as interpreters
                interpreter = interpreters.create(isolated=False)
            else:
                import _xxsubinterpreters as interpreters
                interpreter = interpreters.create()
        except (ImportError, AttributeError, TypeError):
            print("no sub-interpreters")
            raise SystemExit
        read_end, write_end = os.pipe()
        code = {IN_SUB_INTERPRETER!r}.replace("MODULE", {module.name!r}).replace("WRITE_END", str(write_end))
        interpreters.run_string(interpreter, code)
        interpreters.destroy(interpreter)
        print(os.read(read_end, 1000).decode())
        """)
    if done.stdout.strip() == "no sub-interpreters":
        pytest.skip("this interpreter offers no sub-interpreters")
    assert done.stdout.strip() == SECOND_INTERPRETER


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_importing_a_module_keeps_the_gil_off(module):
    # A module that had not declared itself safe without the GIL would turn
    # it back on, with a RuntimeWarning (an error under -W error).
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("only a free-threaded build runs without the GIL")
    done = run_python(f"""
        import importlib, sys
        importlib.import_module({module.name!r})
        print(sys._is_gil_enabled())
        """, env={"PYTHON_GIL": None})
    assert done.stdout.split() == ["False"]
