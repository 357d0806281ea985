"""Runs every benchmark in benchmarks/ and writes the benchmark report.

    python benchmarks/report.py [--quick] [--only NAME ...] [--note TEXT] [--output-dir DIR]
                                [--bench-dir DIR] [--update-readme] [--readme PATH]
                                [--free-threaded-python PATH]
                                [--save-json PATH | --from-json PATH]

Each benchmarks/bench_*.py is run with `--json PATH` (and `--quick` with
--quick; every script takes both, see benchmarks/harness.py) in a fresh
interpreter, the one running this script, and its rows are collected: one row
per ratio, both sides of a ratio measured in the same run. Every ratio names
what it is measured against: a peer (another implementation of the same job;
the ratio is the speed-up, below 1 where the peer is ahead) or a floor (a
trivial C call; the ratio is the cost as a multiple of it).

bench_free_threading.py measures threads running in parallel, which needs a
free-threaded CPython: --free-threaded-python PATH runs it on that interpreter
(with PYTHON_GIL=0, and the checkout's src/ on its path unless it has the
package installed; build the modules for it with `tools/dev-build -p PATH`).
Without it, it runs on this interpreter like the others and says what it
measured there; its section names the interpreter it ran on either way.

Writes, in the output directory (benchmarks/ by default):
- RESULTS.md: a table per module (operation, ns/op, peer, ratio, target,
  met or MISSED) labelled with the machine, the interpreter and the date;
- speedups.png: a bar chart of the speed-up over each peer and of the cost
  relative to the floor (needs matplotlib, from the `bench` extra; without it
  the chart is skipped with a message), peers and floors in separate panels,
  labelled with the machine, its load average and the date.

README.md is left alone unless --update-readme is given: then the summary
between its benchmark-summary markers is replaced, and nothing else.
--save-json keeps the collected rows and labels; --from-json writes the
report from such a file instead of running the benchmarks.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import ratio_text

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CHART_NAME = "speedups.png"
RESULTS_NAME = "RESULTS.md"
README_START = "<!-- benchmark-summary:start -->"
README_END = "<!-- benchmark-summary:end -->"
ROW_KEYS = ("module", "operation", "ns", "peer", "peer_ns", "ratio", "target", "met")
# The benchmark that --free-threaded-python runs on that interpreter.
FREE_THREADED_SCRIPT = "bench_free_threading.py"


# ------------------------------------------------------------ the machine --

def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "Hardware", "cpu model") and value.strip():
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown CPU"


def machine_label():
    logical = os.cpu_count() or 1
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = logical
    cores = f"{logical} logical CPUs" + (f", {usable} usable" if usable != logical else "")
    return f"{cpu_model()}, {cores}"


def load_label():
    """The load average over 1, 5 and 15 minutes, the machine being shared."""
    try:
        one, five, fifteen = os.getloadavg()
    except (AttributeError, OSError):
        return "load average unknown"
    return f"load average {one:.1f} / {five:.1f} / {fifteen:.1f} (1 / 5 / 15 min)"


def interpreter_label():
    return (f"{platform.python_implementation()} {platform.python_version()} "
            f"({sys.platform}, {platform.machine()})")


# ------------------------------------------------------- running benches --

def package_env():
    """The environment for the benchmarks: they import the same vantrel as
    this script would, or the checkout's src/ when none is installed."""
    env = dict(os.environ)
    try:
        import vantrel
        location = Path(vantrel.__file__).resolve().parents[1]
    except ImportError:
        location = ROOT / "src"
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(location), env.get("PYTHONPATH", "")) if p)
    return env


def free_threaded_env(python):
    """The environment for a benchmark run by the free-threaded interpreter
    `python`: the GIL kept off, and the checkout's src/ on its path unless it
    imports the package's native modules by itself."""
    env = dict(os.environ, PYTHON_GIL="0")
    probe = subprocess.run([python, "-c", "import vantrel.memory.concurrency_core"], env=env,
                           capture_output=True, cwd=str(ROOT))
    if probe.returncode != 0:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "src"), env.get("PYTHONPATH", "")) if p)
    return env


def validate_rows(rows, script):
    if not isinstance(rows, list):
        raise ValueError(f"{script}: the JSON output is not a list")
    for row in rows:
        missing = [key for key in ROW_KEYS if key not in row]
        if missing:
            raise ValueError(f"{script}: a row lacks {', '.join(missing)}: {row!r}")
        if row["ratio"] is not None and row.get("ratio_kind") not in ("speedup", "x_floor"):
            raise ValueError(f"{script}: ratio_kind must be speedup or x_floor: {row!r}")
        if row["ratio"] is not None and not row["peer"]:
            raise ValueError(f"{script}: a ratio names no peer or floor: {row!r}")
        row.setdefault("ratio_kind", None)
        if (row["target"] is None) != (row["met"] is None):
            raise ValueError(f"{script}: a row has a target without a verdict or the reverse: {row!r}")
    return rows


def run_benchmark(script, quick, env, python=None):
    """Runs one benchmark (with `python`, this interpreter by default);
    returns a dict with its rows (or None), its printed output, its exit
    status, the seconds it took and a note."""
    with tempfile.TemporaryDirectory() as scratch:
        json_path = Path(scratch) / "rows.json"
        started = time.perf_counter()
        result = subprocess.run([python or sys.executable, str(script), "--json", str(json_path),
                                 *(["--quick"] if quick else [])],
                                capture_output=True, text=True, env=env, cwd=str(ROOT))
        seconds = time.perf_counter() - started
        rows, note, broken = None, "", False
        if json_path.exists() and json_path.stat().st_size:
            try:
                rows = validate_rows(json.loads(json_path.read_text(encoding="utf-8")), script.name)
            except ValueError as error:  # json.JSONDecodeError included
                note, broken = f"rows out of format: {error}", True
        else:
            note, broken = "no rows written", True
    if result.returncode != 0:
        status = f"exit status {result.returncode}" + (" (a missed target)" if rows is not None else "")
        note = f"{note}, {status}" if note else status
    return {"script": script.name, "rows": rows, "stdout": result.stdout, "stderr": result.stderr,
            "returncode": result.returncode, "seconds": seconds, "note": note, "broken": broken}


# ---------------------------------------------------------------- figures --

def result_text(row):
    if row["met"] is None:
        return ""
    if row["met"]:
        return "met"
    return f"**MISSED** ({ratio_text(row)}; target {row['target']})"


def ns_text(ns):
    if ns is None:
        return "-"
    if ns >= 100_000:
        return f"{ns / 1000:,.0f} us"
    return f"{ns:,.1f}"


def target_value(target):
    match = re.search(r"([<>]=?)\s*([0-9.]+)\s*x", target or "")
    return float(match.group(2)) if match else None


def short_module(module):
    return module.rsplit(".", 1)[-1]


# ------------------------------------------------------------------ write --

def times(value):
    return f"{value:.0f}x" if value >= 100 else f"{value:.1f}x" if value >= 10 else f"{value:.2f}x"


def ratio_range(values):
    if not values:
        return "-"
    low, high = min(values), max(values)
    return times(low) if low == high else f"{times(low)} - {times(high)}"


def summary_lines(runs, rows):
    """The headline: targets met, one line per module, then every missed
    target with its figure."""
    with_target = [row for row in rows if row["met"] is not None]
    missed = [row for row in with_target if not row["met"]]
    lines = [f"Targets met: {len(with_target) - len(missed)} of {len(with_target)}"
             + (" (the missed ones are listed below the table)." if missed else "."), "",
             "| module | rows | targets met | speed-up over peers | cost / floor |",
             "|---|---:|---:|---:|---:|"]
    for run in runs:
        if run["rows"] is None:
            lines.append(f"| `{run['script']}` | {run['note']} | | | |")
            continue
        for module in dict.fromkeys(row["module"] for row in run["rows"]):
            own = [row for row in run["rows"] if row["module"] == module]
            targets = [row for row in own if row["met"] is not None]
            speedups = [row["ratio"] for row in own if row["ratio"] and row["ratio_kind"] == "speedup"]
            floors = [row["ratio"] for row in own if row["ratio"] and row["ratio_kind"] == "x_floor"]
            lines.append(f"| `{module}` | {len(own)} | {sum(row['met'] for row in targets)} of {len(targets)} | "
                         f"{ratio_range(speedups)} | {ratio_range(floors)} |")
    if missed:
        lines += ["", "Missed targets:", ""]
        lines += [f"- `{short_module(row['module'])}` {row['operation']}"
                  + (f" (against {row['peer']})" if row["peer"] else "")
                  + f": {ratio_text(row)}, target {row['target']}" for row in missed]
    ahead = [row for row in rows if row["ratio_kind"] == "speedup" and row["ratio"] and row["ratio"] < 1]
    if ahead:
        lines += ["", "Where a peer is ahead:", ""]
        lines += [f"- `{short_module(row['module'])}` {row['operation']}: {row['peer']} is "
                  f"{1 / row['ratio']:.2f}x faster" for row in ahead]
    unavailable = [row for row in rows if row["ratio"] is None and row["peer"] and row.get("note")
                   and row["ns"] is None]
    if unavailable:
        lines += ["", "Peers not measured here:", ""]
        lines += [f"- `{short_module(row['module'])}` {row['operation']} against {row['peer']}: {row['note']}"
                  for row in unavailable]
    return lines


def run_interpreter(run):
    """The interpreter a run's rows name as the one they were measured on
    (bench_free_threading.py names it, and whether the GIL was off, in every
    row), or ""."""
    named = [row["interpreter"] for row in run["rows"] or () if row.get("interpreter")]
    return named[0] if named else ""


def write_results(path, runs, labels, note, command, chart=True):
    rows = [row for run in runs if run["rows"] for row in run["rows"]]
    out = ["# Benchmark results", "",
           f"<!-- Written by benchmarks/report.py on {labels['date']}; regenerate rather than edit. -->", "",
           f"- Machine: {labels['machine']}; {labels['load']}",
           f"- Interpreter: {labels['interpreter']}",
           f"- Date: {labels['date']}",
           f"- Command: `{command}`", "",
           "Every ratio compares two timings taken in the same run of the same process, each the minimum "
           "over several interleaved rounds (timeit), so that a busy moment on the machine does not decide "
           "it. Every row names what it is measured against: a floor (the cheapest comparable C call, or the "
           "least the same result can cost; \"x floor\" is the cost as a multiple of it) or a peer (another "
           "implementation of the same job: pure Python, the standard library or a package from PyPI; "
           "\"faster\" is the speed-up over it, \"slower (peer ahead)\" where the peer wins)."]
    if note:
        out += ["", f"**Note:** {note}"]
    out += ["", "## Summary", "", *summary_lines(runs, rows)]
    if rows and chart:
        out += ["", f"![Speed-up over each peer and cost relative to the floor]({CHART_NAME})"]
    for run in runs:
        if run["rows"] is not None:
            modules = list(dict.fromkeys(row["module"] for row in run["rows"]))
            for module in modules:
                out += ["", f"## `{module}`", "",
                        f"From `benchmarks/{run['script']}` ({run['seconds']:.1f} s"
                        + (f"; {run['note']}" if run["note"] else "")
                        + (f"; measured on {run_interpreter(run)}" if run_interpreter(run) else "") + ").", "",
                        "| operation | ns/op | peer or floor | its ns/op | ratio | target | result |",
                        "|---|---:|---|---:|---:|---|---|"]
                for row in run["rows"]:
                    if row["module"] != module:
                        continue
                    out.append(f"| {row['operation']} | {ns_text(row['ns'])} | {row['peer'] or '-'} | "
                               f"{ns_text(row['peer_ns'])} | {ratio_text(row)} | {row['target'] or '-'} | "
                               f"{result_text(row)} |")
        else:
            out += ["", f"## `benchmarks/{run['script']}`", "",
                    f"{run['note'][:1].upper()}{run['note'][1:]}. What it printed ({run['seconds']:.1f} s):", "",
                    "```", run["stdout"].rstrip() or "(nothing)", "```"]
            if run["returncode"] != 0 and run["stderr"].strip():
                out += ["", "Its error output ended with:", "", "```",
                        "\n".join(run["stderr"].strip().splitlines()[-10:]), "```"]
    path.write_text("\n".join(out) + "\n", encoding="utf-8")
    return rows


PANELS = (
    ("speedup", "Speed-up over peers: other implementations of the same job (higher is better)",
     "peer time / vantrel time (log scale; below 1: the peer is ahead)"),
    ("x_floor", "Cost relative to floors: trivial C calls (lower is better)",
     "vantrel time / floor time (log scale)"),
)


def chart_label(row):
    return f"{short_module(row['module'])}: {row['operation']} vs {row['peer']}"


def chart_panels(rows):
    """[(kind, title, axis label, [(bar label, row), ...]), ...]: peers and
    floors apart, every bar label unique (a label that would repeat gets a
    count, so that no two bars can be confused)."""
    panels = []
    seen = {}
    for kind, title, axis in PANELS:
        bars = []
        for row in rows:
            if row["ratio"] and row["ratio_kind"] == kind:
                label = chart_label(row)
                seen[label] = seen.get(label, 0) + 1
                bars.append((label if seen[label] == 1 else f"{label} ({seen[label]})", row))
        if bars:
            panels.append((kind, title, axis, bars))
    return panels


def targets_outside_panels(rows):
    """The rows with a target that is not a ratio (bytes, milliseconds), one
    line each, so that every target shows on the chart."""
    return [f"{short_module(row['module'])}: {row['operation']}: {ratio_text(row)}, target {row['target']}, "
            + ("met" if row["met"] else "MISSED") for row in rows if row["met"] is not None and not row["ratio"]]


def bar_text(row, kind):
    text = f" {row['ratio']:.1f}x" if kind == "speedup" else f" {row['ratio']:.2f}x"
    if row["met"] is False:
        text += f"  MISSED (target {row['target']})"
    return text


def write_chart(path, rows, labels):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: chart skipped "
              "(python -m pip install \".[bench]\" installs it)")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = chart_panels(rows)
    if not panels:
        print("no ratios to chart: chart skipped")
        return False
    outside = targets_outside_panels(rows)
    counts = [len(bars) for *_, bars in panels]
    footer = 0.16 * len(outside) + 0.3 if outside else 0.0
    height = 0.19 * sum(counts) + 1.1 * len(panels) + 0.9 + footer
    figure, axes = plt.subplots(len(panels), 1, figsize=(16, height), squeeze=False,
                                gridspec_kw={"height_ratios": [max(n, 3) for n in counts]})
    for axis, (kind, title, axis_label, bars) in zip(axes[:, 0], panels):
        bars = list(reversed(bars))
        positions = range(len(bars))
        colours = ["#c0392b" if row["met"] is False else "#e67e22" if kind == "speedup" and row["ratio"] < 1
                   else "#2e86c1" if kind == "speedup" else "#7d8c99" for _, row in bars]
        axis.barh(list(positions), [row["ratio"] for _, row in bars], color=colours, height=0.7)
        axis.set_yticks(list(positions))
        axis.set_yticklabels([label for label, _ in bars], fontsize=7)
        axis.set_ylim(-0.6, len(bars) - 0.4)
        axis.set_xscale("log")
        axis.axvline(1.0, color="grey", linewidth=0.8)
        for position, (_, row) in zip(positions, bars):
            limit = target_value(row["target"])
            if limit:
                axis.plot([limit, limit], [position - 0.45, position + 0.45], color="black", linewidth=1.5)
            axis.annotate(bar_text(row, kind), (max(row["ratio"], limit or 0), position), va="center",
                          fontsize=6.5, color="#c0392b" if row["met"] is False else "black")
        axis.set_title(title, fontsize=10)
        axis.set_xlabel(axis_label, fontsize=8)
        axis.tick_params(axis="x", labelsize=8)
        axis.margins(x=0.25)
    figure.suptitle(f"{labels['machine']}; {labels['interpreter']}\n{labels['load']}; {labels['date']}\n"
                    "black tick: target; red bar: target missed; orange bar: the peer is ahead", fontsize=8)
    bottom = 0.0
    if outside:
        bottom = footer / height
        figure.text(0.01, 0.005, "Targets that are not ratios:\n" + "\n".join(outside), fontsize=7,
                    va="bottom", ha="left")
    figure.tight_layout(rect=(0, bottom, 1, 1 - 0.75 / height))
    # tight_layout leaves the longest bar labels cut off at the left edge:
    # room for them, about 0.056 inch a character at this font size.
    longest = max(len(label) for *_, bars in panels for label, _ in bars)
    figure.subplots_adjust(left=min(0.6, (longest * 0.056 + 0.3) / 16))
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


def refresh_readme(readme, runs, rows, labels, note, results_link, chart_link, chart_written):
    """Replaces the block between the benchmark-summary markers; returns
    False (and changes nothing) when the README or its markers are missing."""
    if not readme.exists():
        return False
    text = readme.read_text(encoding="utf-8")
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        return False
    block = [README_START,
             f"Taken on {labels['machine']}, {labels['interpreter']}, {labels['date']}, {labels['load']} "
             f"(full tables: [{RESULTS_NAME}]({results_link})):", "",
             *([f"**Note:** {note}", ""] if note else []),
             *summary_lines(runs, rows)]
    if chart_written:
        block += ["", f"![Speed-up over each peer and cost relative to the floor]({chart_link})"]
    text = text[:start] + "\n".join(block) + "\n" + text[end:]
    readme.write_text(text, encoding="utf-8")
    return True


def collect(args, parser):
    """Runs the chosen benchmarks; returns the runs and the labels."""
    scripts = sorted(args.bench_dir.glob("bench_*.py"))
    if args.only:
        wanted = {name if name.startswith("bench_") else f"bench_{name}" for name in args.only}
        wanted = {name[:-3] if name.endswith(".py") else name for name in wanted}
        scripts = [script for script in scripts if script.stem in wanted]
        if not scripts:
            parser.error(f"no benchmark matches {', '.join(args.only)}")
    print(f"{machine_label()}; {interpreter_label()}")
    env = package_env()
    free_threaded = free_threaded_env(args.free_threaded_python) if args.free_threaded_python else None
    runs = []
    for script in scripts:
        print(f"running {script.name} ...", end=" ", flush=True)
        if free_threaded is not None and script.name == FREE_THREADED_SCRIPT:
            run = run_benchmark(script, args.quick, free_threaded, args.free_threaded_python)
        else:
            run = run_benchmark(script, args.quick, env)
        rows = len(run["rows"]) if run["rows"] is not None else 0
        print(f"{run['seconds']:.1f} s, {rows} rows" + (f" ({run['note']})" if run["note"] else ""))
        runs.append(run)
    # The load is read at the end: its 5- and 15-minute figures cover the run.
    labels = {"machine": machine_label(), "interpreter": interpreter_label(), "load": load_label(),
              "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
    return runs, labels


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="pass --quick to every benchmark")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run only these benchmarks (e.g. bench_block_index or block_index)")
    parser.add_argument("--note", default="", help="a remark printed under the labels of RESULTS.md")
    parser.add_argument("--output-dir", type=Path, default=HERE, help="where RESULTS.md and the chart go")
    parser.add_argument("--bench-dir", type=Path, default=HERE, help="where the bench_*.py scripts are")
    parser.add_argument("--no-chart", action="store_true", help="write RESULTS.md only")
    parser.add_argument("--update-readme", action="store_true",
                        help="also replace the benchmark summary between the markers of the README")
    parser.add_argument("--readme", type=Path, default=ROOT / "README.md", help="the README --update-readme edits")
    parser.add_argument("--free-threaded-python", metavar="PATH",
                        help=f"a free-threaded CPython to run {FREE_THREADED_SCRIPT} on (with PYTHON_GIL=0)")
    sources = parser.add_mutually_exclusive_group()
    sources.add_argument("--save-json", type=Path, metavar="PATH", help="also keep the runs and labels as JSON")
    sources.add_argument("--from-json", type=Path, metavar="PATH",
                         help="write the report from runs kept with --save-json instead of running")
    args = parser.parse_args(argv)

    if args.from_json:
        kept = json.loads(args.from_json.read_text(encoding="utf-8"))
        runs, labels, command = kept["runs"], kept["labels"], kept["command"]
        for run in runs:
            if run["rows"] is not None:
                validate_rows(run["rows"], run["script"])
    else:
        runs, labels = collect(args, parser)
        command = "python benchmarks/report.py" + (" --quick" if args.quick else "") + (
            f" --only {' '.join(args.only)}" if args.only else "") + (
            f" --free-threaded-python {args.free_threaded_python}" if args.free_threaded_python else "")
        if args.save_json:
            args.save_json.parent.mkdir(parents=True, exist_ok=True)
            args.save_json.write_text(json.dumps({"runs": runs, "labels": labels, "command": command}, indent=1),
                                      encoding="utf-8")

    args.output_dir.mkdir(parents=True, exist_ok=True)
    results = args.output_dir / RESULTS_NAME
    chart = args.output_dir / CHART_NAME
    rows = write_results(results, runs, labels, args.note, command, chart=not args.no_chart)
    chart_written = write_chart(chart, rows, labels) if rows and not args.no_chart else False
    print(f"wrote {results}" + (f" and {chart}" if chart_written else ""))
    if args.update_readme:
        base = args.readme.resolve().parent
        if refresh_readme(args.readme, runs, rows, labels, args.note,
                          Path(os.path.relpath(results.resolve(), base)).as_posix(),
                          Path(os.path.relpath(chart.resolve(), base)).as_posix(), chart_written):
            print(f"refreshed the benchmark summary in {args.readme}")
        else:
            print(f"{args.readme}: no benchmark-summary markers, left alone")
    for line in summary_lines(runs, rows):
        print(line)
    # A benchmark exits with 1 for a missed target; only a crash fails the report.
    crashed = [run["script"] for run in runs
               if run["broken"] or "Traceback (most recent call last)" in run["stderr"]]
    if crashed:
        print(f"crashed or unreadable: {', '.join(crashed)}")
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
