// vantrel.monitoring.telemetry_counters: a fixed array of running-statistics
// counters (counter_record.hpp) for low-overhead telemetry.
//
// Rules of this file:
// - Each call is one atomic step: every method of an aggregator runs inside
//   its critical section (the class's object lock, taken by the layer once
//   the arguments are converted; nothing on a build with the GIL), and every
//   entry of the native table takes the same lock through `locked_call`. As
//   with the GIL, Python code that such a call runs (an id's __index__, an
//   overriding get_stats) runs inside it, and the lock is suspended only
//   while the thread waits.
// - Ids and samples are converted and checked before any record is touched,
//   so a failed call leaves every record as it was.
// - Where the instance's own method is called (get_all_stats reading each
//   counter, and every entry of the native table), an instance of a Python
//   subclass goes through the method lookup, so an override is honoured; an
//   exact CounterAggregator goes straight to the record.
#include <cstdint>

#include <vantrel/call.hpp>
#include <vantrel/convert.hpp>
#include <vantrel/dict.hpp>
#include <vantrel/module.hpp>
#include <vantrel/native_class.hpp>
#include <vantrel/state.hpp>
#include <vantrel/text.hpp>
#include <vantrel/tuple.hpp>

#include "counter_record.hpp"
#include "telemetry_counters_api.h"

namespace vantrel::telemetry_counters {
namespace {

using telemetry::CounterRecord;
using telemetry::Summary;

// Record memory comes from the interpreter's allocator, so tracemalloc
// accounts for it.
struct InterpreterMemory {
    static void* allocate(std::size_t bytes) noexcept { return PyMem_Malloc(bytes); }
    static void deallocate(void* memory) noexcept {
        if (may_use_interpreter()) PyMem_Free(memory);
    }
};
using Records = telemetry::RecordArray<InterpreterMemory>;

// ===========================================================================
// Constants and tables

constexpr const char* module_doc =
    "Compiled extension for low-overhead telemetry aggregation.\n"
    "\n"
    "CounterAggregator keeps a fixed array of numbered counters in one native\n"
    "array; each counter holds running statistics (count, mean, population\n"
    "variance, standard deviation, minimum, maximum) of the samples fed to it and\n"
    "a count of rejected non-finite samples. The counters are reachable from\n"
    "Python through update(), get_stats(), reset(), reset_all() and\n"
    "get_all_stats().\n";

constexpr const char* build_token = "r8-idx8-nonfinite-samples-dropped-coherent-stats";

constexpr std::int32_t max_counters = 2147483647;

// ===========================================================================
// State

// Objects made once at import and used on every call.
struct State {
    Interned update{"update"};  // method names, for overrides of subclasses
    Interned get_stats{"get_stats"};
    Interned reset{"reset"};
    Interned reset_all{"reset_all"};
    Interned get_all_stats{"get_all_stats"};
    Interned bit_length{"bit_length"};
    Interned count{"count"};  // the statistics keys
    Interned dropped{"dropped"};
    Interned mean{"mean"};
    Interned variance{"variance"};
    Interned std{"std"};
    Interned min{"min"};
    Interned max{"max"};
    // The statistics keys in their documented order (dict_template); every
    // statistics dictionary starts as a copy of it.
    PyObject* stats_keys = nullptr;
};
ModuleState<State> state;

// ===========================================================================
// Integer descriptions and counter ids

// `_describe_int(value)`: str(operator.index(value)), or, for an int with more
// digits than the interpreter agrees to print, "<int sign=+ bit_length=N>".
Ref describe_int(PyObject* value) {
    IndexInt n(value);
    Ref text = Ref::steal_or_null(PyObject_Str(n.get()));
    if (text) return text;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonError{};
    PyErr_Clear();
    Ref bits = call_method(n.get(), state->bit_length);
    const bool negative = int_magnitude(n.get()).negative();
    return Ref::steal(PyUnicode_FromFormat("<int sign=%s bit_length=%S>", negative ? "-" : "+", bits.get()));
}

// `_resolve_counter_id`: the index of `counter_id` among `num_counters`
// counters. Ids beyond the machine range are simply out of range (never an
// OverflowError). The message describes the int that __index__ produced, so
// __index__ runs once per call.
Py_ssize_t resolve_counter_id(PyObject* counter_id, std::int32_t num_counters) {
    if (!PyIndex_Check(counter_id)) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(counter_id)));
        raise_format(PyExc_TypeError, "Counter ID must be an integer, not %U", type_name.get());
    }
    const IndexInt index(counter_id);
    const IntMagnitude m = int_magnitude(index.get());
    if (!m.negative() && m.fits && m.magnitude < static_cast<std::uint64_t>(num_counters)) {
        return static_cast<Py_ssize_t>(m.magnitude);
    }
    raise_format(PyExc_IndexError, "Counter ID %U out of range [0, %d)", describe_int(index.get()).get(),
                 static_cast<int>(num_counters));
}

// The same check for an id that a compiled caller passes as a C integer.
Py_ssize_t check_counter_index(Py_ssize_t counter_id, std::int32_t num_counters) {
    if (counter_id >= 0 && counter_id < num_counters) return counter_id;
    raise_format(PyExc_IndexError, "Counter ID %zd out of range [0, %d)", counter_id, static_cast<int>(num_counters));
}

// ===========================================================================
// CounterAggregator

// Every call runs inside the aggregator's critical section (the `locking`
// trait below; the native table's entries through `locked_call`).
struct CounterAggregator {
    PyObject_HEAD
    Records records;  // built and destroyed by the class helpers (native_members)
    static constexpr const char* class_name = "CounterAggregator";
    static inline PyTypeObject* type = nullptr;
    static constexpr ObjectLock locking = ObjectLock::critical_section;
    static constexpr auto native_members = members(&CounterAggregator::records);

    // Fixed at construction: read without the lock.
    std::int32_t num_counters() const noexcept { return records.size(); }
};

CounterAggregator* as_aggregator(PyObject* obj) { return reinterpret_cast<CounterAggregator*>(obj); }
bool is_exact_aggregator(PyObject* obj) { return Py_IS_TYPE(obj, CounterAggregator::type); }

Ref aggregator_new(PyTypeObject* type, IndexInt num_counters) {
    const IntMagnitude m = int_magnitude(num_counters.get());
    if (m.negative() || !m.fits || m.magnitude > static_cast<std::uint64_t>(max_counters)) {
        raise_format(PyExc_ValueError, "num_counters must be in [0, 2147483647], got %U",
                     describe_int(num_counters.get()).get());
    }
    Ref self = allocate<CounterAggregator>(type);  // released (storage and all) if anything below fails
    if (!instance<CounterAggregator>(self)->records.allocate(static_cast<std::int32_t>(m.magnitude))) {
        raise(PyExc_MemoryError, "Failed to allocate counter storage");
    }
    return self;
}
constexpr auto aggregator_init = constructor<&aggregator_new>({{"num_counters", nullptr, 1000}});

// The statistics dictionary, keys in their documented order.
Ref stats_dict(const Summary& s) {
    DictBuilder result(state->stats_keys);
    result.set(state->count, s.count)
        .set(state->dropped, s.dropped)
        .set(state->mean, s.mean)
        .set(state->variance, s.variance)
        .set(state->std, s.std)
        .set(state->min, s.min)
        .set(state->max, s.max);
    return std::move(result).build();
}

// A result of the instance's get_stats: a dict, or None from an override.
Ref expect_stats(Ref result) {
    if (PyDict_CheckExact(result.get()) || result.get() == Py_None) return result;
    raise_expected_type("dict", result.get());
}

// The operations on one record, by index (already checked); the methods and
// the native table's entries run them inside the aggregator's lock.
void update_record(CounterAggregator* self, Py_ssize_t index, double value) {
    telemetry::add_sample(self->records[index], value);
}
Summary summarize_record(CounterAggregator* self, Py_ssize_t index) {
    return telemetry::summarize(self->records[index]);
}
void reset_record(CounterAggregator* self, Py_ssize_t index) { telemetry::reset(self->records[index]); }

// The instance's own get_stats for counter `index`: the record itself for an
// exact aggregator, the (possibly overridden) method otherwise.
Ref own_stats(CounterAggregator* self, Py_ssize_t index) {
    if (is_exact_aggregator(reinterpret_cast<PyObject*>(self))) return stats_dict(summarize_record(self, index));
    Ref id = Ref::steal(PyLong_FromSsize_t(index));
    return expect_stats(call_method(reinterpret_cast<PyObject*>(self), state->get_stats, id.get()));
}

// The methods. `update` lists the id first, but its converter passes the object
// through untouched: the sample is converted first and the id resolved after.
void aggregator_update(CounterAggregator* self, PyObject* counter_id, double value) {
    update_record(self, resolve_counter_id(counter_id, self->num_counters()), value);
}
constexpr auto aggregator_update_decl = declare<&aggregator_update>("update", {{"counter_id"}, {"value"}}, nullptr,
                                                                    "Update counter with new value.");

Ref aggregator_get_stats(CounterAggregator* self, PyObject* counter_id) {
    return stats_dict(summarize_record(self, resolve_counter_id(counter_id, self->num_counters())));
}
constexpr auto aggregator_get_stats_decl =
    declare<&aggregator_get_stats>("get_stats", {{"counter_id"}}, nullptr, "Get statistics for a counter.");

void aggregator_reset(CounterAggregator* self, PyObject* counter_id) {
    reset_record(self, resolve_counter_id(counter_id, self->num_counters()));
}
constexpr auto aggregator_reset_decl =
    declare<&aggregator_reset>("reset", {{"counter_id"}}, nullptr, "Reset a specific counter.");

void aggregator_reset_all(CounterAggregator* self) {
    for (std::int32_t i = 0; i < self->num_counters(); ++i) telemetry::reset(self->records[i]);
}
constexpr auto aggregator_reset_all_decl = declare<&aggregator_reset_all>("reset_all", nullptr, "Reset all counters.");

// An override of get_stats may run any code, resets included: each record is
// read when its turn comes.
Ref aggregator_get_all_stats(CounterAggregator* self) {
    Ref result = Ref::steal(PyList_New(0));
    for (std::int32_t i = 0; i < self->num_counters(); ++i) {
        if (!telemetry::has_observed(self->records[i])) continue;
        Ref stats = own_stats(self, i);
        check(PyList_Append(result.get(), tuple_of(i, std::move(stats)).get()));
    }
    return result;
}
constexpr auto aggregator_get_all_stats_decl = declare<&aggregator_get_all_stats>(
    "get_all_stats", nullptr, "Get statistics for all counters that have observed any sample.");

// ---------------------------------------------------------------------------
// The native table: each entry is the instance's own method, as a call from
// Python would find it. On an exact aggregator the entry checks the id (the
// number of counters never changes) and runs the record's operation inside
// the aggregator's lock, as the method does; an override is called as from
// Python, and takes the lock itself where it calls the class's method.

// A result of an overriding get_all_stats: a list, or None.
Ref expect_list(Ref result) {
    if (PyList_CheckExact(result.get()) || result.get() == Py_None) return result;
    raise_expected_type("list", result.get());
}

int api_update(PyObject* self, Py_ssize_t counter_id, double value) {
    return boundary(-1, [&] {
        if (is_exact_aggregator(self)) {
            const Py_ssize_t index = check_counter_index(counter_id, as_aggregator(self)->num_counters());
            locked_call<&update_record>(self, index, value);
        } else {
            Ref id = Ref::steal(PyLong_FromSsize_t(counter_id));
            Ref sample = Ref::steal(PyFloat_FromDouble(value));
            call_method(self, state->update, id.get(), sample.get());
        }
        return 0;
    });
}

PyObject* api_get_stats(PyObject* self, Py_ssize_t counter_id) {
    return boundary<PyObject*>(nullptr, [&] {
        if (is_exact_aggregator(self)) {
            const Py_ssize_t index = check_counter_index(counter_id, as_aggregator(self)->num_counters());
            return stats_dict(locked_call<&summarize_record>(self, index)).release();
        }
        Ref id = Ref::steal(PyLong_FromSsize_t(counter_id));
        return expect_stats(call_method(self, state->get_stats, id.get())).release();
    });
}

int api_reset(PyObject* self, Py_ssize_t counter_id) {
    return boundary(-1, [&] {
        if (is_exact_aggregator(self)) {
            const Py_ssize_t index = check_counter_index(counter_id, as_aggregator(self)->num_counters());
            locked_call<&reset_record>(self, index);
        } else {
            Ref id = Ref::steal(PyLong_FromSsize_t(counter_id));
            call_method(self, state->reset, id.get());
        }
        return 0;
    });
}

int api_reset_all(PyObject* self) {
    return boundary(-1, [&] {
        if (is_exact_aggregator(self)) {
            locked_call<&aggregator_reset_all>(self);
        } else {
            call_method(self, state->reset_all);
        }
        return 0;
    });
}

PyObject* api_get_all_stats(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] {
        if (is_exact_aggregator(self)) return locked_call<&aggregator_get_all_stats>(self).release();
        return expect_list(call_method(self, state->get_all_stats)).release();
    });
}

const VantrelCounterAggregatorApi aggregator_api = {
    {VANTREL_COUNTER_AGGREGATOR_API_VERSION, sizeof(VantrelCounterAggregatorApi)},
    &api_update, &api_get_stats, &api_reset, &api_reset_all, &api_get_all_stats,
};

ClassSpec<CounterAggregator> aggregator_spec{
    "vantrel.monitoring.telemetry_counters.CounterAggregator",
    {.doc = "CounterAggregator(num_counters=1000)\n--\n\n"
            "Fast counter aggregation in compiled code.",
     .new_instance = &bound_new<CounterAggregator>,
     .dealloc = &plain_dealloc<CounterAggregator>}};

Ref create_counter_aggregator(PyObject* module) {
    Ref type = create_class<CounterAggregator>(module, aggregator_spec,
                                               {aggregator_update_decl, aggregator_get_stats_decl, aggregator_reset_decl,
                                                aggregator_reset_all_decl, aggregator_get_all_stats_decl},
                                               aggregator_init);
    Ref capsule = Ref::steal(PyCapsule_New(const_cast<VantrelCounterAggregatorApi*>(&aggregator_api),
                                           VANTREL_COUNTER_AGGREGATOR_API_NAME, nullptr));
    add_class_attribute(CounterAggregator::type, "_c_api", capsule);
    return type;
}

// ===========================================================================
// Functions

// The argument goes to the class unchanged; the class checks it.
Ref create_aggregator(PyObject* num_counters) {
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(CounterAggregator::type), num_counters));
}

constexpr auto create_aggregator_decl = declare<&create_aggregator>(
    "create_aggregator", {{"num_counters", nullptr, 1000}}, nullptr, "Create a new CounterAggregator instance.");

// ===========================================================================
// Module definition

void module_body(PyObject* module) {
    State& made = state.create();
    made.stats_keys = dict_template({made.count, made.dropped, made.mean, made.variance, made.std, made.min, made.max})
                          .release();
    import_module(module, "operator");
    set_attribute(module, "CounterAggregator", create_counter_aggregator(module));
    add_functions(module, create_aggregator_decl);
    set_attribute(module, "__build_token__", ascii_str(build_token));
}

const ModuleDef module_def{"vantrel.monitoring.telemetry_counters", module_doc, &module_body, Gil::not_used};

}  // namespace
}  // namespace vantrel::telemetry_counters

VANTREL_MODULE(telemetry_counters, vantrel::telemetry_counters::module_def)
