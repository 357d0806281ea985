"""The benchmark report collects every benchmark's rows, marks missed targets
with their figures and copes with a benchmark that has no --json option."""

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

REPORT = Path(__file__).resolve().parents[1] / "benchmarks" / "report.py"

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
    json.dump(rows, open(sys.argv[sys.argv.index("--json") + 1], "w"))
    print("printed figures")
''')
WITHOUT_JSON = textwrap.dedent('''
    import argparse, sys
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks")
    parser.parse_args()
    print("plain table: insert 0.5 us, 4.2x faster")
    sys.exit(1)
''')
CRASHING = "raise RuntimeError('broken benchmark')\n"


def run_report(tmp_path, scripts):
    bench = tmp_path / "bench"
    bench.mkdir()
    for name, text in scripts.items():
        (bench / name).write_text(text)
    out = tmp_path / "out"
    result = subprocess.run([sys.executable, str(REPORT), "--bench-dir", str(bench), "--output-dir", str(out),
                             "--note", "shared machine"], capture_output=True, text=True, timeout=120)
    return result, out


def test_rows_tables_and_missed_targets(tmp_path):
    result, out = run_report(tmp_path, {"bench_fast.py": WITH_JSON, "bench_plain.py": WITHOUT_JSON})
    assert result.returncode == 0, result.stderr
    text = (out / "RESULTS.md").read_text()
    for label in ("- Machine: ", "- Interpreter: CPython ", "- Date: ", "**Note:** shared machine"):
        assert label in text
    assert "Targets met: 1 of 3 (the missed ones are listed below the table)." in text
    assert "| `vantrel.fake.fast` | 4 | 1 of 3 | 8.00x | 3.00x |" in text
    assert "| bytes per entry | - | - | - | 60.0 B | <= 56 B | **MISSED** (60.0 B; target <= 56 B) |" in text
    assert "- `fast` convert (peer: floor call): 3.00x floor, target <= 2x floor" in text
    assert "| `bench_plain.py` | no machine-readable output (no --json option), exit status 1 |" in text
    assert "| lookup | 50.0 | dict lookup | 400.0 | 8.0x faster | >= 5x | met |" in text
    assert ("| convert | 30.0 | floor call | 10.0 | 3.00x floor | <= 2x floor | "
            "**MISSED** (3.00x floor; target <= 2x floor) |") in text
    assert "| describe | 250 us | - | - | - | - |  |" in text
    assert "## `vantrel.fake.fast`" in text
    # The benchmark without --json was run plainly and its output kept.
    plain = text[text.index("## `benchmarks/bench_plain.py`"):]
    assert "No machine-readable output (no --json option), exit status 1." in plain
    assert "plain table: insert 0.5 us, 4.2x faster" in plain
    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib is not installed: chart skipped" in result.stdout
        assert not (out / "speedups.png").exists()
    else:
        assert (out / "speedups.png").read_bytes().startswith(b"\x89PNG")


def test_a_crashing_benchmark_fails_the_report_but_not_the_others(tmp_path):
    result, out = run_report(tmp_path, {"bench_broken.py": CRASHING, "bench_fast.py": WITH_JSON})
    assert result.returncode == 1
    assert "crashed or unreadable: bench_broken.py" in result.stdout
    text = (out / "RESULTS.md").read_text()
    assert "RuntimeError: broken benchmark" in text
    assert "| lookup | 50.0 |" in text


def test_rows_out_of_format_are_refused(tmp_path):
    bad = WITH_JSON.replace('"ratio_kind": "speedup"', '"ratio_kind": "faster"')
    result, out = run_report(tmp_path, {"bench_bad.py": bad})
    assert result.returncode == 1
    assert "crashed or unreadable: bench_bad.py" in result.stdout
    assert "Rows out of format: bench_bad.py: ratio_kind must be speedup or x_floor" in (out / "RESULTS.md").read_text()
