// Keeping each call one atomic step without the interpreter lock.
//
// On an interpreter built without the GIL (Py_GIL_DISABLED) threads run our
// calls truly in parallel; with the GIL, a call that runs no Python code runs
// alone. Every native type with mutable state says in its header comment
// which of these keeps its calls atomic; each compiles to nothing (or to the
// plain read) on a build with the GIL, where the GIL already does the job.
//
// - `ObjectLock` (a native class trait) / `CriticalSection`: the object's
//   own critical section, as the interpreter's built-in types use for their
//   methods. A class whose instance struct says
//       static constexpr ObjectLock locking = ObjectLock::critical_section;
//   has every method, property and len/bool slot run inside it, taken by the
//   layer after the arguments are converted (binding.hpp, native_class.hpp);
//   no method takes it by hand. Like the GIL, it is suspended while the
//   thread waits (a blocking call, a lock, a collection), so Python code the
//   call runs (an __index__, an overriding method) can interleave there, no
//   more than it could with the GIL.
// - `Mutex` / `MutexGuard`: a private lock (PyMutex) for state that outlives
//   one object's calls or that several objects share (a module cache). No
//   Python code runs while it is held.
// - `std::atomic` with relaxed order for figures read outside any lock (a
//   counter shown by a property); on x86 and ARM those compile to plain loads
//   and stores, with or without the GIL. A figure kept in a plain field goes
//   through `relaxed_load`, `relaxed_store`, `relaxed_add_locked` (its
//   changes all hold one lock) and `relaxed_add` (a setter may also store to
//   it without that lock), which are the plain accesses on a build with the
//   GIL.
// - `list_item`, `dict_item` (compat.hpp has the versions): strong
//   references where a borrowed one could die under us, because another
//   thread may replace the item meanwhile.
// - `ListItems`: a list's items read in place, under the list's critical
//   section (its contents cannot change meanwhile). Code in that scope must
//   run no Python code.
//
// A thread ended at interpreter exit (up to 3.13) may be unwound inside a
// critical section: the guards then leave it alone (thread_exit.hpp).
#pragma once

#include <atomic>
#include <concepts>
#include <type_traits>

#include "ref.hpp"

namespace vantrel {

#ifdef Py_GIL_DISABLED
#define VANTREL_FREE_THREADED 1
#else
#define VANTREL_FREE_THREADED 0
#endif

// How the calls of a native class stay atomic; see the header comment.
enum class ObjectLock {
    none,              // atomics or a private mutex only (or no mutable state)
    critical_section,  // every entry point inside the instance's critical section
};

namespace detail {

template <class T>
constexpr ObjectLock object_lock_of() {
    if constexpr (requires { { T::locking } -> std::convertible_to<ObjectLock>; }) {
        return T::locking;
    } else {
        return ObjectLock::none;
    }
}

}  // namespace detail

// The critical section of one object (or of two, taken without deadlock
// against another thread taking the same pair in the other order) for a
// scope.
class CriticalSection {
public:
#if VANTREL_FREE_THREADED
    explicit CriticalSection(PyObject* object) noexcept { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() {
        if (may_use_interpreter()) PyCriticalSection_End(&section_);
    }

private:
    PyCriticalSection section_;
#else
    explicit CriticalSection(PyObject*) noexcept {}
#endif
public:
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
};

class CriticalSection2 {
public:
#if VANTREL_FREE_THREADED
    CriticalSection2(PyObject* a, PyObject* b) noexcept { PyCriticalSection2_Begin(&section_, a, b); }
    ~CriticalSection2() {
        if (may_use_interpreter()) PyCriticalSection2_End(&section_);
    }

private:
    PyCriticalSection2 section_;
#else
    CriticalSection2(PyObject*, PyObject*) noexcept {}
#endif
public:
    CriticalSection2(const CriticalSection2&) = delete;
    CriticalSection2& operator=(const CriticalSection2&) = delete;
};

// The critical section of `self` when the native class T asks for one (see
// ObjectLock), nothing otherwise.
template <class T>
class InstanceLock {
public:
    explicit InstanceLock(PyObject* self) noexcept : section_(self) {}

private:
    struct Nothing {
        explicit Nothing(PyObject*) noexcept {}
    };
    std::conditional_t<detail::object_lock_of<T>() == ObjectLock::critical_section, CriticalSection, Nothing>
        section_;
};

// A private lock, zero-initialised (it may live in an instance struct or in
// module state). Waiting for it lets the other threads, and a collection,
// proceed. Never held while Python code runs.
class Mutex {
public:
#if VANTREL_FREE_THREADED
    void lock() noexcept { PyMutex_Lock(&mutex_); }
    void unlock() noexcept { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_ = {};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
#endif
};

class MutexGuard {
public:
#if VANTREL_FREE_THREADED
    explicit MutexGuard(Mutex& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() {
        if (may_use_interpreter()) mutex_.unlock();
    }

private:
    Mutex& mutex_;
#else
    // Nothing to lock, and so no question to ask at the end.
    explicit MutexGuard(Mutex&) noexcept {}
#endif
public:
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
};

// Figures read outside the lock that guards their changes (a count shown by
// a property or by len()) stay plain fields, accessed through these: relaxed
// atomic accesses without the GIL (plain loads and stores on x86 and ARM),
// the plain accesses themselves with it.
template <class T>
T relaxed_load(T& figure) noexcept {
#if VANTREL_FREE_THREADED
    return std::atomic_ref<T>(figure).load(std::memory_order_relaxed);
#else
    return figure;
#endif
}

template <class T>
void relaxed_store(T& figure, std::type_identity_t<T> value) noexcept {
#if VANTREL_FREE_THREADED
    std::atomic_ref<T>(figure).store(value, std::memory_order_relaxed);
#else
    figure = value;
#endif
}

// Adds to a figure whose changes all hold one lock: a load and a store, no
// locked instruction.
template <class T>
void relaxed_add_locked(T& figure, std::type_identity_t<T> delta) noexcept {
#if VANTREL_FREE_THREADED
    relaxed_store(figure, relaxed_load(figure) + delta);
#else
    figure += delta;
#endif
}

// Adds to a figure that another thread may store to meanwhile without the
// lock the additions hold (a property setter): one atomic read-modify-write
// without the GIL, so that no store is undone; with the GIL, which keeps the
// load and the store together, the plain addition.
template <class T>
void relaxed_add(T& figure, std::type_identity_t<T> delta) noexcept {
#if VANTREL_FREE_THREADED
    std::atomic_ref<T>(figure).fetch_add(delta, std::memory_order_relaxed);
#else
    figure += delta;
#endif
}

// Item `index` of a list, as a new reference, or an empty Ref when `index`
// is out of range (another thread may have shortened the list).
inline Ref list_item(PyObject* list, Py_ssize_t index) noexcept {
    return Ref::steal_or_null(compat::list_get_item_ref(list, index));
}

// The value of `key` in a dict, as a new reference; an empty Ref when the
// key is missing. `key` must be a str or another key whose comparison runs
// no Python code.
inline Ref dict_item(PyObject* dict, PyObject* key) {
    PyObject* value = nullptr;
    if (compat::dict_get_item_ref(dict, key, &value) < 0) throw PythonError{};
    return Ref::steal_or_null(value);
}

// A list's items in place for a scope, under its critical section: its size
// and items cannot change meanwhile. The scope must run no Python code and
// release no reference that may be the last (either could let another
// thread in, or run a finaliser that changes the list).
class ListItems {
public:
    explicit ListItems(PyObject* list) noexcept : section_(list), list_(list) {}

    Py_ssize_t size() const noexcept { return PyList_GET_SIZE(list_); }
    PyObject* const* items() const noexcept { return &PyList_GET_ITEM(list_, 0); }
    PyObject* operator[](Py_ssize_t index) const noexcept { return PyList_GET_ITEM(list_, index); }

private:
    CriticalSection section_;
    PyObject* list_;
};

}  // namespace vantrel
