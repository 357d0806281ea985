// Native classes: heap types created from a PyType_Spec, immutable (like
// built-in types: attributes cannot be replaced on the class, so a method
// looked up on an exact instance is the class's own), subclassable from
// Python, without instance dictionary, with their methods as the package's
// function objects and pickling/copying refused.
//
// Rules of use:
// - An instance struct starts with PyObject_HEAD and carries its class:
//
//       struct AtomicCounter {
//           PyObject_HEAD
//           atomics::Cell value;
//           static constexpr const char* class_name = "AtomicCounter";
//           static inline PyTypeObject* type = nullptr;  // set by create_class
//       };
//
//   (one interpreter per process, so one class object per process; the
//   struct lives in the module's anonymous namespace, so `type` is the
//   module's own whatever the build's symbol visibility).
// - Its PyType_Spec comes from a `ClassSpec<T>`: the class's full name and the slots it
//   fills, each with the C type of its slot (no casts):
//
//       ClassSpec<AtomicCounter> counter_spec{
//           "vantrel.memory.concurrency_core.AtomicCounter",
//           {.doc = "AtomicCounter(initial_value=0)\n--\n\n...",
//            .new_instance = &bound_new<AtomicCounter>,
//            .dealloc = &plain_dealloc<AtomicCounter>}};
//
//   The instance size is T's; the class is subclassable and immutable, and
//   takes part in garbage collection when it has a `traverse` slot. ClassSpec
//   objects live at namespace scope: before 3.12 the class keeps pointing at the
//   name.
// - Methods are declared with `declare<&impl>` where impl takes `T*` first;
//   the constructor with `constructor<&impl>`, and the class's tp_new slot is
//   then `bound_new<T>`. Object fields are plain pointers released by the
//   tp_clear / tp_dealloc helpers below.
// - `create_class(module, counter_spec, {methods...}, constructor)` makes the
//   class; a method also reachable under another name is listed as
//   `{"py_load", counter_load}` and shares one function object.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding.hpp"
#include "module_body.hpp"
#include "text.hpp"

namespace vantrel {

namespace detail {

[[noreturn]] inline void refuse_pickling() {
    raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
}
inline Ref reduce_impl(PyObject*) { refuse_pickling(); }
inline Ref setstate_impl(PyObject*, PyObject*) { refuse_pickling(); }

// Internal linkage: each module has its own.
constexpr auto reduce_declaration = declare<&reduce_impl>("__reduce__", {{"self"}}, nullptr, nullptr);
constexpr auto setstate_declaration = declare<&setstate_impl>("__setstate__", {{"self"}, {"state"}}, nullptr, nullptr);

}  // namespace detail

// The slots a native class fills, each with the C type of its slot; those left
// null are inherited.
struct ClassSlots {
    const char* doc = nullptr;
    newfunc new_instance = nullptr;
    destructor dealloc = nullptr;
    traverseproc traverse = nullptr;  // makes the class one the GC tracks
    inquiry clear = nullptr;
    reprfunc repr = nullptr;
    PyGetSetDef* getset = nullptr;
    lenfunc length = nullptr;  // len(obj)
    inquiry truth = nullptr;   // bool(obj)
};

// The PyType_Spec of the native class T (see the rules of use above).
template <class T>
class ClassSpec {
public:
    ClassSpec(const char* qualified_name, const ClassSlots& slots) noexcept {
        std::size_t used = 0;
        auto add = [&](int slot, void* value) {
            if (value != nullptr) slots_[used++] = {slot, value};
        };
        // The slot table holds untyped pointers: here, and only here, the
        // functions lose their types.
        auto add_function = [&](int slot, auto* function) { add(slot, reinterpret_cast<void*>(function)); };
        add(Py_tp_doc, const_cast<char*>(slots.doc));  // the class copies its doc
        add_function(Py_tp_new, slots.new_instance);
        add_function(Py_tp_dealloc, slots.dealloc);
        add_function(Py_tp_traverse, slots.traverse);
        add_function(Py_tp_clear, slots.clear);
        add_function(Py_tp_repr, slots.repr);
        add(Py_tp_getset, slots.getset);
        add_function(Py_sq_length, slots.length);
        add_function(Py_nb_bool, slots.truth);
        slots_[used] = {0, nullptr};
        unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;
        if (slots.traverse != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
        spec_ = {qualified_name, static_cast<int>(sizeof(T)), 0, flags, slots_.data()};
    }

    PyType_Spec& get() noexcept { return spec_; }

private:
    std::array<PyType_Slot, 10> slots_{};  // the nine slots above and the end mark
    PyType_Spec spec_{};
};

// The function object describing the constructor of T (see `bound_new`).
template <class T>
inline PyObject* constructor_of = nullptr;

// A method placed in a class under `name`, which may differ from the
// function's own __name__ (aliases such as `py_load`). Entries with the same
// declaration share one function object.
struct ClassEntry {
    const char* name;
    Callable callable;
    const void* key;  // the declaration

    template <std::size_t N>
    ClassEntry(const Declaration<N>& declaration)  // NOLINT: implicit by design
        : name(declaration.name), callable(declaration.callable()), key(&declaration) {}
    template <std::size_t N>
    ClassEntry(const char* alias, const Declaration<N>& declaration)
        : name(alias), callable(declaration.callable()), key(&declaration) {}
};

namespace detail {

inline Ref create_class_object(PyObject* module, PyType_Spec& type_spec, std::initializer_list<ClassEntry> entries,
                               const Callable* constructor, PyObject*& constructor_slot) {
    Ref type = Ref::steal(PyType_FromSpec(&type_spec));
    compat::share_across_threads(type.get());  // every instance refers to it
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    const char* owner = short_name(type_spec.name);
    Ref made = Ref::steal(PyDict_New());  // declaration address -> function object
    auto add = [&](const char* name, const Callable& callable, const void* key_address) {
        Ref key = Ref::steal(PyLong_FromVoidPtr(const_cast<void*>(key_address)));
        Ref function = Ref::borrow(PyDict_GetItemWithError(made.get(), key.get()));
        if (!function) {
            if (PyErr_Occurred()) throw PythonError{};
            function = published(make_function(module, callable, owner));
            check(PyDict_SetItem(made.get(), key.get(), function.get()));
        }
        check(PyDict_SetItemString(tp->tp_dict, name, function.get()));
    };
    for (const ClassEntry& entry : entries) add(entry.name, entry.callable, entry.key);
    add("__reduce__", reduce_declaration.callable(), &reduce_declaration);
    add("__setstate__", setstate_declaration.callable(), &setstate_declaration);
    if (constructor != nullptr) {
        Ref made_constructor = make_function(module, *constructor, owner);
        forget_at_exit(record_of(module), &constructor_slot);
        Py_XSETREF(constructor_slot, made_constructor.release());
    }
    PyType_Modified(tp);
    return type;
}

}  // namespace detail

// Creates the class from `type_spec` in `module`, stores it in `T::type` and
// adds the methods and the pickling refusal.
template <class T>
Ref create_class(PyObject* module, ClassSpec<T>& class_spec, std::initializer_list<ClassEntry> entries) {
    Ref type = detail::create_class_object(module, class_spec.get(), entries, nullptr, constructor_of<T>);
    T::type = reinterpret_cast<PyTypeObject*>(type.get());
    return type;
}

// As above, for a class whose tp_new is `bound_new<T>`: `constructor`
// describes its arguments.
template <class T, std::size_t N>
Ref create_class(PyObject* module, ClassSpec<T>& class_spec, std::initializer_list<ClassEntry> entries,
                 const Declaration<N>& constructor) {
    const Callable callable = constructor.callable();
    Ref type = detail::create_class_object(module, class_spec.get(), entries, &callable, constructor_of<T>);
    T::type = reinterpret_cast<PyTypeObject*>(type.get());
    return type;
}

// A plain Python class `name` (as a class statement in the module would make
// it: `type(name, (object,), namespace)`), whose methods are the given
// declarations; their implementations take `self` as a `PyObject*` first
// parameter, listed in the declaration. Their __qualname__ is
// "<name>.<method>".
inline Ref create_python_class(PyObject* module, const char* name, const char* doc,
                               std::initializer_list<ClassEntry> methods) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref namespace_dict = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(namespace_dict.get(), "__module__", module_name.get()));
    if (doc != nullptr) check(PyDict_SetItemString(namespace_dict.get(), "__doc__", ascii_str(doc).get()));
    for (const ClassEntry& entry : methods) {
        Ref method = published(make_function(module, entry.callable, name));
        check(PyDict_SetItemString(namespace_dict.get(), entry.name, method.get()));
    }
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name,
                                            reinterpret_cast<PyObject*>(&PyBaseObject_Type), namespace_dict.get()));
}

// C++ members of an instance struct (containers, stores: anything with a
// constructor or destructor of its own), listed by the struct as
//
//     static constexpr auto native_members = members(&FastRedBlackTree::store);
//
// are constructed by `allocate` (in list order, right after the allocator
// zeroed the instance) and destroyed by the dealloc helpers below (in the
// reverse order, after the class's own release function), so no module
// writes a placement new or an explicit destructor call.
template <class... Pointers>
constexpr auto members(Pointers... pointers) noexcept {
    return std::tuple<Pointers...>{pointers...};
}

namespace detail {

template <class T>
concept HasNativeMembers = requires { T::native_members; };

template <class T>
void construct_members(T* self) {
    if constexpr (HasNativeMembers<T>) {
        std::apply([&](auto... member) { ((void)::new (static_cast<void*>(&(self->*member)))
                                              std::remove_reference_t<decltype(self->*member)>(), ...); },
                   T::native_members);
    }
}

// Destroying a member may release references (a store of blocks), whose
// finalisers report their errors as unraisable: an error being propagated is
// kept meanwhile.
template <class T>
void destroy_members(T* self) {
    if constexpr (HasNativeMembers<T>) {
        ErrorSaver saver;
        std::apply([&](auto... member) {
            auto destroy = [&](auto pointer) {
                using Member = std::remove_reference_t<decltype(self->*pointer)>;
                (self->*pointer).~Member();
            };
            // Reverse of construction: fold over the comma operator from the right.
            int ignored = 0;
            ((destroy(member), ignored) = ... = 0);
            (void)ignored;
        }, T::native_members);
    }
}

}  // namespace detail

// Allocates an instance of `type` (possibly a Python subclass) and constructs
// T's native members; the caller fills in the rest. Fields are zeroed by the
// allocator.
template <class T>
Ref allocate(PyTypeObject* type) {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    detail::construct_members(reinterpret_cast<T*>(self.get()));
    return self;
}

// tp_new that binds its arguments to the constructor declaration of T.
template <class T>
PyObject* bound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return detail::construct(constructor_of<T>, type, args, kwargs);
}

// tp_new for classes whose constructor accepts and ignores any arguments:
// allocates an instance of `type` (possibly a Python subclass) and runs
// `Init` on it, if given.
template <class T, void (*Init)(T*) = nullptr>
PyObject* new_ignoring_arguments(PyTypeObject* type, PyObject*, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        Ref self = allocate<T>(type);
        if constexpr (Init != nullptr) Init(reinterpret_cast<T*>(self.get()));
        return self.release();
    });
}

// tp_dealloc for classes whose instances hold no references.
template <class T>
void plain_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    detail::destroy_members(reinterpret_cast<T*>(self));
    type->tp_free(self);
    Py_DECREF(type);
}

// tp_dealloc for GC classes: untracks, runs `Clear` (tp_clear or a release
// function of the class), destroys the native members, frees.
template <class T, int (*Clear)(PyObject*)>
void gc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    detail::destroy_members(reinterpret_cast<T*>(self));
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Slot adapters: properties and the len/bool/repr slots from implementations
// in C++ terms, each run inside `boundary()` and, for a class with an object
// lock, inside the instance's critical section (sync.hpp):
//
//     Ref tree_read_locks(FastRedBlackTree* self);                  // getter
//     void tree_set_read_locks(FastRedBlackTree* self, PyObject* value);  // setter; null: delete
//     Py_ssize_t tree_length(FastRedBlackTree* self);                // len()
//     bool tree_truth(FastRedBlackTree* self);                       // bool()
//     Ref tree_repr(FastRedBlackTree* self);                         // repr()
//
//     PyGetSetDef getset[] = {{"read_lock_acquisitions", &getter<&tree_read_locks>,
//                              &setter<&tree_set_read_locks>, "doc", nullptr}, {}};
//     .length = &length_slot<&tree_length>, .truth = &truth_slot<&tree_truth>,
//     .repr = &repr_slot<&tree_repr>
//
// Properties alike over an array of slots share one getter and one setter,
// which receive the entry's index (its closure, made by `slot_index(i)`), so
// a class with many of them does not instantiate an adapter per property:
//
//     Ref figure_value(LockFreeStatistics* self, std::size_t index);
//     void set_figure(LockFreeStatistics* self, std::size_t index, PyObject* value);
//     {names[i], &indexed_getter<&figure_value>, &indexed_setter<&set_figure>, nullptr, slot_index(i)}
//
// A native table (a capsule of C functions for compiled callers) reaches a
// method's implementation without the function object; its entry calls it
// through `locked_call<&impl>(self, args...)`, which takes the same lock:
//
//     int api_reset(PyObject* self, Py_ssize_t id) {
//         return boundary(-1, [&] { locked_call<&reset_record>(self, id); return 0; });
//     }

namespace detail {

template <class Function>
struct InstanceOf;
template <class R, class T, class... Rest>
struct InstanceOf<R (*)(T*, Rest...)> {
    using type = T;
};
template <auto Impl>
using instance_of = typename InstanceOf<decltype(Impl)>::type;

}  // namespace detail

template <auto Impl>
PyObject* getter(PyObject* self, void*) {
    using T = detail::instance_of<Impl>;
    return boundary<PyObject*>(nullptr, [&] {
        InstanceLock<T> lock(self);
        return to_result(Impl(reinterpret_cast<T*>(self)));
    });
}

template <auto Impl>
int setter(PyObject* self, PyObject* value, void*) {
    using T = detail::instance_of<Impl>;
    return boundary(-1, [&] {
        InstanceLock<T> lock(self);
        Impl(reinterpret_cast<T*>(self), value);
        return 0;
    });
}

// The closure of an entry for `indexed_getter` / `indexed_setter`.
inline void* slot_index(std::size_t index) noexcept { return reinterpret_cast<void*>(index); }

template <auto Impl>
PyObject* indexed_getter(PyObject* self, void* index) {
    using T = detail::instance_of<Impl>;
    return boundary<PyObject*>(nullptr, [&] {
        InstanceLock<T> lock(self);
        return to_result(Impl(reinterpret_cast<T*>(self), reinterpret_cast<std::size_t>(index)));
    });
}

template <auto Impl>
int indexed_setter(PyObject* self, PyObject* value, void* index) {
    using T = detail::instance_of<Impl>;
    return boundary(-1, [&] {
        InstanceLock<T> lock(self);
        Impl(reinterpret_cast<T*>(self), reinterpret_cast<std::size_t>(index), value);
        return 0;
    });
}

template <auto Impl>
Py_ssize_t length_slot(PyObject* self) {
    using T = detail::instance_of<Impl>;
    return boundary<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
        InstanceLock<T> lock(self);
        return Impl(reinterpret_cast<T*>(self));
    });
}

template <auto Impl>
int truth_slot(PyObject* self) {
    using T = detail::instance_of<Impl>;
    return boundary(-1, [&]() -> int {
        InstanceLock<T> lock(self);
        return Impl(reinterpret_cast<T*>(self)) ? 1 : 0;
    });
}

template <auto Impl>
PyObject* repr_slot(PyObject* self) {
    using T = detail::instance_of<Impl>;
    return boundary<PyObject*>(nullptr, [&] {
        InstanceLock<T> lock(self);
        return to_result(Impl(reinterpret_cast<T*>(self)));
    });
}

// Not an entry point itself: the caller (a native table's entry) runs it
// inside `boundary()`. `self` must be an instance of the implementation's
// class (or of a subclass).
template <auto Impl, class... Args>
decltype(auto) locked_call(PyObject* self, Args&&... args) {
    using T = detail::instance_of<Impl>;
    InstanceLock<T> lock(self);
    return Impl(reinterpret_cast<T*>(self), std::forward<Args>(args)...);
}


template <class T>
T* instance(const Ref& object) noexcept {
    return reinterpret_cast<T*>(object.get());
}

// Adds a plain attribute to a class after its creation (classes are
// immutable from Python).
inline void add_class_attribute(PyTypeObject* type, const char* name, const Ref& value) {
    check(PyDict_SetItemString(type->tp_dict, name, value.get()));
    PyType_Modified(type);
}

}  // namespace vantrel
