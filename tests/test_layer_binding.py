"""Argument binding of every function object of every module, in the
interpreter's own wording: wrong counts, unknown and repeated keywords, and
the self check of native methods. The errors are raised before any argument
is converted, so plain placeholders stand for the arguments."""

import inspect

import pytest

from support import MODULES, is_layer_function


def callables():
    """(id, function, self or None, parameters after self) for every function object."""
    for module in MODULES:
        runtime = module.load()
        for name, value in vars(runtime).items():
            if is_layer_function(value):
                yield pytest.param(value, None, list(inspect.signature(value).parameters.values()),
                                   id=f"{module}.{name}")
        classes = [(name, getattr(runtime, name)(*arguments)) for name, arguments in module.classes.items()]
        classes += [(name, None) for name in module.python_classes]
        for class_name, instance in classes:
            for name, value in vars(getattr(runtime, class_name)).items():
                if not is_layer_function(value):
                    continue
                params = list(inspect.signature(value).parameters.values())
                native_self = params[0].kind is inspect.Parameter.POSITIONAL_ONLY
                # A native method is called on an instance; any other function
                # lists `self` as an ordinary parameter.
                yield pytest.param(value, instance if native_self else None, params[1:] if native_self else params,
                                   id=f"{module}.{class_name}.{name}")


def call(function, instance, *args, **kwargs):
    return function(instance, *args, **kwargs) if instance is not None else function(*args, **kwargs)


def count_message(name, params, given):
    total = len(params)
    required = sum(p.default is inspect.Parameter.empty for p in params)
    if total == 0:
        return f"{name}() takes no arguments ({given} given)"
    if given > total:
        bound, expected = ("exactly" if required == total else "at most"), total
    else:
        bound, expected = ("exactly" if required == total else "at least"), required
    return f"{name}() takes {bound} {expected} positional argument{'' if expected == 1 else 's'} ({given} given)"


PLACEHOLDER = object()


@pytest.mark.parametrize("function, instance, params", list(callables()))
def test_too_many_positional_arguments(function, instance, params):
    given = len(params) + 1
    with pytest.raises(TypeError) as raised:
        call(function, instance, *[PLACEHOLDER] * given)
    assert str(raised.value) == count_message(function.__name__, params, given)


@pytest.mark.parametrize("function, instance, params", [
    case for case in callables() if any(p.default is inspect.Parameter.empty for p in case.values[2])])
def test_missing_arguments(function, instance, params):
    required = sum(p.default is inspect.Parameter.empty for p in params)
    with pytest.raises(TypeError) as raised:
        call(function, instance, *[PLACEHOLDER] * (required - 1))
    assert str(raised.value) == count_message(function.__name__, params, required - 1)


@pytest.mark.parametrize("function, instance, params", list(callables()))
def test_unexpected_and_repeated_keywords(function, instance, params):
    required = sum(p.default is inspect.Parameter.empty for p in params)
    with pytest.raises(TypeError) as raised:
        call(function, instance, *[PLACEHOLDER] * required, no_such_parameter=1)
    expected = (f"{function.__name__}() takes no keyword arguments" if not params else
                f"{function.__name__}() got an unexpected keyword argument 'no_such_parameter'")
    assert str(raised.value) == expected
    if params:
        with pytest.raises(TypeError) as raised:
            call(function, instance, PLACEHOLDER, *[PLACEHOLDER] * (required - 1), **{params[0].name: PLACEHOLDER})
        assert str(raised.value) == (
            f"{function.__name__}() got multiple values for keyword argument '{params[0].name}'")


@pytest.mark.parametrize("function, instance, params", [
    case for case in callables() if case.values[1] is not None])
def test_native_methods_check_their_self(function, instance, params):
    cls = type(instance)
    with pytest.raises(TypeError) as raised:
        function()
    assert str(raised.value) == f"descriptor '{function.__name__}' of '{cls.__module__}.{cls.__name__}' object " \
                                "needs an argument"
    with pytest.raises(TypeError) as raised:
        function(PLACEHOLDER, *[PLACEHOLDER] * len(params))
    assert str(raised.value) == (f"descriptor '{function.__name__}' for '{cls.__module__}.{cls.__name__}' objects "
                                 "doesn't apply to a 'object' object")


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_native_classes_bind_constructor_arguments_as_cinit(module):
    runtime = module.load()
    for class_name in module.classes:
        cls = getattr(runtime, class_name)
        try:
            params = list(inspect.signature(cls).parameters.values())
        except ValueError:
            cls(1, 2, three=3)  # takes and ignores anything
            continue
        with pytest.raises(TypeError) as raised:
            cls(*[PLACEHOLDER] * (len(params) + 1))
        assert str(raised.value) == count_message("__cinit__", params, len(params) + 1)
        with pytest.raises(TypeError) as raised:
            cls(no_such_parameter=1)
        assert str(raised.value) == "__cinit__() got an unexpected keyword argument 'no_such_parameter'"
