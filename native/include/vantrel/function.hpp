// The function object of the package: a vectorcall callable made from a
// declaration (binding.hpp). It carries __name__, __qualname__, __module__,
// __doc__, __defaults__, __annotations__, __text_signature__ and
// __signature__, and it is a method descriptor, so a call through an instance
// (`counter.load()`) reaches it with the instance as first argument and no
// bound-method object is allocated; plain attribute access binds like a
// Python function. It pickles and copies by reference, as built-in functions
// and methods do.
//
// Rules of use:
// - Each extension module has its own function type, kept in its module
//   record (module_init.hpp) and created before its body runs; modules reach
//   `make_function` through the helpers of module_body.hpp and
//   native_class.hpp, which find that type from the module object.
// - The declaration a function object is made from must outlive it
//   (declarations are namespace-scope constants).
#pragma once

#include <cstddef>
#include <vector>

#include "binding.hpp"
#include "function_metadata.hpp"

namespace vantrel {

namespace detail {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Thunk call;
    PyTypeObject* const* self_type;  // native methods: where their class is kept
    const Param* params;             // the declaration's, static
    ParameterTable table;            // owns table.defaults and table.names
    const char* returns;
    PyObject* name;  // interned
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // dict
    PyObject* signature;    // inspect.Signature, built on first request
};

inline Function* as_function(PyObject* obj) { return reinterpret_cast<Function*>(obj); }

// Binding with keywords, or with a count the fast paths do not cover. Kept out
// of line so that the fast paths of `function_vectorcall` stay in registers.
[[gnu::noinline]] inline PyObject* call_with_binding(Function* f, PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[max_params];
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        const char* name = PyUnicode_AsUTF8(f->name);
        if (name == nullptr) throw PythonError{};
        bind_arguments(f->table, name, args, nargs, kwnames, bound);
        return f->call(f->params, self, bound);
    });
}

[[gnu::noinline]] inline PyObject* raise_bad_self(Function* f, PyTypeObject* type, PyObject* const* args,
                                                 Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%.100s' object needs an argument", f->name,
                     type->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                     f->name, type->tp_name, Py_TYPE(args[0])->tp_name);
    }
    return nullptr;
}

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    Function* f = as_function(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* self = nullptr;
    if (f->self_type != nullptr) {
        PyTypeObject* type = *f->self_type;
        if (nargs < 1 || !PyObject_TypeCheck(args[0], type)) return raise_bad_self(f, type, args, nargs);
        self = args[0];
        ++args;
        --nargs;
    }
    if (kwnames == nullptr) {
        // The common calls: every parameter given by position, or the leading
        // ones with the defaults after them.
        const Py_ssize_t n = f->table.n_params;
        if (nargs == n) return f->call(f->params, self, args);
        if (nargs >= f->table.n_required && nargs < n) {
            PyObject* bound[max_params];
            for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
            for (Py_ssize_t i = nargs; i < n; ++i) {
                bound[i] = PyTuple_GET_ITEM(f->table.defaults, i - f->table.n_required);
            }
            return f->call(f->params, self, bound);
        }
    }
    return call_with_binding(f, self, args, nargs, kwnames);
}

// tp_new of a native class whose constructor is the function object
// `constructor` (declared with `constructor<&impl>`, so named "__cinit__",
// taking the class first): binds the tuple/dict arguments.
inline PyObject* construct(PyObject* constructor, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Function* f = as_function(constructor);
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* self = reinterpret_cast<PyObject*>(type);
    const bool no_keywords = kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0;
    if (no_keywords && nargs == f->table.n_params) return f->call(f->params, self, items);
    PyObject* bound[max_params];
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        const char* name = PyUnicode_AsUTF8(f->name);
        if (name == nullptr) throw PythonError{};
        if (no_keywords) {
            bind_arguments(f->table, name, items, nargs, nullptr, bound);
        } else {
            // Lay the arguments out as a vectorcall would: positionals, then
            // keyword values, with their names in a tuple.
            const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
            std::vector<PyObject*> flat(static_cast<std::size_t>(nargs + nkw));
            Ref kwnames = Ref::steal(PyTuple_New(nkw));
            for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = items[i];
            Py_ssize_t pos = 0, k = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
                flat[nargs + k++] = value;
            }
            bind_arguments(f->table, name, flat.data(), nargs, kwnames.get(), bound);
        }
        return f->call(f->params, self, bound);
    });
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->table.defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

inline int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->table.defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->table.names);
    Py_CLEAR(f->signature);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Building the signature runs Python code (inspect), during which another
// thread may ask for it too: each builds its own, the first one stored is
// kept and handed to both, and the other is released.
inline PyObject* get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    {
        CriticalSection section(self);
        if (f->signature != nullptr) return Py_NewRef(f->signature);
    }
    return boundary<PyObject*>(nullptr, [&] {
        Ref built = signature_object(f->params, f->table.n_params, f->table.n_required, f->table.defaults,
                                     f->self_type != nullptr, f->returns);
        CriticalSection section(self);
        if (f->signature == nullptr) f->signature = Py_NewRef(built.get());
        return Py_NewRef(f->signature);
    });
}

inline PyObject* get_text_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    return boundary<PyObject*>(nullptr, [&] {
        return text_signature(f->params, f->table.n_params, f->table.n_required, f->table.defaults,
                              f->self_type != nullptr)
            .release();
    });
}

// Pickling and copying by reference, as for built-in functions: a function
// is found again by its module and qualified name (pickle checks that this
// finds the same object; copy hands the object itself back), a method of a
// native class as the attribute of its class.
inline PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    Function* f = as_function(self);
    if (f->self_type == nullptr) return Py_NewRef(f->qualname);
    return boundary<PyObject*>(nullptr, [&] {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        Ref getattr = Ref::steal(PyObject_GetAttrString(builtins.get(), "getattr"));
        return Ref::steal(Py_BuildValue("O(OO)", getattr.get(), *f->self_type, f->name)).release();
    });
}

template <std::size_t Offset>
PyObject* get_field(PyObject* self, void*) noexcept {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(value ? value : Py_None);
}

}  // namespace detail

// The function type of one extension module and the tables it is made from.
// One lives in each module's record, so that no two modules share a type
// whatever the symbol visibility of the build.
struct FunctionType {
    PyTypeObject* type = nullptr;  // strong, for the life of the process
    PyGetSetDef getset[9] = {};
    PyMemberDef members[2] = {};
    PyMethodDef methods[2] = {};
    PyType_Slot slots[10] = {};
    PyType_Spec type_spec = {};

    void create() {
        if (type != nullptr) return;
        using detail::Function;
        using detail::get_field;
        getset[0] = {"__name__", &get_field<offsetof(Function, name)>, nullptr, nullptr, nullptr};
        getset[1] = {"__qualname__", &get_field<offsetof(Function, qualname)>, nullptr, nullptr, nullptr};
        getset[2] = {"__module__", &get_field<offsetof(Function, module)>, nullptr, nullptr, nullptr};
        getset[3] = {"__doc__", &get_field<offsetof(Function, doc)>, nullptr, nullptr, nullptr};
        getset[4] = {"__defaults__", &get_field<offsetof(Function, table) + offsetof(ParameterTable, defaults)>,
                     nullptr, nullptr, nullptr};
        getset[5] = {"__annotations__", &get_field<offsetof(Function, annotations)>, nullptr, nullptr, nullptr};
        getset[6] = {"__text_signature__", &detail::get_text_signature, nullptr, nullptr, nullptr};
        getset[7] = {"__signature__", &detail::get_signature, nullptr, nullptr, nullptr};
        getset[8] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        members[0] = {"__vectorcalloffset__", VANTREL_T_PYSSIZET, offsetof(Function, vectorcall), VANTREL_READONLY,
                      nullptr};
        members[1] = {nullptr, 0, 0, 0, nullptr};
        slots[0] = {Py_tp_dealloc, reinterpret_cast<void*>(&detail::function_dealloc)};
        slots[1] = {Py_tp_traverse, reinterpret_cast<void*>(&detail::function_traverse)};
        slots[2] = {Py_tp_clear, reinterpret_cast<void*>(&detail::function_clear)};
        slots[3] = {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)};
        slots[4] = {Py_tp_descr_get, reinterpret_cast<void*>(&detail::function_descr_get)};
        slots[5] = {Py_tp_repr, reinterpret_cast<void*>(&detail::function_repr)};
        slots[6] = {Py_tp_getset, getset};
        slots[7] = {Py_tp_members, members};
        methods[0] = {"__reduce__", &detail::function_reduce, METH_NOARGS, nullptr};
        methods[1] = {nullptr, nullptr, 0, nullptr};
        slots[8] = {Py_tp_methods, methods};
        slots[9] = {0, nullptr};
        type_spec = {"vantrel.native_function", sizeof(Function), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
        if (type == nullptr) throw PythonError{};
        compat::share_across_threads(reinterpret_cast<PyObject*>(type));
    }
};

// Creates a function object of type `type` for `callable`. `module_name` is
// the __module__ string; `owner`, when given, is the class whose attribute it
// becomes (its __qualname__ is then "<owner>.<name>"; a native method's own
// class name takes precedence).
inline Ref make_function(PyTypeObject* type, const Callable& callable, PyObject* module_name,
                         const char* owner = nullptr) {
    using detail::Function;
    const Py_ssize_t n = static_cast<Py_ssize_t>(callable.n_params);
    if (callable.binding.call == nullptr || callable.binding.arity != n || n > max_params) {
        raise_format(PyExc_SystemError, "function %s: description does not match its implementation",
                     callable.name);
    }
    Function* f = PyObject_GC_New(Function, type);
    if (f == nullptr) throw PythonError{};
    f->vectorcall = &detail::function_vectorcall;
    f->call = callable.binding.call;
    f->self_type = callable.binding.self_type;
    f->params = callable.params;
    f->table = {n, n, nullptr, nullptr};
    f->returns = callable.returns;
    f->name = f->qualname = f->module = f->doc = f->annotations = f->signature = nullptr;
    Ref owner_ref = Ref::steal(reinterpret_cast<PyObject*>(f));

    f->name = interned(callable.name);
    const char* prefix = callable.binding.class_name ? callable.binding.class_name : owner;
    f->qualname = detail::qualified_name(prefix, callable.name).release();
    f->module = Py_NewRef(module_name);
    f->doc = callable.doc ? Ref::steal(PyUnicode_FromString(callable.doc)).release() : Py_NewRef(Py_None);
    f->table.names = detail::parameter_names(callable.params, n).release();
    f->table.defaults = detail::defaults_tuple(callable.params, n, f->table.n_required).release();
    f->annotations = detail::annotations_dict(callable.params, n, callable.returns).release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    compat::share_across_threads(owner_ref.get());  // called from every thread
    return owner_ref;
}

// `function` as it is placed where every thread finds it (a class's dict, a
// module's namespace): the function itself, or on 3.13's free-threaded build
// its front (compat.hpp), which spares the threads counting references to it.
#if VANTREL_PY313T_FUNCTION_FRONTS
namespace detail {
// Not noexcept: a thread ended at interpreter exit unwinds through here.
inline PyObject* front_vectorcall(PyObject* front, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* function = compat::front_target(front);
    if (function == nullptr) return nullptr;
    return function_vectorcall(function, args, nargsf, kwnames);
}
}  // namespace detail
#endif

inline Ref published(Ref function) {
#if VANTREL_PY313T_FUNCTION_FRONTS
    Ref front = Ref::steal(compat::function_front(function.get(), &detail::front_vectorcall));
    if (!front) throw PythonError{};
    return front;
#else
    return function;
#endif
}

}  // namespace vantrel
