"""Free-threaded 3.13 publishes each function of a class or module behind a
plain Python function (its front), which that build spares the reference
counting of once threads exist: without it, every call from two threads
writes the same reference count."""

import inspect
import sys
import threading

import pytest

import support
from vantrel.gpu import device_planning
from vantrel.memory.concurrency_core import AtomicCounter

pytestmark = pytest.mark.skipif(not support.FUNCTION_FRONTS, reason="only free-threaded 3.13 publishes fronts")

IMMORTAL = 2**30  # far above any count a test makes


@pytest.fixture(scope="module", autouse=True)
def threads_started():
    starter = threading.Thread(target=lambda: None)
    starter.start()
    starter.join()


@pytest.mark.parametrize("published", [AtomicCounter.__dict__["increment"], AtomicCounter.__dict__["py_load"],
                                       device_planning.calculate_safe_limit], ids=lambda f: f.__qualname__)
def test_published_functions_are_fronts_spared_counting(published):
    function = published.__wrapped__
    assert type(function).__name__ == "native_function"
    assert sys.getrefcount(published) > IMMORTAL
    assert inspect.signature(published) == inspect.signature(function)
    for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__text_signature__"):
        assert getattr(published, attribute) == getattr(function, attribute), attribute
    assert published.__annotations__ is function.__annotations__
    assert published.__reduce__() == function.__reduce__()


def test_a_front_forwards_every_way_of_calling():
    counter = AtomicCounter(5)
    assert counter.increment() == 6
    assert AtomicCounter.increment(counter, 2) == 8
    assert counter.increment(delta=3) == 11
    bound = counter.increment
    assert bound(-1) == 10
    with pytest.raises(TypeError, match="descriptor 'increment' of '.*AtomicCounter' object needs an argument"):
        AtomicCounter.increment()
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        AtomicCounter.increment(1)


def test_a_front_whose_code_is_replaced_raises_instead_of_calling_into_nothing():
    front = AtomicCounter.__dict__["store"]
    code = front.__code__
    front.__code__ = (lambda self, value: None).__code__
    try:
        with pytest.raises(TypeError, match="lost its native implementation"):
            AtomicCounter().store(1)
    finally:
        front.__code__ = code
    counter = AtomicCounter()
    counter.store(3)
    assert counter.load() == 3
