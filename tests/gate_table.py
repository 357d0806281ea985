"""The table behind the quality gates (test_gate_*.py).

Every extension module installed under the `vantrel` package is found by
`native_modules()`; its public callables (module functions, classes, their
methods and attributes with a setter) by `public_callables()`. The gates then
read the rows below. Adding a module means adding rows, no test code:

1. LEAK_ROWS: one key per public callable, named `<module>.<qualname>` (the
   module's last name component, e.g. "concurrency_core.AtomicCounter.store";
   a class key stands for its constructor, "<Class>.<attr>=" for assigning an
   attribute). Its value lists the paths to repeat thousands of times: `ok(make)`
   for the success path and `fails(Error, make)` for each error path, where
   make() returns `(function, args, kwargs)` built once for the whole loop (an
   operation that stores its argument is written as a balanced closure, e.g.
   push then pop). Wrong argument counts and unknown keywords are added for
   every callable automatically. test_gate_leaks fails while a public callable
   has no row. A callable too slow for 2000 calls gets its count in LEAK_CALLS.
2. CONTENT_ROWS: for each native class that holds Python objects, a function
   storing the given objects in a new instance and returning it; the gate drops
   the instance and checks that every stored object is released (also when
   the objects refer back to the instance).
3. STRESS_ROWS (test_gate_threads.py) and UNSTRESSED: every native class is
   either driven from 8 threads there or listed in UNSTRESSED with the reason.
4. HOSTILE_SETUP: for a class whose methods are worth calling on a filled
   instance, a function filling a new instance; the hostile-input gate then
   calls every method with arbitrary arguments on it. Re-entrant arguments
   (callbacks into the same object) are built from REENTRANT_CALLS.

Stubs (`<module>.pyi`) are checked for every module found, with no row.
"""

import importlib
import importlib.machinery
import inspect
import pkgutil
import types

import vantrel
from vantrel.gpu import device_planning as dp
from vantrel.memory.block_index import FastRedBlackTree
from vantrel.memory.concurrency_core import (
    AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack, LockFreeStatistics, PerformanceTimer)
from vantrel.memory.memory_block import MemoryBlock
from vantrel.monitoring.telemetry_counters import CounterAggregator, create_aggregator
from vantrel.native import hardware_probe as hp
from vantrel.plugins.analyzer import adaptation_policy as ap
from vantrel.plugins.analyzer import task_classifier as tc

# ---------------------------------------------------------------- discovery


def native_modules():
    """Dotted names of every extension module of the installed package."""
    names = []
    for info in pkgutil.walk_packages(vantrel.__path__, "vantrel."):
        found = importlib.util.find_spec(info.name)
        if isinstance(found.loader, importlib.machinery.ExtensionFileLoader):
            names.append(info.name)
    return sorted(names)


def short_name(module_name):
    return module_name.rpartition(".")[2]


def _is_own(obj, module):
    return getattr(obj, "__module__", None) == module.__name__


def public_classes(module):
    return [obj for name, obj in sorted(vars(module).items())
            if isinstance(obj, type) and _is_own(obj, module) and not name.startswith("__")]


def is_native_class(cls):
    """A class made in C: no instance dictionary and no Python functions."""
    own = vars(cls)
    return "__dict__" not in own and not any(isinstance(v, types.FunctionType) for v in own.values())


def native_classes(module):
    return [cls for cls in public_classes(module) if is_native_class(cls)]


def public_callables(module):
    """{key: callable-or-descriptor} for everything a caller can call or set:
    module functions, classes (their constructor), their methods (aliases of
    one function object counted once) and attributes with a setter."""
    found = {}
    prefix = short_name(module.__name__)
    for name, obj in sorted(vars(module).items()):
        if name.startswith("__"):
            continue
        if isinstance(obj, type) and _is_own(obj, module):
            found[f"{prefix}.{name}"] = obj
            seen = set()
            for attr, value in vars(obj).items():
                if attr.startswith("__") or id(value) in seen:
                    continue
                seen.add(id(value))
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                if callable(value):
                    found[f"{prefix}.{name}.{attr}"] = value
                elif hasattr(value, "__set__") and not isinstance(value, property) or (
                        isinstance(value, property) and value.fset is not None):
                    found[f"{prefix}.{name}.{attr}="] = value
        elif callable(obj) and _is_own(obj, module) and not isinstance(obj, type):
            found[f"{prefix}.{name}"] = obj
    return found


def all_public_callables():
    found = {}
    for name in native_modules():
        found.update(public_callables(importlib.import_module(name)))
    return found


# ---------------------------------------------------------------- rows

BIG = 1 << 40  # an int object of its own, not one of the interpreter's shared small ints


def ok(make):
    return (None, make)


def fails(error, make):
    return (error, make)


def call(function, *args, **kwargs):
    return lambda: (function, args, kwargs)


class Payload:
    """A stored object whose release the gates watch through a weak reference."""

    def __init__(self, owner=None):
        self.owner = owner

    def __eq__(self, other):
        return self is other

    __hash__ = object.__hash__


class BadInt:
    def __int__(self):
        return "not an int"


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


def _setter(name):
    return lambda obj, value: setattr(obj, name, value)


def _tree_with(*sizes):
    tree = FastRedBlackTree(sample_rate=1)
    for size in sizes:
        tree.insert(size, MemoryBlock(size * 16, size))
    return tree


def _balanced_push(stack):
    def push_pop(item):
        stack.push(item)
        return stack.pop()
    return push_pop


def _balanced_insert(tree):
    def insert_delete(size, block):
        tree.insert(size, block)
        return tree.delete(size, block)
    return insert_delete


def _balanced_insert_remove(tree):
    def insert_remove(size, block):
        tree.insert(size, block)
        return tree.remove_ge(size)
    return insert_remove


SOURCE = ("import numpy as np\nfrom concurrent.futures import ThreadPoolExecutor\n"
          "def compute_kernel(a, b):\n    for i in range(len(a)):\n        a[i] = np.dot(a[i], b)\n"
          "    return a.sum()  # large matrix multiply\n")


HISTORY = [(float(i), 100.0 - i) for i in range(10)]
OBSERVATIONS = [{"cpu_intensity": 0.1 * i, "memory_intensity": 0.2, "parallelization_potential": 0.3}
                for i in range(6)]


def _int_paths(function_of, *leading):
    """The error paths shared by every 64-bit signed integer parameter."""
    return [fails(TypeError, lambda: (function_of(), (*leading, "seven"), {})),
            fails(TypeError, lambda: (function_of(), (*leading, BadInt()), {})),
            fails(OverflowError, lambda: (function_of(), (*leading, 1 << 63), {}))]


LEAK_ROWS = {
    # concurrency_core
    "concurrency_core.AtomicCounter": [
        ok(call(AtomicCounter, BIG)), ok(call(AtomicCounter, initial_value=2.5)),
        *_int_paths(lambda: AtomicCounter)],
    "concurrency_core.AtomicCounter.load": [ok(lambda: (AtomicCounter(BIG).load, (), {}))],
    "concurrency_core.AtomicCounter.store": [
        ok(lambda: (AtomicCounter().store, (BIG,), {})), *_int_paths(lambda: AtomicCounter().store)],
    "concurrency_core.AtomicCounter.increment": [
        ok(lambda: (AtomicCounter().increment, (BIG,), {})), ok(lambda: (AtomicCounter().increment, (), {})),
        *_int_paths(lambda: AtomicCounter().increment)],
    "concurrency_core.AtomicCounter.decrement": [
        ok(lambda: (AtomicCounter().decrement, (), {"delta": BIG})), *_int_paths(lambda: AtomicCounter().decrement)],
    "concurrency_core.AtomicCounter.compare_and_swap": [
        ok(lambda: (AtomicCounter(BIG).compare_and_swap, (BIG, BIG), {})),
        ok(lambda: (AtomicCounter().compare_and_swap, (BIG, 3), {})),
        *_int_paths(lambda: AtomicCounter().compare_and_swap, 0),
        fails(TypeError, lambda: (AtomicCounter().compare_and_swap, ("x", 0), {}))],
    "concurrency_core.AtomicCounter.fetch_and_add": [
        ok(lambda: (AtomicCounter().fetch_and_add, (BIG,), {})), *_int_paths(lambda: AtomicCounter().fetch_and_add)],
    "concurrency_core.AtomicPointer": [ok(call(AtomicPointer, Payload())), ok(call(AtomicPointer))],
    "concurrency_core.AtomicPointer.load": [ok(lambda: (AtomicPointer(Payload()).load, (), {}))],
    "concurrency_core.AtomicPointer.store": [ok(lambda: (AtomicPointer(Payload()).store, (Payload(),), {}))],
    "concurrency_core.AtomicPointer.compare_and_swap": [
        ok(lambda: (lambda p, q: (AtomicPointer(p).compare_and_swap(p, q)), (Payload(), Payload()), {})),
        ok(lambda: (AtomicPointer(Payload()).compare_and_swap, (Payload(), Payload()), {}))],
    "concurrency_core.AtomicPointer.get_version": [ok(lambda: (AtomicPointer().get_version, (), {}))],
    "concurrency_core.LockFreeStack": [ok(call(LockFreeStack))],
    "concurrency_core.LockFreeStack.push": [ok(lambda: (_balanced_push(LockFreeStack()), (Payload(),), {}))],
    "concurrency_core.LockFreeStack.pop": [ok(lambda: (LockFreeStack().pop, (), {}))],
    "concurrency_core.LockFreeStack.is_empty": [ok(lambda: (LockFreeStack().is_empty, (), {}))],
    "concurrency_core.LockFreeStack.size": [ok(lambda: (LockFreeStack().size, (), {}))],
    "concurrency_core.LockFreeStatistics": [ok(call(LockFreeStatistics))],
    "concurrency_core.LockFreeStatistics.record_allocation": [
        ok(lambda: (LockFreeStatistics().record_allocation, (BIG, False, BIG, BIG), {})),
        ok(lambda: (LockFreeStatistics().record_allocation, (7.5,), {"time_ns": 3})),
        fails(TypeError, lambda: (LockFreeStatistics().record_allocation, ("x",), {})),
        fails(OverflowError, lambda: (LockFreeStatistics().record_allocation, (1 << 70,), {})),
        fails(ZeroDivisionError, lambda: (LockFreeStatistics().record_allocation, (BIG, BadBool()), {}))],
    "concurrency_core.LockFreeStatistics.record_deallocation": [
        ok(lambda: (LockFreeStatistics().record_deallocation, (BIG, BIG), {})),
        fails(TypeError, lambda: (LockFreeStatistics().record_deallocation, (1, "x"), {})),
        fails(OverflowError, lambda: (LockFreeStatistics().record_deallocation, (1 << 70,), {}))],
    "concurrency_core.LockFreeStatistics._update_peaks": [
        ok(lambda: (LockFreeStatistics()._update_peaks, (BIG, BIG), {})),
        fails(TypeError, lambda: (LockFreeStatistics()._update_peaks, ("x", 1), {})),
        fails(OverflowError, lambda: (LockFreeStatistics()._update_peaks, (1, 1 << 70), {}))],
    "concurrency_core.LockFreeStatistics.get_snapshot": [ok(lambda: (LockFreeStatistics().get_snapshot, (), {}))],
    "concurrency_core.LockFreeStatistics.reset": [ok(lambda: (LockFreeStatistics().reset, (), {}))],
    "concurrency_core.PerformanceTimer": [ok(call(PerformanceTimer))],
    "concurrency_core.PerformanceTimer.start": [ok(lambda: (PerformanceTimer().start, (), {}))],
    "concurrency_core.PerformanceTimer.elapsed_ns": [ok(lambda: (PerformanceTimer().elapsed_ns, (), {}))],
    "concurrency_core.PerformanceTimer.elapsed_us": [ok(lambda: (PerformanceTimer().elapsed_us, (), {}))],
    "concurrency_core.PerformanceTimer.elapsed_ms": [ok(lambda: (PerformanceTimer().elapsed_ms, (), {}))],
    "concurrency_core.AtomicCounterWrapper": [
        ok(call(AtomicCounterWrapper, BIG)), fails(TypeError, call(AtomicCounterWrapper, "x"))],
    "concurrency_core.AtomicCounterWrapper.load": [ok(lambda: (AtomicCounterWrapper().load, (), {}))],
    "concurrency_core.AtomicCounterWrapper.store": [
        ok(lambda: (AtomicCounterWrapper().store, (BIG,), {})),
        fails(OverflowError, lambda: (AtomicCounterWrapper().store, (1 << 64,), {}))],
    "concurrency_core.AtomicCounterWrapper.increment": [ok(lambda: (AtomicCounterWrapper().increment, (BIG,), {}))],
    "concurrency_core.AtomicCounterWrapper.decrement": [ok(lambda: (AtomicCounterWrapper().decrement, (BIG,), {}))],
    "concurrency_core.AtomicCounterWrapper.compare_and_swap": [
        ok(lambda: (AtomicCounterWrapper().compare_and_swap, (0, BIG), {}))],
    "concurrency_core.AtomicCounterWrapper.fetch_and_add": [
        ok(lambda: (AtomicCounterWrapper().fetch_and_add, (BIG,), {})),
        fails(TypeError, lambda: (AtomicCounterWrapper().fetch_and_add, ("x",), {}))],
    # block_index
    "block_index.FastRedBlackTree": [
        ok(call(FastRedBlackTree, 7)), fails(TypeError, call(FastRedBlackTree, "x")),
        fails(OverflowError, call(FastRedBlackTree, -1)), fails(OverflowError, call(FastRedBlackTree, 1 << 40))],
    "block_index.FastRedBlackTree.insert": [
        ok(lambda: (_balanced_insert(_tree_with(3, 9, 27)), (BIG, Payload()), {})),
        ok(lambda: (_balanced_insert_remove(_tree_with(3, 9, 27)), (9, Payload()), {})),
        fails(ValueError, lambda: (_tree_with(3).insert, (-BIG, Payload()), {})),
        fails(TypeError, lambda: (_tree_with(3).insert, ("x", Payload()), {})),
        fails(OverflowError, lambda: (_tree_with(3).insert, (1 << 70, Payload()), {}))],
    "block_index.FastRedBlackTree.get_write_lock": [ok(lambda: (FastRedBlackTree().get_write_lock, (), {}))],
    "block_index.FastRedBlackTree.find_best_fit": [
        ok(lambda: (_tree_with(3, 9, 27).find_best_fit, (BIG,), {})),
        ok(lambda: (_tree_with(3, 9, 27).find_best_fit, (5,), {"alignment": 8})),
        fails(TypeError, lambda: (_tree_with(3).find_best_fit, (1, "x"), {})),
        fails(OverflowError, lambda: (_tree_with(3).find_best_fit, (1 << 70,), {}))],
    "block_index.FastRedBlackTree.find_all_exact": [
        ok(lambda: (_tree_with(3, 9, 9).find_all_exact, (9,), {})),
        fails(TypeError, lambda: (_tree_with(3).find_all_exact, ("x",), {}))],
    "block_index.FastRedBlackTree.delete": [
        ok(lambda: (_tree_with(3, 9).delete, (9, Payload()), {})),
        fails(TypeError, lambda: (_tree_with(3).delete, ("x", Payload()), {}))],
    "block_index.FastRedBlackTree.remove_ge": [
        ok(lambda: (_tree_with(3, 9).remove_ge, (BIG,), {})),
        fails(TypeError, lambda: (_tree_with(3).remove_ge, ("x",), {})),
        fails(OverflowError, lambda: (_tree_with(3).remove_ge, (1 << 70,), {}))],
    "block_index.FastRedBlackTree.size": [ok(lambda: (_tree_with(3).size, (), {}))],
    "block_index.FastRedBlackTree.clear": [ok(lambda: (FastRedBlackTree().clear, (), {}))],
    "block_index.FastRedBlackTree.get_stats": [ok(lambda: (_tree_with(3, 9).get_stats, (), {}))],
    "block_index.FastRedBlackTree.get_size_distribution": [
        ok(lambda: (_tree_with(3, 9, 9).get_size_distribution, (), {}))],
    "block_index.FastRedBlackTree.reset_circuit_breaker": [
        ok(lambda: (FastRedBlackTree().reset_circuit_breaker, (), {}))],
    "block_index.FastRedBlackTree.get_statistics": [ok(lambda: (_tree_with(3).get_statistics, (), {}))],
    "block_index.FastRedBlackTree._check_invariants": [ok(lambda: (_tree_with(3, 9, 3)._check_invariants, (), {}))],
    "block_index.FastRedBlackTree._sanitize_size": [
        ok(lambda: (FastRedBlackTree._sanitize_size, (1 << 70,), {})),
        ok(lambda: (FastRedBlackTree._sanitize_size, (7.5,), {})),
        fails(ValueError, lambda: (FastRedBlackTree._sanitize_size, (-BIG,), {})),
        fails(TypeError, lambda: (FastRedBlackTree._sanitize_size, ("x",), {}))],
    "block_index.FastRedBlackTree.read_lock_acquisitions=": [
        ok(lambda: (_setter("read_lock_acquisitions"), (FastRedBlackTree(), BIG), {})),
        fails(TypeError, lambda: (_setter("read_lock_acquisitions"), (FastRedBlackTree(), "x"), {})),
        fails(OverflowError, lambda: (_setter("read_lock_acquisitions"), (FastRedBlackTree(), 1 << 70), {}))],
    # device_planning
    "device_planning.estimate_allocation_bytes": [
        ok(call(dp.estimate_allocation_bytes, (BIG, 3), 8, 1.5)),
        ok(call(dp.estimate_allocation_bytes, (1 << 40, 1 << 40), 8)),
        fails(TypeError, call(dp.estimate_allocation_bytes, [1, 2], 8)),
        fails(TypeError, call(dp.estimate_allocation_bytes, (1, "x"), 8)),
        fails(TypeError, call(dp.estimate_allocation_bytes, (1, 2), 8, "x"))],
    "device_planning.calculate_safe_limit": [
        ok(call(dp.calculate_safe_limit, BIG, 0.25)),
        fails(OverflowError, call(dp.calculate_safe_limit, -1, 0.5)),
        fails(TypeError, call(dp.calculate_safe_limit, 5, "x")),
        fails(ValueError, call(dp.calculate_safe_limit, 5, float("nan")))],
    "device_planning.decide_allocation_strategy": [
        ok(call(dp.decide_allocation_strategy, BIG, BIG * 4, 0.2, True)),
        ok(call(dp.decide_allocation_strategy, BIG * 4, BIG, 0.2, True)),
        ok(call(dp.decide_allocation_strategy, BIG * 4, BIG, 0.2, False)),
        fails(ZeroDivisionError, call(dp.decide_allocation_strategy, 10, 100, 0.5, BadBool())),
        fails(OverflowError, call(dp.decide_allocation_strategy, -10, 100, 0.5, True))],
    "device_planning.compute_chunk_shapes": [
        ok(call(dp.compute_chunk_shapes, (1000, 10), 8, 8000)),
        fails(ValueError, call(dp.compute_chunk_shapes, (10, 10), 4, 0)),
        fails(TypeError, call(dp.compute_chunk_shapes, [10], 4, 10)),
        fails(ValueError, call(dp.compute_chunk_shapes, (10 ** 9, 10 ** 9), 8, 8))],
    "device_planning.calculate_optimal_chunks": [
        ok(call(dp.calculate_optimal_chunks, BIG, BIG // 3, 0.1, 2, 50)),
        fails(TypeError, call(dp.calculate_optimal_chunks, 10, 100, 0.5, "x"))],
    "device_planning.calculate_memory_pressure": [
        ok(call(dp.calculate_memory_pressure, BIG, BIG * 2)),
        fails(OverflowError, call(dp.calculate_memory_pressure, -1, 0))],
    "device_planning.recommend_headroom": [
        ok(call(dp.recommend_headroom, 0.9, 0.3)), fails(TypeError, call(dp.recommend_headroom, "x"))],
    "device_planning.is_oom_error": [
        ok(call(dp.is_oom_error, "CUDA out of memory. Tried to allocate", "RuntimeError")),
        fails(TypeError, call(dp.is_oom_error, 1, "x"))],
    "device_planning.is_chunkable_operation": [
        ok(call(dp.is_chunkable_operation, "matmul")), ok(call(dp.is_chunkable_operation, None)),
        fails(TypeError, call(dp.is_chunkable_operation, 5))],
    "device_planning.score_gpu_suitability": [
        ok(call(dp.score_gpu_suitability, BIG, "matmul", BIG * 2, 0.2)),
        fails(TypeError, call(dp.score_gpu_suitability, 10, None, 100, "x"))],
    # telemetry_counters
    "telemetry_counters.CounterAggregator": [
        ok(call(CounterAggregator, 64)), ok(call(CounterAggregator, num_counters=BIG % 1000)),
        fails(ValueError, call(CounterAggregator, -1)), fails(TypeError, call(CounterAggregator, "x")),
        fails(ValueError, call(CounterAggregator, 1 << 40))],
    "telemetry_counters.create_aggregator": [
        ok(call(create_aggregator, 16)), fails(ValueError, call(create_aggregator, -1)),
        fails(TypeError, call(create_aggregator, 2.5))],
    "telemetry_counters.CounterAggregator.update": [
        ok(lambda: (CounterAggregator(4).update, (3, 1.0e300), {})),
        ok(lambda: (CounterAggregator(4).update, (1, float("nan")), {})),
        fails(IndexError, lambda: (CounterAggregator(4).update, (4, 1.0), {})),
        fails(IndexError, lambda: (CounterAggregator(4).update, (-BIG, 1.0), {})),
        fails(TypeError, lambda: (CounterAggregator(4).update, (1, "x"), {})),
        fails(TypeError, lambda: (CounterAggregator(4).update, ("x", 1.0), {}))],
    "telemetry_counters.CounterAggregator.get_stats": [
        ok(lambda: (_aggregator_with(4).get_stats, (2,), {})),
        fails(IndexError, lambda: (CounterAggregator(4).get_stats, (BIG,), {})),
        fails(TypeError, lambda: (CounterAggregator(4).get_stats, (None,), {}))],
    "telemetry_counters.CounterAggregator.reset": [
        ok(lambda: (_aggregator_with(4).reset, (2,), {})),
        fails(IndexError, lambda: (CounterAggregator(4).reset, (-1,), {}))],
    "telemetry_counters.CounterAggregator.reset_all": [ok(lambda: (_aggregator_with(4).reset_all, (), {}))],
    "telemetry_counters.CounterAggregator.get_all_stats": [ok(lambda: (_aggregator_with(4).get_all_stats, (), {}))],
    # task_classifier
    "task_classifier.score_indicators": [
        ok(call(tc.score_indicators, SOURCE, "compute_kernel")), ok(call(tc.score_indicators, SOURCE, None)),
        fails(TypeError, call(tc.score_indicators, b"x = 1", None)),
        fails(TypeError, call(tc.score_indicators, SOURCE, 5))],
    "task_classifier.normalize_scores": [
        ok(call(tc.normalize_scores, 3, BIG % 100, 2, 1, 0)),
        fails(OverflowError, call(tc.normalize_scores, 1 << 40, 1, 1, 1, 1)),
        fails(TypeError, call(tc.normalize_scores, "x", 1, 1, 1, 1))],
    "task_classifier.quick_framework_score": [
        ok(call(tc.quick_framework_score, SOURCE, "numpy")), ok(call(tc.quick_framework_score, SOURCE, None)),
        fails(TypeError, call(tc.quick_framework_score, 7, None))],
    "task_classifier.score_framework_patterns": [
        ok(call(tc.score_framework_patterns, SOURCE)), fails(TypeError, call(tc.score_framework_patterns, 7))],
    "task_classifier.determine_workload_pattern": [
        ok(call(tc.determine_workload_pattern, 0.9, 0.2, 0.7, 0.1, 0.0, 0.5, 0.0, 0.0, 1, 2,
                0.5, 0.5, 0.5, 0.3, 0.3, 0.3, True)),
        ok(call(tc.determine_workload_pattern, *([0.0] * 8), 0, 0, *([0.5] * 6), False)),
        fails(TypeError, call(tc.determine_workload_pattern, *(["x"] * 17))),
        fails(OverflowError, call(tc.determine_workload_pattern, *([0.1] * 8), 1 << 40, 0, *([0.5] * 6), True))],
    "task_classifier.calculate_gpu_suitability": [
        ok(call(tc.calculate_gpu_suitability, 0.8, 0.6, 0.3, True, "8.6")),
        ok(call(tc.calculate_gpu_suitability, 0.8, 0.6, 0.3, False, None)),
        fails(TypeError, call(tc.calculate_gpu_suitability, 0.8, 0.6, 0.3, True, 8)),
        fails(ZeroDivisionError, call(tc.calculate_gpu_suitability, 0.8, 0.6, 0.3, BadBool(), None))],
    "task_classifier.estimate_gpu_speedup": [
        ok(call(tc.estimate_gpu_speedup, 0.8, 0.9, True)),
        fails(TypeError, call(tc.estimate_gpu_speedup, "x", 0.9, True))],
    "task_classifier.calculate_parallelization_potential": [
        ok(call(tc.calculate_parallelization_potential, 0.5, 0.2, 0.1, 0.3)),
        fails(TypeError, call(tc.calculate_parallelization_potential, 0.5, None, 0.1, 0.3))],
    "task_classifier.update_adaptive_threshold": [
        ok(call(tc.update_adaptive_threshold, 0.5, 0.9, 0.1, 0.1, 0.9)),
        fails(TypeError, call(tc.update_adaptive_threshold, 0.5, 0.9, 0.1, 0.1, "x"))],
    # hardware_probe
    "hardware_probe.detect_physical_cores": [ok(call(hp.detect_physical_cores))],
    "hardware_probe.detect_numa_nodes": [ok(call(hp.detect_numa_nodes))],
    "hardware_probe.detect_gpu_backends": [ok(call(hp.detect_gpu_backends))],
    "hardware_probe.detect_python_version": [ok(call(hp.detect_python_version))],
    "hardware_probe.detect_capabilities": [ok(call(hp.detect_capabilities))],
    # adaptation_policy
    "adaptation_policy.detect_performance_degradation": [
        ok(call(ap.detect_performance_degradation, HISTORY, 100.0, 0.1, 0.0)),
        ok(call(ap.detect_performance_degradation, [(1.0, BIG), {"timestamp": 2.0, "value": 3.0}], 100.0, 0.1, 0.0)),
        fails(TypeError, call(ap.detect_performance_degradation, "x", 100.0, 0.1, 0.0)),
        fails(TypeError, call(ap.detect_performance_degradation, HISTORY, "x", 0.1, 0.0))],
    "adaptation_policy.calculate_performance_trend": [
        ok(call(ap.calculate_performance_trend, HISTORY, 0.0)),
        fails(TypeError, call(ap.calculate_performance_trend, tuple(HISTORY), 0.0))],
    "adaptation_policy.detect_workload_characteristics_change": [
        ok(call(ap.detect_workload_characteristics_change, OBSERVATIONS, 0.2)),
        fails(TypeError, call(ap.detect_workload_characteristics_change, OBSERVATIONS, "x"))],
    "adaptation_policy.detect_dominant_pattern": [
        ok(call(ap.detect_dominant_pattern, ["cpu", "io", "cpu", None, "cpu"], 4)),
        fails(TypeError, call(ap.detect_dominant_pattern, "abc")),
        fails(TypeError, call(ap.detect_dominant_pattern, ["a"], "x"))],
    "adaptation_policy.is_adaptation_beneficial": [
        ok(call(ap.is_adaptation_beneficial, "thread", "process", 0.9, 0.8, 0.5, 1)),
        fails(TypeError, call(ap.is_adaptation_beneficial, 1, "process", 0.9, 0.8, 0.5, 1)),
        fails(OverflowError, call(ap.is_adaptation_beneficial, "a", "b", 0.9, 0.8, 0.5, 1 << 40))],
    "adaptation_policy.should_skip_adaptation": [
        ok(call(ap.should_skip_adaptation, 1.0, 2.0, 5.0)),
        fails(TypeError, call(ap.should_skip_adaptation, "x", 2.0, 5.0))],
    "adaptation_policy.detect_memory_pressure": [
        ok(call(ap.detect_memory_pressure, 0.9, 1.0, 0.7)),
        fails(TypeError, call(ap.detect_memory_pressure, None, 1.0))],
    "adaptation_policy.detect_fragmentation_threshold": [
        ok(call(ap.detect_fragmentation_threshold, 0.5)),
        fails(TypeError, call(ap.detect_fragmentation_threshold, "x"))],
    "adaptation_policy.calculate_adaptation_urgency": [
        ok(call(ap.calculate_adaptation_urgency, 0.5, 0.5, 0.5, True)),
        fails(ZeroDivisionError, call(ap.calculate_adaptation_urgency, 0.5, 0.5, 0.5, BadBool())),
        fails(TypeError, call(ap.calculate_adaptation_urgency, "x", 0.5, 0.5, True))],
    "adaptation_policy.score_pool_recommendation": [
        ok(call(ap.score_pool_recommendation, 0.5, 0.5, 0.5, 0.5)),
        fails(TypeError, call(ap.score_pool_recommendation, 0.5, 0.5, 0.5, "x"))],
    "adaptation_policy.predict_resource_requirements": [
        ok(call(ap.predict_resource_requirements, [(float(i), 64.0 * i) for i in range(10)], 10.0)),
        fails(TypeError, call(ap.predict_resource_requirements, (1,), 10.0))],
}

# Callables too slow for the full loop (they query the operating system):
# key -> number of calls instead.
LEAK_CALLS = {
    "hardware_probe.detect_capabilities": 100,
    "hardware_probe.detect_gpu_backends": 500,
    "hardware_probe.detect_numa_nodes": 500,
}

# The statistics' figures are plain attributes a caller may replace.
for _figure in ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
                "total_deallocation_time_ns"):
    LEAK_ROWS[f"concurrency_core.LockFreeStatistics.{_figure}="] = [
        ok(lambda name=_figure: (_setter(name), (LockFreeStatistics(), AtomicCounter(BIG)), {}))]


def _aggregator_with(count):
    aggregator = CounterAggregator(count)
    for index in range(count):
        aggregator.update(index, index * 1.5)
    return aggregator


def _fill_pointer(cls, items):
    pointer = cls(items[0])
    pointer.store(items[1])
    return pointer, items[1:2]


def _fill_stack(cls, items):
    stack = cls()
    for item in items:
        stack.push(item)
    return stack, items


def _fill_tree(cls, items):
    tree = cls(sample_rate=1)
    for index, item in enumerate(items):
        tree.insert(index % 5, item)
    return tree, items


# Native class -> function(class or subclass, list of objects) -> (a new
# instance holding some of them, the ones it holds).
CONTENT_ROWS = {
    "concurrency_core.AtomicPointer": _fill_pointer,
    "concurrency_core.LockFreeStack": _fill_stack,
    "block_index.FastRedBlackTree": _fill_tree,
}

# Holders whose stored objects the cycle collector does not see, so a cycle
# through their content outlives them (known; the content gate expects the
# cycle to be collected and marks these rows as expected failures).
CYCLES_NOT_COLLECTED = {
    "concurrency_core.AtomicPointer": "the cell reports only its lock to the cycle collector",
    "concurrency_core.LockFreeStack": "the stack reports only its lock to the cycle collector",
    "block_index.FastRedBlackTree": "blocks held by tree nodes are not reported to the cycle collector",
}

# Native classes the thread gate leaves out, with the reason.
UNSTRESSED = {
    "concurrency_core.PerformanceTimer": "one thread's stopwatch; reads a monotonic clock, shares nothing",
}

# Classes to fill before the hostile-input gate calls their methods.
HOSTILE_SETUP = {
    "concurrency_core.LockFreeStack": lambda obj: [obj.push(i) for i in range(3)],
    "concurrency_core.AtomicPointer": lambda obj: obj.store(Payload()),
    "block_index.FastRedBlackTree": lambda obj: [obj.insert(s, MemoryBlock(s, s)) for s in (0, 1, 8, 8, 64, 4096)],
    "concurrency_core.LockFreeStatistics": lambda obj: obj.record_allocation(64, True, 8, 100),
    "telemetry_counters.CounterAggregator": lambda obj: [obj.update(i % 8, i * 0.5) for i in range(16)],
}

# Calls an argument may make back into the object it is handed to, while the
# call that converts or compares it is running. Key: class key; value: list of
# (method name, arguments).
REENTRANT_CALLS = {
    "concurrency_core.AtomicCounter": [("increment", (1,)), ("store", (5,)), ("load", ())],
    "concurrency_core.AtomicPointer": [("store", (None,)), ("load", ()), ("compare_and_swap", (None, 1))],
    "concurrency_core.LockFreeStack": [("push", (1,)), ("pop", ()), ("size", ())],
    "concurrency_core.LockFreeStatistics": [("record_allocation", (8,)), ("reset", ()), ("get_snapshot", ())],
    "block_index.FastRedBlackTree": [("insert", (8, MemoryBlock(8, 8))), ("remove_ge", (0,)), ("clear", ()),
                                     ("find_all_exact", (8,)), ("get_stats", ())],
    "telemetry_counters.CounterAggregator": [("update", (0, 2.0)), ("reset", (0,)), ("reset_all", ()),
                                             ("get_all_stats", ())],
}


# Sensible arguments per method for the re-entry sweep, which replaces each
# argument in turn by an object whose special method (or finaliser) calls back
# into the instance with each of REENTRANT_CALLS.
SWEEP_ARGS = {
    "concurrency_core.AtomicCounter": {
        "store": (5,), "increment": (1,), "decrement": (1,), "compare_and_swap": (0, 1), "fetch_and_add": (1,)},
    "concurrency_core.AtomicPointer": {"store": (1000,), "compare_and_swap": (None, 1000)},
    "concurrency_core.LockFreeStack": {"push": (1000,)},
    "concurrency_core.LockFreeStatistics": {
        "record_allocation": (64, True, 8, 10), "record_deallocation": (64, 5), "_update_peaks": (1, 64)},
    "block_index.FastRedBlackTree": {
        "insert": (8, MemoryBlock(8, 8)), "delete": (8, MemoryBlock(8, 8)), "find_best_fit": (8, 8),
        "find_all_exact": (8,), "remove_ge": (8,), "_sanitize_size": (8,)},
    "telemetry_counters.CounterAggregator": {"update": (3, 2.5), "get_stats": (3,), "reset": (3,)},
}

# Classes whose attributes hold replaceable helper objects the methods call
# (attribute names); the sweep also replaces each by a re-entrant one.
REPLACEABLE_ATTRIBUTES = {
    "concurrency_core.LockFreeStatistics": ("total_allocations", "bytes_reserved", "peak_allocations"),
}

# Faults the gates know of in the existing modules: (callable key, how the
# argument calls back ("__eq__", ..., or "attribute" for a replaced helper),
# the re-entering call or "*") -> what goes wrong. Their cases are expected
# failures until the module is mended.
KNOWN_FAULTS = {}


def known_fault(key, trigger, reentry):
    return KNOWN_FAULTS.get((key, trigger, reentry)) or KNOWN_FAULTS.get((key, trigger, "*"))


def class_key(cls):
    return f"{short_name(cls.__module__)}.{cls.__name__}"


def signature_of(function):
    try:
        return inspect.signature(function)
    except (TypeError, ValueError):
        return None
