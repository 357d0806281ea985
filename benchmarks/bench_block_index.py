"""Best-fit block index: FastRedBlackTree against two sortedcontainers peers.

    python benchmarks/bench_block_index.py [--quick] [--json PATH] [--processes N]
                                           [--blocks 10000 1000000] [--ops 20000] [--granularity 16]

Each peer is what a Python developer would write for the same job, guarded by
a threading.Lock as the tree is: a SortedList of (size, sequence, block)
tuples, and a SortedDict mapping each size to a list of its blocks. Every
structure is filled with the same blocks of mixed sizes, then a sample of
operations is timed per structure (best of a few repeats, the state restored
between repeats). The last column is the tree's speed-up over the faster peer.
Native memory per stored block is measured with tracemalloc, which sees the
interpreter's allocator, for the timed sizes and for trees of 1 and 100 blocks.

Memory speed on a shared machine varies from minute to minute: --processes N
runs the whole measurement in N fresh interpreters, one after the other, and
reports the median of each figure with its spread (lowest to highest).
--quick times a quarter of the operations.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc

try:
    import vantrel  # noqa: F401
except ImportError:  # run from a checkout with modules built in place
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from sortedcontainers import SortedDict, SortedList

import harness

from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock

MODULE = "vantrel.memory.block_index"
# remove_ge + insert: at least this many times faster than the faster peer.
PAIR_TARGETS = {10_000: 10.0, 1_000_000: 6.0}
MEMORY_LIMIT = 52  # native bytes per stored block, at the timed sizes
MEMORY_ONLY_SIZES = (1, 100)
REPEATS = 3
PAIR_ROUNDS = 12
OPERATIONS = ("insert", "remove_ge", "find_best_fit", "delete", "pair")
LABELS = {"pair": "remove_ge + insert"}


class SortedListIndex:
    def __init__(self, items=()):
        self._lock = threading.Lock()
        self._seq = 0
        self._items = SortedList()
        self.bulk_load(items)

    def bulk_load(self, items):
        with self._lock:
            start = self._seq
            self._items.update((size, start + i, block) for i, (size, block) in enumerate(items))
            self._seq += len(items)

    def insert(self, size, block):
        with self._lock:
            self._seq += 1
            self._items.add((size, self._seq, block))
        return True

    def find_best_fit(self, size):
        with self._lock:
            i = self._items.bisect_left((size,))
            return self._items[i][2] if i < len(self._items) else None

    def remove_ge(self, size):
        with self._lock:
            i = self._items.bisect_left((size,))
            if i == len(self._items):
                return (None, None)
            found, _, block = self._items.pop(i)
            return (found, block)

    def delete(self, size, block):
        with self._lock:
            items = self._items
            i = items.bisect_left((size,))
            while i < len(items) and items[i][0] == size:
                if items[i][2] == block:
                    del items[i]
                    return True
                i += 1
            return False


class SortedDictIndex:
    def __init__(self, items=()):
        self._lock = threading.Lock()
        grouped = {}
        for size, block in items:
            grouped.setdefault(size, []).append(block)
        self._by_size = SortedDict(grouped)

    def insert(self, size, block):
        with self._lock:
            blocks = self._by_size.get(size)
            if blocks is None:
                self._by_size[size] = [block]
            else:
                blocks.append(block)
        return True

    def find_best_fit(self, size):
        with self._lock:
            i = self._by_size.bisect_left(size)
            if i == len(self._by_size):
                return None
            return self._by_size.peekitem(i)[1][-1]

    def remove_ge(self, size):
        with self._lock:
            i = self._by_size.bisect_left(size)
            if i == len(self._by_size):
                return (None, None)
            found, blocks = self._by_size.peekitem(i)
            block = blocks.pop()
            if not blocks:
                del self._by_size[found]
            return (found, block)

    def delete(self, size, block):
        with self._lock:
            blocks = self._by_size.get(size)
            if blocks is None:
                return False
            for i, stored in enumerate(blocks):
                if stored == block:
                    del blocks[i]
                    if not blocks:
                        del self._by_size[size]
                    return True
            return False


GRANULARITY = 16  # bytes; --granularity


def mixed_size(rng):
    """Any multiple of GRANULARITY up to 1 MiB. With the default 16 bytes that
    is 65 536 distinct sizes, so a large index holds both many distinct sizes
    and same-size runs (about 15 blocks a size at 1 000 000 blocks). Coarser
    granularity means fewer distinct sizes and longer runs, which makes every
    peer's delete-by-value a linear scan."""
    return GRANULARITY * rng.randrange(1, (1 << 20) // GRANULARITY + 1)


def make_blocks(count, rng, first_address=0):
    return [(size, MemoryBlock(first_address + i, size))
            for i, size in enumerate(mixed_size(rng) for _ in range(count))]


def build_tree(items):
    tree = FastRedBlackTree()
    insert = tree.insert
    for size, block in items:
        insert(size, block)
    return tree


def per_op_ns(action, count):
    start = time.perf_counter_ns()
    action()
    return (time.perf_counter_ns() - start) / count


def measure(structures, rng, ops, first_address):
    """Per-operation nanoseconds for each structure; leaves each as it found it.

    The structures take turns within every repeat, on the same blocks and
    probes, so that a slow spell of a shared machine hits all of them alike
    rather than one; each figure is the best of its repeats."""
    results = {name: {op: float("inf") for op in OPERATIONS} for name in structures}

    def record(name, op, ns):
        results[name][op] = min(results[name][op], ns)

    for repeat in range(REPEATS):
        fresh = make_blocks(ops, rng, first_address + repeat * ops)
        # Each phase gets its own probes, so none walks paths that an earlier
        # phase has just brought into the cache.
        find_probes, remove_probes = ([mixed_size(rng) for _ in range(ops)] for _ in range(2))
        doomed = fresh[:]
        rng.shuffle(doomed)
        for name, index in structures.items():
            insert, delete, remove_ge, find = index.insert, index.delete, index.remove_ge, index.find_best_fit

            def do_inserts():
                for size, block in fresh:
                    insert(size, block)

            def do_deletes():
                for size, block in doomed:
                    delete(size, block)

            def do_finds():
                for size in find_probes:
                    find(size)

            taken = []

            def do_removes():
                append = taken.append
                for size in remove_probes:
                    append(remove_ge(size))

            record(name, "insert", per_op_ns(do_inserts, ops))
            record(name, "delete", per_op_ns(do_deletes, ops))
            record(name, "find_best_fit", per_op_ns(do_finds, ops))
            record(name, "remove_ge", per_op_ns(do_removes, ops))
            for size, block in taken:
                if block is not None:
                    insert(size, block)
    # remove_ge + insert leaves the contents as they were, so it is cheap to
    # repeat: more, shorter turns, each after an untimed warm-up on other
    # probes (the structure before it has pushed this one out of the caches).
    pair_ops = max(ops // 4, 1)
    for _ in range(PAIR_ROUNDS):
        warm_probes, pair_probes = ([mixed_size(rng) for _ in range(pair_ops)] for _ in range(2))
        for name, index in structures.items():
            insert, remove_ge = index.insert, index.remove_ge

            def pairs(probes):
                def run():
                    for size in probes:
                        found, block = remove_ge(size)
                        if block is not None:
                            insert(found, block)
                return run

            pairs(warm_probes)()
            record(name, "pair", per_op_ns(pairs(pair_probes), pair_ops))
    return results


def native_bytes_per_block(items):
    """Memory the tree allocates per stored block, the empty tree excluded."""
    tree = FastRedBlackTree()
    insert = tree.insert
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for size, block in items:
            insert(size, block)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert len(tree) == len(items)
    return (after - before) / len(items)


def measure_count(count, ops, seed):
    """Timings of every structure and the tree's bytes per block, for one size."""
    rng = random.Random(seed)
    items = make_blocks(count, rng)
    structures = {
        "FastRedBlackTree": build_tree(items),
        "SortedList(tuples)": SortedListIndex(items),
        "SortedDict(lists)": SortedDictIndex(items),
    }
    timings = measure(structures, random.Random(seed + 1), ops, first_address=count)
    assert len(structures["FastRedBlackTree"]) == count, "the tree changed size during the run"
    del structures
    return {"timings": timings, "bytes_per_block": native_bytes_per_block(items)}


def measure_all(counts, ops, seed):
    """One process's figures: {count: timings and bytes} plus the small trees."""
    results = {str(count): measure_count(count, ops, seed) for count in counts}
    rng = random.Random(seed)
    results["small"] = {str(n): native_bytes_per_block(make_blocks(n, rng)) for n in MEMORY_ONLY_SIZES}
    return results


def target_for(count):
    return PAIR_TARGETS.get(count, min(PAIR_TARGETS.values()))


def summarise(runs, counts):
    """Prints the tables (medians and spread over `runs`) and returns the JSON rows."""
    rows = []
    peers = ("SortedList(tuples)", "SortedDict(lists)")
    processes = len(runs)
    med = statistics.median
    for count in counts:
        key = str(count)
        print(f"\n{count:,} stored blocks; per operation: best of {REPEATS} repeats in a process"
              f" ({PAIR_ROUNDS} for remove_ge + insert), structures in turns,"
              f" median of {processes} process{'es' if processes > 1 else ''} [lowest - highest]")
        header = (f"{'operation':<20}{'FastRedBlackTree':>28}{peers[0]:>28}{peers[1]:>28}"
                  f"{'vs faster peer':>28}")
        print(header)
        print("-" * len(header))
        for op in OPERATIONS:
            def series(name):
                return [run[key]["timings"][name][op] for run in runs]

            ours = series("FastRedBlackTree")
            # Each process compares with the faster peer of that same run.
            ratios = [min(run[key]["timings"][p][op] for p in peers) / run[key]["timings"]["FastRedBlackTree"][op]
                      for run in runs]

            def cell(values, unit=" us", scale=1000):
                return (f"{med(values) / scale:.3f}{unit} [{min(values) / scale:.3f}-{max(values) / scale:.3f}]")

            line = f"{LABELS.get(op, op):<20}{cell(ours):>28}"
            line += "".join(f"{cell(series(p)):>28}" for p in peers)
            line += f"{cell(ratios, 'x', 1):>28}"
            print(line)
            peer_medians = {p: med(series(p)) for p in peers}
            faster = min(peer_medians, key=peer_medians.get)
            rows.append(harness.against_peer(MODULE, f"{LABELS.get(op, op)} ({count} blocks)", med(ours), faster,
                                       peer_medians[faster], target_for(count) if op == "pair" else None,
                                       spread={"ns": [min(ours), max(ours)], "ratio": [min(ratios), max(ratios)]},
                                       ratio=med(ratios), processes=processes))
    for count in counts:
        rows.append(memory_row(count, med(run[str(count)]["bytes_per_block"] for run in runs), True))
    for n in MEMORY_ONLY_SIZES:
        rows.append(memory_row(n, med(run["small"][str(n)] for run in runs), False))
    return rows


def memory_row(count, per_block, judged):
    """Native bytes per block (tracemalloc); judged against MEMORY_LIMIT at
    the timed sizes."""
    return harness.figure(MODULE, f"native bytes per block ({count} blocks)", bytes=per_block,
                          target=f"<= {MEMORY_LIMIT} B" if judged else None,
                          met=per_block <= MEMORY_LIMIT if judged else None)


def in_fresh_processes(args, processes):
    """Runs the measurement in `processes` fresh interpreters, one at a time."""
    runs = []
    for i in range(processes):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "run.json")
            command = [sys.executable, os.path.abspath(__file__), "--raw", out, "--ops", str(args.ops),
                       "--seed", str(args.seed), "--granularity", str(args.granularity),
                       "--blocks", *map(str, args.blocks)]
            subprocess.run(command, check=True)
            with open(out) as f:
                runs.append(json.load(f))
        print(f"process {i + 1}/{processes} done", file=sys.stderr)
    return runs


def own_options(parser):
    parser.add_argument("--blocks", type=int, nargs="+", default=[10_000, 1_000_000])
    parser.add_argument("--ops", type=int, default=20_000, help="timed operations per kind")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--granularity", type=int, default=GRANULARITY, help="block sizes are multiples of this")
    parser.add_argument("--raw", metavar="PATH", help=argparse.SUPPRESS)  # one process's figures


def main():
    global GRANULARITY
    args = harness.command_line(__doc__, processes=True, setup=own_options)
    GRANULARITY = args.granularity
    if args.quick:
        args.ops = max(1, args.ops // 4)
    if args.raw:
        with open(args.raw, "w") as f:
            json.dump(measure_all(args.blocks, args.ops, args.seed), f)
        return 0
    print(f"{harness.python_label()}; block sizes: multiples of {args.granularity} bytes up to 1 MiB")
    if args.processes > 1:
        runs = in_fresh_processes(args, args.processes)
    else:
        runs = [json.loads(json.dumps(measure_all(args.blocks, args.ops, args.seed)))]
    return harness.finish(summarise(runs, args.blocks), args, "")


if __name__ == "__main__":
    sys.exit(main())
