// vantrel.memory.block_index: the free blocks of the memory pools, kept in a
// size-keyed red-black tree (red_black_store.hpp) that answers best-fit
// queries under one threading.Lock.
//
// Locking rules of this file:
// - Each call is one atomic step under `write_lock`, the tree's own
//   threading.Lock, which callers may also hold themselves (get_write_lock)
//   to keep the tree still: every operation that reads or changes the
//   stored blocks, the counts or the counters that clear() swaps holds it
//   for its whole visit. No other lock is taken (the class has no object
//   lock: a second lock on every call would only repeat this one). Two
//   figures are also read without it, and are relaxed atomics (sync.hpp):
//   the block count of size(), len(), bool() and repr(), changed only under
//   the lock, and read_lock_acquisitions, which its setter stores without
//   the lock (so the reading operations add to it with an atomic
//   read-modify-write, which no store undoes). These calls, and
//   get_write_lock, also work while a caller holds the lock.
// - Argument conversion and size validation come before the lock is taken.
//   An insertion counts itself on a native operation counter under the
//   lock, in the same visit that links the block; a replaced counter is
//   called between two visits.
// - A block reference that the tree gives up is released only after the lock
//   has been released: releasing it may run the block's finaliser, and a
//   finaliser that hands a block back to the same tree would otherwise wait
//   forever on the tree's own non-re-entrant lock.
// - No Python code runs while the lock is held: no comparison of blocks, no
//   method of a replaced counter, and no allocation of a garbage-collected
//   object (result dicts, lists and tuples are created before the lock is
//   taken or after it is released), since such an allocation may start a
//   collection whose finalisers call into this tree. Python code that calls
//   into the same tree would otherwise wait forever on its own lock.
#include <cstdint>
#include <optional>
#include <utility>
#include <algorithm>
#include <array>

#include <vantrel/call.hpp>
#include <vantrel/dict.hpp>
#include <vantrel/lock.hpp>
#include <vantrel/module.hpp>
#include <vantrel/native_class.hpp>
#include <vantrel/relative_import.hpp>
#include <vantrel/tuple.hpp>

#include "atomic_counter_client.hpp"
#include "red_black_store.hpp"

namespace vantrel::block_index {
namespace {

// ===========================================================================
// Constants and tables

constexpr const char* module_doc =
    "Size-keyed red-black tree of free memory blocks with best-fit search.\n"
    "\n"
    "FastRedBlackTree keeps one native node per stored block; blocks of one size\n"
    "share a tree position in a chain. One threading.Lock serialises readers and\n"
    "writers alike. Insertions are sampled on AtomicCounter objects from the\n"
    "concurrency core when it is available (ATOMIC_AVAILABLE).\n";

constexpr const char* build_token = "f30-locked-reads-v2";

// Names and dictionary keys used on hot paths, interned once.
struct State {
    Interned sanitize_size{"_sanitize_size"};
    Interned increment{"increment"};
    Interned load{"load"};
    Interned size{"size"};
    Interned atomic_counter{"AtomicCounter"};
    Interned atomic_available{"ATOMIC_AVAILABLE"};
    Interned total_blocks{"total_blocks"};
    Interned total_insertions{"total_insertions"};
    Interned total_deletions{"total_deletions"};
    Interned total_searches{"total_searches"};
    Interned bucket_hits{"bucket_hits"};
    Interned tree_hits{"tree_hits"};
    Interned operation_count{"operation_count"};
    Interned circuit_breaker_trips{"circuit_breaker_trips"};
    Interned node_count{"node_count"};
    Interned height{"height"};
    Interned sampled_operations{"sampled_operations"};
    Interned is_valid{"is_valid"};
    Number zero{0};
};
ModuleState<State> state;

// The concurrency core's AtomicCounter: exact instances are operated on
// through its native table, anything else through its Python methods.
CounterClient counters;

// ===========================================================================
// FastRedBlackTree

// Node memory comes from the interpreter's allocator, so tracemalloc
// accounts for it; a node owns one reference to its block. Releasing a block
// can run its finaliser, in which the thread can be ended at exit; the node
// memory that unwinding gives back is then left (the allocator needs the
// interpreter lock).
struct NodePolicy {
    static void* allocate(std::size_t bytes) noexcept { return PyMem_Malloc(bytes); }
    static void deallocate(void* memory) noexcept {
        if (may_use_interpreter()) PyMem_Free(memory);
    }
    static void release(PyObject* block) { Ref released = Ref::steal_or_null(block); }
};
using Store = memory::RedBlackStore<PyObject*, NodePolicy>;
using Node = Store::Node;

// What the tree counts about its operations. The counts are native integers,
// turned into the stats dictionary by get_stats (in its key order); a
// dictionary of Python ints updated in place would cost every operation
// several dictionary lookups and integer allocations. "bucket_hits" and
// "tree_hits" are never counted and always read 0.
struct OperationCounts {
    int64_t total_blocks;
    int64_t total_insertions;
    int64_t total_deletions;
    int64_t total_searches;
    int64_t operation_count;
    bool has_circuit_breaker_trips;  // set by reset_circuit_breaker, dropped by clear
};

// Each call is one atomic step under `write_lock`; `node_count` and
// `read_lock_acquisitions` are relaxed atomics, also read without it (see the
// locking rules at the top of this file).
struct FastRedBlackTree {
    PyObject_HEAD
    Store store;  // built and destroyed by the class helpers (native_members)
    uint64_t node_count;  // relaxed (sync.hpp): also read without the lock
    ThreadLock write_lock;
    uint64_t read_lock_acquisitions;  // relaxed (sync.hpp): also read and stored without the lock
    uint32_t sample_rate;
    PyObject* operation_counter;  // AtomicCounter, or null when not sampling
    PyObject* sampled_counter;    // AtomicCounter, or null when not sampling
    bool use_atomic;
    OperationCounts counts;
    // Changes of the stored blocks since construction; never reset, so a
    // caller that left the lock can tell whether the tree changed meanwhile.
    uint64_t modifications;
    static constexpr const char* class_name = "FastRedBlackTree";
    static inline PyTypeObject* type = nullptr;
    static constexpr auto native_members = members(&FastRedBlackTree::store);
};

FastRedBlackTree* as_tree(PyObject* obj) { return reinterpret_cast<FastRedBlackTree*>(obj); }
PyObject* as_object(FastRedBlackTree* tree) { return reinterpret_cast<PyObject*>(tree); }

// The class is immutable and its instances have no dictionary, so on an exact
// instance every method lookup finds this module's own implementation.
bool is_exact(FastRedBlackTree* tree) { return Py_IS_TYPE(as_object(tree), FastRedBlackTree::type); }

Ref new_atomic_counter() {
    return Ref::steal(PyObject_CallOneArg(state.global(state->atomic_counter).get(), state->zero));
}

// ---------------------------------------------------------------------------
// Construction, collection and destruction

Ref tree_new(PyTypeObject* type, uint32_t sample_rate) {
    Ref self = allocate<FastRedBlackTree>(type);
    FastRedBlackTree* tree = instance<FastRedBlackTree>(self);
    tree->write_lock.create();
    tree->sample_rate = sample_rate;
    const bool atomic_available = to_truth(state.global(state->atomic_available).get());
    if (atomic_available && to_truth(state.global(state->atomic_counter).get())) {
        tree->operation_counter = new_atomic_counter().release();
        tree->sampled_counter = new_atomic_counter().release();
        tree->use_atomic = true;
    }
    tree->counts = {};
    return self;
}
constexpr auto tree_init = constructor<&tree_new>({{"sample_rate", nullptr, 100}});


// The collector sees the lock and the counters, never the blocks:
// a cycle through a stored block stays uncollected while the block is stored.
int tree_traverse(PyObject* self, visitproc visit, void* arg) {
    FastRedBlackTree* tree = as_tree(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(tree->operation_counter);
    Py_VISIT(tree->sampled_counter);
    return tree->write_lock.traverse(visit, arg);
}

// Only the counters can lead back to the tree (through a replaced
// AtomicCounter class); the lock holds nothing of the caller's, and keeping
// it lets a tree reached by a finaliser still be used.
int tree_gc_clear(PyObject* self) {
    FastRedBlackTree* tree = as_tree(self);
    tree->use_atomic = false;
    Py_CLEAR(tree->operation_counter);
    Py_CLEAR(tree->sampled_counter);
    return 0;
}

// The references the tree owns besides its blocks, on destruction (its slot
// in gc_dealloc, which then destroys the store and with it the blocks).
int tree_release(PyObject* self) {
    tree_gc_clear(self);
    as_tree(self)->write_lock.clear();
    return 0;
}

// ---------------------------------------------------------------------------
// Size validation

[[noreturn]] void reject_size(PyObject* size) { raise_format(PyExc_ValueError, "Invalid size: %S", size); }

// `_sanitize_size`: 0 and positive sizes pass unchanged, a negative size is a
// ValueError.
Ref sanitize_size(PyInt size) {
    if (int_is_negative(size.value.get())) reject_size(size.value.get());
    return std::move(size.value);
}
constexpr auto sanitize_size_decl =
    declare<&sanitize_size>("_sanitize_size", {{"size", "int"}}, "int",
                            "Validate a block size: 0 and positive sizes pass, a negative one is a ValueError.");


// Runs `self._sanitize_size(size)` and converts the result to the tree's key.
// A ValueError from the validation means "rejected": it propagates when
// `rejection_raises`, else the result is empty and the caller answers with its
// miss value.
std::optional<uint64_t> validated_size(FastRedBlackTree* self, const PyInt& size, bool rejection_raises) {
    if (is_exact(self)) {
        const IntMagnitude m = int_magnitude(size.value.get());
        if (m.negative()) {
            if (rejection_raises) reject_size(size.value.get());
            return std::nullopt;
        }
        if (m.fits) return m.magnitude;
        return uint64_from_int(size.value.get());  // raises the OverflowError for 2**64 and up
    }
    Ref result;
    try {
        result = call_method(as_object(self), state->sanitize_size, size.value.get());
    } catch (const PythonError&) {
        if (rejection_raises || !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
    return uint64_from_int(expect_int(std::move(result)).get());
}

// ---------------------------------------------------------------------------
// Sampling

// Whether the insertion that brought the operation counter to `count` is a
// sampled one (every `sample_rate`-th since construction or the last clear).
// The count of a replaced counter is a Python object, reduced in Python terms.
bool is_sampled(const FastRedBlackTree* self, const CounterValue& count) {
    if (self->sample_rate == 0) return false;
    if (count.is_native) return count.native % static_cast<int64_t>(self->sample_rate) == 0;
    Ref rate = Ref::steal(PyLong_FromUnsignedLong(self->sample_rate));
    Ref remainder = Ref::steal(PyNumber_Remainder(count.object.get(), rate.get()));
    return check(PyObject_RichCompareBool(remainder.get(), state->zero, Py_EQ)) != 0;
}

// ---------------------------------------------------------------------------
// Operations

// The operation counter is read under the lock, which keeps clear() from
// swapping it meanwhile. A native counter counts the insertion in the visit
// that links the block. A replaced counter's method is Python code, called
// between two visits so that no Python code runs under the lock; a clear()
// in between leaves the insertion counted on the counter it replaced, as when
// the two came in the other order.
bool tree_insert(FastRedBlackTree* self, PyInt size, PyObject* block) {
    const uint64_t key = *validated_size(self, size, true);
    Ref owned = Ref::borrow(block);  // becomes the node's reference once linked
    Ref python_counter;  // a replaced counter, called without the lock
    std::optional<bool> sampled;  // decided on the first visit, or between the two
    for (;;) {
        LockGuard guard(self->write_lock);
        if (!sampled) {
            if (!self->use_atomic || self->operation_counter == nullptr) {
                sampled = false;
            } else if (counters.is_native(self->operation_counter)) {
                sampled = is_sampled(self, counters.increment(self->operation_counter, state->increment));
            } else {
                python_counter = Ref::borrow(self->operation_counter);
                guard.unlock();
                sampled = is_sampled(self, counters.increment(python_counter.get(), state->increment));
                python_counter.reset();
                continue;
            }
        }
        const bool linked = self->store.link(key, owned.get());
        if (linked) {
            static_cast<void>(owned.release());
            relaxed_add_locked(self->node_count, 1);
            ++self->modifications;
            ++self->counts.total_blocks;
            ++self->counts.total_insertions;
            ++self->counts.operation_count;
            if (*sampled && self->sampled_counter != nullptr) {
                if (counters.is_native(self->sampled_counter)) {
                    counters.increment(self->sampled_counter, state->increment);
                } else {
                    python_counter = Ref::borrow(self->sampled_counter);
                }
            }
        }
        guard.unlock();
        if (!linked) raise(PyExc_MemoryError, "Failed to allocate RB node");
        if (python_counter) call_method(python_counter.get(), state->increment);
        return true;
    }
}
constexpr auto insert_decl = declare<&tree_insert>("insert", {{"size", "int"}, {"block", "MemoryBlock"}}, "bool",
                                                   "Store a free block under its size.");


Ref tree_get_write_lock(FastRedBlackTree* self) { return Ref::borrow(self->write_lock.lock); }
constexpr auto get_write_lock_decl =
    declare<&tree_get_write_lock>("get_write_lock", nullptr, "Return the tree's one lock (not re-entrant).");

// Returns a new reference to the block of the smallest stored size that is at
// least `size` (the block stays stored), or None.
Ref tree_find_best_fit(FastRedBlackTree* self, PyInt size, PyInt /*alignment*/) {
    const std::optional<uint64_t> key = validated_size(self, size, false);
    if (!key) return none();
    LockGuard guard(self->write_lock);
    relaxed_add(self->read_lock_acquisitions, 1);
    Node* node = self->store.find_best_fit_node(*key);
    ++self->counts.total_searches;
    Ref found = node != nullptr ? Ref::borrow(node->block) : none();
    guard.unlock();
    return found;
}
constexpr auto find_best_fit_decl = declare<&tree_find_best_fit>(
    "find_best_fit", {{"size", "int"}, {"alignment", "int", 1}}, "Optional[MemoryBlock]",
    "Return a block of the smallest stored size not below size, leaving it stored; None when there is none.");


Ref tree_find_all_exact(FastRedBlackTree* self, PyInt size) {
    const std::optional<uint64_t> key = validated_size(self, size, false);
    Ref found = Ref::steal(PyList_New(0));
    if (!key) return found;
    LockGuard guard(self->write_lock);
    relaxed_add(self->read_lock_acquisitions, 1);
    for (const Node* node = self->store.find_node(*key); node != nullptr; node = node->next) {
        check(PyList_Append(found.get(), node->block));
    }
    ++self->counts.total_searches;
    guard.unlock();
    return found;
}
constexpr auto find_all_exact_decl = declare<&tree_find_all_exact>(
    "find_all_exact", {{"size", "int"}}, "List[MemoryBlock]", "Return the blocks stored under exactly this size.");


// The counts of one block removed by delete or remove_ge; the caller holds the
// tree's lock.
void count_removal(FastRedBlackTree* self) {
    relaxed_add_locked(self->node_count, -1);
    ++self->modifications;
    --self->counts.total_blocks;
    ++self->counts.total_deletions;
}

// `stored == block` with the stored block on the left, taken by its truth value.
bool block_matches(PyObject* stored, PyObject* block) {
    Ref result = Ref::steal(PyObject_RichCompare(stored, block, Py_EQ));
    return to_truth(result.get());
}

// Looks for `block` itself (by identity) in the chain from `head`: `found`
// tells whether it is there; the result is the node before it, or null when
// the head holds it.
Node* before_stored(Node* head, PyObject* block, bool& found) {
    found = true;
    if (head->block == block) return nullptr;
    for (Node* before = head; before->next != nullptr; before = before->next) {
        if (before->next->block == block) return before;
    }
    found = false;
    return nullptr;
}

// Whether `stored == block` is decided without running any code of the
// caller's: when neither type defines its own comparison, the interpreter
// compares them by identity (object's own comparison answers only for the
// object itself, and the fallback of `==` is identity), so the result is
// known here, the same as the rich comparison would give.
bool compares_by_identity(PyObject* object) {
    return Py_TYPE(object)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// Blocks of one size taken out for comparison at a time; the batches grow
// from 2 up to this, so a match near the head touches few other blocks.
constexpr std::size_t largest_batch = 32;

// Blocks of one size taken out of the tree for comparison, as new references
// in chain order, with their nodes. Only the slots in use are touched, and the
// references are released when the batch goes (after the lock).
struct Candidates {
    std::array<PyObject*, largest_batch> blocks;
    std::array<Node*, largest_batch> nodes;
    std::size_t taken = 0;

    Candidates() = default;
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;
    ~Candidates() noexcept(false) {
        for (std::size_t i = 0; i < taken; ++i) Ref released = Ref::steal(blocks[i]);
    }
    void add(Node* node) {
        nodes[taken] = node;
        blocks[taken] = Ref::borrow(node->block).release();
        ++taken;
    }
};

// Where a deletion's walk through the blocks of one size stands between its
// visits to the lock.
struct DeleteSearch {
    uint64_t key;
    PyObject* block;                // the caller's block, compared against
    bool by_identity;               // whether `stored == block` is decided without Python code
    Ref last;                       // the last block compared; the search resumes after it
    Node* last_node = nullptr;      // its node and the head, valid while the tree is unchanged
    Node* head = nullptr;
    uint64_t seen_at = 0;           // the tree's modifications when the batch was taken
    std::size_t batch = 2;
    Node* before_first = nullptr;   // the node before the batch's first candidate; null when that is the head

    DeleteSearch(uint64_t size, PyObject* wanted)
        : key(size), block(wanted), by_identity(compares_by_identity(wanted)) {}

    // No block of the batch was equal: the next batch, larger, follows it.
    void resume_after(const Candidates& candidates) {
        last = Ref::borrow(candidates.blocks[candidates.taken - 1]);
        last_node = candidates.nodes[candidates.taken - 1];
        batch = std::min(batch * 2, largest_batch);
    }
    // The equal block has gone meanwhile: the search starts over.
    void restart() {
        last.reset();
        batch = 2;
    }
};

// Under the lock: the next batch of blocks of the size, after the last block
// compared, goes into `candidates`. Blocks compared by identity are decided
// on the way; when one of them is the caller's block it is unlinked and the
// result is true (the block is released after the lock).
bool take_candidates(FastRedBlackTree* self, DeleteSearch& search, Candidates& candidates) {
    Ref removed;  // released after the lock
    LockGuard guard(self->write_lock);
    search.before_first = nullptr;
    if (search.last && self->modifications == search.seen_at) {
        search.before_first = search.last_node;
    } else {
        search.head = self->store.find_node(search.key);
        bool found = false;
        Node* before =
            search.last && search.head != nullptr ? before_stored(search.head, search.last.get(), found) : nullptr;
        if (found) search.before_first = before == nullptr ? search.head : before->next;
    }
    Node* start = search.before_first != nullptr ? search.before_first->next : search.head;
    if (search.by_identity) {
        // Blocks compared by identity need no Python code: they are decided
        // here, under the lock, up to the first block whose type compares in
        // its own way.
        for (; start != nullptr && compares_by_identity(start->block); start = start->next) {
            if (start->block == search.block) {
                removed = Ref::steal_or_null(search.before_first == nullptr
                                                 ? self->store.remove_head(search.head)
                                                 : self->store.unlink_after(search.before_first));
                count_removal(self);
                guard.unlock();
                return true;
            }
            search.before_first = start;
        }
    }
    for (Node* node = start; node != nullptr && candidates.taken < search.batch; node = node->next) {
        candidates.add(node);
    }
    search.seen_at = self->modifications;
    guard.unlock();
    return false;
}

// Without the lock: the index of the first candidate equal to `block`, or
// the number of candidates when none is.
std::size_t first_equal(const Candidates& candidates, PyObject* block) {
    std::size_t match = 0;
    while (match < candidates.taken && !block_matches(candidates.blocks[match], block)) ++match;
    return match;
}

// Under the lock: unlinks the candidate at `match`, where it was seen when
// the tree has not changed since, else wherever it is now (by identity).
// False when it has left the tree meanwhile.
bool unlink_candidate(FastRedBlackTree* self, DeleteSearch& search, const Candidates& candidates, std::size_t match) {
    Ref removed;  // released after the lock
    LockGuard guard(self->write_lock);
    Node* before = nullptr;  // stays null when the head's own block goes
    bool found = false;
    if (self->modifications == search.seen_at) {
        before = match == 0 ? search.before_first : candidates.nodes[match - 1];
        found = true;
    } else if ((search.head = self->store.find_node(search.key)) != nullptr) {
        before = before_stored(search.head, candidates.blocks[match], found);
    }
    if (found) {
        removed = Ref::steal_or_null(before == nullptr ? self->store.remove_head(search.head)
                                                       : self->store.unlink_after(before));
        count_removal(self);
    }
    guard.unlock();
    return found;
}

// The comparisons run Python code, which may call into this tree (or start a
// collection whose finalisers do), so they run without the lock. Under the
// lock, a batch of the blocks of that size is taken as new references, in
// chain order; they are compared after leaving it, and the next batch
// resumes after the last block compared. The first equal block is unlinked
// under the lock again. When a block that the search relies on has left the
// tree meanwhile, the search starts over.
bool tree_delete(FastRedBlackTree* self, PyInt size, PyObject* block) {
    const std::optional<uint64_t> key = validated_size(self, size, false);
    if (!key) return false;
    DeleteSearch search(*key, block);
    for (;;) {
        Candidates candidates;  // released after the lock
        if (take_candidates(self, search, candidates)) return true;
        if (candidates.taken == 0) return false;
        const std::size_t match = first_equal(candidates, block);
        if (match == candidates.taken) {
            search.resume_after(candidates);
        } else if (unlink_candidate(self, search, candidates, match)) {
            return true;
        } else {
            search.restart();
        }
    }
}

constexpr auto delete_decl =
    declare<&tree_delete>("delete", {{"size", "int"}, {"block", "MemoryBlock"}}, "bool",
                          "Remove the first stored block of this size equal to block.");


Ref missing_pair() { return tuple_of(none(), none()); }

Ref tree_remove_ge(FastRedBlackTree* self, PyInt size) {
    const std::optional<uint64_t> key = validated_size(self, size, false);
    if (!key) return missing_pair();
    Ref owned;  // the tree's reference, handed to the caller after the lock
    uint64_t actual_size;
    {
        LockGuard guard(self->write_lock);
        // The search keeps the interpreter lock: it is a few dozen pointer
        // steps, and releasing the interpreter lock here would make every
        // other thread that wants this tree sleep on the tree lock and be
        // woken through the kernel, costing far more than the search.
        Node* node = self->store.find_best_fit_node_to_remove(*key);
        if (node == nullptr) {
            guard.unlock();
            return missing_pair();
        }
        // The chain member that moves into the head and the block the caller
        // is about to use are most likely not in the cache yet.
        __builtin_prefetch(node->next);
        __builtin_prefetch(node->block);
        actual_size = node->size;
        owned = Ref::steal_or_null(self->store.remove_head(node));
        count_removal(self);
        guard.unlock();
    }
    // On an exact fit of an exact tree the caller's own int is the size.
    Ref found_size = actual_size == *key && is_exact(self) && PyLong_CheckExact(size.value.get())
                         ? std::move(size.value)
                         : Ref::steal(PyLong_FromUnsignedLongLong(actual_size));
    return tuple_of(std::move(found_size), std::move(owned));
}
constexpr auto remove_ge_decl = declare<&tree_remove_ge>(
    "remove_ge", {{"size", "int"}}, "Tuple[Optional[int], Optional[MemoryBlock]]",
    "Remove and return (size, block) of the smallest stored size not below size, or (None, None).");


uint64_t tree_size(FastRedBlackTree* self) { return relaxed_load(self->node_count); }
constexpr auto size_decl = declare<&tree_size>("size", "int", "Return the number of stored blocks.");

void tree_clear(FastRedBlackTree* self) {
    // The new counters are made before the lock, so a failure changes nothing.
    Ref fresh_operations, fresh_sampled;
    if (self->use_atomic) {
        fresh_operations = new_atomic_counter();
        fresh_sampled = new_atomic_counter();
    }
    // Declared before the guard, so released after the lock: the old tree
    // with its blocks, and the old counters.
    Store detached;
    Ref old_operations, old_sampled;
    LockGuard guard(self->write_lock);
    detached.swap(self->store);
    relaxed_store(self->node_count, 0);
    ++self->modifications;
    self->counts = {};
    if (self->use_atomic) {
        old_operations = Ref::steal_or_null(std::exchange(self->operation_counter, fresh_operations.release()));
        old_sampled = Ref::steal_or_null(std::exchange(self->sampled_counter, fresh_sampled.release()));
    }
    guard.unlock();
}
constexpr auto clear_decl = declare<&tree_clear>("clear", "None", "Remove every block and reset the counts.");


// As the interpreter treats a Python __len__: the result of `size()` goes
// through operator.index, must not be negative and must fit a Py_ssize_t.
Py_ssize_t tree_length(FastRedBlackTree* self) {
    if (is_exact(self)) return static_cast<Py_ssize_t>(tree_size(self));
    Ref size = Ref::steal(PyNumber_Index(call_method(as_object(self), state->size).get()));
    if (int_is_negative(size.get())) raise(PyExc_ValueError, "__len__() should return >= 0");
    const Py_ssize_t length = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
    if (length == -1 && PyErr_Occurred()) throw PythonError{};
    return length;
}

bool tree_truth(FastRedBlackTree* self) {
    if (is_exact(self)) return tree_size(self) > 0;
    Ref size = call_method(as_object(self), state->size);
    return check(PyObject_RichCompareBool(size.get(), state->zero, Py_GT)) != 0;
}

// ---------------------------------------------------------------------------
// Statistics

Ref tree_get_stats(FastRedBlackTree* self) {
    OperationCounts counts;
    uint64_t node_count;
    int32_t height;
    int64_t native_sampled = 0;  // nothing stores sampled operations without the counters
    Ref python_counter;          // a replaced sampled counter, read after the lock
    {
        LockGuard guard(self->write_lock);
        relaxed_add(self->read_lock_acquisitions, 1);
        counts = self->counts;
        node_count = tree_size(self);
        height = self->store.height();
        if (self->use_atomic && self->sampled_counter != nullptr) {
            if (counters.is_native(self->sampled_counter)) {
                native_sampled = counters.load(self->sampled_counter, state->load).native;
            } else {
                python_counter = Ref::borrow(self->sampled_counter);
            }
        }
        guard.unlock();
    }
    Ref sampled = python_counter ? call_method(python_counter.get(), state->load)
                                 : Ref::steal(PyLong_FromLongLong(native_sampled));
    DictBuilder result;
    result.set(state->total_blocks, counts.total_blocks)
        .set(state->total_insertions, counts.total_insertions)
        .set(state->total_deletions, counts.total_deletions)
        .set(state->total_searches, counts.total_searches)
        .set(state->bucket_hits, state->zero.get())
        .set(state->tree_hits, state->zero.get())
        .set(state->operation_count, counts.operation_count);
    if (counts.has_circuit_breaker_trips) result.set(state->circuit_breaker_trips, state->zero.get());
    result.set(state->node_count, node_count)
        .set(state->height, static_cast<int64_t>(height))
        .set(state->sampled_operations, sampled)
        .set(state->is_valid, true);
    return std::move(result).build();
}
constexpr auto get_stats_decl = declare<&tree_get_stats>(
    "get_stats", "Dict[str, Any]", "Return the operation counts with node count, height and sampled operations.");


// `_check_invariants`: the tree's structure checked whole, for tests (the
// "is_valid" of get_stats is a fixed True that checks nothing). The walk runs
// under the lock and allocates nothing; the fault, a static text, is raised
// after the lock.
void tree_check_invariants(FastRedBlackTree* self) {
    LockGuard guard(self->write_lock);
    const uint64_t node_count = tree_size(self);
    const char* fault = self->store.check_invariants(node_count);
    if (fault == nullptr && self->counts.total_blocks != static_cast<int64_t>(node_count)) {
        fault = "the total_blocks count differs from the stored blocks";
    }
    guard.unlock();
    if (fault != nullptr) raise(PyExc_AssertionError, fault);
}
constexpr auto check_invariants_decl = declare<&tree_check_invariants>(
    "_check_invariants", "None",
    "Check the tree's structure (search order, red-black colouring, parent links, same-size chains, block "
    "count); raise AssertionError naming the first fault found.");


// Maps each stored size to its number of blocks, sizes in pre-order of the tree.
Ref tree_get_size_distribution(FastRedBlackTree* self) {
    Ref distribution = Ref::steal(PyDict_New());
    LockGuard guard(self->write_lock);
    self->store.visit_sizes_preorder([&](uint64_t size, uint64_t count) {
        Ref key = Ref::steal(PyLong_FromUnsignedLongLong(size));
        Ref value = Ref::steal(PyLong_FromUnsignedLongLong(count));
        check(PyDict_SetItem(distribution.get(), key.get(), value.get()));
    });
    guard.unlock();
    return distribution;
}
constexpr auto get_size_distribution_decl = declare<&tree_get_size_distribution>(
    "get_size_distribution", "Dict[int, int]", "Return {size: number of blocks} in pre-order of the tree.");


void tree_reset_circuit_breaker(FastRedBlackTree* self) {
    LockGuard guard(self->write_lock);
    self->counts.has_circuit_breaker_trips = true;
    self->counts.operation_count = 0;
    guard.unlock();
}
constexpr auto reset_circuit_breaker_decl = declare<&tree_reset_circuit_breaker>(
    "reset_circuit_breaker", "None", "Zero the circuit-breaker trips and the operation count.");


// The tree keeps no timing data.
Ref tree_get_statistics(FastRedBlackTree*) { return Ref::steal(PyDict_New()); }
constexpr auto get_statistics_decl = declare<&tree_get_statistics>(
    "get_statistics", "Dict[int, List[float]]", "Return timing statistics (none are kept: an empty dict).");

Ref tree_repr(FastRedBlackTree* self) {
    return Ref::steal(PyUnicode_FromFormat("FastRedBlackTree(blocks=%llu, native=True)",
                                           static_cast<unsigned long long>(tree_size(self))));
}

uint64_t tree_read_lock_acquisitions(FastRedBlackTree* self) {
    return relaxed_load(self->read_lock_acquisitions);
}

// Without the lock, so that a caller holding it can still assign: the reading
// operations add to the figure with an atomic read-modify-write, which never
// undoes this store. The value is converted before the figure changes.
void tree_set_read_lock_acquisitions(FastRedBlackTree* self, PyObject* value) {
    if (value == nullptr) raise(PyExc_NotImplementedError, "__del__");
    relaxed_store(self->read_lock_acquisitions, to_uint64(value));
}

// ---------------------------------------------------------------------------
// Descriptions and class

PyGetSetDef tree_getset[] = {
    {"read_lock_acquisitions", &getter<&tree_read_lock_acquisitions>, &setter<&tree_set_read_lock_acquisitions>,
     "Times a reading operation has taken the tree's lock.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec<FastRedBlackTree> tree_spec{
    "vantrel.memory.block_index.FastRedBlackTree",
    {.doc = "FastRedBlackTree(sample_rate=100)\n--\n\n"
            "Red-black tree of free memory blocks keyed by size, with best-fit search under one lock.",
     .new_instance = &bound_new<FastRedBlackTree>,
     .dealloc = &gc_dealloc<FastRedBlackTree, &tree_release>,
     .traverse = &tree_traverse,
     .clear = &tree_gc_clear,
     .repr = &repr_slot<&tree_repr>,
     .getset = tree_getset,
     .length = &length_slot<&tree_length>,
     .truth = &truth_slot<&tree_truth>}};

Ref create_tree_class(PyObject* module) {
    Ref type = create_class<FastRedBlackTree>(
        module, tree_spec,
        {insert_decl, get_write_lock_decl, find_best_fit_decl, find_all_exact_decl, delete_decl, remove_ge_decl,
         size_decl, clear_decl, get_stats_decl, get_size_distribution_decl, reset_circuit_breaker_decl,
         get_statistics_decl, check_invariants_decl},
        tree_init);
    Ref sanitize = make_function(module, sanitize_size_decl, FastRedBlackTree::class_name);
    add_class_attribute(FastRedBlackTree::type, "_sanitize_size", Ref::steal(PyStaticMethod_New(sanitize.get())));
    return type;
}

// ===========================================================================
// Module definition

// `from ..memory.concurrency_core import AtomicCounter`; without the
// concurrency core (ImportError, and only that) trees run without sampling.
void import_atomic_counter(PyObject* module) {
    counters = CounterClient{};
    try {
        Ref atomic_counter = import_from(module, 2, "memory.concurrency_core", "AtomicCounter");
        set_attribute(module, "AtomicCounter", atomic_counter);
        set_attribute(module, "ATOMIC_AVAILABLE", boolean(true));
        counters.import_table(atomic_counter.get());
    } catch (const PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
        set_attribute(module, "AtomicCounter", none());
        set_attribute(module, "ATOMIC_AVAILABLE", boolean(false));
    }
}

void module_body(PyObject* module) {
    state.create(module);
    import_module(module, "threading");
    import_module(module, "time");
    import_module(module, "math");
    import_names(module, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    set_attribute(module, "MemoryBlock", import_from(module, 1, "memory_block", "MemoryBlock"));
    set_attribute(module, "__build_token__", ascii_str(build_token));
    import_atomic_counter(module);
    set_attribute(module, "FastRedBlackTree", create_tree_class(module));
}

const ModuleDef module_def{"vantrel.memory.block_index", module_doc, &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::block_index

VANTREL_MODULE(block_index, vantrel::block_index::module_def)
