// Package-relative imports run from a module body, as Python code in that
// module would write them: `from .memory_block import MemoryBlock` is
// `import_from(module, 1, "memory_block", "MemoryBlock")`; and imports by
// absolute name made inside a function at each call (`import_names_from`).
//
// Rules of use:
// - Call it while the module is being executed: the import resolves against
//   the module's own __spec__ / __package__, set by the import system before
//   the module body runs.
// - Every failure is an ImportError (or whatever the imported module raised
//   while loading), so callers that fall back on ImportError catch exactly what
//   Python's `except ImportError` would.
#pragma once

#include <cstddef>

#include "ref.hpp"

namespace vantrel {

// `from <level dots><name> import <attribute>`; returns the attribute.
inline Ref import_from(PyObject* module, int level, const char* name, const char* attribute) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) throw PythonError{};
    Ref wanted = Ref::steal(PyUnicode_FromString(attribute));
    Ref fromlist = Ref::steal(PyTuple_Pack(1, wanted.get()));
    Ref source = Ref::steal(PyImport_ImportModuleLevel(name, globals, nullptr, fromlist.get(), level));
    Ref value = Ref::steal_or_null(PyObject_GetAttr(source.get(), wanted.get()));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        Ref source_name = Ref::steal(PyModule_GetNameObject(source.get()));
        raise_format(PyExc_ImportError, "cannot import name '%s' from '%U'", attribute, source_name.get());
    }
    return value;
}

}  // namespace vantrel

namespace vantrel {

// `from <name> import <attributes...>` by absolute name, at call time (for
// imports inside a function): fills `values` in order. A module that
// sys.modules already holds is read as it stands, without a pass through the
// import machinery; anything else (a module not yet imported, an attribute
// it lacks, which may be a submodule, a None entry) takes the full import, so
// the errors are the import statement's.
template <std::size_t N>
void import_names_from(PyObject* globals, PyObject* name, PyObject* const (&attributes)[N], Ref (&values)[N]) {
    Ref module = Ref::steal_or_null(PyImport_GetModule(name));
    if (!module && PyErr_Occurred()) throw PythonError{};
    if (module) {
        std::size_t found = 0;
        for (; found < N; ++found) {
            values[found] = Ref::steal_or_null(PyObject_GetAttr(module.get(), attributes[found]));
            if (values[found]) continue;
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
            PyErr_Clear();
            break;
        }
        if (found == N) return;
    }
    Ref fromlist = Ref::steal(PyTuple_New(N));
    for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(fromlist.get(), i, Py_NewRef(attributes[i]));
    module = Ref::steal(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist.get(), 0));
    for (std::size_t i = 0; i < N; ++i) {
        values[i] = Ref::steal_or_null(PyObject_GetAttr(module.get(), attributes[i]));
        if (values[i]) continue;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        raise_format(PyExc_ImportError, "cannot import name '%U' from '%U'", attributes[i], name);
    }
}

}  // namespace vantrel
