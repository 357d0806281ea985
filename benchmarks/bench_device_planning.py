"""Call costs of vantrel.gpu.device_planning next to their peers, measured in
one run: every constant-work function against the floor of a trivial C call
(math.copysign(1.0, 2.0)), and compute_chunk_shapes against a straightforward
pure-Python implementation of the same rule.

Run: python benchmarks/bench_device_planning.py [--quick] [--json PATH]
"""

import math
import operator
import sys

import harness
from vantrel.gpu import device_planning as dp

MODULE = "vantrel.gpu.device_planning"
FLOOR = "math.copysign(1.0, 2.0)"


def python_compute_chunk_shapes(shape, element_size, max_chunk_bytes):
    """The chunking rule written plainly in Python, as a caller might."""
    dims = tuple(operator.index(d) for d in shape)
    if 0 in dims:
        return [dims]
    row_bytes = element_size * math.prod(dims[1:])
    rows_per_chunk = 1 if row_bytes > max_chunk_bytes else max(1, max_chunk_bytes // row_bytes)
    if -(-dims[0] // rows_per_chunk) > 1000000:
        raise ValueError("too many chunks")
    rest = dims[1:]
    chunks = []
    remaining = dims[0]
    while remaining > 0:
        rows = min(rows_per_chunk, remaining)
        chunks.append((rows,) + rest)
        remaining -= rows
    return chunks


# (label, statement) of each constant-work call, held to 2x the floor.
CONSTANT_WORK = [
    ("estimate_allocation_bytes 3-d", "dp.estimate_allocation_bytes((512, 256, 64), 4)"),
    ("estimate_allocation_bytes 3-d + overhead",
     "dp.estimate_allocation_bytes((512, 256, 64), 4, 1.25)"),
    ("calculate_safe_limit", "dp.calculate_safe_limit(8589934592, 0.2)"),
    ("decide_allocation_strategy fits",
     "dp.decide_allocation_strategy(1048576, 8589934592, 0.2, True)"),
    ("decide_allocation_strategy host", "dp.decide_allocation_strategy(10**10, 8589934592, 0.2, False)"),
    ("calculate_optimal_chunks", "dp.calculate_optimal_chunks(10**11, 8589934592, 0.2)"),
    ("calculate_memory_pressure", "dp.calculate_memory_pressure(6442450944, 8589934592)"),
    ("recommend_headroom", "dp.recommend_headroom(0.7)"),
    ("is_oom_error (match)",
     "dp.is_oom_error('CUDA out of memory. Tried to allocate 2.00 GiB', 'RuntimeError')"),
    ("is_oom_error (no match)", "dp.is_oom_error('index 7 is out of bounds for axis 0', 'IndexError')"),
    ("is_chunkable_operation", "dp.is_chunkable_operation('random.randn')"),
    ("score_gpu_suitability", "dp.score_gpu_suitability(10**9, 'matmul', 8589934592, 0.2)"),
]
CASES = [harness.Case(label, stmt, FLOOR, FLOOR, harness.X_FLOOR, 2.0) for label, stmt in CONSTANT_WORK] + [
    harness.Case("decide_allocation_strategy chunked", "dp.decide_allocation_strategy(10**11, 8589934592, 0.2, True)",
                 FLOOR, FLOOR, harness.X_FLOOR, 4.0),
    harness.Case("compute_chunk_shapes, 1000 chunks", "dp.compute_chunk_shapes((10000, 64), 8, 5120)",
                 "pure-Python compute_chunk_shapes", "python_compute_chunk_shapes((10000, 64), 8, 5120)",
                 harness.SPEEDUP, 5.0),
]


def main():
    options = harness.command_line(__doc__)
    assert dp.compute_chunk_shapes((10000, 64), 8, 5120) == \
        python_compute_chunk_shapes((10000, 64), 8, 5120)
    assert len(dp.compute_chunk_shapes((10000, 64), 8, 5120)) == 1000
    rows, cost = harness.measure_cases(MODULE, CASES, globals(), options.quick, budget=0.01, rounds=15)
    return harness.finish(rows, options, f"{harness.python_label()}; floor {FLOOR}: {cost[FLOOR]:.1f} ns")


if __name__ == "__main__":
    sys.exit(main())
