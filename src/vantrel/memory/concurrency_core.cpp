// vantrel.memory.concurrency_core: atomic counters, a guarded object cell, a
// guarded stack, allocation statistics, a nanosecond timer and the counter
// wrapper kept for older callers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include <vantrel/call.hpp>
#include <vantrel/dict.hpp>
#include <vantrel/lock.hpp>
#include <vantrel/module.hpp>
#include <vantrel/native_class.hpp>

#include "atomic_counter_api.h"
#include "atomic_counter_client.hpp"
#include "atomic_counter_ops.hpp"

namespace vantrel::concurrency_core {
namespace {

// ===========================================================================
// Constants and tables

constexpr const char* module_doc =
    "Concurrency primitives for the memory pools.\n"
    "\n"
    "AtomicCounter: lock-free; every operation is one sequentially consistent\n"
    "    hardware atomic on a 64-bit integer.\n"
    "AtomicPointer: lock-based; a threading.Lock guards the stored reference and\n"
    "    its version (a lock-free cell would need hazard pointers to be safe under\n"
    "    reference counting).\n"
    "LockFreeStack: lock-based push and pop under a threading.Lock, with a\n"
    "    lock-free atomic size counter.\n"
    "LockFreeStatistics: AtomicCounter figures changed by hardware atomics; where\n"
    "    there is no GIL, a small lock makes each call on them one step.\n"
    "PerformanceTimer: monotonic nanosecond stopwatch, one per thread.\n";

constexpr const char* banner = "Vantrel Kiln Concurrency Core loaded - C11 atomics active (10-20\u00d7 speedup)";
constexpr const char* build_token = "m5-slab-header-stats-2026-06-09";

// Names called on hot paths and the snapshot's keys, interned once. The
// figure keys are made from `figure_names` (see LockFreeStatistics).
struct State {
    Interned load{"load"};
    Interned store{"store"};
    Interned increment{"increment"};
    Interned decrement{"decrement"};
    Interned compare_and_swap{"compare_and_swap"};
    Interned update_peaks{"_update_peaks"};
    Interned elapsed_ns{"elapsed_ns"};
    Interned counter{"_counter"};
    Interned py_load{"py_load"};
    Interned py_store{"py_store"};
    Interned py_increment{"py_increment"};
    Interned py_decrement{"py_decrement"};
    Interned py_compare_and_swap{"py_compare_and_swap"};
    Interned py_fetch_and_add{"py_fetch_and_add"};
    Interned perf_counter_ns{"perf_counter_ns"};
    Interned ratio_key{"bucketed_allocation_ratio"};
    Interned average_allocation_key{"average_allocation_time_ns"};
    Interned average_deallocation_key{"average_deallocation_time_ns"};
    Interned mode_key{"allocation_mode"};
    Interned mode_value{"lock-free C11 atomics"};
    Text ratio_format{".1f"};
    Text percent_sign{"%"};
    Number zero{0};
    PyObject* figure_keys[12] = {};
};
ModuleState<State> state;

// ===========================================================================
// AtomicCounter

// Each call is one atomic step by itself: the cell is only ever read and
// written by single hardware atomics, so the class takes no lock of any kind
// (no critical section), with or without the GIL. Where a GIL exists the
// methods keep it: the step is one instruction, and releasing and
// re-acquiring the GIL around it would cost more than the step itself.
//
// An instance fills a cache line: the free-threaded build's allocator hands
// out blocks of a line's size at line boundaries, so the header (whose
// reference count every thread using a shared counter writes) and the cell
// always share one line, and no other object shares it.
inline constexpr std::size_t cache_line_bytes = 64;
inline constexpr std::size_t counter_used_bytes = sizeof(PyObject) + sizeof(atomics::Cell);

struct AtomicCounter {
    PyObject_HEAD
    atomics::Cell value;
    char line_padding[cache_line_bytes - counter_used_bytes % cache_line_bytes];
    static constexpr const char* class_name = "AtomicCounter";
    static inline PyTypeObject* type = nullptr;
};
static_assert(sizeof(AtomicCounter) % cache_line_bytes == 0);

AtomicCounter* as_counter(PyObject* obj) { return reinterpret_cast<AtomicCounter*>(obj); }

Ref counter_new(PyTypeObject* type, int64_t initial_value) {
    Ref self = allocate<AtomicCounter>(type);
    atomics::store(instance<AtomicCounter>(self)->value, initial_value);
    return self;
}
constexpr auto counter_init = constructor<&counter_new>({{"initial_value", nullptr, 0}});

int64_t counter_load(AtomicCounter* self) { return atomics::load(self->value); }
constexpr auto counter_load_decl = declare<&counter_load>("load", "int", "Atomically load value.");

void counter_store(AtomicCounter* self, int64_t value) { atomics::store(self->value, value); }
constexpr auto counter_store_decl = declare<&counter_store>("store", {{"value"}}, nullptr, "Atomically store value.");

int64_t counter_increment(AtomicCounter* self, int64_t delta) { return atomics::increment(self->value, delta); }
constexpr auto counter_increment_decl = declare<&counter_increment>(
    "increment", {{"delta", nullptr, 1}}, "int", "Atomically increment and return new value.");

int64_t counter_decrement(AtomicCounter* self, int64_t delta) { return atomics::decrement(self->value, delta); }
constexpr auto counter_decrement_decl = declare<&counter_decrement>(
    "decrement", {{"delta", nullptr, 1}}, "int", "Atomically decrement and return new value.");

bool counter_compare_and_swap(AtomicCounter* self, int64_t expected, int64_t new_value) {
    return atomics::compare_and_swap(self->value, expected, new_value);
}
constexpr auto counter_compare_and_swap_decl = declare<&counter_compare_and_swap>(
    "compare_and_swap", {{"expected"}, {"new_value"}}, "bool", "Atomically compare and swap.");

int64_t counter_fetch_and_add(AtomicCounter* self, int64_t delta) {
    return atomics::fetch_and_add(self->value, delta);
}
constexpr auto counter_fetch_and_add_decl =
    declare<&counter_fetch_and_add>("fetch_and_add", {{"delta"}}, "int", "Atomically fetch and add.");

// The native operation table for compiled callers: each operation is the same
// single atomic as the method, so it needs neither the GIL nor an attached
// thread state, and any number of threads may call it at once.
constexpr VantrelAtomicCounterApi counter_api = {
    {VANTREL_ATOMIC_COUNTER_API_VERSION, sizeof(VantrelAtomicCounterApi)},
    [](PyObject* c) { return atomics::load(as_counter(c)->value); },
    [](PyObject* c, int64_t v) { atomics::store(as_counter(c)->value, v); },
    [](PyObject* c, int64_t d) { return atomics::increment(as_counter(c)->value, d); },
    [](PyObject* c, int64_t d) { return atomics::decrement(as_counter(c)->value, d); },
    [](PyObject* c, int64_t e, int64_t n) { return atomics::compare_and_swap(as_counter(c)->value, e, n) ? 1 : 0; },
    [](PyObject* c, int64_t d) { return atomics::fetch_and_add(as_counter(c)->value, d); },
};

// The statistics and the wrapper reach their counters as any client of the
// table does; here the table is known at compile time, so its operations
// are inlined. Its class is set when the class is made.
BasicCounterClient<&counter_api> counters;

ClassSpec<AtomicCounter> counter_spec{
    "vantrel.memory.concurrency_core.AtomicCounter",
    {.doc = "AtomicCounter(initial_value=0)\n--\n\n"
            "Lock-free 64-bit signed integer counter on hardware atomics.",
     .new_instance = &bound_new<AtomicCounter>,
     .dealloc = &plain_dealloc<AtomicCounter>}};

Ref create_atomic_counter(PyObject* module) {
    Ref type = create_class<AtomicCounter>(module, counter_spec,
                                           {counter_load_decl,
                                            counter_store_decl,
                                            counter_increment_decl,
                                            counter_decrement_decl,
                                            counter_compare_and_swap_decl,
                                            counter_fetch_and_add_decl,
                                            {"py_load", counter_load_decl},
                                            {"py_store", counter_store_decl},
                                            {"py_increment", counter_increment_decl},
                                            {"py_decrement", counter_decrement_decl},
                                            {"py_compare_and_swap", counter_compare_and_swap_decl},
                                            {"py_fetch_and_add", counter_fetch_and_add_decl}},
                                           counter_init);
    Ref capsule = Ref::steal(PyCapsule_New(const_cast<VantrelAtomicCounterApi*>(&counter_api),
                                           VANTREL_ATOMIC_COUNTER_API_NAME, nullptr));
    add_class_attribute(AtomicCounter::type, "_c_api", capsule);
    counters.exact_type = AtomicCounter::type;
    return type;
}

// ===========================================================================
// AtomicPointer

// Each call is one atomic step under the cell's own threading.Lock: the
// stored reference and the version are read and written only while it is
// held, and a reference leaves the cell only after it is released (its
// finaliser may run Python code). The lock's fields are set by the
// constructor and cleared by the destructor alone.
struct AtomicPointer {
    PyObject_HEAD
    PyObject* value;  // owned; null while the cell is empty
    uint64_t version;
    ThreadLock lock;
    static constexpr const char* class_name = "AtomicPointer";
    static inline PyTypeObject* type = nullptr;
};

Ref pointer_new(PyTypeObject* type, PyObject* initial_value) {
    Ref self = allocate<AtomicPointer>(type);
    AtomicPointer* cell = instance<AtomicPointer>(self);
    cell->lock.create();
    cell->value = initial_value == Py_None ? nullptr : Py_NewRef(initial_value);
    return self;
}
constexpr auto pointer_init = constructor<&pointer_new>({{"initial_value", nullptr, none_default}});

Ref pointer_load(AtomicPointer* self) {
    LockGuard guard(self->lock);
    Ref value = Ref::borrow(self->value ? self->value : Py_None);
    guard.unlock();
    return value;
}
constexpr auto pointer_load_decl =
    declare<&pointer_load>("load", "Optional[object]", "Atomically load pointer value.");

void pointer_store(AtomicPointer* self, PyObject* value) {
    Ref incoming = value == Py_None ? Ref() : Ref::borrow(value);
    Ref outgoing;  // released after the lock, so its finaliser runs outside
    {
        LockGuard guard(self->lock);
        outgoing = Ref::steal_or_null(self->value);
        self->value = incoming.release();
        ++self->version;
        guard.unlock();
    }
}
constexpr auto pointer_store_decl =
    declare<&pointer_store>("store", {{"value"}}, nullptr, "Atomically store new pointer value.");

bool pointer_compare_and_swap(AtomicPointer* self, PyObject* expected, PyObject* new_value) {
    PyObject* wanted = expected == Py_None ? nullptr : expected;
    Ref incoming = new_value == Py_None ? Ref() : Ref::borrow(new_value);
    Ref outgoing;  // the old content, or the unused new one: released after the lock
    bool swapped = false;
    {
        LockGuard guard(self->lock);
        if (self->value == wanted) {
            outgoing = Ref::steal_or_null(self->value);
            self->value = incoming.release();
            ++self->version;
            swapped = true;
        }
        guard.unlock();
    }
    return swapped;
}
constexpr auto pointer_compare_and_swap_decl = declare<&pointer_compare_and_swap>(
    "compare_and_swap", {{"expected"}, {"new_value"}}, "bool", "Atomically compare and swap pointer.");

uint64_t pointer_get_version(AtomicPointer* self) {
    LockGuard guard(self->lock);
    uint64_t version = self->version;
    guard.unlock();
    return version;
}
constexpr auto pointer_get_version_decl =
    declare<&pointer_get_version>("get_version", "int", "Get current version for ABA detection.");

// The stored object is released on destruction only: the collector sees the
// lock alone, so a cycle through a cell is not collected.
int pointer_release(PyObject* self) {
    AtomicPointer* pointer = reinterpret_cast<AtomicPointer*>(self);
    Py_CLEAR(pointer->value);
    pointer->lock.clear();
    return 0;
}

ClassSpec<AtomicPointer> pointer_spec{
    "vantrel.memory.concurrency_core.AtomicPointer",
    {.doc = "AtomicPointer(initial_value=None)\n--\n\n"
            "Object cell with a version count, guarded by a threading.Lock.",
     .new_instance = &bound_new<AtomicPointer>,
     .dealloc = &gc_dealloc<AtomicPointer, &pointer_release>,
     .traverse = &traverse_lock<AtomicPointer>}};

Ref create_atomic_pointer(PyObject* module) {
    return create_class<AtomicPointer>(
        module, pointer_spec,
        {pointer_load_decl, pointer_store_decl, pointer_compare_and_swap_decl, pointer_get_version_decl},
        pointer_init);
}

// ===========================================================================
// LockFreeStack

struct StackNode {
    PyObject* item;  // owned
    StackNode* next;
};

// Each call is one atomic step under the stack's own threading.Lock, which
// guards the chain of nodes; `size` changes only under it too, by a
// hardware atomic, so size() reads it without the lock and never sees a
// count that the chain did not have. A popped node is the popping call's
// alone once it is off the chain.
struct LockFreeStack {
    PyObject_HEAD
    StackNode* head;
    atomics::Cell size;
    ThreadLock lock;
    static constexpr const char* class_name = "LockFreeStack";
    static inline PyTypeObject* type = nullptr;
};

// Any constructor arguments are accepted and ignored.
void stack_init(LockFreeStack* self) { self->lock.create(); }

// A node not pushed after all. The thread can be ended at exit while it waits
// for the lock: the node is then left (the allocator needs the interpreter
// lock).
struct FreeNode {
    void operator()(StackNode* node) const noexcept {
        if (may_use_interpreter()) PyMem_Free(node);
    }
};

void stack_push(LockFreeStack* self, PyObject* item) {
    std::unique_ptr<StackNode, FreeNode> node(static_cast<StackNode*>(PyMem_Malloc(sizeof(StackNode))));
    if (!node) raise(PyExc_MemoryError, "Failed to allocate stack node");
    LockGuard guard(self->lock);  // if acquiring fails, the node is freed and nothing changed
    node->item = Py_NewRef(item);
    node->next = self->head;
    self->head = node.release();
    atomics::increment(self->size, 1);
    guard.unlock();
}
constexpr auto stack_push_decl = declare<&stack_push>("push", {{"item"}}, nullptr, "Push item onto stack.");

Ref stack_pop(LockFreeStack* self) {
    StackNode* node;
    {
        LockGuard guard(self->lock);
        node = self->head;
        if (node != nullptr) {
            self->head = node->next;
            atomics::decrement(self->size, 1);
        }
        guard.unlock();
    }
    if (node == nullptr) return none();
    Ref item = Ref::steal(node->item);  // the node's reference passes to the caller
    PyMem_Free(node);
    return item;
}
constexpr auto stack_pop_decl = declare<&stack_pop>("pop", "Optional[object]", "Pop item from stack.");

bool stack_is_empty(LockFreeStack* self) {
    LockGuard guard(self->lock);
    bool empty = self->head == nullptr;
    guard.unlock();
    return empty;
}
constexpr auto stack_is_empty_decl = declare<&stack_is_empty>("is_empty", "bool", "Check if stack is empty.");

int64_t stack_size(LockFreeStack* self) { return atomics::load(self->size); }
constexpr auto stack_size_decl = declare<&stack_size>("size", "int", "Get approximate stack size.");

// Items are released on destruction only: the collector sees the lock alone.
int stack_release(PyObject* self) {
    LockFreeStack* stack = reinterpret_cast<LockFreeStack*>(self);
    StackNode* node = std::exchange(stack->head, nullptr);
    while (node != nullptr) {
        StackNode* next = node->next;
        Ref item = Ref::steal_or_null(node->item);
        PyMem_Free(node);
        node = next;
    }
    stack->lock.clear();
    return 0;
}

ClassSpec<LockFreeStack> stack_spec{
    "vantrel.memory.concurrency_core.LockFreeStack",
    {.doc = "Last-in-first-out stack: push and pop under a threading.Lock, size read "
            "lock-free from an atomic counter.",
     .new_instance = &new_ignoring_arguments<LockFreeStack, &stack_init>,
     .dealloc = &gc_dealloc<LockFreeStack, &stack_release>,
     .traverse = &traverse_lock<LockFreeStack>}};

Ref create_stack(PyObject* module) {
    return create_class<LockFreeStack>(module, stack_spec,
                                       {stack_push_decl, stack_pop_decl, stack_is_empty_decl, stack_size_decl});
}

// ===========================================================================
// LockFreeStatistics

// The twelve figures, in the order in which they are created, read by
// get_snapshot and zeroed by reset.
enum Figure : int {
    total_allocations,
    total_deallocations,
    current_allocations,
    bytes_allocated,
    bytes_reserved,
    peak_allocations,
    peak_bytes_allocated,
    bucketed_allocations,
    fallback_allocations,
    alignment_padding_bytes,
    total_allocation_time_ns,
    total_deallocation_time_ns,
    figure_count
};
static_assert(sizeof(State::figure_keys) == figure_count * sizeof(PyObject*));

constexpr const char* figure_names[figure_count] = {
    "total_allocations",    "total_deallocations",  "current_allocations",     "bytes_allocated",
    "bytes_reserved",       "peak_allocations",     "peak_bytes_allocated",    "bucketed_allocations",
    "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
};

// Each call is one atomic step as the GIL made it one: the figure slots are
// read and replaced only under the instance's private lock (`slots`, a
// Mutex; nothing with a GIL), and each run of work on exact AtomicCounter
// figures between two calls into Python code happens under it at once. So a
// call whose figures are all exact counters (the usual case) is one step for
// every other call of these statistics, its peaks included, and the setter
// cannot release a figure that a run is using. Any other figure is called
// on a strong reference taken under the lock at its turn, with the lock
// released: its Python code may replace figures, wait, or call these
// statistics again (a subclass's _update_peaks does), as it could under the
// GIL. A private lock rather than the object's critical section, because
// such code would enter that section again on the same thread, which
// costs a wait on 3.13; this lock is never held while Python code runs. The
// figures' values change only by their own atomics, as any other holder of
// a figure changes them.
struct LockFreeStatistics {
    PyObject_HEAD
    PyObject* figures[figure_count];  // public attributes; any object, None after deletion
    Mutex slots;                      // guards `figures`
    static constexpr const char* class_name = "LockFreeStatistics";
    static inline PyTypeObject* type = nullptr;
};

// Any constructor arguments are accepted and ignored.
void statistics_init(LockFreeStatistics* self) {
    for (PyObject*& figure : self->figures) {
        figure = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(AtomicCounter::type), state->zero))
                     .release();
    }
}

// The figure properties; `index` is a Figure.
Ref figure_value(LockFreeStatistics* self, std::size_t index) {
    MutexGuard guard(self->slots);
    PyObject* value = self->figures[index];
    return Ref::borrow(value ? value : Py_None);
}

// Assignment stores any object; deletion stores None. The old figure is
// released after the lock, as its finaliser may run Python code.
void set_figure(LockFreeStatistics* self, std::size_t index, PyObject* value) {
    Ref old;
    MutexGuard guard(self->slots);
    old = Ref::steal_or_null(std::exchange(self->figures[index], Py_NewRef(value ? value : Py_None)));
}

// Every figure given is an exact AtomicCounter (null: not part of the
// call). Called with the lock held.
bool all_native(std::initializer_list<PyObject*> figures) {
    for (PyObject* f : figures) {
        if (f != nullptr && !counters.is_native(f)) return false;
    }
    return true;
}

// Works through the figures `which[0..n)` in order, each as its slot holds
// it at its turn: a run of exact AtomicCounters goes to `native(i, cell)`
// under the lock, as one step, the first run together with `prologue()`,
// which comes before any slot is read; any other figure goes to
// `python(i, figure)`, on a strong reference, with the lock released.
template <class Prologue, class Native, class Python>
void visit_figures(LockFreeStatistics* self, const Figure* which, int n, Prologue&& prologue, Native&& native,
                   Python&& python) {
    bool first_run = true;
    for (int i = 0; i < n; ++i) {
        Ref replaced;  // released after the lock, as its release can run a finaliser
        {
            MutexGuard guard(self->slots);
            if (std::exchange(first_run, false)) prologue();
            for (; i < n; ++i) {
                PyObject* figure = self->figures[which[i]];
                if (figure == nullptr || !counters.is_native(figure)) break;
                native(i, as_counter(figure)->value);
            }
            if (i == n) return;
            PyObject* figure = self->figures[which[i]];
            replaced = Ref::borrow(figure ? figure : Py_None);
        }
        python(i, replaced.get());
    }
}

constexpr auto no_prologue = [] {};

// The figures `which[0..n)` as `load()` gives them, into `values`.
void load_figures(LockFreeStatistics* self, const Figure* which, int n, CounterValue* values) {
    visit_figures(
        self, which, n, no_prologue,
        [&](int i, atomics::Cell& cell) { values[i] = CounterValue::of(atomics::load(cell)); },
        [&](int i, PyObject* figure) { values[i] = counters.load(figure, state->load); });
}

// Raises a high-water mark held in `cell` to `value` with a compare-and-swap
// loop; never lowers it.
void raise_native_peak(atomics::Cell& cell, int64_t value) {
    for (int64_t peak = atomics::load(cell); value > peak;) {
        if (atomics::compare_and_swap(cell, peak, value)) break;
        peak = atomics::load(cell);
    }
}

// Raises the high-water mark `which` to `value`; never lowers it. A mark
// that is not an exact AtomicCounter, or a value a Python figure gave, goes
// through the methods (on a strong reference, with the lock released).
void raise_peak(LockFreeStatistics* self, Figure which, const CounterValue& value) {
    Ref mark;
    {
        MutexGuard guard(self->slots);
        PyObject* figure = self->figures[which];
        if (counters.is_native(figure) && value.is_native) {
            raise_native_peak(as_counter(figure)->value, value.native);
            return;
        }
        mark = Ref::borrow(figure);
    }
    Ref offered = value.as_object();
    for (;;) {
        Ref peak = counters.load(mark.get(), state->load).as_object();
        if (check(PyObject_RichCompareBool(offered.get(), peak.get(), Py_LE))) return;
        if (counters.compare_and_swap(mark.get(), state->compare_and_swap, peak.get(), offered.get())) return;
    }
}

// Both marks exact AtomicCounters and both values native: one step under
// the lock, with compare-and-swap loops. Otherwise each mark in turn.
void update_peaks_impl(LockFreeStatistics* self, const CounterValue& allocs, const CounterValue& bytes) {
    {
        MutexGuard guard(self->slots);
        PyObject* const* f = self->figures;
        if (allocs.is_native && bytes.is_native && all_native({f[peak_allocations], f[peak_bytes_allocated]})) {
            raise_native_peak(as_counter(f[peak_allocations])->value, allocs.native);
            raise_native_peak(as_counter(f[peak_bytes_allocated])->value, bytes.native);
            return;
        }
    }
    raise_peak(self, peak_allocations, allocs);
    raise_peak(self, peak_bytes_allocated, bytes);
}

void statistics_update_peaks(LockFreeStatistics* self, PyInt current_allocs, PyInt current_bytes) {
    update_peaks_impl(self, CounterValue::of(current_allocs.value), CounterValue::of(current_bytes.value));
}
constexpr auto update_peaks_decl = declare<&statistics_update_peaks>(
    "_update_peaks", {{"current_allocs", "int"}, {"current_bytes", "int"}}, "None",
    "Update peak values using compare-and-swap.");

bool is_positive(const Ref& value) {
    int overflow = 0;
    long small = as_long(value.get(), overflow);
    return overflow > 0 || small > 0;
}

// Reads the peaks' inputs and raises them: directly for an exact instance
// (the class is immutable, so its _update_peaks is ours), through the
// method otherwise, with the lock released.
void finish_allocation(LockFreeStatistics* self) {
    static constexpr Figure inputs[] = {current_allocations, bytes_allocated};
    CounterValue current[2];
    load_figures(self, inputs, 2, current);
    if (Py_IS_TYPE(self, LockFreeStatistics::type)) {
        update_peaks_impl(self, current[0], current[1]);
    } else {
        Ref a = current[0].as_object();
        Ref b = current[1].as_object();
        call_method(reinterpret_cast<PyObject*>(self), state->update_peaks, a.get(), b.get());
    }
}

// One change a record makes to a figure: `amount` (an exact int, borrowed)
// added or taken away; one when `amount` is null, and the method is then
// called without it.
struct Change {
    Figure figure;
    bool add;
    PyObject* amount;
};

// Makes `changes[0..n)` in order, as visit_figures goes. Before any figure
// changes, the amounts meant for exact AtomicCounters are converted, so
// that one that does not fit raises first.
void apply_changes(LockFreeStatistics* self, const Change* changes, int n) {
    Figure which[6];
    for (int i = 0; i < n; ++i) which[i] = changes[i].figure;
    visit_figures(
        self, which, n,
        [&] {
            for (int i = 0; i < n; ++i) {
                PyObject* figure = self->figures[which[i]];
                if (changes[i].amount != nullptr && figure != nullptr && counters.is_native(figure)) {
                    to_int64(changes[i].amount);
                }
            }
        },
        [&](int i, atomics::Cell& cell) {
            const int64_t amount = changes[i].amount ? to_int64(changes[i].amount) : 1;
            if (changes[i].add) {
                atomics::increment(cell, amount);
            } else {
                atomics::decrement(cell, amount);
            }
        },
        [&](int i, PyObject* figure) {
            if (changes[i].add) {
                counters.increment(figure, state->increment, changes[i].amount);
            } else {
                counters.decrement(figure, state->decrement, changes[i].amount);
            }
        });
}

void statistics_record_allocation(LockFreeStatistics* self, PyInt size, bool is_bucketed, PyInt padding,
                                  PyInt time_ns) {
    const Figure bucket = is_bucketed ? bucketed_allocations : fallback_allocations;
    const bool count_padding = is_positive(padding.value);
    const bool count_time = is_positive(time_ns.value);
    {
        MutexGuard guard(self->slots);
        PyObject* const* f = self->figures;
        if (all_native({f[total_allocations], f[current_allocations], f[bytes_allocated], f[bucket],
                        count_padding ? f[alignment_padding_bytes] : nullptr,
                        count_time ? f[total_allocation_time_ns] : nullptr,
                        f[peak_allocations], f[peak_bytes_allocated]}) &&
            Py_IS_TYPE(self, LockFreeStatistics::type)) {
            // The whole record in one step: every amount is converted first,
            // then the figures change, then the peaks rise.
            const int64_t bytes = to_int64(size.value.get());
            const int64_t pad = count_padding ? to_int64(padding.value.get()) : 0;
            const int64_t ns = count_time ? to_int64(time_ns.value.get()) : 0;
            atomics::increment(as_counter(f[total_allocations])->value, 1);
            atomics::increment(as_counter(f[current_allocations])->value, 1);
            atomics::increment(as_counter(f[bytes_allocated])->value, bytes);
            atomics::increment(as_counter(f[bucket])->value, 1);
            if (count_padding) atomics::increment(as_counter(f[alignment_padding_bytes])->value, pad);
            if (count_time) atomics::increment(as_counter(f[total_allocation_time_ns])->value, ns);
            const int64_t allocs = atomics::load(as_counter(f[current_allocations])->value);
            const int64_t current_bytes = atomics::load(as_counter(f[bytes_allocated])->value);
            raise_native_peak(as_counter(f[peak_allocations])->value, allocs);
            raise_native_peak(as_counter(f[peak_bytes_allocated])->value, current_bytes);
            return;
        }
    }
    // A replaced figure, or a subclass whose _update_peaks may be its own:
    // the figures' methods are called in the documented order.
    Change changes[6] = {{total_allocations, true, nullptr}, {current_allocations, true, nullptr},
                         {bytes_allocated, true, size.value.get()}, {bucket, true, nullptr}};
    int n = 4;
    if (count_padding) changes[n++] = {alignment_padding_bytes, true, padding.value.get()};
    if (count_time) changes[n++] = {total_allocation_time_ns, true, time_ns.value.get()};
    apply_changes(self, changes, n);
    finish_allocation(self);
}
constexpr auto record_allocation_decl = declare<&statistics_record_allocation>(
    "record_allocation",
    {{"size", "int"}, {"is_bucketed", "bool", true}, {"padding", "int", 0}, {"time_ns", "int", 0}},
    "None",
    "Record an allocation event.");

void statistics_record_deallocation(LockFreeStatistics* self, PyInt size, PyInt time_ns) {
    const bool count_time = is_positive(time_ns.value);
    {
        MutexGuard guard(self->slots);
        PyObject* const* f = self->figures;
        if (all_native({f[total_deallocations], f[current_allocations], f[bytes_allocated],
                        count_time ? f[total_deallocation_time_ns] : nullptr})) {
            // One step: the amounts are converted first, then the figures change.
            const int64_t bytes = to_int64(size.value.get());
            const int64_t ns = count_time ? to_int64(time_ns.value.get()) : 0;
            atomics::increment(as_counter(f[total_deallocations])->value, 1);
            atomics::decrement(as_counter(f[current_allocations])->value, 1);
            atomics::decrement(as_counter(f[bytes_allocated])->value, bytes);
            if (count_time) atomics::increment(as_counter(f[total_deallocation_time_ns])->value, ns);
            return;
        }
    }
    const Change changes[4] = {{total_deallocations, true, nullptr},
                               {current_allocations, false, nullptr},
                               {bytes_allocated, false, size.value.get()},
                               {total_deallocation_time_ns, true, time_ns.value.get()}};
    apply_changes(self, changes, count_time ? 4 : 3);
}
constexpr auto record_deallocation_decl = declare<&statistics_record_deallocation>(
    "record_deallocation", {{"size", "int"}, {"time_ns", "int", 0}}, "None", "Record a deallocation event.");

// numerator / denominator (true division) when denominator > 0, else 0.0.
Ref average(const Ref& numerator, const Ref& denominator) {
    if (!check(PyObject_RichCompareBool(denominator.get(), state->zero, Py_GT))) {
        return Ref::steal(PyFloat_FromDouble(0.0));
    }
    return Ref::steal(PyNumber_TrueDivide(numerator.get(), denominator.get()));
}

// format(ratio, ".1f") + "%"; a float is formatted directly by the same
// routine that float.__format__ uses.
Ref percent_text(const Ref& ratio) {
    if (PyFloat_CheckExact(ratio.get())) {
        char* digits = PyOS_double_to_string(PyFloat_AS_DOUBLE(ratio.get()), 'f', 1, 0, nullptr);
        if (digits == nullptr) throw PythonError{};
        Ref text = Ref::steal_or_null(PyUnicode_FromFormat("%s%%", digits));
        PyMem_Free(digits);
        if (!text) throw PythonError{};
        return text;
    }
    Ref text = Ref::steal(PyObject_Format(ratio.get(), state->ratio_format));
    return Ref::steal(PyUnicode_Concat(text.get(), state->percent_sign));
}

constexpr Figure all_figures[figure_count] = {
    total_allocations,    total_deallocations,     current_allocations,      bytes_allocated,
    bytes_reserved,       peak_allocations,        peak_bytes_allocated,     bucketed_allocations,
    fallback_allocations, alignment_padding_bytes, total_allocation_time_ns, total_deallocation_time_ns,
};

// The figures are read in field order, as visit_figures goes: with exact
// AtomicCounters only, all in one step.
Ref statistics_get_snapshot(LockFreeStatistics* self) {
    int64_t native[figure_count];
    Ref loaded[figure_count];  // empty where `native` holds the value
    visit_figures(
        self, all_figures, figure_count, no_prologue, [&](int i, atomics::Cell& cell) { native[i] = atomics::load(cell); },
        [&](int i, PyObject* figure) { loaded[i] = counters.load(figure, state->load).as_object(); });
    for (int i = 0; i < figure_count; ++i) {
        if (!loaded[i]) loaded[i] = Ref::steal(PyLong_FromLongLong(native[i]));
    }
    Ref ratio = average(loaded[bucketed_allocations], loaded[total_allocations]);
    Ref hundred = Ref::steal(PyFloat_FromDouble(100.0));
    ratio = Ref::steal(PyNumber_Multiply(ratio.get(), hundred.get()));
    Ref ratio_text = percent_text(ratio);
    Ref average_allocation = average(loaded[total_allocation_time_ns], loaded[total_allocations]);
    Ref average_deallocation = average(loaded[total_deallocation_time_ns], loaded[total_deallocations]);

    DictBuilder snapshot;
    for (int i = total_allocations; i <= fallback_allocations; ++i) snapshot.set(state->figure_keys[i], loaded[i]);
    snapshot.set(state->ratio_key, ratio_text);
    snapshot.set(state->figure_keys[alignment_padding_bytes], loaded[alignment_padding_bytes]);
    snapshot.set(state->average_allocation_key, average_allocation);
    snapshot.set(state->average_deallocation_key, average_deallocation);
    snapshot.set(state->mode_key, state->mode_value.get());
    return std::move(snapshot).build();
}
constexpr auto get_snapshot_decl =
    declare<&statistics_get_snapshot>("get_snapshot", "dict", "Get atomic snapshot of statistics.");

// Zeroes the figures in field order, as visit_figures goes: a run of exact
// AtomicCounters is one step, so two resets never interleave on it; a
// replaced figure's store() is called with the lock released (it may call
// reset itself).
void statistics_reset(LockFreeStatistics* self) {
    visit_figures(
        self, all_figures, figure_count, no_prologue, [](int, atomics::Cell& cell) { atomics::store(cell, 0); },
        [](int, PyObject* figure) { counters.store(figure, state->store, state->zero); });
}
constexpr auto reset_decl = declare<&statistics_reset>("reset", nullptr, "Reset all statistics to zero.");

int statistics_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject* figure : reinterpret_cast<LockFreeStatistics*>(self)->figures) Py_VISIT(figure);
    return 0;
}
// The collector's clear: the figures become None, as if deleted, so a call
// that still reaches the object (a finaliser of its cycle) raises rather than
// reads an empty slot.
int statistics_clear(PyObject* self) {
    for (PyObject*& figure : reinterpret_cast<LockFreeStatistics*>(self)->figures) {
        Py_XSETREF(figure, Py_NewRef(Py_None));
    }
    return 0;
}
// Everything the statistics own, on destruction.
int statistics_release(PyObject* self) {
    for (PyObject*& figure : reinterpret_cast<LockFreeStatistics*>(self)->figures) Py_CLEAR(figure);
    return 0;
}

PyGetSetDef statistics_getset[figure_count + 1] = {};

ClassSpec<LockFreeStatistics> statistics_spec{
    "vantrel.memory.concurrency_core.LockFreeStatistics",
    {.doc = "Allocation statistics on lock-free AtomicCounter figures.",
     .new_instance = &new_ignoring_arguments<LockFreeStatistics, &statistics_init>,
     .dealloc = &gc_dealloc<LockFreeStatistics, &statistics_release>,
     .traverse = &statistics_traverse,
     .clear = &statistics_clear,
     .getset = statistics_getset}};

Ref create_statistics(PyObject* module) {
    for (int i = 0; i < figure_count; ++i) {
        statistics_getset[i] = {figure_names[i], &indexed_getter<&figure_value>, &indexed_setter<&set_figure>,
                                nullptr, slot_index(i)};
        state->figure_keys[i] = interned(figure_names[i]);
    }
    return create_class<LockFreeStatistics>(module, statistics_spec,
                                            {record_allocation_decl,
                                             record_deallocation_decl,
                                             update_peaks_decl,
                                             get_snapshot_decl,
                                             reset_decl,
                                             {"py_record_allocation", record_allocation_decl},
                                             {"py_record_deallocation", record_deallocation_decl}});
}

// ===========================================================================
// PerformanceTimer

// Each call reads or writes the start time once, with a relaxed atomic (the
// clock reading around it is the caller's own), so a timer shared by threads
// never shows a torn start; no lock.
struct PerformanceTimer {
    PyObject_HEAD
    std::atomic<int64_t> start_ns;
    static constexpr const char* class_name = "PerformanceTimer";
    static inline PyTypeObject* type = nullptr;
    static constexpr auto native_members = members(&PerformanceTimer::start_ns);
};

// `import time; time.perf_counter_ns()`, resolved through sys.modules at each
// call rather than through the module attribute.
Ref read_clock() {
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    return call_method(time.get(), state->perf_counter_ns);
}

void timer_start(PerformanceTimer* self) {
    self->start_ns.store(to_int64(read_clock().get()), std::memory_order_relaxed);
}
constexpr auto timer_start_decl = declare<&timer_start>("start", nullptr, "Start timing.");

Ref timer_elapsed_ns(PerformanceTimer* self) {
    Ref now = read_clock();
    Ref start = Ref::steal(PyLong_FromLong(self->start_ns.load(std::memory_order_relaxed)));
    return Ref::steal(PyNumber_Subtract(now.get(), start.get()));
}
constexpr auto timer_elapsed_ns_decl =
    declare<&timer_elapsed_ns>("elapsed_ns", "int", "Get elapsed time in nanoseconds.");

Ref elapsed_in(PerformanceTimer* self, double divisor) {
    Ref elapsed = call_method(reinterpret_cast<PyObject*>(self), state->elapsed_ns);
    Ref scale = Ref::steal(PyFloat_FromDouble(divisor));
    return Ref::steal(PyNumber_TrueDivide(elapsed.get(), scale.get()));
}

Ref timer_elapsed_us(PerformanceTimer* self) { return elapsed_in(self, 1000.0); }
constexpr auto timer_elapsed_us_decl =
    declare<&timer_elapsed_us>("elapsed_us", "float", "Get elapsed time in microseconds.");

Ref timer_elapsed_ms(PerformanceTimer* self) { return elapsed_in(self, 1000000.0); }
constexpr auto timer_elapsed_ms_decl =
    declare<&timer_elapsed_ms>("elapsed_ms", "float", "Get elapsed time in milliseconds.");

ClassSpec<PerformanceTimer> timer_spec{"vantrel.memory.concurrency_core.PerformanceTimer",
                                      {.doc = "High-resolution timer for performance measurement.",
                                       .new_instance = &new_ignoring_arguments<PerformanceTimer>,
                                       .dealloc = &plain_dealloc<PerformanceTimer>}};

Ref create_timer(PyObject* module) {
    return create_class<PerformanceTimer>(
        module, timer_spec, {timer_start_decl, timer_elapsed_ns_decl, timer_elapsed_us_decl, timer_elapsed_ms_decl});
}

// ===========================================================================
// AtomicCounterWrapper: a plain Python class forwarding to `self._counter`
// through the counter's py_ aliases, looked up at each call.

Ref wrapped_counter(PyObject* self) { return Ref::steal(PyObject_GetAttr(self, state->counter)); }

void wrapper_init(PyObject* self, PyInt initial_value) {
    Ref counter = Ref::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(AtomicCounter::type), initial_value.value.get()));
    check(PyObject_SetAttr(self, state->counter, counter.get()));
}
constexpr auto wrapper_init_decl =
    declare<&wrapper_init>("__init__", {{"self"}, {"initial_value", "int", 0}}, nullptr, nullptr);

Ref wrapper_load(PyObject* self) {
    return expect_python_int(call_method(wrapped_counter(self).get(), state->py_load));
}
constexpr auto wrapper_load_decl = declare<&wrapper_load>("load", {{"self"}}, "int", nullptr);

void wrapper_store(PyObject* self, PyInt value) {
    call_method(wrapped_counter(self).get(), state->py_store, value.value.get());
}
constexpr auto wrapper_store_decl = declare<&wrapper_store>("store", {{"self"}, {"value", "int"}}, nullptr, nullptr);

Ref wrapper_increment(PyObject* self, PyInt delta) {
    return expect_python_int(call_method(wrapped_counter(self).get(), state->py_increment, delta.value.get()));
}
constexpr auto wrapper_increment_decl =
    declare<&wrapper_increment>("increment", {{"self"}, {"delta", "int", 1}}, "int", nullptr);

Ref wrapper_decrement(PyObject* self, PyInt delta) {
    return expect_python_int(call_method(wrapped_counter(self).get(), state->py_decrement, delta.value.get()));
}
constexpr auto wrapper_decrement_decl =
    declare<&wrapper_decrement>("decrement", {{"self"}, {"delta", "int", 1}}, "int", nullptr);

Ref wrapper_compare_and_swap(PyObject* self, PyInt expected, PyInt new_value) {
    return call_method(wrapped_counter(self).get(), state->py_compare_and_swap, expected.value.get(),
                       new_value.value.get());
}
constexpr auto wrapper_compare_and_swap_decl = declare<&wrapper_compare_and_swap>(
    "compare_and_swap", {{"self"}, {"expected", "int"}, {"new_value", "int"}}, "bool", nullptr);

Ref wrapper_fetch_and_add(PyObject* self, PyInt delta) {
    return expect_python_int(call_method(wrapped_counter(self).get(), state->py_fetch_and_add, delta.value.get()));
}
constexpr auto wrapper_fetch_and_add_decl =
    declare<&wrapper_fetch_and_add>("fetch_and_add", {{"self"}, {"delta", "int"}}, "int", nullptr);

Ref create_wrapper(PyObject* module) {
    return create_python_class(module, "AtomicCounterWrapper",
                               "Python wrapper for Kiln AtomicCounter (backward compatibility).",
                               {wrapper_init_decl, wrapper_load_decl, wrapper_store_decl, wrapper_increment_decl,
                                wrapper_decrement_decl, wrapper_compare_and_swap_decl, wrapper_fetch_and_add_decl});
}

// ===========================================================================
// Module definition

void module_body(PyObject* module) {
    state.create();
    import_module(module, "threading");
    import_module(module, "time");
    import_names(module, "typing", {"Optional", "TypeVar", "Generic"});
    set_attribute(module, "AtomicCounter", create_atomic_counter(module));
    set_attribute(module, "AtomicPointer", create_atomic_pointer(module));
    set_attribute(module, "LockFreeStack", create_stack(module));
    set_attribute(module, "LockFreeStatistics", create_statistics(module));
    set_attribute(module, "PerformanceTimer", create_timer(module));
    set_attribute(module, "AtomicCounterWrapper", create_wrapper(module));
    log_banner(module, banner);
    set_attribute(module, "KILN_ATOMICS_AVAILABLE", boolean(true));
    set_attribute(module, "__build_token__", ascii_str(build_token));
}

const ModuleDef module_def{"vantrel.memory.concurrency_core", module_doc, &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::concurrency_core

VANTREL_MODULE(concurrency_core, vantrel::concurrency_core::module_def)
