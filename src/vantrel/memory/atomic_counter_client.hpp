// Calling counters that are usually exact AtomicCounter objects of the
// concurrency core: an exact AtomicCounter is operated on through the class's
// native table (no Python call, no conversion of the result); any other
// object, a subclass included, through its Python methods, looked up by name
// as Python code would.
//
// Rules of use:
// - A module keeps one `CounterClient` (in its state, or beside it), filled
//   once at initialisation: `import_table()` from a module that imports the
//   class, or directly with the table and class of the concurrency core
//   itself. An empty client sends every call through the Python methods.
//   Its fields are written then only, before any other thread can reach the
//   module, and only read afterwards, so its calls need no lock of their own
//   without the GIL either: a native call is one hardware atomic, a Python
//   call is the method's own business.
// - The caller holds a strong reference to the counter for the whole call
//   (a Python method can drop the last other one).
// - Method names are interned strings ("load", "increment", ...) kept by the
//   caller for the life of the process.
#pragma once

#include <cstdint>
#include <utility>

#include <vantrel/call.hpp>
#include <vantrel/convert.hpp>

#include "atomic_counter_api.h"

namespace vantrel {

// A value read from a counter: native when it came from the native table,
// the object a Python method returned otherwise.
struct CounterValue {
    bool is_native = false;
    std::int64_t native = 0;
    Ref object;

    static CounterValue of(std::int64_t value) { return {true, value, {}}; }
    static CounterValue of(Ref value) { return {false, 0, std::move(value)}; }

    Ref as_object() const { return is_native ? Ref::steal(PyLong_FromLongLong(native)) : object; }
};

// `Fixed`, when given, is the table itself, known at compile time (the
// concurrency core's own); its operations are then called directly and can be
// inlined. Otherwise the table is the one imported at run time.
template <const VantrelAtomicCounterApi* Fixed = nullptr>
struct BasicCounterClient {
    const VantrelAtomicCounterApi* table = Fixed;  // null: Python methods only
    PyTypeObject* exact_type = nullptr;            // the AtomicCounter class (kept alive by its module)

    // Imports the native table published by the AtomicCounter class `counter_class`.
    // An ImportError (no table, or one of another version) leaves the client
    // empty and is cleared; any other error propagates.
    void import_table(PyObject* counter_class) {
        table = nullptr;
        exact_type = nullptr;
        const VantrelAtomicCounterApi* imported = vantrel_import_atomic_counter_api();
        if (imported == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PythonError{};
            PyErr_Clear();
            return;
        }
        if (!PyType_Check(counter_class)) return;
        table = imported;
        exact_type = reinterpret_cast<PyTypeObject*>(counter_class);
    }

    bool is_native(PyObject* counter) const noexcept {
        if constexpr (Fixed != nullptr) {
            return Py_IS_TYPE(counter, exact_type);
        } else {
            return table != nullptr && Py_IS_TYPE(counter, exact_type);
        }
    }

    // `counter.load()`
    CounterValue load(PyObject* counter, PyObject* name) const {
        if (is_native(counter)) return CounterValue::of(api()->_c_load(counter));
        return CounterValue::of(call_method(counter, name));
    }

    // `counter.increment()`, or `counter.increment(delta)` when `delta` (an
    // int, borrowed) is given; likewise `decrement`. On the native path the
    // delta is converted as the method converts it (OverflowError beyond
    // 64 bits) before the counter changes.
    CounterValue increment(PyObject* counter, PyObject* name, PyObject* delta = nullptr) const {
        if (is_native(counter)) return CounterValue::of(api()->_c_increment(counter, delta ? to_int64(delta) : 1));
        return CounterValue::of(delta ? call_method(counter, name, delta) : call_method(counter, name));
    }
    CounterValue decrement(PyObject* counter, PyObject* name, PyObject* delta = nullptr) const {
        if (is_native(counter)) return CounterValue::of(api()->_c_decrement(counter, delta ? to_int64(delta) : 1));
        return CounterValue::of(delta ? call_method(counter, name, delta) : call_method(counter, name));
    }

    // `counter.store(value)`; `value` is an int (borrowed).
    void store(PyObject* counter, PyObject* name, PyObject* value) const {
        if (is_native(counter)) {
            api()->_c_store(counter, to_int64(value));
            return;
        }
        call_method(counter, name, value);
    }

    // `counter.compare_and_swap(expected, new_value)` on ints (borrowed),
    // with the truth of the result.
    bool compare_and_swap(PyObject* counter, PyObject* name, PyObject* expected, PyObject* new_value) const {
        if (is_native(counter)) {
            const std::int64_t from = to_int64(expected);
            const std::int64_t to = to_int64(new_value);
            return api()->_c_compare_and_swap(counter, from, to) != 0;
        }
        Ref swapped = call_method(counter, name, expected, new_value);
        return to_truth(swapped.get());
    }

private:
    const VantrelAtomicCounterApi* api() const noexcept {
        if constexpr (Fixed != nullptr) {
            return Fixed;
        } else {
            return table;
        }
    }
};

using CounterClient = BasicCounterClient<>;

}  // namespace vantrel
