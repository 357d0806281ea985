// Building dict results: keys in insertion order, values of the common C++
// kinds converted on the way in.
//
//     DictBuilder result;
//     result.set(state->count_key, count).set("ratio", 0.5).set("name", name_ref);
//     return std::move(result).build();
//
// A result with fixed keys that is built on a hot path can start from a
// template: a dict made once (`dict_template`) holding the keys in their
// order. Copying its ready hash table is cheaper than filling a new one; each
// `set` then replaces a value in place, so the key order is the template's.
//
//     state->stats_keys = dict_template({state->count_key, state->mean_key}).release();
//     DictBuilder result(state->stats_keys);
//     result.set(state->count_key, count).set(state->mean_key, mean);
//
// Rules of use: keys are str objects (interned state fields for speed) or
// C strings; objects passed in are borrowed (the dict takes its own
// reference). Every failure throws `PythonError`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "ref.hpp"
#include "text.hpp"

namespace vantrel {

class DictBuilder {
public:
    DictBuilder() : dict_(Ref::steal(PyDict_New())) {}
    // Starts from a copy of `keys` (see `dict_template`); borrowed.
    explicit DictBuilder(PyObject* keys) : dict_(Ref::steal(PyDict_Copy(keys))) {}

    DictBuilder& set(PyObject* key, PyObject* value) {
        check(PyDict_SetItem(dict_.get(), key, value));
        return *this;
    }
    DictBuilder& set(PyObject* key, const Ref& value) { return set(key, value.get()); }
    DictBuilder& set(PyObject* key, bool value) { return set(key, value ? Py_True : Py_False); }
    DictBuilder& set(PyObject* key, double value) { return set(key, Ref::steal(PyFloat_FromDouble(value))); }
    DictBuilder& set(PyObject* key, std::int64_t value) { return set(key, Ref::steal(PyLong_FromLongLong(value))); }
    DictBuilder& set(PyObject* key, long long value) { return set(key, Ref::steal(PyLong_FromLongLong(value))); }
    DictBuilder& set(PyObject* key, int value) { return set(key, static_cast<std::int64_t>(value)); }
    DictBuilder& set(PyObject* key, unsigned long long value) {
        return set(key, Ref::steal(PyLong_FromUnsignedLongLong(value)));
    }
    DictBuilder& set(PyObject* key, std::uint64_t value) {
        return set(key, Ref::steal(PyLong_FromUnsignedLongLong(value)));
    }
    // A value of ASCII text the module wrote itself.
    DictBuilder& set_text(PyObject* key, std::string_view ascii) { return set(key, ascii_str(ascii)); }
    DictBuilder& set_text(const char* key, std::string_view ascii) { return set(key, ascii_str(ascii)); }

    template <class Value>
    DictBuilder& set(const char* key, Value&& value) {
        Ref name = Ref::steal(PyUnicode_InternFromString(key));
        return set(name.get(), std::forward<Value>(value));
    }

    PyObject* get() const noexcept { return dict_.get(); }
    Ref build() && { return std::move(dict_); }

private:
    Ref dict_;
};

// A dict of `keys`, in that order, each mapped to None: the starting point of
// `DictBuilder(keys)`.
inline Ref dict_template(std::initializer_list<PyObject*> keys) {
    Ref dict = Ref::steal(PyDict_New());
    for (PyObject* key : keys) check(PyDict_SetItem(dict.get(), key, Py_None));
    return dict;
}

}  // namespace vantrel
