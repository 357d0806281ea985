"""FastRedBlackTree called back from Python code that the tree itself runs:
block comparisons, replaced counters, collections started inside them, and
len() of subclasses. No such code runs while the tree's lock is held, so it
may use the same tree freely; results, chain order and counts stay exact."""

import gc
import threading

import pytest

from vantrel.memory import block_index
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock


def without_hang(action):
    """Runs `action` in a thread; a deadlock fails the test instead of hanging it."""
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(action()), daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "deadlocked on the tree's own lock"
    return outcome[0]


class Hooked:
    """A block equal to any Hooked of the same key, that runs `hook` (once
    per comparison) before answering."""

    def __init__(self, key, hook=None):
        self.key, self.hook = key, hook

    def __eq__(self, other):
        if self.hook is not None:
            self.hook()
        return isinstance(other, Hooked) and other.key == self.key

    __hash__ = object.__hash__

    def __repr__(self):
        return f"Hooked({self.key!r})"


def keys(tree, size):
    return [b.key for b in tree.find_all_exact(size)]


# len() of subclasses ---------------------------------------------------------


@pytest.mark.parametrize("returned", [-1, -(2**70), 2**63, 2**100, True, "3", 2.0])
def test_len_of_subclass_follows_the_interpreters_rules_for_len(returned):
    class Tree(FastRedBlackTree):
        def size(self):
            return returned

    class Plain:
        def __len__(self):
            return returned

    try:
        expected = len(Plain())
    except Exception as exc:  # noqa: BLE001 - the interpreter's own outcome is the reference
        with pytest.raises(type(exc)) as info:
            len(Tree())
        assert str(info.value) == str(exc)
    else:
        assert len(Tree()) == expected


def test_negative_size_of_subclass_is_a_value_error():
    class Tree(FastRedBlackTree):
        def size(self):
            return -5

    with pytest.raises(ValueError, match=r"^__len__\(\) should return >= 0$"):
        len(Tree())


# Comparisons in delete ---------------------------------------------------------


def test_comparisons_run_without_the_lock():
    tree = FastRedBlackTree()
    held = []
    lock = tree.get_write_lock()
    tree.insert(8, Hooked("a", lambda: held.append(lock.locked())))
    tree.insert(8, Hooked("b", lambda: held.append(lock.locked())))
    assert tree.delete(8, Hooked("b")) is True
    assert held == [False, False]
    assert keys(tree, 8) == ["a"]


def test_comparison_that_inserts_into_the_same_tree():
    tree = FastRedBlackTree()
    inserted = []

    def insert_once():
        if not inserted:
            inserted.append(tree.insert(8, Hooked("new")))

    tree.insert(8, Hooked("a", insert_once))
    tree.insert(8, Hooked("b"))
    tree.insert(8, Hooked("c"))
    assert keys(tree, 8) == ["a", "c", "b"]
    assert without_hang(lambda: tree.delete(8, Hooked("b"))) is True
    # "new" went in behind the head while "b" was being looked for; "b" was
    # still stored and is the one unlinked.
    assert keys(tree, 8) == ["a", "new", "c"]
    stats = tree.get_stats()
    assert (stats["total_insertions"], stats["total_deletions"], stats["total_blocks"], len(tree)) == (4, 1, 3, 3)


def test_comparison_that_removes_the_matching_block_starts_over():
    tree = FastRedBlackTree()
    taken = []

    def take_head():
        if not taken:
            taken.append(tree.remove_ge(8)[1])

    first = Hooked("x", take_head)
    tree.insert(8, first)  # the head, equal to the probe
    tree.insert(8, Hooked("x"))
    assert without_hang(lambda: tree.delete(8, Hooked("x"))) is True
    # The first match was gone when delete came back for it; the second
    # search found the other equal block.
    assert taken == [first]
    assert len(tree) == 0 and tree.get_size_distribution() == {}
    stats = tree.get_stats()
    assert (stats["total_deletions"], stats["total_blocks"]) == (2, 0)


def test_comparison_that_releases_the_public_lock_and_clears():
    tree = FastRedBlackTree()
    lock = tree.get_write_lock()

    def clear_behind_the_lock():
        released = lock.locked()
        if released:
            lock.release()
        tree.clear()
        if released:
            lock.acquire()

    tree.insert(8, Hooked("a"))
    tree.insert(8, Hooked("x", clear_behind_the_lock))
    tree.insert(8, Hooked("b"))
    for size in range(100):
        tree.insert(size + 16, MemoryBlock(size, size + 16))
    assert without_hang(lambda: tree.delete(8, Hooked("x"))) is False
    assert len(tree) == 0 and tree.get_size_distribution() == {}
    assert lock.locked() is False
    tree.insert(8, Hooked("after"))
    assert keys(tree, 8) == ["after"]


def test_collection_started_by_a_comparison_may_hand_blocks_back():
    tree = FastRedBlackTree()

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            tree.insert(32, MemoryBlock(7, 32))

    def collect():
        Cycle()
        gc.collect()

    tree.insert(8, Hooked("a", collect))
    assert without_hang(lambda: tree.delete(8, Hooked("a"))) is True
    assert tree.get_size_distribution() == {32: 1}


def test_the_packages_own_blocks_are_compared_outside_the_lock():
    # MemoryBlock's __eq__ is Python code: a collection may start inside it.
    tree = FastRedBlackTree()
    gc_runs = []

    def callback(phase, info):
        if phase == "start":
            gc_runs.append(tree.get_write_lock().locked())

    for i in range(5):
        tree.insert(64, MemoryBlock(i, 64))
    gc.callbacks.append(callback)
    try:
        original = MemoryBlock.__eq__

        def eq_with_collection(self, other):
            gc.collect()
            return original(self, other)

        MemoryBlock.__eq__ = eq_with_collection
        try:
            assert tree.delete(64, MemoryBlock(0, 64)) is True
        finally:
            MemoryBlock.__eq__ = original
    finally:
        gc.callbacks.remove(callback)
    assert gc_runs and not any(gc_runs)
    assert sorted(b.address for b in tree.find_all_exact(64)) == [1, 2, 3, 4]


def test_delete_result_and_counts_match_plain_delete_after_reentry():
    # Two trees, same blocks; the comparisons of one of them read the other
    # tree and this one (locking operations), which must change nothing.
    plain, busy = FastRedBlackTree(), FastRedBlackTree()

    def read_back():
        busy.find_best_fit(0)
        busy.get_stats()

    for tree, hook in ((plain, None), (busy, read_back)):
        for key in "abcab":
            tree.insert(5, Hooked(key, hook))
    for tree in (plain, busy):
        assert without_hang(lambda: [tree.delete(5, Hooked(k)) for k in "bzb"]) == [True, False, True]
    assert keys(plain, 5) == keys(busy, 5) == ["a", "a", "c"]
    drop = ("total_searches",)
    p, b = plain.get_stats(), busy.get_stats()
    assert {k: v for k, v in p.items() if k not in drop} == {k: v for k, v in b.items() if k not in drop}


# Replaced counters ---------------------------------------------------------------


def test_replaced_counter_methods_run_without_the_lock(monkeypatch):
    seen = []

    class Counter:
        def __init__(self, value):
            self.value = value

        def increment(self):
            seen.append(("increment", self.tree.get_write_lock().locked()))
            self.tree.find_best_fit(0)  # a locking operation of the same tree
            self.value += 1
            return self.value

        def load(self):
            seen.append(("load", self.tree.get_write_lock().locked()))
            self.tree.find_all_exact(1)
            return self.value

    monkeypatch.setattr(block_index, "AtomicCounter", Counter)
    tree = FastRedBlackTree(sample_rate=1)
    Counter.tree = tree
    without_hang(lambda: tree.insert(1, MemoryBlock(1, 1)))
    stats = without_hang(tree.get_stats)
    assert stats["sampled_operations"] == 1
    # operation counter, sampled counter, then the load of get_stats
    assert seen == [("increment", False), ("increment", False), ("load", False)]


@pytest.mark.parametrize("meddle_at", [None, 1, 3, 40, 90])
def test_delete_in_long_chains_matches_a_list_model(meddle_at):
    # Blocks of one size are compared in batches; a comparison that changes
    # the tree between batches (here: one that inserts) must not change which
    # block goes.
    import random

    rng = random.Random(meddle_at or 0)
    tree = FastRedBlackTree()
    model = []  # chain order: head, then most recent first
    comparisons = [0]

    def meddle():
        comparisons[0] += 1
        if comparisons[0] == meddle_at:
            tree.insert(8, Hooked(-1))
            model.insert(1, -1)

    for key in range(100):
        tree.insert(8, Hooked(key % 40, meddle))
        model.insert(1 if model else 0, key % 40)
    assert keys(tree, 8) == model
    for probe in [rng.randrange(45) for _ in range(60)]:
        expected = probe in model
        comparisons_before = len(model)
        assert without_hang(lambda: tree.delete(8, Hooked(probe))) is expected
        if expected:
            model.remove(probe)
        assert keys(tree, 8) == model, (probe, comparisons_before)
    stats = tree.get_stats()
    assert stats["total_blocks"] == len(tree) == len(model)
