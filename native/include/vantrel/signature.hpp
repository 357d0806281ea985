// The data description of a callable: name, docstring, parameters with
// annotations and defaults, return annotation. One description drives
// argument binding (and its error texts), __defaults__, __annotations__,
// __qualname__, __text_signature__ and __signature__.
//
// Rules of use:
// - Modules do not fill these structs by hand: they write one `declare<&impl>`
//   (binding.hpp) beside each implementation, which produces a
//   `Declaration<N>` whose parameter count is checked against the C++
//   signature of `impl` at compile time.
// - A declaration is a namespace-scope constant: the function object made from
//   it keeps pointers into it (parameter names, binding) for the life of the
//   process.
#pragma once

#include <array>
#include <cstddef>

#include "python.hpp"

namespace vantrel {

// Marks a parameter whose default is None: `{"initial_value", nullptr, none_default}`.
struct NoneDefault {};
constexpr NoneDefault none_default{};

// A default value, restricted to the literals the modules need so that a
// description can be a compile-time constant. Written as the third member of
// a `Param`: `{"delta", "int", 1}`, `{"ratio", "float", 0.5}`,
// `{"strict", "bool", true}`, `{"key", "Optional[str]", none_default}`.
struct Default {
    enum class Kind { required, none, boolean, integer, real };
    Kind kind = Kind::required;
    long long integer = 0;
    double real = 0.0;

    constexpr Default() = default;
    constexpr Default(NoneDefault) : kind(Kind::none) {}
    constexpr Default(bool value) : kind(Kind::boolean), integer(value ? 1 : 0) {}
    constexpr Default(int value) : kind(Kind::integer), integer(value) {}
    constexpr Default(long long value) : kind(Kind::integer), integer(value) {}
    constexpr Default(double value) : kind(Kind::real), real(value) {}
};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored as a string in __annotations__
    Default value = {};
};

// Produced by the binder (binding.hpp): converts the bound arguments and runs
// the implementation. `args` holds exactly one borrowed object per parameter,
// in order; `params` is the declaration's parameter list (for error texts).
using Thunk = PyObject* (*)(const Param* params, PyObject* self, PyObject* const* args);

struct Binding {
    Thunk call = nullptr;
    int arity = 0;                             // parameters after the implicit self
    PyTypeObject* const* self_type = nullptr;  // native methods: where their class is kept
    const char* class_name = nullptr;          // native methods: the class, for __qualname__
};

// What a function object is made from; a view of a declaration (which owns
// the parameter array and must outlive the function object).
struct Callable {
    const char* name;
    const char* doc;
    const Param* params;
    std::size_t n_params;
    const char* returns;  // return annotation, or nullptr
    Binding binding;
};

// One callable, declared once (see `declare` in binding.hpp).
template <std::size_t N>
struct Declaration {
    const char* name;
    const char* doc;
    const char* returns;
    std::array<Param, N> params;
    Binding binding;

    Callable callable() const noexcept {
        return {name, doc, params.data(), N, returns, binding};
    }
};

}  // namespace vantrel
