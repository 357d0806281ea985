"""What every native class of every module gets from the layer: pickling and
copying refused, no instance dictionary, an immutable class that Python code
may still subclass."""

import copy
import pickle

import pytest

from support import NATIVE_CLASSES

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


def make(module, name):
    return getattr(module.load(), name)(*module.classes[name])


@pytest.mark.parametrize("module, name", NATIVE_CLASSES, ids=lambda value: str(value))
@pytest.mark.parametrize(
    "attempt",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda obj: obj.__reduce__(), lambda obj: obj.__reduce_ex__(2),
     lambda obj: obj.__setstate__({})],
    ids=["pickle", "copy", "deepcopy", "__reduce__", "__reduce_ex__", "__setstate__"],
)
def test_pickling_and_copying_are_refused(module, name, attempt):
    instance = make(module, name)
    with pytest.raises(TypeError) as raised:
        attempt(instance)
    assert str(raised.value) == REFUSAL


@pytest.mark.parametrize("module, name", NATIVE_CLASSES, ids=lambda value: str(value))
def test_classes_are_immutable_but_subclassable(module, name):
    cls = getattr(module.load(), name)
    assert cls.__module__ == module.name and cls.__qualname__ == name
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(AttributeError):
        make(module, name).extra = 1
    subclass = type("Sub", (cls,), {"extra": 1})
    instance = subclass(*module.classes[name])
    assert instance.extra == 1 and isinstance(instance, cls)
    with pytest.raises(TypeError) as raised:
        pickle.dumps(instance)
    assert str(raised.value) == REFUSAL
