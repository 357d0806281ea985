// Calls into Python objects: methods by interned name without creating a
// bound method, and any callable with keyword arguments.
//
// Rules of use:
// - `name` and keyword names are interned strings kept for the life of the
//   process (state fields, see state.hpp); looking a method up on the object
//   follows the usual attribute rules, so a subclass's override is honoured.
// - Arguments are borrowed; the caller keeps each of them alive across the
//   call (the call can run any Python code). The result is a new reference,
//   and a failure throws `PythonError` with the interpreter's error set.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "ref.hpp"

namespace vantrel {

// `obj.name(args...)` through the method-call protocol.
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
    PyObject* stack[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

// One keyword argument of `call_with_keywords`.
struct Keyword {
    PyObject* name;  // a str, interned for speed
    PyObject* value;
};

// `callable(*positional, **{name: value, ...})`, in one vectorcall.
inline Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                              std::initializer_list<Keyword> keywords) {
    constexpr std::size_t inline_slots = 16;
    const std::size_t total = positional.size() + keywords.size();
    if (total >= inline_slots) raise(PyExc_SystemError, "call_with_keywords: too many arguments");
    PyObject* stack[inline_slots + 1];
    std::size_t i = 1;  // slot 0 is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (PyObject* value : positional) stack[i++] = value;
    Ref names;
    if (keywords.size() != 0) {
        names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t k = 0;
        for (const Keyword& keyword : keywords) {
            PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(keyword.name));
            stack[i++] = keyword.value;
        }
    }
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          names.get()));
}

}  // namespace vantrel
