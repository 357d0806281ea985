"""The interpreter's own words for errors whose wording differs between the
versions the package supports, for the tests and the pure-Python models that
expect them. Imports nothing beyond sys, so a model stays self-contained."""

import sys


def type_name(kind):
    """A type's name as the interpreter's messages name it with %T (3.13+):
    its module and qualified name, without the module for builtins and
    __main__."""
    if kind.__module__ in ("builtins", "__main__"):
        return kind.__qualname__
    return f"{kind.__module__}.{kind.__qualname__}"


def wrong_result_message(kind, method, result):
    """The interpreter's TypeError text when the conversion `method`
    (__int__, __index__ or __float__) of type `kind` returned `result`, not
    an int (a float): 3.15 names both types with %T, earlier versions only
    the result's type (and, for __float__, `kind`) by its name, cut at 200
    (50) characters. For classes made in Python and the built-in types."""
    if sys.version_info >= (3, 15):
        wanted = "a float" if method == "__float__" else "an int"
        return f"{type_name(kind)}.{method}() must return {wanted}, not {type_name(type(result))}"
    if method == "__float__":
        return f"{kind.__name__[:50]}.__float__ returned non-float (type {type(result).__name__[:50]})"
    return f"{method} returned non-int (type {type(result).__name__[:200]})"
