"""Runs every benchmark in benchmarks/ and writes the benchmark report.

    python benchmarks/report.py [--quick] [--only NAME ...] [--note TEXT] [--output-dir DIR]
                                [--bench-dir DIR]

Each benchmarks/bench_*.py is run with `--json PATH` in a fresh interpreter
(the one running this script) and its rows are collected: one row per ratio,
both sides of a ratio measured in the same run, best of several repeats.
A benchmark without that option is run plainly and its printed output kept.

Writes, in the output directory (benchmarks/ by default):
- RESULTS.md: a table per module (operation, ns/op, peer, ratio, target,
  met or MISSED) labelled with the machine, the interpreter and the date;
- speedups.png: a bar chart of the speed-up over each peer and of the cost
  relative to the floor (needs matplotlib, from the `bench` extra; without it
  the chart is skipped with a message);
and refreshes the summary between the benchmark-summary markers of README.md.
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

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CHART_NAME = "speedups.png"
RESULTS_NAME = "RESULTS.md"
README_START = "<!-- benchmark-summary:start -->"
README_END = "<!-- benchmark-summary:end -->"
ROW_KEYS = ("module", "operation", "ns", "peer", "peer_ns", "ratio", "target", "met")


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


def validate_rows(rows, script):
    if not isinstance(rows, list):
        raise ValueError(f"{script}: the JSON output is not a list")
    for row in rows:
        missing = [key for key in ROW_KEYS if key not in row]
        if missing:
            raise ValueError(f"{script}: a row lacks {', '.join(missing)}: {row!r}")
        if "ratio_kind" not in row:
            row["ratio_kind"] = "x_floor" if "floor" in str(row.get("target") or "") else "speedup"
        if row["ratio"] is not None and row["ratio_kind"] not in ("speedup", "x_floor"):
            raise ValueError(f"{script}: ratio_kind must be speedup or x_floor: {row!r}")
        if (row["target"] is None) != (row["met"] is None):
            raise ValueError(f"{script}: a row has a target without a verdict or the reverse: {row!r}")
    return rows


def run_benchmark(script, quick, env):
    """Runs one benchmark; returns a dict with its rows (or None), its printed
    output, its exit status, the seconds it took and a note."""
    source = script.read_text(encoding="utf-8")
    extra = ["--quick"] if quick and "--quick" in source else []
    with tempfile.TemporaryDirectory() as scratch:
        json_path = Path(scratch) / "rows.json"
        started = time.perf_counter()
        result = subprocess.run([sys.executable, str(script), "--json", str(json_path), *extra],
                                capture_output=True, text=True, env=env, cwd=str(ROOT))
        rows, note, broken = None, "", False
        if json_path.exists() and json_path.stat().st_size:
            try:
                rows = validate_rows(json.loads(json_path.read_text(encoding="utf-8")), script.name)
            except ValueError as error:  # json.JSONDecodeError included
                note, broken = f"rows out of format: {error}", True
        elif "--json" in result.stderr and result.returncode != 0:
            # No --json option: run it as it is and keep what it prints.
            result = subprocess.run([sys.executable, str(script), *extra], capture_output=True, text=True,
                                    env=env, cwd=str(ROOT))
            note = "no machine-readable output (no --json option)"
        else:
            note = "no machine-readable output"
        seconds = time.perf_counter() - started
    if result.returncode != 0:
        status = f"exit status {result.returncode}"
        note = f"{note}, {status}" if note else status
    return {"script": script.name, "rows": rows, "stdout": result.stdout, "stderr": result.stderr,
            "returncode": result.returncode, "seconds": seconds, "note": note, "broken": broken}


# ---------------------------------------------------------------- figures --

def ratio_text(row):
    if row["ratio"] is None:
        # A measurement that is not a ratio, such as memory per block.
        return f"{row['bytes']:,.1f} B" if isinstance(row.get("bytes"), (int, float)) else "-"
    if row["ratio_kind"] == "x_floor":
        return f"{row['ratio']:.2f}x floor"
    return f"{row['ratio']:.1f}x faster" if row["ratio"] >= 1 else f"{1 / row['ratio']:.1f}x slower"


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
                  + (f" (peer: {row['peer']})" if row["peer"] else "")
                  + f": {ratio_text(row)}, target {row['target']}" for row in missed]
    return lines


def write_results(path, runs, labels, note, command):
    rows = [row for run in runs if run["rows"] for row in run["rows"]]
    out = ["# Benchmark results", "",
           f"<!-- Written by benchmarks/report.py on {labels['date']}; regenerate rather than edit. -->", "",
           f"- Machine: {labels['machine']}",
           f"- Interpreter: {labels['interpreter']}",
           f"- Date: {labels['date']}",
           f"- Command: `{command}`", "",
           "Every ratio compares two timings taken in the same run of the same process, each the minimum "
           "over several repeats (timeit), so that a busy moment on the machine does not decide it. "
           "\"x floor\" is the cost of a call as a multiple of the cheapest comparable C call; "
           "\"faster\" is the speed-up over a peer doing the same job."]
    if note:
        out += ["", f"**Note:** {note}"]
    out += ["", "## Summary", "", *summary_lines(runs, rows)]
    if rows:
        out += ["", f"![Speed-up over each peer and cost relative to the floor]({CHART_NAME})"]
    for run in runs:
        if run["rows"] is not None:
            modules = list(dict.fromkeys(row["module"] for row in run["rows"]))
            for module in modules:
                out += ["", f"## `{module}`", "",
                        f"From `benchmarks/{run['script']}` ({run['seconds']:.1f} s"
                        + (f"; {run['note']}" if run["note"] else "") + ").", "",
                        "| operation | ns/op | peer | peer ns/op | ratio | target | result |",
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


def write_chart(path, rows, labels):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: chart skipped "
              "(python -m pip install \".[bench]\" installs it)")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [(kind, [row for row in rows if row["ratio_kind"] == kind and row["ratio"]])
              for kind in ("speedup", "x_floor")]
    panels = [(kind, chosen) for kind, chosen in panels if chosen]
    if not panels:
        print("no ratios to chart: chart skipped")
        return False
    counts = [len(chosen) for _, chosen in panels]
    height = 0.28 * sum(counts) + 1.2 * len(panels) + 0.6
    figure, axes = plt.subplots(len(panels), 1, figsize=(12, height),
                                squeeze=False, gridspec_kw={"height_ratios": [max(n, 2) for n in counts]})
    for axis, (kind, chosen) in zip(axes[:, 0], panels):
        chosen = list(reversed(chosen))
        repeated = {key for key in [(row["module"], row["operation"]) for row in chosen]
                    if [(r["module"], r["operation"]) for r in chosen].count(key) > 1}
        names = [f"{short_module(row['module'])}: {row['operation']}"
                 + (f" / {row['peer']}" if (row["module"], row["operation"]) in repeated else "") for row in chosen]
        names = [name if len(name) <= 72 else name[:69] + "..." for name in names]
        colours = ["#c0392b" if row["met"] is False else "#2e86c1" if kind == "speedup" else "#7d8c99"
                   for row in chosen]
        positions = list(range(len(chosen)))
        axis.barh(positions, [row["ratio"] for row in chosen], color=colours, height=0.7)
        axis.set_yticks(positions)
        axis.set_yticklabels(names, fontsize=8)
        axis.set_ylim(-0.6, len(chosen) - 0.4)
        axis.set_xscale("log")
        axis.axvline(1.0, color="grey", linewidth=0.8)
        for position, row in zip(positions, chosen):
            limit = target_value(row["target"])
            if limit:
                axis.plot([limit, limit], [position - 0.45, position + 0.45], color="black", linewidth=1.5)
            text = f" {row['ratio']:.1f}x" if kind == "speedup" else f" {row['ratio']:.2f}x"
            axis.annotate(text, (max(row["ratio"], limit or 0), position), va="center", fontsize=7)
        if kind == "speedup":
            axis.set_title("Speed-up over the peer (higher is better)", fontsize=10)
            axis.set_xlabel("peer time / vantrel time (log scale)", fontsize=8)
        else:
            axis.set_title("Cost relative to the floor call (lower is better)", fontsize=10)
            axis.set_xlabel("vantrel time / floor time (log scale)", fontsize=8)
        axis.tick_params(axis="x", labelsize=8)
        axis.margins(x=0.12)
    figure.suptitle(f"{labels['machine']}; {labels['interpreter']}; {labels['date']}\n"
                    "black tick: target; red bar: target missed", fontsize=8)
    figure.tight_layout(rect=(0, 0, 1, 1 - 0.4 / height))
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


def refresh_readme(readme, runs, rows, labels, results_link, chart_link, chart_written):
    if not readme.exists():
        return False
    text = readme.read_text(encoding="utf-8")
    start, end = text.find(README_START), text.find(README_END)
    if start < 0 or end < start:
        return False
    block = [README_START,
             f"Taken on {labels['machine']}, {labels['interpreter']}, {labels['date']} "
             f"(full tables: [{RESULTS_NAME}]({results_link})):", "",
             *summary_lines(runs, rows)]
    if chart_written:
        block += ["", f"![Speed-up over each peer and cost relative to the floor]({chart_link})"]
    text = text[:start] + "\n".join(block) + "\n" + text[end:]
    readme.write_text(text, encoding="utf-8")
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="pass --quick to benchmarks that offer it")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run only these benchmarks (e.g. bench_block_index or block_index)")
    parser.add_argument("--note", default="", help="a remark printed under the labels of RESULTS.md")
    parser.add_argument("--output-dir", type=Path, default=HERE, help="where RESULTS.md and the chart go")
    parser.add_argument("--bench-dir", type=Path, default=HERE, help="where the bench_*.py scripts are")
    args = parser.parse_args(argv)

    scripts = sorted(args.bench_dir.glob("bench_*.py"))
    if args.only:
        wanted = {name if name.startswith("bench_") else f"bench_{name}" for name in args.only}
        wanted = {name[:-3] if name.endswith(".py") else name for name in wanted}
        scripts = [script for script in scripts if script.stem in wanted]
        if not scripts:
            parser.error(f"no benchmark matches {', '.join(args.only)}")
    labels = {"machine": machine_label(), "interpreter": interpreter_label(),
              "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
    print(f"{labels['machine']}; {labels['interpreter']}")
    env = package_env()
    runs = []
    for script in scripts:
        print(f"running {script.name} ...", end=" ", flush=True)
        run = run_benchmark(script, args.quick, env)
        rows = len(run["rows"]) if run["rows"] is not None else 0
        print(f"{run['seconds']:.1f} s, {rows} rows" + (f" ({run['note']})" if run["note"] else ""))
        runs.append(run)

    args.output_dir.mkdir(parents=True, exist_ok=True)
    results = args.output_dir / RESULTS_NAME
    chart = args.output_dir / CHART_NAME
    command = "python benchmarks/report.py" + (" --quick" if args.quick else "") + (
        f" --only {' '.join(args.only)}" if args.only else "")
    rows = write_results(results, runs, labels, args.note, command)
    chart_written = write_chart(chart, rows, labels) if rows else False
    print(f"wrote {results}" + (f" and {chart}" if chart_written else ""))
    if args.output_dir.resolve() == HERE and args.bench_dir.resolve() == HERE and not args.only:
        readme = ROOT / "README.md"
        if refresh_readme(readme, runs, rows, labels, f"benchmarks/{RESULTS_NAME}", f"benchmarks/{CHART_NAME}",
                          chart_written):
            print(f"refreshed the benchmark summary in {readme}")
    for line in summary_lines(runs, rows):
        print(line)
    # A benchmark may exit with 1 for a missed target; only a crash fails the report.
    crashed = [run["script"] for run in runs
               if run["broken"] or "Traceback (most recent call last)" in run["stderr"]]
    if crashed:
        print(f"crashed or unreadable: {', '.join(crashed)}")
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
