// Reading the items of an object the way compiled extension code unpacks
// `a, b = obj`, and reading an item that is an exact float or int as a
// double without creating an object.
//
// Rules of use:
// - `unpack_exactly<N>(obj)` returns N new references. An exact tuple or
//   list is sized without iterating; any other object is iterated, and an
//   (N+1)-th item is asked for to tell "exactly N" from "too many". The
//   errors are ValueError "need more than %zd value%.1s to unpack" and
//   "too many values to unpack (expected %zd)", and the interpreter's own
//   error for a non-iterable object. Iterating may run Python code.
// - `read_exact_real(obj, out)` runs no Python code and allocates nothing:
//   it returns false, leaving `out` alone, for anything but an exact float or
//   int, and raises OverflowError (as float(int) does) for an int beyond the
//   float range.
// - `read_small_real(obj, out)` is its inline part, for loops that must not
//   call out: an exact float, or an exact int below 2**60 in magnitude; it
//   returns false for anything else and never fails.
#pragma once

#include <array>
#include <cstddef>

#include "convert.hpp"

namespace vantrel {

[[noreturn]] inline void raise_need_more_values(Py_ssize_t found) {
    raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
}

[[noreturn]] inline void raise_too_many_values(Py_ssize_t expected) {
    raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

namespace detail {

// After an iterator returned no item: the end of iteration (StopIteration,
// if any, is cleared), or the error the iterator raised.
inline void expect_end_of_iteration() {
    if (PyErr_Occurred() == nullptr) return;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw PythonError{};
    PyErr_Clear();
}

}  // namespace detail

template <std::size_t N>
std::array<Ref, N> unpack_exactly(PyObject* obj) {
    constexpr auto expected = static_cast<Py_ssize_t>(N);
    std::array<Ref, N> items;
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t size = Py_SIZE(obj);
        if (size > expected) raise_too_many_values(expected);
        if (size < expected) raise_need_more_values(size);
        PyObject* const* source = PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0) : &PyList_GET_ITEM(obj, 0);
        for (std::size_t i = 0; i < N; ++i) items[i] = Ref::borrow(source[i]);
        return items;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    const iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    for (std::size_t i = 0; i < N; ++i) {
        items[i] = Ref::steal_or_null(next(iterator.get()));
        if (!items[i]) {
            detail::expect_end_of_iteration();
            raise_need_more_values(static_cast<Py_ssize_t>(i));
        }
    }
    if (Ref extra = Ref::steal_or_null(next(iterator.get()))) raise_too_many_values(expected);
    detail::expect_end_of_iteration();
    return items;
}

inline bool read_small_real(PyObject* obj, double& out) noexcept {
    if (PyFloat_CheckExact(obj)) [[likely]] {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    long long small = 0;
    if (!detail::read_small_int(obj, small)) return false;
    // The conversion rounds to nearest, ties to even, exactly as
    // int.__float__ does.
    out = static_cast<double>(small);
    return true;
}

inline bool read_exact_real(PyObject* obj, double& out) {
    if (read_small_real(obj, out)) return true;
    if (!PyLong_CheckExact(obj)) return false;
    const double value = PyLong_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    out = value;
    return true;
}

}  // namespace vantrel
