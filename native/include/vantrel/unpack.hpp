// Reading the items of an object the way `a, b = obj` unpacks it, and
// reading an item that is an exact float or int as a double without creating
// an object.
//
// Rules of use:
// - `unpack_exactly<N>(obj)` returns N new references. An exact tuple or
//   list is sized without iterating; any other object is iterated, and an
//   (N+1)-th item is asked for to tell "exactly N" from "too many". Iterating
//   may run Python code.
// - The errors take the wording of compiled extension code by default:
//   ValueError "need more than %zd value%.1s to unpack" and "too many values
//   to unpack (expected %zd)", and the interpreter's own error for a
//   non-iterable object. `unpack_exactly<N, UnpackWording::python_code>`
//   raises what the statement raises in Python code instead: "not enough
//   values to unpack (expected %zd, got %zd)", "too many values to unpack
//   (expected %zd)" (naming the size of an exact tuple, list or dict from 3.14
//   on) and "cannot unpack non-iterable %.200s object".
// - `read_exact_real(obj, out)` runs no Python code and allocates nothing:
//   it returns false, leaving `out` alone, for anything but an exact float or
//   int, and raises OverflowError (as float(int) does) for an int beyond the
//   float range.
// - `read_small_real(obj, out)` is its inline part, for loops that must not
//   call out: an exact float, or an exact int the interpreter stores in one
//   piece (below 2**30 in magnitude from 3.12 on, 2**60 on 3.11); it returns
//   false for anything else and never fails.
// - `read_plain_real(obj, out)` is the same for any exact int that fits 64
//   bits, through a call where the int is wider: for a loop's second chance
//   at an item `read_small_real` left.
#pragma once

#include <array>
#include <cstddef>

#include "convert.hpp"
#include "sync.hpp"

namespace vantrel {

enum class UnpackWording { compiled_code, python_code };

namespace detail {

template <UnpackWording wording>
[[noreturn]] void raise_too_few_values(Py_ssize_t expected, Py_ssize_t found) {
    if constexpr (wording == UnpackWording::python_code) {
        raise_format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, found);
    } else {
        raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    }
}

// `obj` had more than `expected` items.
template <UnpackWording wording>
[[noreturn]] void raise_too_many_values(Py_ssize_t expected, PyObject* obj) {
#if VANTREL_PY314_PLUS
    if constexpr (wording == UnpackWording::python_code) {
        if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj) || PyDict_CheckExact(obj)) {
            const Py_ssize_t size = PyDict_CheckExact(obj) ? PyDict_GET_SIZE(obj) : Py_SIZE(obj);
            raise_format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", expected, size);
        }
    }
#else
    (void)obj;
#endif
    raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

template <UnpackWording wording>
Ref iterator_for_unpacking(PyObject* obj) {
    PyObject* iterator = PyObject_GetIter(obj);
    if constexpr (wording == UnpackWording::python_code) {
        if (iterator == nullptr && PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr &&
            !PySequence_Check(obj)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
    }
    return Ref::steal(iterator);
}

// After an iterator returned no item: the end of iteration (StopIteration,
// if any, is cleared), or the error the iterator raised.
inline void expect_end_of_iteration() {
    if (PyErr_Occurred() == nullptr) return;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw PythonError{};
    PyErr_Clear();
}

}  // namespace detail

template <std::size_t N, UnpackWording wording = UnpackWording::compiled_code>
std::array<Ref, N> unpack_exactly(PyObject* obj) {
    constexpr auto expected = static_cast<Py_ssize_t>(N);
    std::array<Ref, N> items;
    if (PyTuple_CheckExact(obj)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(obj);
        if (size > expected) detail::raise_too_many_values<wording>(expected, obj);
        if (size < expected) detail::raise_too_few_values<wording>(expected, size);
        for (std::size_t i = 0; i < N; ++i) items[i] = Ref::borrow(PyTuple_GET_ITEM(obj, i));
        return items;
    }
    if (PyList_CheckExact(obj)) {
        // Another thread may resize the list or replace its items: its size
        // and items are read in one step, each item taken as a strong
        // reference before the list is let go.
        Py_ssize_t size = 0;
        {
            ListItems list(obj);
            size = list.size();
            if (size == expected) {
                for (std::size_t i = 0; i < N; ++i) items[i] = Ref::borrow(list[static_cast<Py_ssize_t>(i)]);
            }
        }
        if (size > expected) detail::raise_too_many_values<wording>(expected, obj);
        if (size < expected) detail::raise_too_few_values<wording>(expected, size);
        return items;
    }
    Ref iterator = detail::iterator_for_unpacking<wording>(obj);
    const iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    for (std::size_t i = 0; i < N; ++i) {
        items[i] = Ref::steal_or_null(next(iterator.get()));
        if (!items[i]) {
            detail::expect_end_of_iteration();
            detail::raise_too_few_values<wording>(expected, static_cast<Py_ssize_t>(i));
        }
    }
    if (Ref extra = Ref::steal_or_null(next(iterator.get()))) detail::raise_too_many_values<wording>(expected, obj);
    detail::expect_end_of_iteration();
    return items;
}

inline bool read_small_real(PyObject* obj, double& out) noexcept {
    if (PyFloat_CheckExact(obj)) [[likely]] {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    long long small = 0;
    if (!detail::read_int_inline(obj, small)) return false;
    // The conversion rounds to nearest, ties to even, exactly as
    // int.__float__ does.
    out = static_cast<double>(small);
    return true;
}

[[gnu::noinline]] inline bool read_plain_real(PyObject* obj, double& out) noexcept {
    if (read_small_real(obj, out)) return true;
    long long wide = 0;
    if (!detail::read_small_int(obj, wide)) return false;
    out = static_cast<double>(wide);  // rounded as int.__float__ rounds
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
