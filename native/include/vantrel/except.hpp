// `except` clauses for native code: catching the current Python exception by
// class, and running a handler the way Python runs an `except` block.
//
// Rules of use:
// - Call `catch_exception(type)` in a C++ `catch (const PythonError&)` block
//   (a Python error is set). An exception of another class (KeyboardInterrupt
//   past `except Exception`) stays set and `PythonError` is thrown again, so it
//   propagates unchanged.
// - Keep a `Handling` object alive while a handler runs: within it the caught
//   exception is the one being handled (sys.exception()), and an error raised
//   by the handler gets it as __context__, as in Python.
#pragma once

#include "ref.hpp"

namespace vantrel {

// Takes the set Python error when it is an instance of `type` and returns the
// exception object (normalised, traceback attached); otherwise throws with the
// error left in place.
inline Ref catch_exception(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) throw PythonError{};
#if VANTREL_PY312_PLUS
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *kind, *value, *traceback;
    PyErr_Fetch(&kind, &value, &traceback);
    PyErr_NormalizeException(&kind, &value, &traceback);
    Ref owned_kind = Ref::steal_or_null(kind);
    Ref owned_traceback = Ref::steal_or_null(traceback);
    Ref exception = Ref::steal(value);
    if (owned_traceback) check(PyException_SetTraceback(exception.get(), owned_traceback.get()));
    return exception;
#endif
}

// Makes `exception` the exception being handled for the object's lifetime and
// restores the previous one afterwards.
class Handling {
public:
    explicit Handling(PyObject* exception) noexcept : previous_(Ref::steal_or_null(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exception);
    }
    ~Handling() {
        if (may_use_interpreter()) PyErr_SetHandledException(previous_.get());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref previous_;
};

}  // namespace vantrel
