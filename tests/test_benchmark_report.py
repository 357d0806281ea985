"""The benchmark report, fed a small set of saved rows (no benchmark runs)."""

import importlib.util
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))
import harness  # noqa: E402
import report  # noqa: E402

MODULE = "vantrel.example.module"
README = """# Title

Text before.

<!-- benchmark-summary:start -->
old summary
<!-- benchmark-summary:end -->

Text after, with a table:

| a | b |
"""


def fake_rows():
    assert harness.optional_import("vantrel_absent_peer") is None
    return [
        harness.against_peer(MODULE, "scan 4 KB", 100.0, "pure Python", 5000.0, 10),
        harness.against_peer(MODULE, "scan 4 KB", 100.0, "compiled peer", 80.0),
        harness.against_peer(MODULE, "scan 4 KB", 100.0, "compiled peer", 150.0),
        harness.against_floor(MODULE, "call", 30.0, "math.copysign(1.0, 2.0)", 20.0, 2.0),
        harness.against_floor(MODULE, "slow call", 90.0, "math.copysign(1.0, 2.0)", 20.0, 2.0),
        harness.figure(MODULE, "bytes per item", bytes=60.0, target="<= 52 B", met=False),
        harness.peer_missing(MODULE, "scan", "absent peer", "vantrel_absent_peer"),
    ]


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "runs.json"
    labels = {"machine": "Test CPU, 2 logical CPUs", "interpreter": "CPython 3.x", "date": "2026-01-01 00:00 UTC",
              "load": "load average 1.0 / 2.0 / 3.0 (1 / 5 / 15 min)"}
    run = {"script": "bench_example.py", "rows": fake_rows(), "stdout": "", "stderr": "", "returncode": 1,
           "seconds": 1.0, "note": "", "broken": False}
    path.write_text(json.dumps({"runs": [run], "labels": labels, "command": "python benchmarks/report.py"}))
    readme = tmp_path / "README.md"
    readme.write_text(README)
    return path, readme


def write_report(saved, tmp_path, *extra):
    path, readme = saved
    out = tmp_path / "out"
    assert report.main(["--from-json", str(path), "--output-dir", str(out), "--readme", str(readme),
                        *(extra or ["--no-chart"])]) == 0
    return out, readme


def test_report_leaves_the_readme_alone_by_default(saved, tmp_path):
    out, readme = write_report(saved, tmp_path)
    assert readme.read_text() == README
    results = (out / "RESULTS.md").read_text()
    assert "load average 1.0 / 2.0 / 3.0" in results
    assert "Test CPU" in results


def test_update_readme_replaces_only_the_marked_block(saved, tmp_path):
    _, readme = write_report(saved, tmp_path, "--update-readme", "--no-chart")
    text = readme.read_text()
    before, _, rest = README.partition(report.README_START)
    _, _, after = rest.partition(report.README_END)
    assert text.startswith(before) and text.endswith(report.README_END + after)
    block = text[len(before):-len(after)]
    assert "old summary" not in block
    assert "Targets met: 2 of 4" in block
    assert "](out/RESULTS.md)" in block
    assert "speedups.png" not in block  # no chart was drawn


def test_summary_names_every_missed_target_and_every_peer_ahead():
    rows = report.validate_rows(fake_rows(), "bench_example.py")
    run = {"script": "bench_example.py", "rows": rows, "note": ""}
    text = "\n".join(report.summary_lines([run], rows))
    missed = text.split("Missed targets:")[1].split("Where a peer is ahead:")[0]
    assert "slow call (against math.copysign(1.0, 2.0)): 4.50x floor, target <= 2x floor" in missed
    assert "bytes per item: 60.0 B, target <= 52 B" in missed
    ahead = text.split("Where a peer is ahead:")[1]
    assert "scan 4 KB: compiled peer is 1.25x faster" in ahead
    assert ("scan against absent peer: vantrel_absent_peer not available: "
            "ModuleNotFoundError: No module named 'vantrel_absent_peer'") in text


def test_chart_keeps_peers_and_floors_apart_with_unique_labels():
    rows = report.validate_rows(fake_rows(), "bench_example.py")
    panels = {kind: bars for kind, _, _, bars in report.chart_panels(rows)}
    assert set(panels) == {"speedup", "x_floor"}
    assert {row["peer"] for _, row in panels["speedup"]} == {"pure Python", "compiled peer"}
    assert {row["peer"] for _, row in panels["x_floor"]} == {"math.copysign(1.0, 2.0)"}
    labels = [label for bars in panels.values() for label, _ in bars]
    assert len(labels) == len(set(labels)) == 5
    # The target that is not a ratio shows on the chart too.
    assert report.targets_outside_panels(rows) == [
        "module: bytes per item: 60.0 B, target <= 52 B, MISSED"]


@pytest.mark.parametrize("row, problem", [
    (dict(harness.against_peer(MODULE, "op", 1.0, "peer", 2.0), peer=None), "names no peer or floor"),
    (dict(harness.against_peer(MODULE, "op", 1.0, "peer", 2.0), ratio_kind="other"), "ratio_kind"),
    (dict(harness.against_peer(MODULE, "op", 1.0, "peer", 2.0, 1), met=None), "target without a verdict"),
])
def test_rows_out_of_format_are_refused(row, problem):
    with pytest.raises(ValueError, match=problem):
        report.validate_rows([row], "bench_example.py")


def test_chart_is_written(saved, tmp_path):
    pytest.importorskip("matplotlib")
    out, _ = write_report(saved, tmp_path, "--note", "chart wanted")
    assert (out / "speedups.png").stat().st_size > 10_000


# -- whole runs of the report over small stand-in benchmark scripts ------------------

WITH_JSON = textwrap.dedent('''
    import json, sys
    rows = [
        {"module": "vantrel.fake.fast", "operation": "lookup", "ns": 50.0, "peer": "dict lookup",
         "peer_ns": 400.0, "ratio": 8.0, "ratio_kind": "speedup", "target": ">= 5x", "met": True},
        {"module": "vantrel.fake.fast", "operation": "convert", "ns": 30.0, "peer": "floor call",
         "peer_ns": 10.0, "ratio": 3.0, "ratio_kind": "x_floor", "target": "<= 2x floor", "met": False},
        {"module": "vantrel.fake.fast", "operation": "describe", "ns": 250000.0, "peer": None,
         "peer_ns": None, "ratio": None, "target": None, "met": None},
        {"module": "vantrel.fake.fast", "operation": "bytes per entry", "ns": None, "bytes": 60.0, "peer": None,
         "peer_ns": None, "ratio": None, "ratio_kind": None, "target": "<= 56 B", "met": False},
    ]
    open(__file__ + ".argv", "w").write(" ".join(sys.argv[1:]))
    json.dump(rows, open(sys.argv[sys.argv.index("--json") + 1], "w"))
    print("printed figures")
''')
NO_ROWS = textwrap.dedent('''
    import sys
    print("plain table: insert 0.5 us, 4.2x faster")
    sys.exit(1)
''')
CRASHING = "raise RuntimeError('broken benchmark')\n"


def run_report(tmp_path, scripts, *extra):
    bench = tmp_path / "bench"
    bench.mkdir()
    for name, text in scripts.items():
        (bench / name).write_text(text)
    out = tmp_path / "out"
    readme = tmp_path / "README.md"
    readme.write_text(README)
    result = subprocess.run([sys.executable, str(BENCHMARKS / "report.py"), "--bench-dir", str(bench),
                             "--output-dir", str(out), "--readme", str(readme), "--note", "shared machine",
                             *extra], capture_output=True, text=True, timeout=120)
    assert readme.read_text() == README
    return result, out


def test_rows_tables_and_missed_targets(tmp_path):
    result, out = run_report(tmp_path, {"bench_fast.py": WITH_JSON, "bench_plain.py": NO_ROWS})
    assert result.returncode == 1, result.stderr  # bench_plain.py wrote no rows
    text = (out / "RESULTS.md").read_text()
    for label in ("- Machine: ", "load average", "- Interpreter: CPython ", "- Date: ", "**Note:** shared machine"):
        assert label in text
    assert "Targets met: 1 of 3 (the missed ones are listed below the table)." in text
    assert "| `vantrel.fake.fast` | 4 | 1 of 3 | 8.00x | 3.00x |" in text
    assert "| bytes per entry | - | - | - | 60.0 B | <= 56 B | **MISSED** (60.0 B; target <= 56 B) |" in text
    assert "- `fast` convert (against floor call): 3.00x floor, target <= 2x floor" in text
    assert "| `bench_plain.py` | no rows written, exit status 1 |" in text
    assert "| lookup | 50.0 | dict lookup | 400.0 | 8.00x faster | >= 5x | met |" in text
    assert ("| convert | 30.0 | floor call | 10.0 | 3.00x floor | <= 2x floor | "
            "**MISSED** (3.00x floor; target <= 2x floor) |") in text
    assert "| describe | 250 us | - | - | - | - |  |" in text
    assert "## `vantrel.fake.fast`" in text
    # What the script without rows printed is kept.
    plain = text[text.index("## `benchmarks/bench_plain.py`"):]
    assert "No rows written, exit status 1." in plain
    assert "plain table: insert 0.5 us, 4.2x faster" in plain
    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib is not installed: chart skipped" in result.stdout
        assert not (out / "speedups.png").exists()
    else:
        assert (out / "speedups.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("quick", [False, True])
def test_every_script_gets_the_shared_options(tmp_path, quick):
    result, _ = run_report(tmp_path, {"bench_a.py": WITH_JSON, "bench_b.py": WITH_JSON}, "--no-chart",
                           *(["--quick"] if quick else []))
    assert result.returncode == 0, result.stdout + result.stderr
    for name in ("bench_a.py", "bench_b.py"):
        argv = (tmp_path / "bench" / f"{name}.argv").read_text().split()
        assert argv[0] == "--json" and argv[2:] == (["--quick"] if quick else [])


def test_a_crashing_benchmark_fails_the_report_but_not_the_others(tmp_path):
    result, out = run_report(tmp_path, {"bench_broken.py": CRASHING, "bench_fast.py": WITH_JSON}, "--no-chart")
    assert result.returncode == 1
    assert "crashed or unreadable: bench_broken.py" in result.stdout
    text = (out / "RESULTS.md").read_text()
    assert "RuntimeError: broken benchmark" in text
    assert "| lookup | 50.0 |" in text


def test_a_script_with_rows_out_of_format_fails_the_report(tmp_path):
    bad = WITH_JSON.replace('"ratio_kind": "speedup"', '"ratio_kind": "faster"')
    result, out = run_report(tmp_path, {"bench_bad.py": bad}, "--no-chart")
    assert result.returncode == 1
    assert "crashed or unreadable: bench_bad.py" in result.stdout
    assert "Rows out of format: bench_bad.py: ratio_kind must be speedup or x_floor" in (out / "RESULTS.md").read_text()
