"""A tour of the package's main job: the native layer driven the way the
runtime drives it when a workload arrives.

1. Probe the machine (CPUs, NUMA nodes, GPU backends, interpreter).
2. Classify five real functions from examples/sample_workloads.py by their
   source text: indicator and framework scores, workload pattern, GPU
   suitability and estimated speed-up.
3. Plan GPU memory for a few array shapes: bytes, strategy, chunks.
4. Run a best-fit memory pool: an arena carved into blocks indexed by a
   FastRedBlackTree, several threads allocating and freeing random sizes,
   every event counted by LockFreeStatistics and allocation latency kept per
   size class by a CounterAggregator; then check that no block was lost.
5. Adapt: feed the recorded histories to the adaptation policy.

Run: python examples/tour.py [--large] [--threads N] [--ops N] [--seed N]
The environment variable VANTREL_TOUR_SCALE=large chooses the larger run too.
The tour exits with status 1 if a pool invariant does not hold.
"""

import argparse
import importlib
import inspect
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

INSTALL_HINT = """\
The tour needs the vantrel package with its compiled modules, and this
interpreter ({python}) cannot import them:
  {error}
Install the package from the repository's root first:
  {python} -m pip install .
or build the modules in place for development and point PYTHONPATH at src/:
  tools/dev-build -p {python} && PYTHONPATH=src {python} examples/tour.py"""

try:
    import vantrel  # noqa: F401
except ImportError:  # run from a checkout with modules built in place
    sys.path.insert(0, os.path.join(HERE, "..", "src"))

try:
    from vantrel.memory.block_index import FastRedBlackTree
    from vantrel.memory.concurrency_core import (
        AtomicCounter,
        LockFreeStatistics,
        PerformanceTimer,
    )
    from vantrel.memory.memory_block import MemoryBlock
except ImportError as error:
    sys.exit(INSTALL_HINT.format(python=sys.executable, error=error))

import sample_workloads  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

SCALES = {
    # threads, operations per thread, arena bytes
    "small": (4, 10_000, 64 * MIB),
    "large": (8, 200_000, 256 * MIB),
}

PATTERN_NAMES = [
    "MIXED", "CPU_INTENSIVE", "MEMORY_INTENSIVE", "PARALLEL_FRIENDLY", "SEQUENTIAL",
    "GPU_SUITABLE", "GPU_COMPUTE_INTENSIVE", "GPU_MEMORY_BOUND", "NUMPY_VECTORIZED",
    "NUMPY_LINALG", "PANDAS_DATAFRAME", "PANDAS_GROUPBY", "SKLEARN_TRAINING", "SKLEARN_INFERENCE",
]

# The analyzer's thresholds for the decision table (the runtime tunes its own).
THRESHOLDS = {
    "cpu_threshold": 0.3,
    "memory_threshold": 0.3,
    "gpu_threshold": 0.6,
    "numpy_threshold": 0.3,
    "pandas_threshold": 0.3,
    "sklearn_threshold": 0.3,
}
# Used for suitability and speed-up when the probe finds no GPU.
STATED_COMPUTE_CAPABILITY = "8.6"
STATED_GPU_BYTES = 8 * GIB


# ---------------------------------------------------------------- output --

def section(number, title):
    line = f"{number}. {title} "
    print()
    print(line + "=" * max(4, 78 - len(line)))


def note(text):
    print(f"  {text}")


def table(headers, rows, right=None):
    """Prints rows under headers with aligned columns; columns listed in
    `right` (by index) are right-aligned, as numbers are."""
    right = set(range(1, len(headers))) if right is None else set(right)
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]

    def fmt(values):
        return "  " + "  ".join(v.rjust(w) if i in right else v.ljust(w)
                                for i, (v, w) in enumerate(zip(values, widths))).rstrip()

    print(fmt(headers))
    print("  " + "  ".join("-" * w for w in widths))
    for row in cells:
        print(fmt(row))


class Progress:
    """Progress of a long run: on a terminal one line that rewrites itself;
    into a file or a pipe a plain line every few seconds, so that a log holds
    no carriage returns and does not fill up."""

    def __init__(self, stream=None, interval_s=5.0):
        self.stream = stream or sys.stdout
        self.rewrite = self.stream.isatty()
        self.interval_s = interval_s
        self.next_line_s = 0.0
        self.shown = False

    def show(self, count, total, elapsed_s):
        text = f"  progress: {count:>12,} / {total:,} operations ({count / total:4.0%}), {elapsed_s:5.1f} s"
        if self.rewrite:
            self.stream.write("\r" + text)
        elif elapsed_s >= self.next_line_s:
            self.stream.write(text + "\n")
            self.next_line_s = elapsed_s + self.interval_s
        else:
            return
        self.stream.flush()
        self.shown = True

    def finish(self):
        if self.rewrite and self.shown:
            self.stream.write("\n")
            self.stream.flush()


def human_bytes(n):
    for unit, size in (("GiB", GIB), ("MiB", MIB), ("KiB", KIB)):
        if n >= size:
            return f"{n / size:,.1f} {unit}"
    return f"{n:,} B"


def optional_module(name):
    """The module, or None (after saying so) when it is not built."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        note(f"module not built: {name} ({error}); section skipped")
        return None


# ----------------------------------------------------------------- probe --

def probe():
    section(1, "Probe")
    hardware_probe = optional_module("vantrel.native.hardware_probe")
    if hardware_probe is None:
        return {"physical_cores": os.cpu_count() or 1, "has_gpu": False, "gpu_memory_mb": 0}
    caps = hardware_probe.detect_capabilities()
    rows = [(key, value) for key, value in caps.items() if key not in ("detected_at", "detection_time_ms")]
    rows.append(("detected_at", time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(caps["detected_at"]))))
    rows.append(("detection_time_ms", f"{caps['detection_time_ms']:.3f} ms"))
    table(["capability", "value"], rows, right=())
    return caps


# -------------------------------------------------------------- classify --

def classify(caps):
    section(2, "Classify")
    classifier = optional_module("vantrel.plugins.analyzer.task_classifier")
    if classifier is None:
        return []
    gpu_found = bool(caps.get("has_gpu"))
    capability = None if gpu_found else STATED_COMPUTE_CAPABILITY
    note("source read with inspect.getsource from examples/sample_workloads.py")
    records = []
    for label, function in sample_workloads.WORKLOADS:
        source = inspect.getsource(function)
        counts = classifier.score_indicators(source, function.__name__)
        cpu, memory, parallel, gpu_op, large_data = classifier.normalize_scores(*counts[:5])
        embarrassing, sequential = counts[5], counts[6]
        numpy_score, pandas_score, sklearn_score = classifier.score_framework_patterns(source)
        quick = {name: classifier.quick_framework_score(source, name) for name in ("numpy", "pandas", "sklearn")}
        # A loop over a range is the analyzer's cue that the work can be cut into chunks.
        loop_chunking = 0.5 if "for " in source and "range(" in source else 0.0
        potential = classifier.calculate_parallelization_potential(parallel, embarrassing, sequential, loop_chunking)
        # Suitability on a GPU like the one found, or like the stated one when there is none.
        suitability = classifier.calculate_gpu_suitability(gpu_op, large_data, cpu, True, capability)
        speedup = classifier.estimate_gpu_speedup(gpu_op, large_data, True)
        code = classifier.determine_workload_pattern(
            cpu, memory, potential, suitability if gpu_found else 0.0, gpu_op,
            numpy_score, pandas_score, sklearn_score, sequential, embarrassing,
            **THRESHOLDS, gpu_available=gpu_found)
        records.append({
            "label": label, "function": function.__name__, "lines": len(source.splitlines()),
            "counts": counts, "scores": (cpu, memory, parallel, gpu_op, large_data),
            "frameworks": (numpy_score, pandas_score, sklearn_score), "quick": quick,
            "parallelization_potential": potential, "gpu_suitability": suitability,
            "speedup": speedup, "pattern_code": code, "pattern": PATTERN_NAMES[code],
        })

    print()
    note("indicator scores (keyword counts normalised to [0, 1]; last two are counts)")
    table(["workload", "function", "lines", "cpu", "memory", "parallel", "gpu ops", "large data",
           "embarr.", "seq."],
          [(r["label"], r["function"], r["lines"], *(f"{s:.2f}" for s in r["scores"]), r["counts"][5],
            r["counts"][6]) for r in records], right=range(2, 10))
    print()
    note("framework scores (keyword score / regular-expression score)")
    table(["workload", "numpy", "pandas", "sklearn"],
          [(r["label"], *(f"{s:.2f} / {r['quick'][n]:.2f}" for s, n in zip(r["frameworks"],
                                                                          ("numpy", "pandas", "sklearn"))))
           for r in records])
    print()
    where = "the GPU found" if gpu_found else f"a stated GPU of compute capability {STATED_COMPUTE_CAPABILITY}"
    note(f"decision (thresholds: {', '.join(f'{k[:-10]} {v}' for k, v in THRESHOLDS.items())}); "
         f"suitability and speed-up on {where}")
    table(["workload", "pattern", "code", "parallel potential", "GPU suitability", "est. GPU speed-up"],
          [(r["label"], r["pattern"], r["pattern_code"], f"{r['parallelization_potential']:.2f}",
            f"{r['gpu_suitability']:.2f}", f"{r['speedup']:.1f}x") for r in records], right=range(2, 6))
    return records


# ------------------------------------------------------------------ plan --

PLANS = [
    # label, shape, element size, operation
    ("noise images", (256, 3, 224, 224), 4, "random.randn"),
    ("feature matrix", (2_000_000, 512), 4, "matmul"),
    ("float64 grid", (60_000, 60_000), 8, "zeros"),
    ("sorted column", (3_000_000_000,), 8, "sort"),
]


def plan(caps):
    section(3, "Plan GPU memory")
    try:
        from vantrel.gpu import device_planning as dp
    except ImportError as error:
        note(f"module not built: vantrel.gpu.device_planning ({error}); section skipped")
        return
    if caps.get("has_gpu") and caps.get("gpu_memory_mb", 0) > 0:
        device_bytes = caps["gpu_memory_mb"] * MIB
        note(f"device memory from the probe: {human_bytes(device_bytes)}")
    else:
        device_bytes = STATED_GPU_BYTES
        note(f"no GPU memory reported by the probe: planning for a stated {human_bytes(device_bytes)} device")
    headroom = dp.recommend_headroom(dp.calculate_memory_pressure(device_bytes // 4, device_bytes), 0.2)
    note(f"headroom {headroom:.0%} (device 25% busy); safe limit "
         f"{human_bytes(dp.calculate_safe_limit(device_bytes, headroom))}")
    names = {dp.GPU_DIRECT: "GPU_DIRECT", dp.GPU_CHUNKED: "GPU_CHUNKED", dp.CPU_FALLBACK: "CPU_FALLBACK"}
    rows = []
    for label, shape, element_size, operation in PLANS:
        needed = dp.estimate_allocation_bytes(shape, element_size, 1.1)
        chunkable = dp.is_chunkable_operation(operation)
        code, chunk_bytes, chunk_count, message = dp.decide_allocation_strategy(
            needed, device_bytes, headroom, chunkable)
        first = ""
        if code == dp.GPU_CHUNKED:
            chunks = dp.compute_chunk_shapes(shape, element_size, chunk_bytes)
            first = ", ".join(str(c) for c in chunks[:2]) + (", ..." if len(chunks) > 2 else "")
        suitability = dp.score_gpu_suitability(needed, operation, device_bytes, headroom)
        rows.append((label, "x".join(map(str, shape)), element_size, operation, human_bytes(needed),
                     f"{suitability:.2f}", names[code], chunk_count, first or "-", message))
    table(["array", "shape", "item B", "operation", "estimated", "GPU fit", "strategy", "chunks",
           "first chunk shapes", "message"], rows, right=(2, 4, 5, 7))
    note("estimates include a 10% overhead factor; GPU fit is the planner's suitability score")


# ------------------------------------------------------------------ pool --

ALIGNMENT = 64
SIZE_CLASSES = [64, 256, 1 * KIB, 4 * KIB, 16 * KIB, 64 * KIB]  # upper bounds, bytes
MAX_LIVE_PER_THREAD = 48
HISTORY_BATCH = 250  # operations between two throughput samples


def size_class(size):
    for index, bound in enumerate(SIZE_CLASSES):
        if size <= bound:
            return index
    return len(SIZE_CLASSES) - 1


def class_label(index):
    low = SIZE_CLASSES[index - 1] + 1 if index else 1
    return f"{human_bytes(low)} - {human_bytes(SIZE_CLASSES[index])}"


class BestFitPool:
    """A best-fit allocator over one arena: free blocks live in a
    FastRedBlackTree keyed by size; an allocation takes the smallest free
    block that fits and returns the rest of it to the tree; a free puts the
    block back as it is."""

    def __init__(self, arena_bytes, aggregator):
        self.arena_bytes = arena_bytes
        self.free_blocks = FastRedBlackTree(sample_rate=64)
        self.stats = LockFreeStatistics()
        self.misses = AtomicCounter()
        self.splits = AtomicCounter()
        self.aggregator = aggregator
        self.initial_blocks = 0
        # Carve the arena into blocks of 2 MiB, 1 MiB, 512 KiB and 256 KiB in turn.
        address, carve = 0, [2 * MIB, 1 * MIB, 512 * KIB, 256 * KIB]
        while address < arena_bytes:
            size = min(carve[self.initial_blocks % len(carve)], arena_bytes - address)
            self.free_blocks.insert(size, MemoryBlock(address, size))
            self.initial_blocks += 1
            address += size

    def allocate(self, request, timer):
        size = -(-request // ALIGNMENT) * ALIGNMENT
        timer.start()
        found, block = self.free_blocks.remove_ge(size)
        if block is None:
            self.misses.increment()
            return None
        exact = found == size
        if not exact:
            self.free_blocks.insert(found - size, MemoryBlock(block.address + size, found - size))
            block = MemoryBlock(block.address, size)
            self.splits.increment()
        elapsed = timer.elapsed_ns()
        self.stats.record_allocation(size, is_bucketed=exact, padding=size - request, time_ns=elapsed)
        if self.aggregator is not None:
            self.aggregator.update(size_class(size), elapsed)
        return block

    def free(self, block, timer):
        timer.start()
        self.free_blocks.insert(block.size, block)
        self.stats.record_deallocation(block.size, time_ns=timer.elapsed_ns())

    def free_list(self):
        """Every free block, read back from the tree, and the number of sizes
        whose blocks disagree with the tree's size distribution."""
        blocks, disagreements = [], 0
        for size, count in self.free_blocks.get_size_distribution().items():
            found = self.free_blocks.find_all_exact(size)
            disagreements += len(found) != count or any(block.size != size for block in found)
            blocks.extend(found)
        return blocks, disagreements


def random_request(rng):
    """Log-uniform request sizes from 16 bytes to 64 KiB: many small, some large."""
    return int(16 * 4096 ** rng.random())


def run_pool(threads, ops, arena_bytes, seed, progress):
    section(4, "Run a best-fit memory pool")
    telemetry = optional_module("vantrel.monitoring.telemetry_counters")
    aggregator = telemetry.CounterAggregator(len(SIZE_CLASSES)) if telemetry is not None else None
    pool = BestFitPool(arena_bytes, aggregator)
    note(f"arena {human_bytes(arena_bytes)} carved into {pool.initial_blocks} free blocks; "
         f"{threads} threads x {ops:,} operations, requests 16 B - 64 KiB rounded up to {ALIGNMENT} B, "
         f"at most {MAX_LIVE_PER_THREAD} live blocks per thread")

    done = AtomicCounter()
    performance_history = []  # (seconds since start, operations per second)
    allocation_history = []   # (seconds since start, bytes)
    live_by_thread = [[] for _ in range(threads)]
    errors = []
    barrier = threading.Barrier(threads + 1)

    def worker(index):
        try:
            rng = random.Random(seed * 1000 + index)
            timer = PerformanceTimer()
            live = live_by_thread[index]
            barrier.wait()
            batch_start = time.perf_counter()
            for op in range(1, ops + 1):
                if live and (len(live) >= MAX_LIVE_PER_THREAD or rng.random() < 0.45):
                    victim = rng.randrange(len(live))
                    live[victim], live[-1] = live[-1], live[victim]
                    pool.free(live.pop(), timer)
                else:
                    block = pool.allocate(random_request(rng), timer)
                    if block is not None:
                        live.append(block)
                        allocation_history.append((time.perf_counter() - started, block.size))
                if op % HISTORY_BATCH == 0:
                    now = time.perf_counter()
                    performance_history.append((now - started, HISTORY_BATCH / (now - batch_start)))
                    batch_start = now
                    done.increment(HISTORY_BATCH)
            done.increment(ops % HISTORY_BATCH)
        except BaseException as error:  # reported by the main thread
            errors.append(error)
            barrier.abort()
            raise

    workers = [threading.Thread(target=worker, args=(i,), name=f"pool-{i}") for i in range(threads)]
    for thread in workers:
        thread.start()
    started = time.perf_counter()
    wall = PerformanceTimer()
    wall.start()
    barrier.wait()
    total = threads * ops
    while True:
        alive = [thread for thread in workers if thread.is_alive()]
        if not alive:
            break
        alive[0].join(0.5)
        if progress:
            progress.show(done.load(), total, wall.elapsed_ms() / 1000)
    for thread in workers:
        thread.join()
    elapsed_ms = wall.elapsed_ms()
    if progress:
        progress.finish()
    if errors:
        raise errors[0]
    note(f"{total:,} operations in {elapsed_ms:,.0f} ms ({total / elapsed_ms * 1000:,.0f} operations/s, "
         f"all threads together)")

    snapshot = pool.stats.get_snapshot()
    print()
    note("LockFreeStatistics snapshot (blocks still held by the threads count as allocated)")
    units = {"bytes_allocated": " B", "bytes_reserved": " B", "peak_bytes_allocated": " B",
             "alignment_padding_bytes": " B", "average_allocation_time_ns": " ns",
             "average_deallocation_time_ns": " ns"}
    table(["figure", "value"],
          [(key, (f"{value:,.1f}" if isinstance(value, float) else
                  f"{value:,}" if isinstance(value, int) else str(value)) + units.get(key, ""))
           for key, value in snapshot.items()])
    note("bucketed = served by a free block of exactly the rounded size; fallback = split from a larger one")
    note(f"misses (no free block large enough): {pool.misses.load():,}; splits: {pool.splits.load():,}")

    print()
    note("FastRedBlackTree statistics")
    table(["figure", "value"], [(key, f"{value:,}" if isinstance(value, int) and not isinstance(value, bool)
                                 else str(value)) for key, value in pool.free_blocks.get_stats().items()])

    distribution = pool.free_blocks.get_size_distribution()
    by_class = [[0, 0] for _ in SIZE_CLASSES] + [[0, 0]]
    for size, count in distribution.items():
        slot = size_class(size) if size <= SIZE_CLASSES[-1] else len(SIZE_CLASSES)
        by_class[slot][0] += count
        by_class[slot][1] += size * count
    print()
    note(f"free block size distribution ({len(distribution):,} distinct sizes, grouped by size class)")
    labels = [class_label(i) for i in range(len(SIZE_CLASSES))] + [f"over {human_bytes(SIZE_CLASSES[-1])}"]
    table(["size class", "free blocks", "free bytes"],
          [(label, f"{n:,}", human_bytes(b)) for label, (n, b) in zip(labels, by_class)])

    print()
    if aggregator is None:
        note("allocation latency per size class: module not built: vantrel.monitoring.telemetry_counters")
    else:
        note("allocation latency per size class (CounterAggregator of PerformanceTimer readings; "
             "a thread that loses the interpreter lock mid-allocation makes the maximum)")
        rows = []
        for counter_id, stats in aggregator.get_all_stats():
            rows.append((class_label(counter_id), f"{stats['count']:,}", f"{stats['mean']:,.0f}",
                         f"{stats['std']:,.0f}", f"{stats['min']:,.0f}", f"{stats['max']:,.0f}"))
        table(["size class", "allocations", "mean ns", "std ns", "min ns", "max ns"], rows)

    ok = check_pool(pool, live_by_thread, snapshot)
    pressure = (snapshot["bytes_allocated"], snapshot["peak_bytes_allocated"])
    # Free bytes that cannot serve the largest request any more.
    free_bytes = sum(size * count for size, count in distribution.items())
    stranded = sum(size * count for size, count in distribution.items() if size < SIZE_CLASSES[-1])
    fragmentation = stranded / free_bytes if free_bytes else 0.0
    for blocks in live_by_thread:
        timer = PerformanceTimer()
        while blocks:
            pool.free(blocks.pop(), timer)
    after = pool.stats.get_snapshot()
    free_after = sum(size * count for size, count in pool.free_blocks.get_size_distribution().items())
    released = free_after == arena_bytes and after["current_allocations"] == 0 and after["bytes_allocated"] == 0
    note(f"after the threads' last blocks are freed: free {free_after:,} B of {arena_bytes:,} B, "
         f"{after['current_allocations']} allocations outstanding: {'OK' if released else 'FAILED'}")
    return {
        "ok": ok and released,
        "performance_history": sorted(performance_history),
        "allocation_history": sorted(allocation_history),
        "bytes_allocated": pressure[0],
        "peak_bytes_allocated": pressure[1],
        "fragmentation": fragmentation,
        "started": started,
    }


def check_pool(pool, live_by_thread, snapshot):
    """No block lost or handed out twice: the free and the allocated blocks
    tile the arena exactly, and the statistics agree with the blocks held."""
    free, disagreements = pool.free_list()
    held = [block for blocks in live_by_thread for block in blocks]
    free_bytes = sum(block.size for block in free)
    held_bytes = sum(block.size for block in held)
    position, overlaps, gaps = 0, 0, 0
    for block in sorted(free + held, key=lambda b: b.address):
        if block.address < position:
            overlaps += 1
        elif block.address > position:
            gaps += 1
        position = max(position, block.address + block.size)
    tiled = overlaps == 0 and gaps == 0 and position == pool.arena_bytes and disagreements == 0
    counted = snapshot["bytes_allocated"] == held_bytes and snapshot["current_allocations"] == len(held)
    balanced = free_bytes + held_bytes == pool.arena_bytes
    print()
    note("no-lost-block check")
    table(["check", "figures", "result"], [
        ("free + allocated = arena", f"{free_bytes:,} + {held_bytes:,} = {free_bytes + held_bytes:,} B "
                                     f"(arena {pool.arena_bytes:,} B)", "OK" if balanced else "FAILED"),
        ("blocks tile the arena", f"{len(free):,} free + {len(held):,} allocated blocks, "
                                  f"{overlaps} overlaps, {gaps} gaps, {disagreements} sizes misfiled",
         "OK" if tiled else "FAILED"),
        ("statistics match the blocks", f"bytes_allocated {snapshot['bytes_allocated']:,} B, "
                                        f"current_allocations {snapshot['current_allocations']:,}",
         "OK" if counted else "FAILED"),
    ], right=())
    return balanced and tiled and counted


# ----------------------------------------------------------------- adapt --

# The stream of jobs the runtime was asked to place, oldest first: reporting
# work first, then numeric work.
JOB_STREAM = ["dataframe pipeline", "model training", "dataframe pipeline",
              "numeric loop", "numeric loop", "numeric loop"]
# The orchestrator's minimum interval between two adaptations, scaled down to the tour's length.
COOL_DOWN_SECONDS = 0.05
POOLS = ["thread_pool", "process_pool", "gpu_pool"]
# Share of past switches to each pool that paid off (the orchestrator's record).
HISTORICAL_SUCCESS = {"thread_pool": 0.75, "process_pool": 0.8, "gpu_pool": 0.6}
POOL_PATTERNS = {
    "thread_pool": {"MEMORY_INTENSIVE", "SEQUENTIAL", "PANDAS_DATAFRAME", "PANDAS_GROUPBY", "MIXED"},
    "process_pool": {"CPU_INTENSIVE", "PARALLEL_FRIENDLY", "NUMPY_VECTORIZED", "SKLEARN_TRAINING",
                     "SKLEARN_INFERENCE"},
    "gpu_pool": {"GPU_SUITABLE", "GPU_COMPUTE_INTENSIVE", "GPU_MEMORY_BOUND", "NUMPY_LINALG"},
}


def adapt(caps, records, pool_run):
    section(5, "Adapt")
    policy = optional_module("vantrel.plugins.analyzer.adaptation_policy")
    if policy is None:
        return
    history = pool_run["performance_history"]
    rows = []
    degradation, degraded, trend = 0.0, False, 0.0
    if history:
        quarter = max(1, len(history) // 4)
        baseline = sum(metric for _, metric in history[:quarter]) / quarter
        window_start = history[len(history) // 2][0]
        window = [metric for t, metric in history if t >= window_start]
        degradation = max(0.0, (baseline - sum(window) / len(window)) / baseline)
        degraded = policy.detect_performance_degradation(history, baseline, 0.15, window_start)
        trend = policy.calculate_performance_trend(history, 0.0)
        rows.append(("performance degradation", f"{len(history)} throughput samples; baseline "
                     f"{baseline:,.0f} op/s, second half {degradation:.1%} below", yes_no(degraded)))
        rows.append(("performance trend", "least-squares slope of throughput / mean, clamped to [-1, 1]",
                     f"{trend:+.4f} per s"))

    prediction = policy.predict_resource_requirements(pool_run["allocation_history"], 1.0)
    rows.append(("resource prediction", f"next 1 s, from {len(pool_run['allocation_history']):,} allocations",
                 f"{prediction[0]:,} allocations, {human_bytes(prediction[1])}, confidence {prediction[2]:.2f}"))

    current, peak = pool_run["bytes_allocated"], pool_run["peak_bytes_allocated"]
    pressure_ratio = current / peak if peak else 0.0
    pressured = policy.detect_memory_pressure(float(current), float(peak), 0.8)
    rows.append(("memory pressure", f"{human_bytes(current)} in use of a {human_bytes(peak)} peak "
                 f"({pressure_ratio:.0%}; limit 80%)", yes_no(pressured)))
    fragmentation = pool_run["fragmentation"]
    fragmented = policy.detect_fragmentation_threshold(fragmentation, 0.3)
    rows.append(("fragmentation", f"share of free bytes in blocks below {human_bytes(SIZE_CLASSES[-1])}: "
                 f"{fragmentation:.2f} (limit 0.30)",
                 yes_no(fragmented)))

    changed, dominant, confidence = False, None, 0.0
    by_label = {record["label"]: record for record in records}
    if by_label:
        observations = [{"parallelization_potential": by_label[label]["parallelization_potential"],
                         "cpu_intensity": by_label[label]["scores"][0],
                         "memory_intensity": by_label[label]["scores"][1]} for label in JOB_STREAM]
        changed, d_parallel, d_cpu, d_memory = policy.detect_workload_characteristics_change(observations, 0.3)
        rows.append(("workload change", f"last 3 jobs against the 3 before: parallel {d_parallel:.2f}, "
                     f"cpu {d_cpu:.2f}, memory {d_memory:.2f} (limit 0.30)", yes_no(changed)))
        patterns = [by_label[label]["pattern"] for label in JOB_STREAM]
        dominant = policy.detect_dominant_pattern(patterns, 5)
        confidence = patterns[-5:].count(dominant) / len(patterns[-5:])
        rows.append(("dominant pattern", "most frequent of the last 5 jobs", f"{dominant} ({confidence:.0%})"))
    else:
        rows.append(("workload change", "no classification (task classifier not built)", "-"))

    urgency = policy.calculate_adaptation_urgency(degradation, pressure_ratio, fragmentation, changed)
    rows.append(("adaptation urgency", "0.4 degradation + 0.3 pressure + 0.15 fragmentation + 0.15 change",
                 f"{urgency:.2f}"))
    note(f"job stream, oldest first: {', '.join(JOB_STREAM)}")
    table(["question", "figures", "answer"], rows, right=())

    if dominant is None:
        return
    cores = caps.get("physical_cores", 1)
    has_gpu = bool(caps.get("has_gpu"))
    scores = {}
    for pool in POOLS:
        workload_fit = 0.9 if dominant in POOL_PATTERNS[pool] else 0.3
        memory_fit = (1.0 - pressure_ratio * 0.5) if pool != "gpu_pool" else (0.8 if has_gpu else 0.0)
        thread_fit = {"thread_pool": 1.0, "process_pool": min(1.0, cores / 4),
                      "gpu_pool": 1.0 if has_gpu else 0.0}[pool]
        scores[pool] = (workload_fit, memory_fit, thread_fit, HISTORICAL_SUCCESS[pool],
                        policy.score_pool_recommendation(workload_fit, memory_fit, thread_fit,
                                                         HISTORICAL_SUCCESS[pool]))
    print()
    note(f"candidate pools for {dominant} ({cores} CPUs{', a GPU' if has_gpu else ', no GPU'})")
    table(["pool", "workload fit", "memory fit", "thread fit", "past success", "score"],
          [(pool, *(f"{v:.2f}" for v in values)) for pool, values in scores.items()])
    current_pool = "thread_pool"
    recommended = max(POOLS, key=lambda pool: scores[pool][4])
    trigger = 1 if degraded else 2 if pressured else 3 if changed else 0
    beneficial = policy.is_adaptation_beneficial(current_pool, recommended, scores[recommended][4], confidence,
                                                 scores[current_pool][4], trigger)
    since = time.perf_counter() - pool_run["started"]
    skip = policy.should_skip_adaptation(pool_run["started"], time.perf_counter(), COOL_DOWN_SECONDS)
    print()
    table(["decision", "figures", "answer"], [
        ("switch beneficial", f"{current_pool} -> {recommended}: score {scores[recommended][4]:.2f} vs "
                              f"{scores[current_pool][4]:.2f} x 1.1, confidence {confidence:.2f} (min 0.60), "
                              f"trigger {trigger}", yes_no(beneficial)),
        ("cool-down", f"last placement {since:.2f} s ago (when the pool started), minimum interval "
                      f"{COOL_DOWN_SECONDS} s", "wait" if skip else "clear"),
        ("switch pools", f"{current_pool} -> {recommended}" if beneficial and not skip else f"stay on {current_pool}",
         yes_no(beneficial and not skip)),
    ], right=())


def yes_no(flag):
    return "yes" if flag else "no"


# ------------------------------------------------------------------ main --

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true",
                        help="a larger run (more threads and operations), as VANTREL_TOUR_SCALE=large")
    parser.add_argument("--threads", type=int, help="pool threads (default 4, large 8)")
    parser.add_argument("--ops", type=int, help="operations per thread (default 10000, large 200000)")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args(argv)
    scale = "large" if args.large else os.environ.get("VANTREL_TOUR_SCALE", "small").strip().lower() or "small"
    if scale not in SCALES:
        parser.error(f"VANTREL_TOUR_SCALE must be one of {', '.join(SCALES)}, not {scale!r}")
    threads, ops, arena = SCALES[scale]
    threads = args.threads if args.threads is not None else threads
    ops = args.ops if args.ops is not None else ops
    if threads < 1 or ops < 1:
        parser.error("--threads and --ops must be at least 1")

    tour_timer = PerformanceTimer()
    tour_timer.start()
    print(f"vantrel tour: Python {sys.version.split()[0]} on {sys.platform}, scale {scale} "
          f"({threads} threads x {ops:,} operations)")
    caps = probe()
    records = classify(caps)
    plan(caps)
    long_run = scale == "large" or threads * ops > 100_000
    pool_run = run_pool(threads, ops, arena, args.seed, progress=Progress() if long_run else None)
    adapt(caps, records, pool_run)
    print()
    verdict = "all pool checks passed" if pool_run["ok"] else "POOL CHECK FAILED"
    print(f"tour finished in {tour_timer.elapsed_ms() / 1000:.2f} s: {verdict}")
    return 0 if pool_run["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
