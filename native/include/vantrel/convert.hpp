// Converters, one per argument kind, and the conversions of results.
//
// Rules of use:
// - Each converter takes a borrowed object and either returns the converted
//   value or raises the documented Python error and throws `PythonError`.
// - The binder (binding.hpp) picks a converter by the C++ parameter type of an
//   implementation through `Convert<T>`, and turns its result into a Python
//   object through `to_result`; module bodies call the converters directly
//   where a conversion happens in the middle of a body.
// - `IndexInt` holds the result of operator.index(obj): the object itself
//   (borrowed) when it already is an exact int, else the new reference that
//   __index__ produced. It lives no longer than the call that received `obj`.
// - `int_magnitude` reads any int as a sign and, below 2**64, a magnitude, so
//   code can decide on 64-bit values and still tell "wider than 64 bits"
//   apart from an error. It never raises for an int.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ref.hpp"
#include "signature.hpp"

namespace vantrel {

static_assert(sizeof(long) == 8, "the converters assume an LP64 platform");

// Integer of a fixed width, accepted "as an int": an int (or subclass) as is,
// anything else through its __int__. Returns a new reference to an int.
inline Ref int_via_dunder_int(PyObject* obj) {
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        raise(PyExc_TypeError, "an integer is required");
    }
    Ref result = Ref::steal(number->nb_int(obj));
    if (!PyLong_Check(result.get())) {
        // The interpreter's own words for int(obj), which 3.15 changed.
#if VANTREL_PY315_PLUS
        raise_format(PyExc_TypeError, "%T.__int__() must return an int, not %T", obj, result.get());
#else
        raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
#endif
    }
    return result;
}

namespace detail {

// Reads an exact int that the interpreter stores in one piece, without a
// call; false for anything else. For loops and fast paths that must not call
// out (forced inline: left to itself the compiler gives an unrolled loop
// around it more instructions per item).
[[gnu::always_inline]] inline bool read_int_inline(PyObject* value, long long& out) noexcept {
    return PyLong_CheckExact(value) && compat::read_int_in_place(value, out);
}

// Reads an exact int that fits a long long without raising and, for the
// common small values, without a call; anything else returns false and goes
// through the converters' full path.
inline bool read_small_int(PyObject* value, long long& out) noexcept {
    if (read_int_inline(value, out)) [[likely]] return true;
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value, &overflow);  // cannot fail for an exact int
    return overflow == 0;
}

}  // namespace detail

struct IntMagnitude {
    int sign;                // -1, 0 or 1
    bool fits;               // the magnitude is below 2**64
    std::uint64_t magnitude; // meaningful when `fits`

    bool negative() const noexcept { return sign < 0; }
    bool positive() const noexcept { return sign > 0; }
};

namespace detail {

// The magnitude of an int known to lie outside the signed 64-bit range.
inline IntMagnitude wide_magnitude(PyObject* value, int sign) {
    Ref absolute = sign < 0 ? Ref::steal(PyNumber_Negative(value)) : Ref::borrow(value);
    unsigned long long magnitude = PyLong_AsUnsignedLongLong(absolute.get());
    if (magnitude == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
        PyErr_Clear();
        return {sign, false, 0};
    }
    return {sign, true, magnitude};
}

inline IntMagnitude magnitude_of(long long small) noexcept {
    if (small < 0) return {-1, true, 0 - static_cast<std::uint64_t>(small)};
    return {small > 0 ? 1 : 0, true, static_cast<std::uint64_t>(small)};
}

}  // namespace detail

// `value` must be an int (exact or subclass).
inline IntMagnitude int_magnitude(PyObject* value) {
    long long small = 0;
    if (detail::read_small_int(value, small)) return detail::magnitude_of(small);
    int overflow = 0;
    small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (small == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow != 0) return detail::wide_magnitude(value, overflow);
    return detail::magnitude_of(small);
}

// Signed 64-bit; out of range raises the interpreter's OverflowError.
inline int64_t int64_from_int(PyObject* value) {
    long long small = 0;
    if (detail::read_small_int(value, small)) return small;
    long result = PyLong_AsLong(value);
    if (result == -1 && PyErr_Occurred()) throw PythonError{};
    return result;
}

namespace detail {
[[gnu::noinline]] inline int64_t int64_from_any(PyObject* obj) {
    if (PyLong_CheckExact(obj)) return int64_from_int(obj);
    return int64_from_int(int_via_dunder_int(obj).get());
}
}  // namespace detail

// The common argument, an int stored in one piece, is read inline; anything
// else takes the call.
inline int64_t to_int64(PyObject* obj) {
    long long small = 0;
    if (detail::read_int_inline(obj, small)) [[likely]] return small;
    return detail::int64_from_any(obj);
}

// An int as a C long; `overflow` becomes -1 or 1 (and the result
// meaningless) when it lies outside that range.
inline long as_long(PyObject* value, int& overflow) {
    long result = PyLong_AsLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) throw PythonError{};
    return result;
}

inline int32_t to_int32(PyObject* obj) {
    long long small = 0;
    if (detail::read_small_int(obj, small) && small >= INT32_MIN && small <= INT32_MAX) {
        return static_cast<int32_t>(small);
    }
    Ref value = int_via_dunder_int(obj);
    int overflow = 0;
    long result = as_long(value.get(), overflow);
    if (overflow != 0 || result < INT32_MIN || result > INT32_MAX) {
        raise(PyExc_OverflowError, "value too large to convert to int");
    }
    return static_cast<int32_t>(result);
}

inline bool int_is_negative(PyObject* value) {
    int overflow = 0;
    long small = as_long(value, overflow);
    return overflow < 0 || (overflow == 0 && small < 0);
}

// Unsigned 64-bit from an int (exact or subclass): a negative value raises
// "can't convert negative value to uint64_t", one of 2**64 or more the
// interpreter's OverflowError. Small values are read without a C-API call.
inline uint64_t uint64_from_int(PyObject* value) {
    const IntMagnitude m = int_magnitude(value);
    if (m.negative()) raise(PyExc_OverflowError, "can't convert negative value to uint64_t");
    if (m.fits) return m.magnitude;
    unsigned long result = PyLong_AsUnsignedLong(value);  // raises the OverflowError for this value
    if (result == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw PythonError{};
    return result;
}

inline uint64_t to_uint64(PyObject* obj) {
    if (PyLong_CheckExact(obj)) return uint64_from_int(obj);
    return uint64_from_int(int_via_dunder_int(obj).get());
}

inline uint32_t to_uint32(PyObject* obj) {
    Ref value = int_via_dunder_int(obj);
    if (int_is_negative(value.get())) {
        raise(PyExc_OverflowError, "can't convert negative value to uint32_t");
    }
    int overflow = 0;
    long result = as_long(value.get(), overflow);
    if (overflow != 0 || result > static_cast<long>(UINT32_MAX)) {
        raise(PyExc_OverflowError, "value too large to convert to uint32_t");
    }
    return static_cast<uint32_t>(result);
}

inline double to_double(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double result = PyFloat_AsDouble(obj);
    if (result == -1.0 && PyErr_Occurred()) throw PythonError{};
    return result;
}

inline bool to_truth(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return check(PyObject_IsTrue(obj)) != 0;
}

[[noreturn]] inline void raise_argument_type(const char* param, const char* expected,
                                             PyObject* given) {
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, Py_TYPE(given)->tp_name);
}

// A value (a result, an item) that is not of the type the code needs:
// TypeError "Expected <expected>, got <type>".
[[noreturn]] inline void raise_expected_type(const char* expected, PyObject* given) {
    raise_format(PyExc_TypeError, "Expected %.200s, got %.200s", expected, Py_TYPE(given)->tp_name);
}

// A parameter annotated `int`: an exact int as is; any other number is
// replaced by int(value); anything else is an argument-type error.
inline Ref to_python_int(PyObject* obj, const char* param) {
    if (PyLong_CheckExact(obj)) return Ref::borrow(obj);
    if (!PyNumber_Check(obj)) raise_argument_type(param, "int", obj);
    return Ref::steal(PyNumber_Long(obj));
}

// Checks a result that must be an int: an int (or None, meaning "nothing") is
// passed on, another number is converted with int(), anything else raises
// "Expected int, got <type>".
inline Ref expect_python_int(Ref result) {
    if (PyLong_Check(result.get()) || result.get() == Py_None) return result;
    if (!PyNumber_Check(result.get())) raise_expected_type("int", result.get());
    return Ref::steal(PyNumber_Long(result.get()));
}

// As `expect_python_int`, for a result that must be a number: None is an
// error too ("Expected int, got NoneType").
inline Ref expect_int(Ref result) {
    if (result.get() != Py_None) return expect_python_int(std::move(result));
    raise_expected_type("int", result.get());
}

inline Ref to_index(PyObject* obj) { return Ref::steal(PyNumber_Index(obj)); }

// Exactly the built-in type (no subclass) or None.
inline PyObject* exact_or_none(PyObject* obj, PyTypeObject* type, const char* param) {
    if (obj != Py_None && Py_TYPE(obj) != type) raise_argument_type(param, type->tp_name, obj);
    return obj;
}

// Parameter kinds whose value is a Python object; the function-object layer
// converts into them by type.
struct PyInt {  // annotated `int`: an exact int
    Ref value;
};
struct Str {  // an exact str or None (borrowed)
    PyObject* object;
};

// None passes a str parameter's type test; a body that needs the text
// refuses it with the interpreter's wording for a str argument.
inline void require_str(Str text, const char* function, const char* parameter) {
    if (text.object == Py_None) {
        raise_format(PyExc_TypeError, "%s() argument '%s' must be str, not None", function, parameter);
    }
}
struct Tuple {  // an exact tuple or None (borrowed)
    PyObject* object;
};
struct List {  // an exact list or None (borrowed)
    PyObject* object;
};

// ---------------------------------------------------------------------------
// Operator.index integers and their magnitude.
class IndexInt {
public:
    explicit IndexInt(PyObject* obj) {
        if (PyLong_CheckExact(obj)) {
            value_ = obj;
        } else {
            owned_ = to_index(obj);
            value_ = owned_.get();
        }
    }

    // Borrowed; valid while this object lives.
    PyObject* get() const noexcept { return value_; }
    // A new reference, for storing the int in a result.
    Ref new_ref() const noexcept { return Ref::borrow(value_); }

private:
    PyObject* value_;
    Ref owned_;
};

// ---------------------------------------------------------------------------
// Conversion of arguments by implementation parameter type.
template <class T>
struct Convert;

template <>
struct Convert<PyObject*> {
    static PyObject* from(PyObject* obj, const Param&) { return obj; }
};
template <>
struct Convert<int64_t> {
    static int64_t from(PyObject* obj, const Param&) { return to_int64(obj); }
};
template <>
struct Convert<int32_t> {
    static int32_t from(PyObject* obj, const Param&) { return to_int32(obj); }
};
template <>
struct Convert<uint32_t> {
    static uint32_t from(PyObject* obj, const Param&) { return to_uint32(obj); }
};
template <>
struct Convert<uint64_t> {
    static uint64_t from(PyObject* obj, const Param&) { return to_uint64(obj); }
};
template <>
struct Convert<double> {
    static double from(PyObject* obj, const Param&) { return to_double(obj); }
};
template <>
struct Convert<bool> {
    static bool from(PyObject* obj, const Param&) { return to_truth(obj); }
};
template <>
struct Convert<PyInt> {
    static PyInt from(PyObject* obj, const Param& p) { return {to_python_int(obj, p.name)}; }
};
template <>
struct Convert<IndexInt> {
    static IndexInt from(PyObject* obj, const Param&) { return IndexInt(obj); }
};
template <>
struct Convert<Str> {
    static Str from(PyObject* obj, const Param& p) { return {exact_or_none(obj, &PyUnicode_Type, p.name)}; }
};
template <>
struct Convert<Tuple> {
    static Tuple from(PyObject* obj, const Param& p) { return {exact_or_none(obj, &PyTuple_Type, p.name)}; }
};
template <>
struct Convert<List> {
    static List from(PyObject* obj, const Param& p) { return {exact_or_none(obj, &PyList_Type, p.name)}; }
};

// Conversion of results (new references).

inline PyObject* to_result(Ref value) noexcept { return value.release(); }
inline PyObject* to_result(bool value) noexcept { return Py_NewRef(value ? Py_True : Py_False); }
inline PyObject* to_result(int64_t value) noexcept { return PyLong_FromLong(value); }
inline PyObject* to_result(int32_t value) noexcept { return PyLong_FromLong(value); }
inline PyObject* to_result(uint64_t value) noexcept { return PyLong_FromUnsignedLong(value); }
inline PyObject* to_result(double value) noexcept { return PyFloat_FromDouble(value); }

}  // namespace vantrel
