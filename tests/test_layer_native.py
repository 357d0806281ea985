"""The layer on its own: a small probe module compiled against the headers
shows that every C++ exception becomes a Python error at the boundary and
that the helpers for module authors work; a declaration whose parameter
count differs from its implementation does not compile."""

import importlib.util
import inspect
import subprocess
import sys
import sysconfig
import threading

import pytest

from native_build import COMPILER, HAS_PYTHON_H, HEADERS, NATIVE, compile_command

pytestmark = pytest.mark.skipif(
    COMPILER is None or not (HEADERS / "vantrel" / "module.hpp").exists() or not HAS_PYTHON_H,
    reason="needs a C++ compiler, the layer's headers and Python.h")


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    target = tmp_path_factory.mktemp("probe") / ("layer_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    done = subprocess.run(compile_command(NATIVE / "layer_probe.cpp", "-O1", "-shared", "-fvisibility=hidden",
                                          "-o", str(target)),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    probe_spec = importlib.util.spec_from_file_location("layer_probe", target)
    module = importlib.util.module_from_spec(probe_spec)
    sys.modules["layer_probe"] = module
    probe_spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("kind, error, message", [
    (0, MemoryError, ""),
    (1, MemoryError, ""),
    (2, OverflowError, "overflow here"),
    (3, IndexError, "out of range here"),
    (4, ValueError, "invalid here"),
    (5, ValueError, "domain here"),
    (6, RuntimeError, "runtime here"),
    (7, SystemError, "unknown C++ exception"),
])
def test_every_cxx_exception_becomes_a_python_error(probe, kind, error, message):
    with pytest.raises(error) as raised:
        probe.throw_kind(kind)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert probe.throw_kind(8) == 8  # and the module goes on working


def test_an_exception_in_a_constructor_becomes_a_python_error(probe):
    with pytest.raises(ValueError, match="^negative probe$"):
        probe.Probe(-1)
    assert probe.Probe(value=3).value() == 3
    assert probe.Probe.value.__qualname__ == "Probe.value"
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        probe.Probe(1, 2)


def test_dict_builder(probe):
    assert probe.make_dict(3) == {"key": 3, "ratio": 0.5, "flag": True, "text": "ascii", "greeting": "hello"}
    assert list(probe.make_dict(1, 2.0, False)) == ["key", "ratio", "flag", "text", "greeting"]


def test_call_with_keywords(probe):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return "done"

    sentinel = object()
    assert probe.call_keywords(record, 1, sentinel) == "done"
    assert calls == [((1,), {"key": sentinel})]
    with pytest.raises(TypeError):
        probe.call_keywords(lambda first: None, 1, 2)


@pytest.mark.parametrize("text", ["Out Of MEMORY", "plain", "", "ÄÖÜ memory", "İstanbul", "ΣΑΣ", "ß", "\U0001F600 A"])
def test_lowered_text_follows_str_lower(probe, text):
    assert probe.lowered_units(text, True) == text.lower()
    folded = probe.lowered_units(text)
    assert folded == (text if text.isascii() else text.lower())


def test_ascii_join(probe):
    assert probe.joined(0) == "<0>"
    assert probe.joined(2**64 - 1) == f"<{2**64 - 1}>"


def test_a_declaration_that_does_not_match_its_implementation_does_not_compile():
    done = subprocess.run(compile_command(NATIVE / "declaration_mismatch.cpp", "-fsyntax-only"),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode != 0
    assert "the declaration lists a different number of parameters than the implementation takes" in done.stderr


def test_native_members_live_exactly_as_long_as_their_instance(probe):
    before = probe.live_tally_histories()
    tallies = [probe.Tally() for _ in range(50)]
    assert probe.live_tally_histories() == before + 50
    with pytest.raises(ValueError, match="^failed after allocation$"):
        probe.Tally(True)
    assert probe.live_tally_histories() == before + 50
    del tallies
    assert probe.live_tally_histories() == before


def test_properties_and_slots_run_through_the_layer(probe):
    tally = probe.Tally()
    assert (tally.count, len(tally), bool(tally)) == (0, 0, False)
    tally.add(5)
    tally.count = 7
    assert (tally.count, len(tally), bool(tally)) == (7, 1, True)
    with pytest.raises(AttributeError, match="^count cannot be deleted$"):
        del tally.count
    with pytest.raises(OverflowError):
        tally.count = 2**64
    assert tally.count == 7


def test_each_call_of_a_locked_class_is_one_step(probe, frequent_switches):
    # The tally reads, pauses and writes with plain memory accesses; only the
    # object lock the layer takes around each call keeps updates from being
    # lost when threads run in parallel.
    tally = probe.Tally()
    threads, calls = 4, 5000
    barrier = threading.Barrier(threads)

    def work():
        barrier.wait()
        for _ in range(calls):
            tally.add()
            len(tally)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert tally.count == threads * calls


def test_a_module_that_says_so_keeps_the_gil_off(probe):
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("only a free-threaded build can turn the GIL back on")
    assert not sys._is_gil_enabled()


@pytest.mark.parametrize("name", ["lowered_units", "joined", "make_dict", "call_keywords"])
def test_the_signature_built_first_is_handed_to_every_thread(probe, frequent_switches, name):
    # Building a signature runs Python code, so threads asking at once each
    # build one; all of them must get the one kept, and the others must go.
    # Nothing else asks for these signatures. (Free-threaded 3.13 publishes
    # the function behind a plain one that wraps it.)
    function = inspect.unwrap(getattr(probe, name))
    threads = 8
    barrier = threading.Barrier(threads)
    seen = []

    def ask():
        barrier.wait()
        seen.append(function.__signature__)

    workers = [threading.Thread(target=ask) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    kept = function.__signature__
    assert all(signature is kept for signature in seen)
    held = sys.getrefcount(kept)
    seen.clear()
    assert held - sys.getrefcount(kept) == threads
