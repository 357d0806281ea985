// Every use of the interpreter's API that depends on its version, with the
// version that needs it. Only documented API (`PyUnstable_*` included) is
// used on the versions that have it; where 3.11 has no public equivalent,
// its own fixed layout or private name is used for 3.11 alone.
//
// Rules of use: reached through python.hpp; everything here is a thin
// inline wrapper with no Python code run and no error raised, except the
// function front of 3.13's free-threaded build (at the end), which makes
// objects and returns null with an error set when that fails.
#pragma once

#include <atomic>
#include <cstdint>

#include "python.hpp"

// The module slot that declares whether a module needs the GIL (3.13+).
#if PY_VERSION_HEX >= 0x030D0000
#define VANTREL_PY313_GIL_SLOT 1
#else
#define VANTREL_PY313_GIL_SLOT 0
#endif

namespace vantrel::compat {

// The calling thread's state, or null when it holds none, asked without
// failing: public from 3.13 on, only under a private name before.
inline PyThreadState* thread_state_unchecked() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Whether the interpreter has begun finalising: public from 3.13 on.
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Reads an exact int without a call when its value is stored in a form the
// version publishes: 3.12+ offer the unstable compact-int API (one internal
// digit, below 2**30 in magnitude); 3.11's int layout is frozen with that
// release and it has no such API, so up to two of its 30-bit digits (below
// 2**60) are read from it. False for anything else.
inline bool read_int_in_place(PyObject* exact_int, long long& out) noexcept {
#if VANTREL_PY312_PLUS
    auto* number = reinterpret_cast<PyLongObject*>(exact_int);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    out = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(exact_int);
    if (size < -2 || size > 2) return false;
    const digit* digits = reinterpret_cast<PyLongObject*>(exact_int)->ob_digit;
    unsigned long long magnitude = size == 0 ? 0 : digits[0];
    if (size == 2 || size == -2) magnitude |= static_cast<unsigned long long>(digits[1]) << PyLong_SHIFT;
    out = size < 0 ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
#endif
}

// Makes a str built through the old wide-character API ready (3.11 only;
// later versions have no such strings). Returns -1 with an error set when
// that fails for lack of memory.
inline int make_str_ready(PyObject* text) noexcept {
#if VANTREL_PY312_PLUS
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

// Whether a str's code units can be read in place (see make_str_ready).
inline bool str_is_ready(PyObject* text) noexcept {
#if VANTREL_PY312_PLUS
    (void)text;
    return true;
#else
    return PyUnicode_IS_READY(text);
#endif
}

// Item `index` of a list as a new reference, or null (no error set) when the
// index is out of range. 3.13 adds the call that holds the item safely
// against another thread replacing it; before 3.13 the interpreter lock
// makes reading and taking the reference one step.
inline PyObject* list_get_item_ref(PyObject* list, Py_ssize_t index) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* item = PyList_GetItemRef(list, index);
    if (item == nullptr) PyErr_Clear();  // the IndexError of an index out of range
    return item;
#else
    if (index < 0 || index >= PyList_GET_SIZE(list)) return nullptr;
    return Py_NewRef(PyList_GET_ITEM(list, index));
#endif
}

// Looks `key` up in a dict: 1 and a new reference in *value when found, 0
// and null when not, -1 with an error set. 3.13 adds the call that returns
// a strong reference; before, the interpreter lock keeps the borrowed one
// alive until the reference is taken.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, value);
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);
    *value = Py_XNewRef(found);
    if (found != nullptr) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// Spares every thread the reference counting of an object they all use and
// that lives for the process (function objects, classes). On a free-threaded
// build the count of an object owned by one thread is otherwise a cache line
// that every other thread's call writes atomically. 3.14 offers deferred
// counting for that; 3.13's free-threaded build has no public way (there
// only the interpreter's own functions and classes are spared), and builds
// with the GIL have nothing to spare.
inline void share_across_threads(PyObject* object) noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
    (void)PyUnstable_Object_EnableDeferredRefcount(object);
#else
    (void)object;
#endif
}

// 3.13's free-threaded build: a function object that every thread calls is
// published behind a front, a plain Python function whose vectorcall
// forwards to it. That build defers (and, once a second thread has started,
// stops) the reference counting of plain functions, but has no public way to
// do so for any other object, and a call through a class or module counts a
// reference to the callable it finds there: with two threads calling, that
// count is one cache line both write on every call. The front carries what
// introspection asks of the function (__doc__, __annotations__,
// __defaults__, __text_signature__, __reduce__, and __wrapped__, which
// inspect follows to the signature); the function itself is kept in its code
// object's extra slot, which Python code cannot reach or replace.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
#define VANTREL_PY313T_FUNCTION_FRONTS 1

namespace detail {

// The code-extra slot of the fronts: one per interpreter, and a module of
// this package is only ever initialised in one.
inline std::atomic<Py_ssize_t> front_extra_slot{-1};

inline void release_front_target(void* target) { Py_DecRef(static_cast<PyObject*>(target)); }

inline Py_ssize_t front_slot() noexcept {
    Py_ssize_t slot = front_extra_slot.load(std::memory_order_acquire);
    if (slot >= 0) return slot;
    const Py_ssize_t requested = PyUnstable_Eval_RequestCodeExtraIndex(&release_front_target);
    if (requested < 0) {
        PyErr_SetString(PyExc_RuntimeError, "no code extra slot left for function fronts");
        return -1;
    }
    // Two modules initialised at once may both ask; the first slot stored is
    // the one used (the other stays unused).
    if (front_extra_slot.compare_exchange_strong(slot, requested, std::memory_order_acq_rel)) return requested;
    return slot;
}

inline int set_front_attribute(PyObject* front, PyObject* function, const char* name) noexcept {
    PyObject* value = PyObject_GetAttrString(function, name);
    if (value == nullptr) return -1;
    const int status = PyObject_SetAttrString(front, name, value);
    Py_DECREF(value);
    return status;
}

}  // namespace detail

// Called when the interpreter ends: the slot belongs to it, and the next
// interpreter of the process asks for its own.
inline void forget_front_slot() noexcept { detail::front_extra_slot.store(-1, std::memory_order_relaxed); }

// The function behind a front (borrowed: its code object holds it), or null
// with TypeError set when the front's __code__ was replaced by one that is
// no front's.
inline PyObject* front_target(PyObject* front) noexcept {
    void* target = nullptr;
    const Py_ssize_t slot = detail::front_extra_slot.load(std::memory_order_relaxed);
    if (PyUnstable_Code_GetExtra(PyFunction_GET_CODE(front), slot, &target) < 0) return nullptr;
    if (target == nullptr) {
        PyErr_Format(PyExc_TypeError, "%R lost its native implementation: its __code__ was replaced", front);
    }
    return static_cast<PyObject*>(target);
}

// The front of `function` (a callable with the attributes of a function), as
// a new reference, called through `vectorcall` (which finds the function
// with front_target); null with an error set on failure.
inline PyObject* function_front(PyObject* function, vectorcallfunc vectorcall) noexcept {
    const Py_ssize_t slot = detail::front_slot();
    if (slot < 0) return nullptr;
    PyObject *name = nullptr, *module = nullptr, *qualname = nullptr, *code = nullptr, *globals = nullptr;
    PyObject* front = nullptr;
    const char* name_text = nullptr;
    bool ok = (name = PyObject_GetAttrString(function, "__name__")) != nullptr &&
              (name_text = PyUnicode_AsUTF8(name)) != nullptr &&
              (module = PyObject_GetAttrString(function, "__module__")) != nullptr &&
              (qualname = PyObject_GetAttrString(function, "__qualname__")) != nullptr &&
              PyUnicode_Check(module) && (globals = PyDict_New()) != nullptr &&
              PyDict_SetItemString(globals, "__name__", module) == 0 &&
              (code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(PyUnicode_AsUTF8(module), name_text, 0))) !=
                  nullptr &&
              (front = PyFunction_NewWithQualName(code, globals, qualname)) != nullptr;
    if (ok) {
        // The code object holds the function from here on; the extra's
        // release function lets it go with the code object.
        if (PyUnstable_Code_SetExtra(code, slot, Py_NewRef(function)) < 0) {
            Py_DECREF(function);
            ok = false;
        }
    }
    if (ok) {
        PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject*>(front), vectorcall);
        // __reduce__ as the function's own: the front pickles by reference
        // as the function does, and its reduction says so.
        for (const char* attribute :
             {"__doc__", "__annotations__", "__defaults__", "__text_signature__", "__reduce__"}) {
            if (detail::set_front_attribute(front, function, attribute) < 0) {
                ok = false;
                break;
            }
        }
        ok = ok && PyObject_SetAttrString(front, "__wrapped__", function) == 0;
    }
    Py_XDECREF(name);
    Py_XDECREF(module);
    Py_XDECREF(qualname);
    Py_XDECREF(code);
    Py_XDECREF(globals);
    if (!ok) {
        Py_XDECREF(front);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a function's __module__ is not a str");
        return nullptr;
    }
    return front;
}
#else
#define VANTREL_PY313T_FUNCTION_FRONTS 0
inline void forget_front_slot() noexcept {}
#endif

}  // namespace vantrel::compat
