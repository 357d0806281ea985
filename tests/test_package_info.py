"""What the package says about itself: its version, and `python -m vantrel`,
the report for bug reports with its self-test."""

import importlib
import importlib.metadata
import json
import platform
import re
import tomllib
from pathlib import Path

import pytest

import vantrel
from support import MODULES, run_python

ROOT = Path(__file__).resolve().parents[1]
MODULE_NAMES = [module.name for module in MODULES]


def installed_distribution():
    """The installed distribution that the imported vantrel comes from, or
    None when vantrel is imported from a source tree."""
    try:
        distribution = importlib.metadata.distribution("vantrel")
    except importlib.metadata.PackageNotFoundError:
        return None
    located = Path(distribution.locate_file("vantrel/__init__.py")).resolve()
    return distribution if located == Path(vantrel.__file__).resolve() else None


def test_version_is_written_once_and_is_the_distributions():
    assert re.fullmatch(r"\d+\.\d+\.\d+", vantrel.__version__)
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert "version" not in project and "version" in project["dynamic"]
    distribution = installed_distribution()
    if distribution is None:
        pytest.skip("vantrel is imported from a source tree, not an installed distribution")
    assert distribution.version == vantrel.__version__


def run_main(*args, check=True):
    return run_python(f"import sys, runpy; sys.argv = ['vantrel', *{list(args)!r}]; "
                      "runpy.run_module('vantrel', run_name='__main__', alter_sys=True)", check=check)


def test_report_names_version_interpreter_build_modules_and_machine():
    out = run_main().stdout
    lines = out.splitlines()
    assert lines[0] == f"vantrel {vantrel.__version__}"
    assert lines[1].startswith(f"python: CPython {platform.python_version()} ")
    assert lines[2] == f"platform: {platform.platform()}"
    assert re.fullmatch(r"build: (GNU|Clang|AppleClang) [\d.]+, (Release|RelWithDebInfo|Debug|MinSizeRel), "
                        r"sanitizers (off|address,undefined)", lines[3]), lines[3]
    for module in MODULES:
        line = next(line for line in lines if line.startswith(f"  {module.name} "))
        token = getattr(module.load(), "__build_token__", None)
        assert line.split(None, 1)[1] == ("imported" + (f" (build {token})" if token else "")), line
    assert re.search(r"^machine: physical_cores=\d+, numa_nodes=\d+, has_gpu=", out, re.M)
    assert "self-test" not in out


def test_check_passes_and_json_holds_the_same():
    done = run_main("--check", "--json")
    info = json.loads(done.stdout)
    assert info["vantrel"] == vantrel.__version__
    assert sorted(info["modules"]) == sorted(MODULE_NAMES)
    for name, entry in info["modules"].items():
        assert entry["imported"] is True and entry["check"] == "ok", (name, entry)
    assert info["modules"]["vantrel.memory.block_index"]["build_token"] == \
        importlib.import_module("vantrel.memory.block_index").__build_token__
    assert set(info["build"]) >= {"compiler", "build_type", "sanitizers"}
    assert info["machine"]["physical_cores"] >= 1
    assert "self-test: passed" in run_main("--check").stdout


@pytest.mark.parametrize("broken, expected", [
    # A module that cannot be imported is reported with its error.
    ("sys.modules['vantrel.gpu.device_planning'] = None",
     ("vantrel.gpu.device_planning", "not imported: ModuleNotFoundError: import of vantrel.gpu.device_planning "
                                     "halted; None in sys.modules")),
    # A wrong answer from a module fails its check.
    ("import vantrel.gpu.device_planning as m; m.calculate_memory_pressure = lambda a, b: 0.25",
     ("vantrel.gpu.device_planning", "imported (build {token}); check wrong answer")),
    # A call that raises fails it too.
    ("import vantrel.plugins.analyzer.adaptation_policy as m; m.detect_dominant_pattern = None",
     ("vantrel.plugins.analyzer.adaptation_policy",
      "imported (build {token}); check raised TypeError: 'NoneType' object is not callable")),
])
def test_check_fails_on_a_broken_module(broken, expected):
    name, state = expected
    token = getattr(importlib.import_module(name), "__build_token__", "")
    done = run_python(f"import sys, runpy; {broken}; sys.argv = ['vantrel', '--check']; "
                      "runpy.run_module('vantrel', run_name='__main__', alter_sys=True)", check=False)
    assert done.returncode == 1, done.stderr
    line = next(line for line in done.stdout.splitlines() if line.startswith(f"  {name} "))
    expected_state = state.format(token=token) if "check" in state else state + "; check not imported"
    assert line.split(None, 1)[1] == expected_state
    assert f"self-test: FAILED: {name}" in done.stdout


def test_metadata_classifiers_name_the_versions_the_wheels_are_built_for():
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())
    classifiers = config["project"]["classifiers"]
    listed = {c.rsplit(" :: ", 1)[1] for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)}
    built = {f"3.{minor}" for minor in re.findall(r"cp3(\d+)-\*", config["tool"]["cibuildwheel"]["build"])}
    assert listed == built and listed
    assert min(listed, key=lambda v: int(v.split(".")[1])) == config["project"]["requires-python"].removeprefix(">=")
    assert any(c.startswith("Operating System :: ") for c in classifiers)
    assert "Programming Language :: C++" in classifiers
    # Wheels for free-threaded interpreters go with the classifier that says so.
    free_threaded = set(re.findall(r"cp3(\d+)t-\*", config["tool"]["cibuildwheel"]["build"]))
    assert free_threaded <= {minor.split(".")[1] for minor in listed}
    says_free_threading = any(c.startswith("Programming Language :: Python :: Free Threading :: ") for c in classifiers)
    assert says_free_threading == bool(free_threaded)
