"""FastRedBlackTree's node memory: slabs from the interpreter's allocator,
seen by tracemalloc, given back when a tree empties, clean failure when
memory runs out; and the tree's lock, taken by every operation."""

import gc
import threading
import tracemalloc

import pytest

from support import references
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock

NODE_BYTES = 48
# The smallest slab: a 48-byte head and four nodes. What stays traced below it
# is the test's own locals, not node memory.
SMALLEST_SLAB = 5 * NODE_BYTES
REAL_LOCK = threading.Lock


def traced_now():
    """Bytes traced now, after a full collection has emptied the interpreter's
    free lists: from 3.14 on the int objects a test freed wait in one (up to
    a hundred, all allocated in the traced window), and they are not node
    memory. The collection cannot reach a slab: slabs are not objects, and
    a tree under test is alive."""
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


@pytest.fixture
def traced():
    """Bytes the interpreter's allocator holds, measured from the start of the test."""
    tracemalloc.start()
    start = traced_now()
    yield lambda: traced_now() - start
    tracemalloc.stop()


# Out of memory -----------------------------------------------------------------


def first_tree_node(tree):
    return 3, []  # an empty tree: the tree-node arena has no slab yet


def first_chain_member(tree):
    tree.insert(3, MemoryBlock(0, 3))  # one tree node, no chain member yet
    return 3, [3]


@pytest.mark.parametrize("prepare", [first_tree_node, first_chain_member])
def test_out_of_memory_on_a_new_slab_links_nothing(prepare):
    testcapi = pytest.importorskip("_testcapi")
    block = MemoryBlock(1, 3)
    outcomes = []
    for failing in range(40):
        tree = FastRedBlackTree(sample_rate=1)
        size, before = prepare(tree)
        inserted = len(before)
        start = references(block)
        try:
            testcapi.set_nomemory(failing, failing + 1)  # only that one allocation fails
            tree.insert(size, block)
        except MemoryError as exc:
            testcapi.remove_mem_hooks()
            outcomes.append(str(exc))
            assert references(block) == start
            stats = tree.get_stats()
            assert (len(tree), stats["total_insertions"], stats["total_blocks"]) == (inserted, inserted, inserted)
            assert stats["sampled_operations"] == inserted
            assert tree.get_write_lock().locked() is False
            assert [b.address for b in tree.find_all_exact(size)] == [0] * inserted
        else:
            testcapi.remove_mem_hooks()
            assert tree.find_all_exact(size)[-1] is block and len(tree) == inserted + 1
            break
    assert "Failed to allocate RB node" in outcomes
    # The tree is usable afterwards: the failed slab left no trace.
    tree = FastRedBlackTree()
    prepare(tree)
    tree.insert(size, block)
    assert tree.find_all_exact(size)[-1] is block


# Slabs -----------------------------------------------------------------------------


def fill(tree, count, distinct):
    for i in range(count):
        tree.insert(16 * (i % distinct + 1), MemoryBlock(i, 16 * (i % distinct + 1)))


@pytest.mark.parametrize("empty", ["remove_ge", "delete", "clear"])
def test_emptied_tree_gives_every_slab_back(traced, empty):
    tree = FastRedBlackTree(sample_rate=0)
    baseline = traced()
    fill(tree, 5000, 700)  # 700 tree nodes, 4300 chain members
    assert traced() - baseline >= 5000 * NODE_BYTES
    if empty == "remove_ge":
        while tree:
            tree.remove_ge(0)
    elif empty == "delete":
        for i in reversed(range(5000)):
            size = 16 * (i % 700 + 1)
            assert tree.delete(size, MemoryBlock(i, size))
    else:
        tree.clear()
    assert len(tree) == 0
    assert traced() - baseline < SMALLEST_SLAB


def test_memory_per_block_stays_near_one_node(traced):
    tree = FastRedBlackTree(sample_rate=0)
    blocks = [MemoryBlock(i, 16 * (i % 3000 + 1)) for i in range(20_000)]
    baseline = traced()
    for block in blocks:
        tree.insert(block.size, block)
    per_block = (traced() - baseline) / len(blocks)
    assert NODE_BYTES <= per_block <= 52


def test_freed_node_memory_is_reused_before_new_memory(traced):
    tree = FastRedBlackTree(sample_rate=0)
    fill(tree, 2000, 300)
    held = traced()
    for round_ in range(3000):
        size, block = tree.remove_ge(16 * (round_ % 400))
        if block is not None:
            tree.insert(size, block)
        tree.insert(8, MemoryBlock(-1, 8))
        tree.remove_ge(8)
    assert len(tree) == 2000
    assert traced() - held < SMALLEST_SLAB


def test_destroying_a_filled_tree_gives_every_slab_back(traced):
    for round_ in range(2):  # the first round warms the interpreter's own caches
        baseline = traced()
        tree = FastRedBlackTree(sample_rate=0)
        fill(tree, 3000, 500)
        del tree
    assert traced() - baseline < SMALLEST_SLAB


# The lock ----------------------------------------------------------------------------

OPERATIONS = {
    "insert": lambda t: t.insert(32, MemoryBlock(9, 32)),
    "find_best_fit": lambda t: t.find_best_fit(10),
    "find_all_exact": lambda t: t.find_all_exact(16),
    "delete": lambda t: t.delete(16, MemoryBlock(0, 16)),
    "remove_ge": lambda t: t.remove_ge(10),
    "clear": lambda t: t.clear(),
    "get_stats": lambda t: t.get_stats(),
    "get_size_distribution": lambda t: t.get_size_distribution(),
    "reset_circuit_breaker": lambda t: t.reset_circuit_breaker(),
}


def small_tree():
    tree = FastRedBlackTree()
    for i, size in enumerate((16, 16, 48)):
        tree.insert(size, MemoryBlock(i, size))
    return tree


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_thread_holding_the_lock_blocks_every_operation(operation):
    tree = small_tree()
    done = threading.Event()
    worker = threading.Thread(target=lambda: (OPERATIONS[operation](tree), done.set()))
    with tree.get_write_lock():
        worker.start()
        assert not done.wait(0.2), f"{operation} ran while another thread held the tree's lock"
    worker.join(10)
    assert done.is_set()


class RecordingLock:
    """Stands in for threading.Lock and logs every acquire and release."""

    log = []

    def __init__(self):
        self._lock = REAL_LOCK()

    def acquire(self, *args, **kwargs):
        RecordingLock.log.append("acquire")
        return self._lock.acquire(*args, **kwargs)

    def release(self):
        RecordingLock.log.append("release")
        self._lock.release()

    def locked(self):
        return self._lock.locked()


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_replaced_lock_sees_every_acquire_and_release(monkeypatch, operation):
    monkeypatch.setattr(threading, "Lock", RecordingLock)
    tree = small_tree()
    assert isinstance(tree.get_write_lock(), RecordingLock)
    for _ in range(3):
        RecordingLock.log.clear()
        OPERATIONS[operation](tree)
        # delete takes the lock to look and, after comparing, again to unlink or look further
        taken = len(RecordingLock.log) // 2 if operation == "delete" else 1
        assert RecordingLock.log == ["acquire", "release"] * taken and taken >= 1
    RecordingLock.log.clear()
    for _ in range(5):  # a following insert of the size just removed takes the lock too
        size, block = tree.remove_ge(0)
        if block is not None:
            tree.insert(size, block)
    assert RecordingLock.log == ["acquire", "release"] * (10 if len(tree) else 5)


class Plain:
    """A block with the interpreter's own equality: identity."""


@pytest.mark.parametrize(
    ("make_block", "rounds"),
    [
        (Plain, 1),  # decided by identity under the lock
        (lambda: MemoryBlock(1, 64), 2),  # compared by its __eq__ between two rounds
    ],
)
def test_delete_takes_the_lock_once_for_blocks_compared_by_identity(monkeypatch, make_block, rounds):
    monkeypatch.setattr(threading, "Lock", RecordingLock)
    tree = FastRedBlackTree()
    block = make_block()
    tree.insert(64, block)
    RecordingLock.log.clear()
    assert tree.delete(64, block) is True
    assert RecordingLock.log == ["acquire", "release"] * rounds
    assert len(tree) == 0 and tree.get_stats()["total_deletions"] == 1
