// Argument binding: from an implementation and its declaration to the code
// that converts bound arguments, calls the implementation and converts its
// result; and the binding of positional and keyword arguments to parameters,
// with the interpreter's own error texts.
//
// Declaring a callable (one declaration beside each implementation):
//
//     double recommend_headroom(double current_pressure, double base_headroom) { ... }
//     constexpr auto recommend_headroom_decl = declare<&recommend_headroom>(
//         "recommend_headroom",
//         {{"current_pressure", "float"}, {"base_headroom", "float", 0.5}},
//         "float",
//         "Headroom ratio for the current memory pressure, within [0.3, 0.8].");
//
// - The parameter list must have one entry per C++ parameter (checked at
//   compile time); without parameters, leave the list out:
//   `declare<&counter_load>("load", "int", "Atomically load value.")`.
// - Each argument is converted by the C++ type of its implementation
//   parameter (`Convert<T>`, convert.hpp), strictly in parameter order,
//   before the body runs. Where a body must convert in another order (for
//   example the type test of a later parameter before the value of an earlier
//   one), the implementation takes those parameters as `PyObject*` and
//   converts them in its body, in the order it needs.
// - A first C++ parameter `T*`, where T is a native instance struct (with
//   `static inline PyTypeObject* type` and `static constexpr const char*
//   class_name`), is the implicit self of a native method: it is not listed,
//   its type is checked on every call, and the function's __qualname__ is
//   "<class_name>.<name>".
// - A constructor takes the class being instantiated (`PyTypeObject*`) first
//   and is declared with `constructor<&impl>({params...})`; its errors name it
//   "__cinit__".
// - Declarations must be `constexpr` namespace-scope constants: the function
//   object keeps pointers into them.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "convert.hpp"
#include "signature.hpp"
#include "sync.hpp"

namespace vantrel {

namespace detail {

template <class T>
concept NativeInstance = requires { { T::type } -> std::convertible_to<PyTypeObject*>; };

template <class T>
constexpr const char* class_name_of() {
    if constexpr (requires { { T::class_name } -> std::convertible_to<const char*>; }) {
        return T::class_name;
    } else {
        return nullptr;
    }
}

struct NoLock {
    explicit NoLock(PyObject*) noexcept {}
};

template <class First>
struct SelfOf {
    static constexpr bool implicit = false;
};
template <NativeInstance T>
struct SelfOf<T*> {
    static constexpr bool implicit = true;
    using Lock = InstanceLock<T>;  // held around the body (sync.hpp)
    static T* cast(PyObject* self) noexcept { return reinterpret_cast<T*>(self); }
    static constexpr PyTypeObject* const* type = &T::type;
    static constexpr const char* class_name = class_name_of<T>();
};

// Constructors receive the class being instantiated (a Python subclass,
// possibly) in place of self; they are called through `construct`.
template <>
struct SelfOf<PyTypeObject*> {
    static constexpr bool implicit = true;
    using Lock = NoLock;
    static PyTypeObject* cast(PyObject* self) noexcept { return reinterpret_cast<PyTypeObject*>(self); }
    static constexpr PyTypeObject* const* type = nullptr;
    static constexpr const char* class_name = nullptr;
};

// Converts the bound arguments, calls the implementation (with the implicit
// self first when `Self` is a native instance or a constructor's class) and
// converts its result. `Args` are the parameters that take arguments. The
// body of a method of a class with an object lock runs inside it, after
// every argument is converted.
template <auto Impl, class R, class Self, class... Args, std::size_t... I>
PyObject* convert_and_call(const Param* params, PyObject* self, PyObject* const* args,
                           std::index_sequence<I...>) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        // Braced initialisation converts the arguments strictly left to right.
        std::tuple<std::decay_t<Args>...> converted{Convert<std::decay_t<Args>>::from(args[I], params[I])...};
        auto call = [&]() -> decltype(auto) {
            if constexpr (SelfOf<Self>::implicit) {
                typename SelfOf<Self>::Lock lock(self);
                return Impl(SelfOf<Self>::cast(self), std::move(std::get<I>(converted))...);
            } else {
                return Impl(std::move(std::get<I>(converted))...);
            }
        };
        if constexpr (std::is_void_v<R>) {
            call();
            return Py_NewRef(Py_None);
        } else {
            return to_result(call());
        }
    });
}

template <auto Impl, class Signature>
struct Binder;

template <auto Impl, class R>
struct Binder<Impl, R (*)()> {
    static constexpr bool is_method = false;
    static constexpr int arity = 0;
    static PyObject* thunk(const Param* params, PyObject* self, PyObject* const* args) {
        return convert_and_call<Impl, R, void>(params, self, args, std::index_sequence<>{});
    }
    static constexpr Binding binding{&thunk, 0, nullptr, nullptr};
};

template <auto Impl, class R, class First, class... Rest>
struct Binder<Impl, R (*)(First, Rest...)> {
    using Self = SelfOf<First>;
    static constexpr bool is_method = Self::implicit;
    static constexpr int arity = static_cast<int>(sizeof...(Rest)) + (Self::implicit ? 0 : 1);
    static PyObject* thunk(const Param* params, PyObject* self, PyObject* const* args) {
        if constexpr (Self::implicit) {
            return convert_and_call<Impl, R, First, Rest...>(params, self, args, std::index_sequence_for<Rest...>{});
        } else {
            return convert_and_call<Impl, R, void, First, Rest...>(params, self, args,
                                                                   std::index_sequence_for<First, Rest...>{});
        }
    }
    static constexpr Binding binding = [] {
        if constexpr (Self::implicit) {
            return Binding{&thunk, arity, Self::type, Self::class_name};
        } else {
            return Binding{&thunk, arity, nullptr, nullptr};
        }
    }();
};

template <std::size_t N>
consteval void check_params(const Param (&params)[N]) {
    bool seen_default = false;
    for (std::size_t i = 0; i < N; ++i) {
        if (params[i].name == nullptr) throw "a parameter has no name";
        if (params[i].value.kind != Default::Kind::required) {
            seen_default = true;
        } else if (seen_default) {
            throw "a parameter without default follows one with a default";
        }
    }
}

template <std::size_t N>
constexpr std::array<Param, N> copy_params(const Param (&params)[N]) {
    std::array<Param, N> copy{};
    for (std::size_t i = 0; i < N; ++i) copy[i] = params[i];
    return copy;
}

}  // namespace detail

// The binding of an implementation function.
template <auto Impl>
constexpr Binding bind() {
    return detail::Binder<Impl, decltype(Impl)>::binding;
}

// Declares the callable `name` implemented by `Impl`: its parameters (without
// the implicit self of a native method), return annotation and docstring.
template <auto Impl, std::size_t N>
consteval Declaration<N> declare(const char* name, const Param (&params)[N], const char* returns, const char* doc) {
    static_assert(N == static_cast<std::size_t>(detail::Binder<Impl, decltype(Impl)>::arity),
                  "the declaration lists a different number of parameters than the implementation takes");
    detail::check_params(params);
    return {name, doc, returns, detail::copy_params(params), bind<Impl>()};
}

// Declares a callable without parameters.
template <auto Impl>
consteval Declaration<0> declare(const char* name, const char* returns, const char* doc) {
    static_assert(detail::Binder<Impl, decltype(Impl)>::arity == 0,
                  "the implementation takes parameters: list them in the declaration");
    return {name, doc, returns, {}, bind<Impl>()};
}

// Declares the constructor of a native class: `Impl` takes the class to
// instantiate first (`PyTypeObject*`) and returns the new instance (`Ref`).
// Argument errors name it "__cinit__".
template <auto Impl, std::size_t N>
consteval Declaration<N> constructor(const Param (&params)[N]) {
    static_assert(detail::Binder<Impl, decltype(Impl)>::is_method &&
                      detail::Binder<Impl, decltype(Impl)>::binding.self_type == nullptr,
                  "a constructor takes the class (PyTypeObject*) first");
    static_assert(N == static_cast<std::size_t>(detail::Binder<Impl, decltype(Impl)>::arity),
                  "the declaration lists a different number of parameters than the constructor takes");
    detail::check_params(params);
    return {"__cinit__", nullptr, nullptr, detail::copy_params(params), bind<Impl>()};
}

template <auto Impl>
consteval Declaration<0> constructor() {
    static_assert(detail::Binder<Impl, decltype(Impl)>::arity == 0,
                  "the constructor takes parameters: list them in the declaration");
    return {"__cinit__", nullptr, nullptr, {}, bind<Impl>()};
}

// ---------------------------------------------------------------------------
// Binding positional and keyword arguments to parameters.

// What the binder needs to know of a function object's parameters.
struct ParameterTable {
    Py_ssize_t n_params;
    Py_ssize_t n_required;  // parameters without a default (they come first)
    PyObject* defaults;     // tuple of the trailing defaults, or None
    PyObject* names;        // tuple of interned names, for keyword matching
};

// Enough for the widest declaration in the package (a decision table of 17
// inputs); bound arguments are gathered on the stack.
inline constexpr int max_params = 24;

namespace detail {

// Argument-count and keyword errors, in the wording of compiled Python code.
[[noreturn]] inline void raise_count(const char* name, Py_ssize_t min, Py_ssize_t max, Py_ssize_t expected,
                                     Py_ssize_t given) {
    if (max == 0) raise_format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, given);
    const char* bound = min == max ? "exactly" : (expected == min ? "at least" : "at most");
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name, bound,
                 expected, expected == 1 ? "" : "s", given);
}

inline Py_ssize_t find_param(const ParameterTable& table, PyObject* key) {
    PyObject* const* names = &PyTuple_GET_ITEM(table.names, 0);
    for (Py_ssize_t i = 0; i < table.n_params; ++i) {
        if (names[i] == key) return i;
    }
    for (Py_ssize_t i = 0; i < table.n_params; ++i) {
        if (PyUnicode_Compare(names[i], key) == 0) return i;
    }
    return -1;
}

}  // namespace detail

// Fills `bound` (one borrowed object per parameter) from positional and
// keyword arguments (vectorcall layout) and the defaults; raises the
// interpreter's errors naming `name`.
inline void bind_arguments(const ParameterTable& table, const char* name, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** bound) {
    const Py_ssize_t n = table.n_params;
    if (nargs > n) detail::raise_count(name, table.n_required, n, n, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    PyObject* unexpected = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0 && n == 0) raise_format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%.200s() keywords must be strings", name);
        Py_ssize_t index = detail::find_param(table, key);
        if (index < 0) {
            if (unexpected == nullptr) unexpected = key;
            continue;
        }
        if (bound[index] != nullptr) {
            raise_format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", name, key);
        }
        bound[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i] != nullptr) continue;
        if (i < table.n_required) detail::raise_count(name, table.n_required, n, table.n_required, i);
        bound[i] = PyTuple_GET_ITEM(table.defaults, i - table.n_required);
    }
    if (unexpected != nullptr) {
        raise_format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", name, unexpected);
    }
}

}  // namespace vantrel
