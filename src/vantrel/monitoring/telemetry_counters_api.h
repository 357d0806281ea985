// Native access to CounterAggregator for other compiled modules.
//
// A module that includes this header and calls
// `vantrel_import_counter_aggregator_api()` (with the interpreter lock held,
// once; nothing of vantrel needs to be imported before) receives the table of
// the aggregator's five operations, in the order of its methods, or NULL with
// an ImportError set, also when the installed vantrel publishes a table of
// another version than this header describes (see native_table.h). Rules of
// use:
// - Every operation needs an attached thread state (the interpreter lock, on
//   a build with one) and a strong reference to the aggregator held by the
//   caller for the duration of the call; pass only instances of
//   `vantrel.monitoring.telemetry_counters.CounterAggregator` or of its
//   subclasses (check with `PyObject_TypeCheck`).
// - Each operation is one atomic step, also on a free-threaded interpreter:
//   it runs inside the aggregator's critical section, as the methods do, so
//   compiled callers and Python callers on other threads never lose an
//   update or see half of one. A caller that holds critical sections of its
//   own may have them suspended while the operation waits for the
//   aggregator's (as for any call that waits).
// - On an instance of a Python subclass that overrides the method, the
//   operation calls the override (with the id as an int and the value as a
//   float), exactly as a call of the method from Python would.
// - Failures follow the C API: -1 or NULL with a Python error set (an id out
//   of range is an IndexError with the method's own message).
// - `get_stats` and `get_all_stats` return new references.
#pragma once

#include <Python.h>

#include "../native_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_COUNTER_AGGREGATOR_API_MODULE "vantrel.monitoring.telemetry_counters"
#define VANTREL_COUNTER_AGGREGATOR_API_CLASS "CounterAggregator"
/* ".v1": see VANTREL_ATOMIC_COUNTER_API_NAME in memory/atomic_counter_api.h. */
#define VANTREL_COUNTER_AGGREGATOR_API_NAME "vantrel.monitoring.telemetry_counters.CounterAggregator._c_api.v1"
#define VANTREL_COUNTER_AGGREGATOR_API_VERSION 1

typedef struct VantrelCounterAggregatorApi {
    VantrelNativeTableHeader header;  /* VANTREL_COUNTER_AGGREGATOR_API_VERSION, sizeof(VantrelCounterAggregatorApi) */
    int (*update)(PyObject* aggregator, Py_ssize_t counter_id, double value);   /* 0, or -1 on error */
    PyObject* (*get_stats)(PyObject* aggregator, Py_ssize_t counter_id);       /* dict (or an override's None) */
    int (*reset)(PyObject* aggregator, Py_ssize_t counter_id);                  /* 0, or -1 on error */
    int (*reset_all)(PyObject* aggregator);                                     /* 0, or -1 on error */
    PyObject* (*get_all_stats)(PyObject* aggregator);                          /* list of (id, stats) */
} VantrelCounterAggregatorApi;

/* Returns the table, or NULL with an ImportError set. */
static inline const VantrelCounterAggregatorApi* vantrel_import_counter_aggregator_api(void) {
    return (const VantrelCounterAggregatorApi*)vantrel_import_native_table(
        VANTREL_COUNTER_AGGREGATOR_API_MODULE, VANTREL_COUNTER_AGGREGATOR_API_CLASS,
        VANTREL_COUNTER_AGGREGATOR_API_NAME, VANTREL_COUNTER_AGGREGATOR_API_VERSION,
        sizeof(VantrelCounterAggregatorApi));
}

#ifdef __cplusplus
}
#endif
