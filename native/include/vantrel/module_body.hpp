// Helpers for module bodies. Each sets one or more attributes of the module
// being initialised, in call order, so the body reads like the Python module
// it stands for:
//
//     void module_body(PyObject* module) {
//         state.create();
//         import_module(module, "operator");
//         set_attribute(module, "GPU_DIRECT", Ref::steal(PyLong_FromLong(0)));
//         add_functions(module, estimate_allocation_bytes_decl, calculate_safe_limit_decl);
//         log_banner(module, banner);
//         set_attribute(module, "__build_token__", ascii_str(build_token));
//     }
//
// Rules of use: `module` is the module whose body is running (its record
// holds the function type the helpers use).
#pragma once

#include <initializer_list>

#include "function.hpp"
#include "module_init.hpp"

namespace vantrel {

inline void set_attribute(PyObject* module, const char* name, Ref value) {
    check(PyObject_SetAttrString(module, name, value.get()));
}

// `import name` (the attribute is the last component, as for `import a.b`
// written as `from a import b`); returns the module.
inline Ref import_module(PyObject* module, const char* name) {
    Ref imported = Ref::steal(PyImport_ImportModule(name));
    set_attribute(module, detail::short_name(name), imported);
    return imported;
}

// `from source import names...`
inline void import_names(PyObject* module, const char* source, std::initializer_list<const char*> names) {
    Ref imported = Ref::steal(PyImport_ImportModule(source));
    for (const char* name : names) {
        set_attribute(module, name, Ref::steal(PyObject_GetAttrString(imported.get(), name)));
    }
}

// A function object of `module`'s own function type; `owner` names the class
// it is placed in, if any (for __qualname__).
inline Ref make_function(PyObject* module, const Callable& callable, const char* owner = nullptr) {
    ModuleRecord& record = record_of(module);
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    return make_function(record.function_type.type, callable, module_name.get(), owner);
}

template <std::size_t N>
Ref make_function(PyObject* module, const Declaration<N>& declaration, const char* owner = nullptr) {
    return make_function(module, declaration.callable(), owner);
}

// `def name(...)` at module level, for each declaration in order.
template <std::size_t... N>
void add_functions(PyObject* module, const Declaration<N>&... declarations) {
    (set_attribute(module, declarations.name, published(make_function(module, declarations.callable()))), ...);
}

// `import logging; logger = logging.getLogger(__name__); logger.info(banner)`
inline void log_banner(PyObject* module, const char* banner) {
    Ref logging = import_module(module, "logging");
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", module_name.get()));
    set_attribute(module, "logger", logger);
    Ref ignored = Ref::steal(PyObject_CallMethod(logger.get(), "info", "s", banner));
}

}  // namespace vantrel
