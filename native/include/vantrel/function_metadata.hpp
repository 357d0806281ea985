// Introspection of a declared callable: what Python tools read from a
// function object (__qualname__, __defaults__, __annotations__,
// __text_signature__, __signature__), built from its parameter list.
//
// Rules of use: every function returns a new reference or throws
// `PythonError`; the parameter list belongs to a declaration (static).
#pragma once

#include <string>

#include "ref.hpp"
#include "signature.hpp"

namespace vantrel::detail {

inline Ref default_object(const Default& value) {
    switch (value.kind) {
        case Default::Kind::none: return none();
        case Default::Kind::boolean: return boolean(value.integer != 0);
        case Default::Kind::integer: return Ref::steal(PyLong_FromLongLong(value.integer));
        case Default::Kind::real: return Ref::steal(PyFloat_FromDouble(value.real));
        case Default::Kind::required: break;
    }
    raise(PyExc_SystemError, "parameter has no default");
}

// "<owner>.<name>", or the name alone.
inline Ref qualified_name(const char* owner, const char* name) {
    if (owner == nullptr) return Ref::steal(PyUnicode_FromString(name));
    return Ref::steal(PyUnicode_FromFormat("%s.%s", owner, name));
}

// The trailing defaults as a tuple, or None when there are none; `n_required`
// receives the number of parameters without a default.
inline Ref defaults_tuple(const Param* params, Py_ssize_t n, Py_ssize_t& n_required) {
    n_required = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (params[i].value.kind != Default::Kind::required) {
            n_required = i;
            break;
        }
    }
    if (n_required == n) return none();
    Ref defaults = Ref::steal(PyTuple_New(n - n_required));
    for (Py_ssize_t i = n_required; i < n; ++i) {
        if (params[i].value.kind == Default::Kind::required) {
            raise(PyExc_SystemError, "parameter without default after one with a default");
        }
        PyTuple_SET_ITEM(defaults.get(), i - n_required, default_object(params[i].value).release());
    }
    return defaults;
}

// The parameter names, interned, as a tuple (for keyword matching).
inline Ref parameter_names(const Param* params, Py_ssize_t n) {
    Ref names = Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(names.get(), i, interned(params[i].name));
    return names;
}

// {name: annotation text, ..., "return": text} for the annotated ones.
inline Ref annotations_dict(const Param* params, Py_ssize_t n, const char* returns) {
    Ref annotations = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (params[i].annotation == nullptr) continue;
        Ref text = Ref::steal(PyUnicode_FromString(params[i].annotation));
        check(PyDict_SetItemString(annotations.get(), params[i].name, text.get()));
    }
    if (returns != nullptr) {
        Ref text = Ref::steal(PyUnicode_FromString(returns));
        check(PyDict_SetItemString(annotations.get(), "return", text.get()));
    }
    return annotations;
}

// "($self, /, delta=1)" for a native method, "(shape, element_size, overhead_factor=1.0)" otherwise.
inline Ref text_signature(const Param* params, Py_ssize_t n, Py_ssize_t n_required, PyObject* defaults,
                          bool is_method) {
    std::string text = "(";
    if (is_method) text += n ? "$self, /, " : "$self, /";
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += params[i].name;
        if (i >= n_required) {
            Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(defaults, i - n_required)));
            const char* utf8 = PyUnicode_AsUTF8(repr.get());
            if (utf8 == nullptr) throw PythonError{};
            text += "=";
            text += utf8;
        }
    }
    text += ")";
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// An inspect.Signature with the annotations as strings.
inline Ref signature_object(const Param* params, Py_ssize_t n, Py_ssize_t n_required, PyObject* defaults,
                            bool is_method, const char* returns) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    Ref positional_only = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_ONLY"));
    Ref positional_or_keyword = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref list = Ref::steal(PyList_New(0));
    auto add = [&](const char* name, PyObject* kind, PyObject* default_value, const char* annotation) {
        Ref args = Ref::steal(Py_BuildValue("(sO)", name, kind));
        Ref kwargs = Ref::steal(PyDict_New());
        if (default_value) check(PyDict_SetItemString(kwargs.get(), "default", default_value));
        if (annotation) {
            Ref text = Ref::steal(PyUnicode_FromString(annotation));
            check(PyDict_SetItemString(kwargs.get(), "annotation", text.get()));
        }
        Ref p = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        check(PyList_Append(list.get(), p.get()));
    };
    if (is_method) add("self", positional_only.get(), nullptr, nullptr);
    for (Py_ssize_t i = 0; i < n; ++i) {
        add(params[i].name, positional_or_keyword.get(),
            i >= n_required ? PyTuple_GET_ITEM(defaults, i - n_required) : nullptr, params[i].annotation);
    }
    Ref args = Ref::steal(PyTuple_Pack(1, list.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    if (returns) {
        Ref text = Ref::steal(PyUnicode_FromString(returns));
        check(PyDict_SetItemString(kwargs.get(), "return_annotation", text.get()));
    }
    return Ref::steal(PyObject_Call(signature.get(), args.get(), kwargs.get()));
}

}  // namespace vantrel::detail
