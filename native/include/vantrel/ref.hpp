// Owned references and the error boundary.
//
// Rules of use:
// - A `Ref` owns exactly one strong reference (or nothing) and releases it in
//   its destructor. Its constructors say where the reference comes from:
//   `Ref::steal(p)` takes over a new reference returned by the C API and throws
//   `PythonError` when `p` is null (the API has set an error); `Ref::borrow(p)`
//   takes a new reference to a borrowed pointer.
// - Inside a module, a failed C-API call throws `PythonError` ("a Python error
//   is set"). Every entry point seen by the interpreter turns the exception
//   into NULL or -1 through `boundary()`, which also turns any other C++
//   exception into a Python error.
// - A thread ended at interpreter exit is unwound through our frames without
//   the interpreter lock (thread_exit.hpp). So entry points are not
//   `noexcept`: that unwinding leaves them untouched (`boundary()` rethrows
//   it), while every other exception still stops at the boundary. A catch of
//   `PythonError` never sees it; a `catch (...)` rethrows it first. `Ref`,
//   `ErrorSaver` and every other cleanup that calls the C API check
//   `may_use_interpreter()` first and otherwise leave the object alone (a
//   leak at exit, never a touch of the interpreter without its lock); their
//   destructors are `noexcept(false)` where releasing a reference can run a
//   finaliser that the thread is ended in.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "python.hpp"
#include "thread_exit.hpp"

namespace vantrel {

// Thrown after a Python exception has been set; carries nothing itself.
struct PythonError {};

// Sets `type` with `message` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

template <class... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw PythonError{};
}

// Throws when a C-API status means failure (-1 with an error set).
inline int check(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    // Releasing may run a finaliser, in which the thread can be ended at exit.
    ~Ref() noexcept(false) {
        if (ptr_ != nullptr) release_reference(ptr_);
    }

    Ref& operator=(Ref other) noexcept(false) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    // Takes over a new reference; a null pointer means the call that produced
    // it has failed and set an error.
    static Ref steal(PyObject* ptr) {
        if (ptr == nullptr) throw PythonError{};
        return Ref(ptr);
    }
    // Takes over a new reference that may legitimately be null.
    static Ref steal_or_null(PyObject* ptr) noexcept { return Ref(ptr); }
    // Takes a new reference to a borrowed pointer (null allowed).
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives the reference to the caller (for returning from an entry point).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() noexcept(false) {
        if (PyObject* old = std::exchange(ptr_, nullptr)) release_reference(old);
    }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}

    // A thread being ended at exit leaves the reference to leak.
    static void release_reference(PyObject* object) noexcept(false) {
        if (may_use_interpreter()) Py_DECREF(object);
    }

    PyObject* ptr_ = nullptr;
};

// An interned string kept for the life of the process (attribute and method
// names used on hot paths are created once, at module initialisation).
inline PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw PythonError{};
    return name;
}

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }

namespace detail {

// Sets the Python error matching the C++ exception being handled (called from
// a catch block only). The standard exceptions map as the interpreter's own
// errors would for the same condition; anything else is a SystemError rather
// than the end of the process.
// The forced unwind of a thread ended at exit is not an error: it is
// rethrown.
[[gnu::noinline, gnu::cold]] VANTREL_CATCHES_FORCED_UNWIND inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (const ForcedUnwind&) {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold: like a Python
        // sequence too large to build.
        PyErr_NoMemory();
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::domain_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace detail

// Runs `body` and translates every C++ exception into the interpreter's
// convention: `failure` is returned with a Python error set. `PythonError`
// means the error is set already; any other exception is translated by
// `detail::set_error_from_current_exception`. The forced unwind of a thread
// ended at exit passes through untouched (the thread holds no interpreter
// lock to set an error with).
template <class Result, class Body>
VANTREL_CATCHES_FORCED_UNWIND Result boundary(Result failure, Body&& body) {
    try {
        return body();
    } catch (const PythonError&) {
        return failure;
    } catch (const ForcedUnwind&) {
        throw;
    } catch (...) {
        detail::set_error_from_current_exception();
        return failure;
    }
}

// Saves the current exception (if any) for the lifetime of the object and puts
// it back afterwards, so cleanup code may call into Python while an error is
// propagating. A thread ended at exit meanwhile drops it.
class ErrorSaver {
public:
#if VANTREL_PY312_PLUS
    ErrorSaver() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~ErrorSaver() {
        if (exc_ != nullptr && may_use_interpreter()) PyErr_SetRaisedException(exc_);
    }
#else
    ErrorSaver() noexcept { PyErr_Fetch(&type_, &exc_, &traceback_); }
    ~ErrorSaver() {
        if (type_ != nullptr && may_use_interpreter()) PyErr_Restore(type_, exc_, traceback_);
    }
#endif
    ErrorSaver(const ErrorSaver&) = delete;
    ErrorSaver& operator=(const ErrorSaver&) = delete;

private:
#if !VANTREL_PY312_PLUS
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

}  // namespace vantrel
