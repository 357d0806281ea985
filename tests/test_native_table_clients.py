"""The native tables as another compiled extension reaches them: a C client
built against vantrel.get_include() alone imports both tables in its own
module initialisation, in a process that has imported nothing of vantrel, and
a client built for another layout of a table is refused with ImportError."""

import json

import pytest

import vantrel
from support import run_python
from native_build import C_COMPILER, EXTENSION_SUFFIX, HAS_PYTHON_H, NATIVE, build_c_extension

pytestmark = pytest.mark.skipif(C_COMPILER is None or not HAS_PYTHON_H, reason="needs a C compiler and Python.h")

COUNTER_TABLE = "vantrel.memory.concurrency_core.AtomicCounter._c_api.v1"
REBUILD = "rebuild it against the headers of the installed vantrel (vantrel.get_include())"


def build_client(directory, *defines):
    directory.mkdir(exist_ok=True)
    build_c_extension(NATIVE / "table_client.c", directory / f"table_client{EXTENSION_SUFFIX}",
                      [vantrel.get_include()], *defines)
    return directory


def import_client(directory, before="", after=""):
    """Imports the client from `directory` in a fresh interpreter, first thing
    after `before`; prints what `after` leaves in `result` as JSON, or the
    import error."""
    return json.loads(run_python(f"""
        import json, sys
        sys.path.insert(0, {str(directory)!r})
        {before}
        imported_first = sorted(name for name in sys.modules if name.split(".")[0] == "vantrel")
        try:
            import table_client
        except ImportError as error:
            cause = error.__cause__
            result = {{"error": type(error).__name__, "message": str(error),
                       "cause": type(cause).__name__ if cause is not None else None}}
        else:
            result = None
            {after}
        print(json.dumps({{"imported_first": imported_first, "result": result}}))
        """).stdout)


def test_a_client_imported_first_gets_both_tables(tmp_path):
    out = import_client(build_client(tmp_path / "client"), after="""
            from vantrel.memory.concurrency_core import AtomicCounter
            from vantrel.monitoring.telemetry_counters import CounterAggregator
            class Sub(AtomicCounter):
                pass
            counter, sub, aggregator = AtomicCounter(5), Sub(-1), CounterAggregator(4)
            stats = table_client.update(aggregator, 2, 1.5)
            result = [table_client.increment(counter, 3), counter.load(), table_client.increment(sub, 2),
                      stats == aggregator.get_stats(2), stats["count"]]""".strip())
    assert out["imported_first"] == []
    assert out["result"] == [8, 8, 1, True, 1]


@pytest.mark.parametrize("defines, message", [
    (["CLAIMED_VERSION_SHIFT=-1"],
     f"native table {COUNTER_TABLE} has version 1, but this module was built for version 0: {REBUILD}"),
    (["CLAIMED_VERSION_SHIFT=1"],
     f"native table {COUNTER_TABLE} has version 1, but this module was built for version 2: {REBUILD}"),
    (["CLAIMED_EXTRA_BYTES=8"],
     f"native table {COUNTER_TABLE} has 56 bytes, but this module needs 64: it was built against the headers "
     "of a newer vantrel than the one installed"),
], ids=["older version", "newer version", "more slots"])
def test_a_client_built_for_another_table_is_refused(tmp_path, defines, message):
    out = import_client(build_client(tmp_path / "client", *defines))
    assert out["result"] == {"error": "ImportError", "message": message, "cause": None}


def test_a_table_built_with_fewer_slots_than_the_header_still_serves(tmp_path):
    out = import_client(build_client(tmp_path / "client", "CLAIMED_EXTRA_BYTES=-8"), after="""
            from vantrel.memory.concurrency_core import AtomicCounter
            result = table_client.increment(AtomicCounter(1), 1)""".strip())
    assert out["result"] == 2


@pytest.mark.parametrize("stand_in, error, cause", [
    ("None", "ModuleNotFoundError", None),
    ("types.ModuleType('vantrel.memory.concurrency_core')", "ImportError", "AttributeError"),
], ids=["module missing", "class missing"])
def test_a_table_that_cannot_be_reached_is_an_import_error(tmp_path, stand_in, error, cause):
    out = import_client(build_client(tmp_path / "client"),
                        before=f"import types; sys.modules['vantrel.memory.concurrency_core'] = {stand_in}")
    assert out["result"]["error"] == error
    assert out["result"]["cause"] == cause
    if cause is not None:
        assert out["result"]["message"].startswith(f"cannot import the native table {COUNTER_TABLE}: ")
