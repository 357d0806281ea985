"""The layer's function objects pickle and copy by reference, as built-in
functions and methods do: a module-level function by its module and
qualified name, a method of a native class as the attribute of its class.
So they travel to the workers of a process pool. Instances of native classes
go on refusing (test_layer_classes.py)."""

import builtins
import copy
import multiprocessing
import pickle
import sys
from concurrent.futures import ProcessPoolExecutor

import pytest

from support import MODULES, is_layer_function
from vantrel.gpu.device_planning import calculate_safe_limit
from vantrel.memory.concurrency_core import AtomicCounter

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


def public_functions():
    for module in MODULES:
        runtime = module.load()
        for name, value in vars(runtime).items():
            if not name.startswith("_") and is_layer_function(value):
                yield pytest.param(value, None, id=f"{module.short_name}.{name}")


def methods():
    """Every function object in a class of a module, with the class when it
    is a method of a native class (those reduce through the class; the
    pickling refusals of a native class take any object, so they reduce by
    name like the methods of a plain Python class)."""
    for module in MODULES:
        runtime = module.load()
        for class_name in (*module.classes, *module.python_classes):
            owner = getattr(runtime, class_name)
            for name, value in vars(owner).items():
                if is_layer_function(value):
                    through_class = class_name in module.classes and name not in ("__reduce__", "__setstate__")
                    yield pytest.param(value, owner if through_class else None,
                                       id=f"{module.short_name}.{class_name}.{name}")


def found_again_by_reference(function):
    assert all(pickle.loads(pickle.dumps(function, protocol)) is function
               for protocol in range(pickle.HIGHEST_PROTOCOL + 1))
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy([function, function]) == [function, function]


@pytest.mark.parametrize("function, owner", [*public_functions(), *methods()])
def test_functions_and_methods_pickle_and_copy_by_reference(function, owner):
    found_again_by_reference(function)
    if owner is None:
        assert function.__reduce__() == function.__qualname__
    else:
        assert function.__reduce__() == (builtins.getattr, (owner, function.__name__))


def test_every_module_has_functions_or_methods_that_pickle():
    covered = {param.values[0].__module__ for param in (*public_functions(), *methods())}
    assert covered == {module.name for module in MODULES}


def test_an_alias_and_a_subclass_reach_the_same_method():
    class Sub(AtomicCounter):
        pass

    assert pickle.loads(pickle.dumps(AtomicCounter.py_load)) is AtomicCounter.load
    assert pickle.loads(pickle.dumps(Sub.increment)) is AtomicCounter.increment


class RefusingPlain:
    """A plain Python class refusing pickling with the same words: its bound
    methods show what the interpreter itself adds to a refusal on the way
    to the instance."""

    def __reduce__(self):
        raise TypeError(REFUSAL)

    def load(self):
        return 1


def refusal(attempt, obj):
    """The message and the notes of the TypeError `attempt(obj)` raises."""
    with pytest.raises(TypeError) as raised:
        attempt(obj)
    return str(raised.value), getattr(raised.value, "__notes__", [])


def test_a_method_bound_to_an_instance_pickles_as_its_instance_does():
    counter = AtomicCounter(1)
    for attempt in (pickle.dumps, copy.deepcopy):
        message, notes = refusal(attempt, counter.load)
        assert message == REFUSAL
        # From 3.14 on pickle notes the way from the method to the refusing
        # instance; those notes are the interpreter's, as for any method.
        assert notes == refusal(attempt, RefusingPlain().load)[1]
        assert bool(notes) == (attempt is pickle.dumps and sys.version_info >= (3, 14))
    assert copy.copy(counter.load)() == 1


def test_a_replaced_module_attribute_is_not_pickled_in_its_place(monkeypatch):
    import vantrel.gpu.device_planning as device_planning

    monkeypatch.setattr(device_planning, "calculate_safe_limit", lambda *args: 0)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(calculate_safe_limit)


def test_a_process_pool_maps_a_native_function():
    sizes, ratios = [1000, 2**40, 7, 0], [0.5, 0.25, 1.0, 0.9]
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert list(pool.map(calculate_safe_limit, sizes, ratios)) == list(map(calculate_safe_limit, sizes, ratios))
