"""FastRedBlackTree's calls as single atomic steps when threads run in
parallel (a free-threaded interpreter with the GIL off). Threads race on one
tree and the results are exact: an insertion counted and sampled together,
an assignment to read_lock_acquisitions never undone by a reading operation,
the figures read without the tree's lock consistent with the writers, blocks
released exactly once. The tree's Python-visible lock keeps its meaning: a
caller holding it still gets the calls that do not take it, and no thread
waits on another for good. With a GIL these hold all the same (each call then
runs alone), and the import test is skipped."""

import sys
import sysconfig
import threading

import pytest
from thread_runner import run_threads

from support import run_python
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 4
ROUNDS = 10_000  # per thread

pytestmark = pytest.mark.usefixtures("frequent_switches")


def finishing(action, seconds=60):
    """Runs `action` in a thread and returns its result; a thread still
    waiting after `seconds` fails the test instead of hanging it."""
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(action()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "threads waiting on each other for good"
    return outcome[0]


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build has a GIL to keep off")
def test_import_keeps_the_gil_off_without_a_warning():
    done = run_python("""
        import sys
        import vantrel.memory.block_index
        print(sys._is_gil_enabled())
    """, env={"PYTHON_GIL": None})
    assert (done.stdout.split(), done.stderr) == (["False"], "")


# --------------------------------------------------------- insertions --

@pytest.mark.parametrize("clearing", [False, True], ids=["inserting", "inserting-and-clearing"])
def test_an_insertion_is_counted_and_sampled_in_one_step(clearing):
    # Every third insertion since construction or the last clear is sampled:
    # the operation counter and the counts move together in one call, so any
    # snapshot has sampled_operations == total_insertions // 3. A clear in
    # between swaps the counters an insertion is sampling on.
    tree = FastRedBlackTree(sample_rate=3)
    done = []

    def inserter(index):
        for i in range(ROUNDS):
            size = (i * 7 + index) % 64
            tree.insert(size, MemoryBlock(index * ROUNDS + i, size))
            if i % 2:
                tree.remove_ge(size)
        done.append(index)

    def checker():
        checks = 0
        while len(done) < THREADS - 1:
            stats = tree.get_stats()
            assert stats["sampled_operations"] == stats["total_insertions"] // 3, stats
            assert stats["total_blocks"] == stats["node_count"]
            checks += 1
            if clearing and checks % 20 == 0:
                tree.clear()
        return checks

    run_threads(lambda index: inserter(index) if index else checker(), THREADS)
    stats = tree.get_stats()
    assert stats["sampled_operations"] == stats["total_insertions"] // 3
    if not clearing:
        assert stats["total_insertions"] == (THREADS - 1) * ROUNDS
    tree._check_invariants()


# ------------------------------------------------- figures read unlocked --

def test_an_assignment_to_read_lock_acquisitions_is_never_lost():
    # Reading operations count on the same figure that an assignment sets;
    # counting after the assignment can only raise it.
    tree = FastRedBlackTree()
    for size in range(0, 64, 4):
        tree.insert(size, MemoryBlock(size, size))
    step = 10**12
    done = []

    def reader():
        for i in range(ROUNDS):
            tree.find_best_fit(i % 64)
            tree.find_all_exact(i % 64)
        done.append(True)

    def assigner():
        assigned = 0
        while not done:
            assigned += step
            tree.read_lock_acquisitions = assigned
            assert tree.read_lock_acquisitions >= assigned
        return assigned

    results = run_threads(lambda index: (reader, assigner)[index](), 2)
    assert results[1] <= tree.read_lock_acquisitions <= results[1] + 2 * ROUNDS


def test_size_length_truth_and_repr_beside_writers():
    # Writers put in and take back one block each, so the tree holds
    # between `base` and `base + writers` blocks at any moment.
    tree = FastRedBlackTree()
    base = 50
    for i in range(base):
        tree.insert(10_000 + i, MemoryBlock(i, 10_000 + i))
    writers = THREADS - 1
    done = []

    def writer(index):
        for i in range(ROUNDS):
            block = MemoryBlock(10**6 + index * ROUNDS + i, index)
            tree.insert(index, block)
            assert tree.remove_ge(index) == (index, block)
        done.append(index)

    def reader():
        reads = 0
        while len(done) < writers:
            for count in (tree.size(), len(tree), int(repr(tree).split("=")[1].split(",")[0])):
                assert base <= count <= base + writers
            assert tree
            reads += 1
        return reads

    run_threads(lambda index: writer(index) if index else reader(), THREADS)
    assert tree.size() == len(tree) == base and repr(tree) == f"FastRedBlackTree(blocks={base}, native=True)"
    tree._check_invariants()


# --------------------------------------------------------- references --

class Block:
    """A block compared by Python code (its own __eq__), equal to any Block
    of the same key."""

    def __init__(self, key):
        self.key = key

    def __eq__(self, other):
        return isinstance(other, Block) and other.key == self.key

    __hash__ = object.__hash__


def test_blocks_shared_by_threads_are_released_once():
    tree = FastRedBlackTree(sample_rate=1)
    shared, compared = MemoryBlock(1, 32), Block("k")
    before = sys.getrefcount(shared), sys.getrefcount(compared)

    def work(index):
        for i in range(ROUNDS // 5):
            tree.insert(32, shared)
            tree.insert(48, compared)
            assert tree.find_best_fit(40) is not None
            assert tree.delete(48, Block("k")) is True
            assert tree.remove_ge(32)[1] is not None
        return index

    run_threads(work, THREADS)
    assert len(tree) == 0
    assert (sys.getrefcount(shared), sys.getrefcount(compared)) == before
    stats = tree.get_stats()
    assert stats["total_insertions"] == stats["sampled_operations"] == 2 * THREADS * (ROUNDS // 5)


# ------------------------------------------------ the Python-visible lock --

def test_a_caller_holding_the_write_lock_still_gets_the_calls_that_do_not_take_it():
    # A thread waiting for the write lock inside insert must not keep the
    # lock's holder out of size(), len(), bool(), repr() and
    # read_lock_acquisitions; once the holder lets go, the insert completes.
    tree = FastRedBlackTree()
    tree.insert(8, MemoryBlock(0, 8))
    lock = tree.get_write_lock()
    started = threading.Event()

    def insert_behind_the_lock():
        started.set()
        return tree.insert(16, MemoryBlock(1, 16))

    def hold_the_lock():
        with lock:
            waiting = threading.Thread(target=insert_behind_the_lock)
            waiting.start()
            started.wait()
            waiting.join(0.05)  # most likely waiting for the lock by now
            seen = (tree.size(), len(tree), bool(tree), repr(tree), tree.read_lock_acquisitions)
            tree.read_lock_acquisitions = 3
            assert tree.get_write_lock() is lock
        waiting.join()
        return seen

    size, length, truth, text, reads = finishing(hold_the_lock)
    assert (size, length, truth, text, reads) == (1, 1, True, "FastRedBlackTree(blocks=1, native=True)", 0)
    assert tree.size() == 2 and tree.read_lock_acquisitions == 3


def test_threads_using_the_write_lock_and_the_operations_all_finish():
    # Some threads hold the write lock and read the unlocked figures inside
    # it, others run every operation: nobody waits for good, and the blocks
    # and counts add up.
    tree = FastRedBlackTree(sample_rate=2)
    lock = tree.get_write_lock()

    def holder():
        for _ in range(ROUNDS // 5):
            with lock:
                assert len(tree) == tree.size() >= 0
                tree.read_lock_acquisitions = tree.read_lock_acquisitions
        return 0

    def operator(index):
        kept = 0
        for i in range(ROUNDS // 5):
            size = (index * 13 + i) % 40
            tree.insert(size, MemoryBlock(index * ROUNDS + i, size))
            tree.find_best_fit(size)
            if i % 3 == 0:
                assert tree.delete(size, MemoryBlock(index * ROUNDS + i, size)) is True
            else:
                kept += 1
        return kept

    kept = finishing(lambda: run_threads(lambda index: operator(index) if index % 2 else holder(), THREADS))
    assert len(tree) == sum(kept)
    stats = tree.get_stats()
    assert stats["total_blocks"] == stats["node_count"] == len(tree)
    assert stats["sampled_operations"] == stats["total_insertions"] // 2
    tree._check_invariants()
