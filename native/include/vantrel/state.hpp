// The state of a module: the objects it makes once, at initialisation, and
// uses on every call (interned names, fixed texts, small constants, caches).
//
// Rules of use:
// - A module declares one struct with named fields, each initialised next to
//   its text, and one `ModuleState` of it in its anonymous namespace:
//
//       struct State {
//           Interned lower{"lower"};                       // a name, interned
//           Text fits_message{"Allocation fits in GPU memory"};
//           Number ten{10};
//           PyObject* cached_result = nullptr;             // filled later
//       };
//       ModuleState<State> state;
//
//   The module body calls `state.create()` first; code then reads
//   `state->lower`. Reordering the fields cannot swap two strings.
// - A module that reads its own globals at call time (as its Python code
//   would, honouring a replaced or deleted name) calls `state.create(module)`
//   instead, and reads them with `state.global(name)`; `state.globals()` is
//   the namespace itself, for imports resolved relative to the module.
// - The objects live for the rest of the process (the module does, too), so
//   the field types hold plain pointers and release nothing: the struct must
//   stay trivially destructible, which keeps the interpreter's objects from
//   being touched at process exit.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <type_traits>

#include "sync.hpp"
#include "text.hpp"

namespace vantrel {

// An interned str.
struct Interned {
    PyObject* object;
    explicit Interned(const char* text) : object(interned(text)) {}
    PyObject* get() const noexcept { return object; }
    operator PyObject*() const noexcept { return object; }
};

// A str made from ASCII text the module wrote itself.
struct Text {
    PyObject* object;
    explicit Text(std::string_view ascii) : object(ascii_str(ascii).release()) {}
    PyObject* get() const noexcept { return object; }
    operator PyObject*() const noexcept { return object; }
};

// A Python int.
struct Number {
    PyObject* object;
    explicit Number(long long value) : object(Ref::steal(PyLong_FromLongLong(value)).release()) {}
    PyObject* get() const noexcept { return object; }
    operator PyObject*() const noexcept { return object; }
};

// The value a name lookup in a module's own code would see now: the module
// namespace `globals`, then the builtins; NameError when neither has it. A new
// reference, since the namespace may change once other code runs.
inline Ref module_global(PyObject* globals, PyObject* name) {
    Ref value = dict_item(globals, name);
    if (!value) value = dict_item(PyEval_GetBuiltins(), name);
    if (!value) raise_format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

template <class T>
class ModuleState {
    static_assert(std::is_trivially_destructible_v<T>,
                  "module state lives for the process: hold plain pointers, not Ref");

public:
    constexpr ModuleState() noexcept = default;

    // Makes the state, field by field in declaration order. A field that
    // fails throws PythonError, which fails the module's initialisation; a
    // later import makes the state afresh.
    T& create() {
        T* made = new (&storage_) T{};
        value_ = made;
        return *made;
    }

    // As above, for a module that reads its globals at call time.
    T& create(PyObject* module) {
        T& made = create();
        globals_ = PyModule_GetDict(module);
        return made;
    }

    // The module's namespace, borrowed: the module lives for the rest of the
    // process (its record holds it).
    PyObject* globals() const noexcept { return globals_; }
    Ref global(PyObject* name) const { return module_global(globals_, name); }

    T* operator->() const noexcept { return value_; }
    T& operator*() const noexcept { return *value_; }

private:
    alignas(T) std::byte storage_[sizeof(T)] = {};
    T* value_ = nullptr;
    PyObject* globals_ = nullptr;
};

}  // namespace vantrel
