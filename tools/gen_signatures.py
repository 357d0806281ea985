#!/usr/bin/env python3
"""Writes tests/signatures.json: what introspection reports of every function
object of every extension module of vantrel (module functions and the methods
of the module's classes, native or Python) and of each class's constructor:
names, inspect.signature text, __text_signature__, __defaults__ (repr, so that
5 and 5.0 differ), __annotations__ and the first line of the docstring, read
from the modules the running interpreter imports.

Run: PYTHONPATH=src python tools/gen_signatures.py [--check]
With --check, writes nothing: prints how the committed snapshot differs from
the modules and exits with status 1 when it does.
"""

import difflib
import importlib
import importlib.machinery
import importlib.util
import inspect
import json
import pathlib
import pkgutil
import sys
import types

SNAPSHOT = pathlib.Path(__file__).resolve().parents[1] / "tests" / "signatures.json"


def extension_modules():
    import vantrel

    names = []
    for info in pkgutil.walk_packages(vantrel.__path__, "vantrel."):
        if isinstance(importlib.util.find_spec(info.name).loader, importlib.machinery.ExtensionFileLoader):
            names.append(info.name)
    return sorted(names)


def is_function_object(obj):
    # On free-threaded 3.13 a class or module publishes each function behind
    # a plain Python function that wraps it.
    if type(obj) is types.FunctionType:
        obj = obj.__dict__.get("__wrapped__")
    return type(obj).__name__ == "native_function"


def first_line(doc):
    lines = (doc or "").strip().splitlines()
    return lines[0] if lines else None


def signature_text(obj):
    try:
        return str(inspect.signature(obj))
    except ValueError:  # no signature to report (a constructor taking anything)
        return None


def describe_function(function):
    return {
        "name": function.__name__,
        "qualname": function.__qualname__,
        "module": function.__module__,
        "signature": signature_text(function),
        "text_signature": function.__text_signature__,
        "defaults": repr(function.__defaults__),
        "annotations": {name: text if isinstance(text, str) else repr(text)
                        for name, text in function.__annotations__.items()},
        "doc": first_line(function.__doc__),
    }


def describe_module(module):
    """{qualname: description} in the order of the module's namespace."""
    found = {}
    for name, value in vars(module).items():
        if is_function_object(value) and value.__module__ == module.__name__:
            found[name] = describe_function(value)
        elif isinstance(value, type) and value.__module__ == module.__name__:
            found[name] = {"constructor": signature_text(value), "doc": first_line(value.__doc__)}
            for attr, member in vars(value).items():
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if is_function_object(member):
                    found[f"{name}.{attr}"] = describe_function(member)
    return found


def render():
    """The snapshot as JSON, one field a line, so that a change shows as the
    lines of the fields it changed."""
    def field(key, value):
        return f"   {json.dumps(key)}: {json.dumps(value, ensure_ascii=False)}"

    def entries(described):
        return ",\n".join(f"  {json.dumps(qualname)}: {{\n" + ",\n".join(field(k, v) for k, v in entry.items())
                          + "\n  }" for qualname, entry in described.items())

    modules = [f" {json.dumps(name)}: {{\n{entries(describe_module(importlib.import_module(name)))}\n }}"
               for name in extension_modules()]
    return "{\n" + ",\n".join(modules) + "\n}\n"


def main(argv):
    text = render()
    if "--check" in argv:
        committed = SNAPSHOT.read_text() if SNAPSHOT.exists() else ""
        if committed == text:
            return 0
        sys.stdout.writelines(difflib.unified_diff(committed.splitlines(True), text.splitlines(True),
                                                   "tests/signatures.json (committed)", "the modules"))
        return 1
    SNAPSHOT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
