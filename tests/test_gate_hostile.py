"""Hostile-input gate: every public callable of every native module, called
with arbitrary arguments, either returns or raises an ordinary Python
exception: no crash, no hang, no SystemError (which is also what the
interpreter raises for a result returned with an exception set).

Instances are made normally (and filled, gate_table.HOSTILE_SETUP), through
`cls.__new__(cls)`, and from subclasses whose __init__ does nothing.
Arguments may call back into the instance under test (gate_table.REENTRANT_CALLS).

A longer run: HYPOTHESIS_PROFILE=gates-long python -m pytest tests/test_gate_hostile.py
"""

import faulthandler
import inspect
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import gate_table as table

settings.register_profile(
    "gates", max_examples=15, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large])
settings.register_profile("gates-long", parent=settings.get_profile("gates"), max_examples=2000)
GATE_SETTINGS = settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "gates")
                                     if os.environ.get("HYPOTHESIS_PROFILE", "").startswith("gates") else "gates")

# A call that takes longer than this has hung (a lock taken twice, a loop
# that never ends): the process is stopped with every thread's traceback.
HANG_SECONDS = 60

EDGE_INTS = [0, 1, -1, 2, 7, 255, 256, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32, 2**63 - 1, 2**63, -2**63,
             -2**63 - 1, 2**64 - 1, 2**64, -2**64, 2**65, 2**128, -2**128, 10**400, -10**400]
EDGE_FLOATS = [0.0, -0.0, 0.5, 1.0, -1.0, 0.99, 1.5, math.nan, -math.nan, math.inf, -math.inf, 5e-324, 1e308,
               -1e308, 2.0**63, 2.0**64, -2.0**63]


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Boom(Exception):
    """Raised by the hostile objects' special methods."""


DUNDERS = ["__index__", "__int__", "__float__", "__eq__", "__bool__", "__len__", "__iter__", "__hash__", "__lt__"]
WRONG_RESULTS = {"__index__": "1", "__int__": 1.5, "__float__": "1.0", "__eq__": None, "__bool__": 1,
                 "__len__": -1, "__iter__": 42, "__hash__": "h", "__lt__": None}


def hostile_object(dunder, mode, callback=None):
    """An object whose `dunder` raises (`raise`), returns the wrong type
    (`wrong`) or first calls `callback` (re-entry) and then answers sensibly."""

    def method(self, *args):
        if dunder == "__del__":
            callback()
            return None
        if mode == "raise":
            raise Boom(dunder)
        if mode == "wrong":
            return WRONG_RESULTS[dunder]
        callback()
        return {"__index__": 3, "__int__": 3, "__float__": 0.5, "__eq__": False, "__bool__": True,
                "__len__": 2, "__iter__": iter((1, 2)), "__hash__": 7, "__lt__": False}[dunder]

    namespace = {dunder: method}
    if dunder == "__eq__":
        namespace["__hash__"] = object.__hash__
    return type(f"Hostile{dunder.strip('_').title()}{mode.title()}", (), namespace)()


class SelfMutatingList(list):
    """A list that changes while it is read."""

    def __iter__(self):
        for index, item in enumerate(list.__iter__(self)):
            if index == 0:
                self.append(item)
                self.clear()
            yield item

    def __len__(self):
        self.append(0)
        return list.__len__(self)


class ShrinkingDict(dict):
    def items(self):
        self.clear()
        return dict.items(self)

    def __iter__(self):
        self.clear()
        return dict.__iter__(self)


def scalars():
    return st.one_of(
        st.sampled_from(EDGE_INTS), st.integers(), st.sampled_from(EDGE_FLOATS), st.floats(),
        st.booleans(), st.none(), st.text(max_size=12), st.binary(max_size=8),
        st.sampled_from(EDGE_INTS).map(IntSub), st.sampled_from(EDGE_FLOATS).map(FloatSub),
        st.text(max_size=8).map(StrSub), st.just(object()),
        st.tuples(st.sampled_from(DUNDERS), st.sampled_from(["raise", "wrong"])).map(
            lambda pair: hostile_object(*pair)),
        st.sampled_from(["out of memory", "CUDA", "matmul", "conv2d", "", "OutOfMemoryError", "\x00", "é" * 3]),
    )


def values():
    return st.recursive(
        scalars(),
        lambda inner: st.one_of(
            st.lists(inner, max_size=4).map(tuple), st.lists(inner, max_size=4).map(TupleSub),
            st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(ListSub),
            st.lists(inner, min_size=1, max_size=4).map(SelfMutatingList),
            st.dictionaries(st.text(max_size=4), inner, max_size=3),
            st.dictionaries(st.text(max_size=4), inner, max_size=3).map(DictSub),
            st.dictionaries(st.text(max_size=4), inner, min_size=1, max_size=3).map(ShrinkingDict)),
        max_leaves=6)


def reentrant_value(data, instance, key):
    """An argument whose special method calls back into `instance`."""
    name, args = data.draw(st.sampled_from(table.REENTRANT_CALLS[key]), label="re-entry")

    def callback():
        try:
            getattr(instance, name)(*args)
        except Exception:  # the outer call decides what happens; this one may fail
            pass

    return hostile_object(data.draw(st.sampled_from(DUNDERS), label="dunder"), "reenter", callback)


def draw_arguments(data, function, instance=None, key=None):
    """Positional and keyword arguments for `function`: its own parameter
    names and counts, sometimes one too many or too few, sometimes a
    keyword it does not have."""
    signature = table.signature_of(function)
    names = [] if signature is None else [p.name for p in signature.parameters.values()
                                           if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]

    def value():
        if key in table.REENTRANT_CALLS and data.draw(st.integers(0, 3), label="re-enter?") == 0:
            return reentrant_value(data, instance, key)
        return data.draw(values(), label="value")

    count = data.draw(st.integers(0, len(names) + 1), label="count")
    args, kwargs = [], {}
    for index in range(count):
        if index < len(names) and data.draw(st.booleans(), label="by keyword"):
            kwargs[names[index]] = value()
        elif not kwargs:
            args.append(value())
    if data.draw(st.integers(0, 9), label="odd keyword") == 0:
        kwargs[data.draw(st.sampled_from(["no_such", *names]), label="keyword")] = value()
    return args, kwargs


def call_and_check(function, args, kwargs):
    """Calls; returns the result, or None when it raised an acceptable error."""
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        return function(*args, **kwargs)
    except SystemError as error:
        pytest.fail(f"SystemError from {function!r}: {error}")
    except Exception:  # every ordinary Python error is an acceptable answer
        return None
    finally:
        faulthandler.cancel_dump_traceback_later()


def _instances(cls, key):
    """How a caller may come by an instance: made and filled, made without
    any set-up, or from subclasses that skip or replace initialisation."""

    class SkipsInit(cls):
        def __init__(self, *args, **kwargs):
            pass

    class OwnNew(cls):
        def __new__(klass, *args, **kwargs):
            return cls.__new__(klass)

    def filled():
        instance = cls.__new__(cls) if table.signature_of(cls) is None else cls()
        setup = table.HOSTILE_SETUP.get(key)
        if setup is not None:
            setup(instance)
        return instance

    return {"filled": filled, "bare-new": lambda: cls.__new__(cls), "skips-init": lambda: SkipsInit(),
            "own-new": lambda: OwnNew.__new__(OwnNew)}


def _targets():
    targets = []
    for key, obj in sorted(table.all_public_callables().items()):
        parts = key.split(".")
        if len(parts) == 2:
            targets.append(pytest.param(key, obj, None, id=key))
        else:
            module = next(m for m in table.native_modules() if m.endswith("." + parts[0]))
            cls = getattr(__import__(module, fromlist=[parts[1]]), parts[1])
            targets.append(pytest.param(key, obj, cls, id=key))
    return targets


@pytest.mark.parametrize(("key", "target", "owner"), _targets())
@GATE_SETTINGS
@given(data=st.data())
def test_arbitrary_arguments_give_a_result_or_a_python_error(key, target, owner, data):
    if owner is None:
        class_key = key if isinstance(target, type) else None
        args, kwargs = draw_arguments(data, target)
        if isinstance(target, type):
            # Constructors also through __new__ directly, and on subclasses.
            how = data.draw(st.sampled_from(["call", "new", "subclass"]), label="construct")
            if how == "new":
                call_and_check(target.__new__, [target, *args], kwargs)
                return
            if how == "subclass" and table.is_native_class(target):
                target = type("Sub" + target.__name__, (target,), {"__init__": lambda self, *a, **k: None})
        instance = call_and_check(target, args, kwargs)
        if instance is not None and class_key is not None:
            repr(instance)
        return
    cls_key = table.class_key(owner)
    how = data.draw(st.sampled_from(sorted(_instances(owner, cls_key))), label="instance")
    instance = call_and_check(_instances(owner, cls_key)[how], [], {})
    if instance is None:
        return
    name = key.split(".")[2]
    if name.endswith("="):
        attribute = name[:-1]
        new_value = reentrant_value(data, instance, cls_key) if (
            cls_key in table.REENTRANT_CALLS and data.draw(st.booleans(), label="re-enter?")) else data.draw(values())
        call_and_check(setattr, [instance, attribute, new_value], {})
        call_and_check(getattr, [instance, attribute], {})
        call_and_check(delattr, [instance, attribute], {})
    else:
        method = getattr(instance, name)
        args, kwargs = draw_arguments(data, method, instance, cls_key)
        call_and_check(method, args, kwargs)
    # The object must still answer its other methods afterwards.
    for other in sorted(vars(owner)):
        member = getattr(instance, other, None)
        if other.startswith("__") or not callable(member) or inspect.isclass(member):
            continue
        signature = table.signature_of(member)
        if signature is not None and all(p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
                                         for p in signature.parameters.values()):
            if other not in ("clear", "reset", "pop", "remove_ge", "get_write_lock"):
                call_and_check(member, [], {})


# ---------------------------------------------------------------- re-entry sweep

def _finishes(function):
    """Calls function(); errors other than SystemError are acceptable
    answers. A call that never returns (a deadlock) stops the process with
    every thread's traceback after HANG_SECONDS."""
    call_and_check(function, [], {})
    return True


def _make(key):
    module, _, name = key.partition(".")
    cls = getattr(__import__(next(m for m in table.native_modules() if m.endswith("." + module)),
                             fromlist=[name]), name)
    instance = cls()
    setup = table.HOSTILE_SETUP.get(key)
    if setup is not None:
        setup(instance)
    return instance


def _callback(instance, name, args):
    """Calls back once at a time: a call-back that meets itself again
    (the re-entered method uses the same helper) does nothing."""
    active = []

    def callback():
        if active:
            return
        active.append(True)
        try:
            getattr(instance, name)(*args)
        except Exception:
            pass
        finally:
            active.pop()
    return callback


def _known(reason):
    # A known hang is not run: its thread would stay blocked for the rest of
    # the session. The report of the fault carries its reproducer.
    return pytest.mark.xfail(reason=reason, strict=False, run=False) if reason else ()


def _sweep_cases():
    for key, methods in table.SWEEP_ARGS.items():
        for method, args in methods.items():
            for dunder in [*DUNDERS, "__del__"]:
                for name, _ in table.REENTRANT_CALLS[key]:
                    reason = table.known_fault(f"{key}.{method}", dunder, name)
                    yield pytest.param(key, method, args, dunder, name, marks=_known(reason),
                                       id=f"{key}.{method}-{dunder}-{name}")
    for key, attributes in table.REPLACEABLE_ATTRIBUTES.items():
        for method in sorted(table.SWEEP_ARGS.get(key, {})) + [
                n for n in ("reset", "get_snapshot") if n not in table.SWEEP_ARGS.get(key, {})]:
            for name, _ in table.REENTRANT_CALLS[key]:
                reason = table.known_fault(f"{key}.{method}", "attribute", name)
                yield pytest.param(key, method, table.SWEEP_ARGS.get(key, {}).get(method, ()), "attribute", name,
                                   marks=_known(reason), id=f"{key}.{method}-attribute-{name}")


class ReentrantHelper:
    """Stands in for a helper object (e.g. a statistics figure): forwards to
    the real one after calling back into the owner."""

    def __init__(self, real, callback):
        self._real, self._callback = real, callback

    def __getattr__(self, name):
        method = getattr(self._real, name)

        def forward(*args):
            self._callback()
            return method(*args)
        return forward


@pytest.mark.parametrize(("key", "method", "args", "trigger", "reentry"), list(_sweep_cases()))
def test_arguments_calling_back_into_the_object_neither_hang_nor_break_it(key, method, args, trigger, reentry):
    reentry_args = dict(table.REENTRANT_CALLS[key])[reentry]
    for position in range(max(len(args), 1)):
        instance = _make(key)
        callback = _callback(instance, reentry, reentry_args)
        if trigger == "attribute":
            real = {a: getattr(instance, a) for a in table.REPLACEABLE_ATTRIBUTES[key]}
            for attribute, helper in real.items():
                setattr(instance, attribute, ReentrantHelper(helper, callback))
            call_args = list(args)
        else:
            if not args:
                continue
            call_args = list(args)
            call_args[position] = hostile_object(trigger, "reenter", callback)
        assert _finishes(lambda: getattr(instance, method)(*call_args)), (
            f"{method} with argument {position} re-entering through {trigger} -> {reentry} did not return")
        del call_args
        if trigger == "attribute":
            for attribute, helper in real.items():
                setattr(instance, attribute, helper)
        # Whatever was stored comes out again (finalisers run here), and the
        # object still answers.
        for name, drain_args in table.REENTRANT_CALLS[key]:
            assert _finishes(lambda: getattr(instance, name)(*drain_args)), f"{name} did not return afterwards"
        del instance
        if trigger == "attribute":
            break
