// vantrel.monitoring.telemetry_counters: a fixed array of running-statistics
// counters (counter_record.hpp) for low-overhead telemetry.
//
// Rules of this file:
// - Every operation runs with the interpreter lock held and never releases
//   it; no lock of its own is taken.
// - Ids and samples are converted and checked before any record is touched,
//   so a failed call leaves every record as it was.
// - Where the instance's own method is called (get_all_stats reading each
//   counter, and every entry of the native table), an instance of a Python
//   subclass goes through the method lookup, so an override is honoured; an
//   exact CounterAggregator goes straight to the record.
#include <cstdint>

#include <vantrel/call.hpp>
#include <vantrel/index_int.hpp>
#include <vantrel/module.hpp>
#include <vantrel/native_class.hpp>

#include "counter_record.hpp"
#include "telemetry_counters_api.h"

namespace vantrel::telemetry_counters {
namespace {

using telemetry::CounterRecord;
using telemetry::Summary;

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

// Method names and dictionary keys, interned once.
struct Names {
    PyObject* update;
    PyObject* get_stats;
    PyObject* reset;
    PyObject* reset_all;
    PyObject* get_all_stats;
    PyObject* bit_length;
    PyObject* count;
    PyObject* dropped;
    PyObject* mean;
    PyObject* variance;
    PyObject* std;
    PyObject* min;
    PyObject* max;
};
Names names;

void intern_names() {
    names = {interned("update"),  interned("get_stats"), interned("reset"), interned("reset_all"),
             interned("get_all_stats"), interned("bit_length"), interned("count"), interned("dropped"), interned("mean"),
             interned("variance"), interned("std"), interned("min"), interned("max")};
}

// The seven statistics keys in their documented order, with placeholder
// values. A result dictionary starts as a copy of it (one allocation and a
// copy of the ready hash table, cheaper than filling a new table) whose values
// are then replaced. Owned for the life of the process.
PyObject* stats_template;

void make_stats_template() {
    Ref dict = Ref::steal(PyDict_New());
    for (PyObject* key : {names.count, names.dropped, names.mean, names.variance, names.std, names.min, names.max}) {
        check(PyDict_SetItem(dict.get(), key, Py_None));
    }
    stats_template = dict.release();
}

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
    Ref bits = call_method(n.get(), names.bit_length);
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

struct CounterAggregator {
    PyObject_HEAD
    CounterRecord* records;  // owned, PyMem; null when there are no counters
    std::int32_t num_counters;
    static inline PyTypeObject* type = nullptr;
};

CounterAggregator* as_aggregator(PyObject* obj) { return reinterpret_cast<CounterAggregator*>(obj); }
bool is_exact_aggregator(PyObject* obj) { return Py_IS_TYPE(obj, CounterAggregator::type); }

Ref aggregator_new(PyTypeObject* type, IndexInt num_counters) {
    const IntMagnitude m = int_magnitude(num_counters.get());
    if (m.negative() || !m.fits || m.magnitude > static_cast<std::uint64_t>(max_counters)) {
        raise_format(PyExc_ValueError, "num_counters must be in [0, 2147483647], got %U",
                     describe_int(num_counters.get()).get());
    }
    const auto count = static_cast<std::int32_t>(m.magnitude);
    Ref self = allocate(type);  // released (storage and all) if anything below fails
    CounterAggregator* aggregator = instance<CounterAggregator>(self);
    aggregator->num_counters = count;
    if (count > 0) {
        aggregator->records =
            static_cast<CounterRecord*>(PyMem_Malloc(static_cast<std::size_t>(count) * sizeof(CounterRecord)));
        if (aggregator->records == nullptr) raise(PyExc_MemoryError, "Failed to allocate counter storage");
        for (std::int32_t i = 0; i < count; ++i) telemetry::reset(aggregator->records[i]);
    }
    return self;
}

void aggregator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    CounterAggregator* aggregator = as_aggregator(self);
    PyMem_Free(aggregator->records);
    aggregator->records = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// The statistics dictionary, keys in their documented order.
Ref stats_dict(const Summary& s) {
    Ref result = Ref::steal(PyDict_Copy(stats_template));
    auto put = [&](PyObject* key, PyObject* value) {
        Ref owned = Ref::steal(value);
        check(PyDict_SetItem(result.get(), key, owned.get()));
    };
    put(names.count, PyLong_FromUnsignedLongLong(s.count));
    put(names.dropped, PyLong_FromUnsignedLongLong(s.dropped));
    put(names.mean, PyFloat_FromDouble(s.mean));
    put(names.variance, PyFloat_FromDouble(s.variance));
    put(names.std, PyFloat_FromDouble(s.std));
    put(names.min, PyFloat_FromDouble(s.min));
    put(names.max, PyFloat_FromDouble(s.max));
    return result;
}

// A result of the instance's get_stats: a dict, or None from an override.
Ref expect_stats(Ref result) {
    if (PyDict_CheckExact(result.get()) || result.get() == Py_None) return result;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(result.get())->tp_name);
}

// The instance's own get_stats for counter `index`: the record itself for an
// exact aggregator, the (possibly overridden) method otherwise.
Ref own_stats(CounterAggregator* self, Py_ssize_t index) {
    if (is_exact_aggregator(reinterpret_cast<PyObject*>(self))) {
        return stats_dict(telemetry::summarize(self->records[index]));
    }
    Ref id = Ref::steal(PyLong_FromSsize_t(index));
    return expect_stats(call_method(reinterpret_cast<PyObject*>(self), names.get_stats, id.get()));
}

// The methods. `update` lists the id first, but its converter passes the object
// through untouched: the sample is converted first and the id resolved after.
void aggregator_update(CounterAggregator* self, PyObject* counter_id, double value) {
    telemetry::add_sample(self->records[resolve_counter_id(counter_id, self->num_counters)], value);
}

Ref aggregator_get_stats(CounterAggregator* self, PyObject* counter_id) {
    return stats_dict(telemetry::summarize(self->records[resolve_counter_id(counter_id, self->num_counters)]));
}

void aggregator_reset(CounterAggregator* self, PyObject* counter_id) {
    telemetry::reset(self->records[resolve_counter_id(counter_id, self->num_counters)]);
}

void aggregator_reset_all(CounterAggregator* self) {
    for (std::int32_t i = 0; i < self->num_counters; ++i) telemetry::reset(self->records[i]);
}

// An override of get_stats may run any code, resets included: each record is
// read when its turn comes.
Ref aggregator_get_all_stats(CounterAggregator* self) {
    Ref result = Ref::steal(PyList_New(0));
    for (std::int32_t i = 0; i < self->num_counters; ++i) {
        if (!telemetry::has_observed(self->records[i])) continue;
        Ref stats = own_stats(self, i);
        Ref pair = Ref::steal(PyTuple_New(2));
        PyTuple_SET_ITEM(pair.get(), 0, Ref::steal(PyLong_FromLong(i)).release());
        PyTuple_SET_ITEM(pair.get(), 1, stats.release());
        check(PyList_Append(result.get(), pair.get()));
    }
    return result;
}

constexpr Param init_params[] = {{"num_counters", nullptr, Default::of(1000)}};
constexpr Param update_params[] = {{"counter_id"}, {"value"}};
constexpr Param counter_id_param[] = {{"counter_id"}};

const FunctionDef init_def{"__cinit__", nullptr, nullptr, init_params, nullptr, bind<&aggregator_new>()};
const FunctionDef update_def{"update", "CounterAggregator.update", "Update counter with new value.", update_params,
                             nullptr, bind<&aggregator_update>()};
const FunctionDef get_stats_def{"get_stats", "CounterAggregator.get_stats", "Get statistics for a counter.",
                                counter_id_param, nullptr, bind<&aggregator_get_stats>()};
const FunctionDef reset_def{"reset", "CounterAggregator.reset", "Reset a specific counter.", counter_id_param,
                            nullptr, bind<&aggregator_reset>()};
const FunctionDef reset_all_def{"reset_all", "CounterAggregator.reset_all", "Reset all counters.", {}, nullptr,
                                bind<&aggregator_reset_all>()};
const FunctionDef get_all_stats_def{"get_all_stats", "CounterAggregator.get_all_stats",
                                    "Get statistics for all counters that have observed any sample.", {}, nullptr,
                                    bind<&aggregator_get_all_stats>()};

// ---------------------------------------------------------------------------
// The native table: each entry is the instance's own method, as a call from
// Python would find it.

// A result of an overriding get_all_stats: a list, or None.
Ref expect_list(Ref result) {
    if (PyList_CheckExact(result.get()) || result.get() == Py_None) return result;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(result.get())->tp_name);
}

int api_update(PyObject* self, Py_ssize_t counter_id, double value) noexcept {
    return boundary(-1, [&] {
        if (is_exact_aggregator(self)) {
            CounterAggregator* aggregator = as_aggregator(self);
            telemetry::add_sample(aggregator->records[check_counter_index(counter_id, aggregator->num_counters)],
                                  value);
        } else {
            Ref id = Ref::steal(PyLong_FromSsize_t(counter_id));
            Ref sample = Ref::steal(PyFloat_FromDouble(value));
            call_method(self, names.update, id.get(), sample.get());
        }
        return 0;
    });
}

PyObject* api_get_stats(PyObject* self, Py_ssize_t counter_id) noexcept {
    return boundary<PyObject*>(nullptr, [&] {
        if (is_exact_aggregator(self)) {
            CounterAggregator* aggregator = as_aggregator(self);
            const Py_ssize_t index = check_counter_index(counter_id, aggregator->num_counters);
            return stats_dict(telemetry::summarize(aggregator->records[index])).release();
        }
        Ref id = Ref::steal(PyLong_FromSsize_t(counter_id));
        return expect_stats(call_method(self, names.get_stats, id.get())).release();
    });
}

int api_reset(PyObject* self, Py_ssize_t counter_id) noexcept {
    return boundary(-1, [&] {
        if (is_exact_aggregator(self)) {
            CounterAggregator* aggregator = as_aggregator(self);
            telemetry::reset(aggregator->records[check_counter_index(counter_id, aggregator->num_counters)]);
        } else {
            Ref id = Ref::steal(PyLong_FromSsize_t(counter_id));
            call_method(self, names.reset, id.get());
        }
        return 0;
    });
}

int api_reset_all(PyObject* self) noexcept {
    return boundary(-1, [&] {
        if (is_exact_aggregator(self)) {
            aggregator_reset_all(as_aggregator(self));
        } else {
            call_method(self, names.reset_all);
        }
        return 0;
    });
}

PyObject* api_get_all_stats(PyObject* self) noexcept {
    return boundary<PyObject*>(nullptr, [&] {
        if (is_exact_aggregator(self)) return aggregator_get_all_stats(as_aggregator(self)).release();
        return expect_list(call_method(self, names.get_all_stats)).release();
    });
}

const VantrelCounterAggregatorApi aggregator_api = {
    &api_update, &api_get_stats, &api_reset, &api_reset_all, &api_get_all_stats,
};

PyType_Slot aggregator_slots[] = {
    {Py_tp_doc, const_cast<char*>("CounterAggregator(num_counters=1000)\n--\n\n"
                                  "Fast counter aggregation in compiled code.")},
    {Py_tp_new, reinterpret_cast<void*>(&bound_new<CounterAggregator>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&aggregator_dealloc)},
    {0, nullptr},
};
PyType_Spec aggregator_spec = {"vantrel.monitoring.telemetry_counters.CounterAggregator", sizeof(CounterAggregator),
                               0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                               aggregator_slots};

Ref create_counter_aggregator() {
    Ref type = create_class<CounterAggregator>(aggregator_spec,
                                               {{"update", &update_def},
                                                {"get_stats", &get_stats_def},
                                                {"reset", &reset_def},
                                                {"reset_all", &reset_all_def},
                                                {"get_all_stats", &get_all_stats_def}},
                                               &init_def);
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

constexpr Param create_params[] = {{"num_counters", nullptr, Default::of(1000)}};
const FunctionDef create_aggregator_def{"create_aggregator", nullptr, "Create a new CounterAggregator instance.",
                                        create_params, nullptr, bind<&create_aggregator>()};

// ===========================================================================
// Module definition

void module_body(PyObject* module) {
    intern_names();
    make_stats_template();
    import_module(module, "operator");
    set_attribute(module, "CounterAggregator", create_counter_aggregator());
    add_function(module, create_aggregator_def);
    set_attribute(module, "__build_token__", Ref::steal(PyUnicode_FromString(build_token)));
}

const ModuleDef module_def{"vantrel.monitoring.telemetry_counters", module_doc, &module_body};

}  // namespace
}  // namespace vantrel::telemetry_counters

VANTREL_MODULE(telemetry_counters, vantrel::telemetry_counters::module_def)
