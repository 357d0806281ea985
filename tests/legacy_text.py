"""Strings made through the old wide-character C API, which CPython 3.11
leaves "not ready" (no code units stored yet) until something asks for them;
3.12 removed that API along with such strings."""

import ctypes
import sys
import warnings

import pytest

AVAILABLE = sys.version_info < (3, 12)
only_where_available = pytest.mark.skipif(not AVAILABLE, reason="strings that are not ready exist before 3.12 only")

# Offset of the state bit field in a str object (after the reference count,
# the type, the length and the hash), and its "ready" bit on 3.11.
_STATE_OFFSET = 4 * ctypes.sizeof(ctypes.c_ssize_t)
_READY_BIT = 1 << 7


def is_ready(text):
    return bool(ctypes.c_uint32.from_address(id(text) + _STATE_OFFSET).value & _READY_BIT)


def not_ready(text):
    """A str equal to `text` that is not ready. Anything that reads it as a
    str (repr, ==, hashing, pytest's assertion messages) makes it ready, so
    make it where it is used."""
    api = ctypes.pythonapi
    api.PyUnicode_FromUnicode.restype = ctypes.py_object
    api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    api.PyUnicode_AsUnicode.restype = ctypes.POINTER(ctypes.c_wchar)
    api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        made = api.PyUnicode_FromUnicode(None, len(text))
    units = api.PyUnicode_AsUnicode(made)
    for i, character in enumerate(text):
        units[i] = character
    assert not is_ready(made)
    return made


def assert_read_as_their_text(function, args):
    """`function` gives the same answer when its str arguments are not ready."""
    expected = function(*args)
    legacy = [not_ready(arg) if isinstance(arg, str) else arg for arg in args]
    assert function(*legacy) == expected
