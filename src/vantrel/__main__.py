"""`python -m vantrel`: what this installation is, in a few lines to paste
into a bug report - the package version, the interpreter, the platform, how
the extension modules were built, each module (imported, or the error) and
the machine as the hardware probe sees it.

    python -m vantrel           the report
    python -m vantrel --json    the same as JSON
    python -m vantrel --check   also a short self-test: one call with a known
                                answer per module; exits 1 if any fails
"""

import argparse
import importlib
import json
import platform
import sys
import traceback

import vantrel

MODULES = [
    "vantrel.memory.concurrency_core",
    "vantrel.memory.block_index",
    "vantrel.gpu.device_planning",
    "vantrel.monitoring.telemetry_counters",
    "vantrel.native.hardware_probe",
    "vantrel.plugins.analyzer.task_classifier",
    "vantrel.plugins.analyzer.adaptation_policy",
]


def build_info():
    try:
        from vantrel import _build_info
    except ImportError:
        return {"compiler": None, "build_type": None, "sanitizers": None,
                "note": "no build record (modules not built by CMake here)"}
    return {"compiler": _build_info.compiler, "build_type": _build_info.build_type,
            "sanitizers": _build_info.sanitizers}


def load(name):
    """(module, None) or (None, 'ExceptionType: message')."""
    try:
        return importlib.import_module(name), None
    except Exception as error:  # reported, not raised: the report goes on
        return None, f"{type(error).__name__}: {error}"


# One representative call per module with the answer it must give.
def check_concurrency_core(module):
    counter = module.AtomicCounter(5)
    return counter.increment() == 6 and counter.compare_and_swap(6, 10) and counter.load() == 10


def check_block_index(module):
    from vantrel.memory.memory_block import MemoryBlock

    tree = module.FastRedBlackTree()
    tree.insert(64, MemoryBlock(0, 64))
    tree.insert(256, MemoryBlock(64, 256))
    return tree.find_best_fit(100) == MemoryBlock(64, 256) and len(tree) == 2


def check_device_planning(module):
    return module.calculate_memory_pressure(1, 2) == 0.5


def check_telemetry_counters(module):
    aggregator = module.CounterAggregator(2)
    for value in (1.0, 2.0, 3.0):
        aggregator.update(1, value)
    stats = aggregator.get_stats(1)
    return stats["count"] == 3 and stats["mean"] == 2.0 and stats["min"] == 1.0 and stats["max"] == 3.0


def check_hardware_probe(module):
    return module.detect_python_version()[0] == platform.python_version() and module.detect_physical_cores() >= 1


def check_task_classifier(module):
    return module.score_indicators("for i in range(10):\n    total += i * i\n", "f") == (2, 0, 0, 2, 0, 0, 0)


def check_adaptation_policy(module):
    return (module.detect_dominant_pattern(["A", "B", "A"], 5) == "A"
            and module.detect_memory_pressure(90.0, 100.0, 0.8) is True)


CHECKS = {name: globals()["check_" + name.rsplit(".", 1)[1]] for name in MODULES}


def self_test(module_name, module):
    """'ok', or what went wrong."""
    if module is None:
        return "not imported"
    try:
        return "ok" if CHECKS[module_name](module) else "wrong answer"
    except Exception:
        return "raised " + traceback.format_exc(limit=1).strip().splitlines()[-1]


def report(check):
    modules = {}
    machine = None
    for name in MODULES:
        module, error = load(name)
        entry = {"imported": module is not None}
        if error is not None:
            entry["error"] = error
        elif hasattr(module, "__build_token__"):
            entry["build_token"] = module.__build_token__
        if check:
            entry["check"] = self_test(name, module)
        modules[name] = entry
        if name == "vantrel.native.hardware_probe" and module is not None:
            try:
                machine = module.detect_capabilities()
            except Exception as error:
                machine = {"error": f"{type(error).__name__}: {error}"}
    return {
        "vantrel": vantrel.__version__,
        "python": f"{platform.python_implementation()} {platform.python_version()} ({sys.executable})",
        "platform": platform.platform(),
        "build": build_info(),
        "modules": modules,
        "machine": machine,
    }


def print_text(info):
    build = info["build"]
    sanitizers = build["sanitizers"] or "off"
    print(f"vantrel {info['vantrel']}")
    print(f"python: {info['python']}")
    print(f"platform: {info['platform']}")
    if build["compiler"] is None:
        print(f"build: {build['note']}")
    else:
        print(f"build: {build['compiler']}, {build['build_type']}, sanitizers {sanitizers}")
    print("modules:")
    width = max(len(name) for name in info["modules"])
    for name, entry in info["modules"].items():
        if entry["imported"]:
            state = "imported" + (f" (build {entry['build_token']})" if "build_token" in entry else "")
        else:
            state = f"not imported: {entry['error']}"
        if "check" in entry:
            state += f"; check {entry['check']}"
        print(f"  {name:<{width}}  {state}")
    machine = info["machine"]
    if machine is None:
        print("machine: (hardware probe not imported)")
    else:
        print("machine: " + ", ".join(f"{key}={value}" for key, value in machine.items()
                                     if key not in ("detected_at", "detection_time_ms")))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m vantrel", description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="run a short self-test; exit 1 on a failure")
    parser.add_argument("--json", action="store_true", help="print the report as JSON")
    args = parser.parse_args(argv)
    info = report(args.check)
    if args.json:
        print(json.dumps(info, indent=2))
    else:
        print_text(info)
    if args.check:
        failed = [name for name, entry in info["modules"].items() if entry["check"] != "ok"]
        if not args.json:
            print(f"self-test: {'passed' if not failed else 'FAILED: ' + ', '.join(failed)}")
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
