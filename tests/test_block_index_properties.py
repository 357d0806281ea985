"""FastRedBlackTree against a sortedcontainers oracle that keeps each size's
blocks in the tree's chain order, so returned blocks must be the very same
objects. After every step the tree's own structural check must pass, and the
size distribution (in pre-order) and the height must describe one tree.

The tree's exact shape (which rotations happen when) is checked in C++,
against a textbook red-black tree, by tests/native/red_black_store_test.cpp.
"""

import math
import random

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule
from sortedcontainers import SortedDict

from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.memory_block import MemoryBlock

# Few distinct small sizes force chains and deletions of every kind; the wide
# range covers unsigned order above 2**63.
sizes = st.one_of(st.integers(0, 24), st.integers(0, 2**64 - 1))


class Oracle:
    """A best-fit multiset: size -> blocks in chain order (the first block
    stored under the size, then the others from the most recently stored to
    the earliest), compared by identity."""

    def __init__(self):
        self.by_size = SortedDict()

    def insert(self, size, block):
        self.by_size.setdefault(size, []).insert(1, block)

    def take(self, size, block):
        blocks = self.by_size[size]
        index = next(i for i, b in enumerate(blocks) if b is block)
        del blocks[index]
        if not blocks:
            del self.by_size[size]

    def first_equal(self, size, probe):
        return next((b for b in self.by_size.get(size, []) if b == probe), None)

    def smallest_at_least(self, size):
        index = self.by_size.bisect_left(size)
        return self.by_size.keys()[index] if index < len(self.by_size) else None

    def exact(self, size):
        return self.by_size.get(size, [])

    def distribution(self):
        return {size: len(blocks) for size, blocks in self.by_size.items()}

    def __len__(self):
        return sum(map(len, self.by_size.values()))


def same_objects(found, expected):
    return len(found) == len(expected) and all(a is b for a, b in zip(found, expected))


def preorder_height(keys):
    """The height of the search tree whose pre-order is `keys` (inserting the
    keys in that order rebuilds it)."""
    root, height = None, 0
    for key in keys:
        depth, slot = 1, root
        if root is None:
            root = [key, None, None]
        while slot is not None:
            side = 1 if key < slot[0] else 2
            depth += 1
            if slot[side] is None:
                slot[side] = [key, None, None]
                break
            slot = slot[side]
        height = max(height, depth)
    return height


def check_tree(tree, oracle):
    """Contents as the oracle has them, one consistent balanced tree."""
    tree._check_invariants()
    dist = tree.get_size_distribution()
    assert dist == oracle.distribution()
    stats = tree.get_stats()
    assert stats["height"] == preorder_height(list(dist))
    assert stats["height"] <= 2 * math.log2(len(dist) + 1)
    assert stats["node_count"] == stats["total_blocks"] == len(tree) == len(oracle)


class TreeMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.tree = FastRedBlackTree(sample_rate=3)
        self.oracle = Oracle()
        self.inserted = 0

    @rule(size=sizes, address=st.integers(0, 5))
    def insert(self, size, address):
        # Blocks with the same address are equal but distinct objects.
        block = MemoryBlock(address, size)
        assert self.tree.insert(size, block) is True
        self.oracle.insert(size, block)
        self.inserted += 1

    @rule(size=sizes, address=st.integers(0, 5))
    def delete_by_value(self, size, address):
        probe = MemoryBlock(address, size)
        expected = self.oracle.first_equal(size, probe)
        assert self.tree.delete(size, probe) is (expected is not None)
        if expected is not None:
            self.oracle.take(size, expected)
        assert same_objects(self.tree.find_all_exact(size), self.oracle.exact(size))

    @precondition(lambda self: len(self.oracle) > 0)
    @rule(data=st.data())
    def delete_stored(self, data):
        size = data.draw(st.sampled_from(list(self.oracle.by_size.keys())))
        block = data.draw(st.sampled_from(self.oracle.by_size[size]))
        # The first equal block goes, which need not be `block` itself.
        expected = self.oracle.first_equal(size, block)
        assert self.tree.delete(size, block) is True
        self.oracle.take(size, expected)
        assert same_objects(self.tree.find_all_exact(size), self.oracle.exact(size))

    @rule(size=sizes)
    def remove_ge(self, size):
        result = self.tree.remove_ge(size)
        best = self.oracle.smallest_at_least(size)
        assert result[0] == best
        if best is None:
            assert result == (None, None)
        else:
            assert result[1] is self.oracle.by_size[best][0]
            self.oracle.take(best, result[1])

    @rule(size=sizes)
    def find_best_fit(self, size):
        found = self.tree.find_best_fit(size)
        best = self.oracle.smallest_at_least(size)
        assert found is (None if best is None else self.oracle.by_size[best][0])

    @rule(size=sizes)
    def find_all_exact(self, size):
        assert same_objects(self.tree.find_all_exact(size), self.oracle.exact(size))

    @rule()
    def clear(self):
        self.tree.clear()
        self.oracle = Oracle()
        self.inserted = 0

    @invariant()
    def same_contents_one_balanced_tree(self):
        check_tree(self.tree, self.oracle)
        assert self.tree.get_stats()["sampled_operations"] == self.inserted // 3


TestTreeMachine = TreeMachine.TestCase
TestTreeMachine.settings = settings(max_examples=150, stateful_step_count=60, deadline=None)


@pytest.mark.parametrize("seed, span", [(1, 16), (2, 300), (3, 5000), (4, 2**64)])
def test_long_random_runs_against_the_oracle(seed, span):
    """Deep trees, which short hypothesis runs rarely reach."""
    rng = random.Random(seed)
    tree, oracle = FastRedBlackTree(), Oracle()
    for step in range(20000):
        size = rng.randrange(span)
        if rng.random() < 0.55:
            block = MemoryBlock(step, size)
            tree.insert(size, block)
            oracle.insert(size, block)
        elif rng.random() < 0.5:
            best = oracle.smallest_at_least(size)
            result = tree.remove_ge(size)
            assert result[0] == best
            if best is not None:
                assert result[1] is oracle.by_size[best][0]
                oracle.take(best, result[1])
        else:
            best = oracle.smallest_at_least(size)
            if best is not None:
                victim = rng.choice(oracle.by_size[best])
                assert tree.delete(best, victim) is True
                oracle.take(best, victim)  # blocks of distinct steps are never equal
        if step % 500 == 0:
            check_tree(tree, oracle)
    check_tree(tree, oracle)


@pytest.mark.parametrize("seed, span", [(5, 40), (6, 3000), (7, 2**64)])
def test_blocks_handed_back_after_remove_ge(seed, span):
    """A pool's pattern: take the best fit, hand the block back under the size
    it came from, now and then store or take another one."""
    rng = random.Random(seed)
    tree, oracle = FastRedBlackTree(), Oracle()
    for step in range(3000):
        block = MemoryBlock(step, rng.randrange(span))
        tree.insert(block.size, block)
        oracle.insert(block.size, block)
    for step in range(20000):
        size = rng.randrange(span)
        best = oracle.smallest_at_least(size)
        result = tree.remove_ge(size)
        assert result[0] == best
        if best is not None:
            assert result[1] is oracle.by_size[best][0]
            oracle.take(best, result[1])
            if rng.random() < 0.9:
                tree.insert(result[0], result[1])
                oracle.insert(result[0], result[1])
        if rng.random() < 0.1:
            block = MemoryBlock(-step, rng.randrange(span))
            tree.insert(block.size, block)
            oracle.insert(block.size, block)
        if step % 250 == 0:
            check_tree(tree, oracle)
    check_tree(tree, oracle)
    expected = [(size, block) for size, blocks in oracle.by_size.items() for block in blocks]
    taken = [tree.remove_ge(0) for _ in range(len(expected))]
    assert len(taken) == len(expected) and all(a[0] == b[0] and a[1] is b[1] for a, b in zip(taken, expected))
    assert tree.remove_ge(0) == (None, None)


def test_ascending_sizes_give_height_17():
    tree = FastRedBlackTree()
    for size in range(1, 1001):
        tree.insert(size, MemoryBlock(size, size))
    assert tree.get_stats()["height"] == 17


def test_removing_a_black_leaf_rebalances():
    tree = FastRedBlackTree()
    for size in (10, 20, 30, 40):
        tree.insert(size, MemoryBlock(size, size))
    assert list(tree.get_size_distribution()) == [20, 10, 30, 40]
    assert tree.get_stats()["height"] == 3
    assert tree.remove_ge(5) == (10, MemoryBlock(10, 10))
    assert list(tree.get_size_distribution()) == [30, 20, 40]
    assert tree.get_stats()["height"] == 2
